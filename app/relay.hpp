// The chat server's side of its users: the listener, whose handler serves the page from "web",
// lets browsers upgrade to WebSocket and relays what they send by the chat's rules, and the
// two delivery functions, which the bridge calls for what other servers' users sent.
#pragma once

#include <vornet/core/mgr.hpp>
#include <vornet/util/str.hpp>

// Listens on port ("8000", "IP:PORT"; port 0 takes a free one) with the chat's handler, which
// every accepted connection inherits. Returns the listener, or null with the reason on
// stderr.
vn_connection *chat_listen(vn_mgr *mgr, const char *port);

// Public delivery: prints the message's line and relays the whole message to every user but
// its sender (sender may be a connection that is no user, such as the bridge's).
void broadcast(vn_connection *sender, vn_str msg);

// Private delivery of a message ('>', the name field, the text): prints its line and relays
// the text to every holder of the name.
void unicast(vn_connection *sender, vn_str msg);
