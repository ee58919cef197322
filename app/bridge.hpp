// The chat's bridge to an MQTT broker: several chat servers that share a broker behave as one
// chat. Each server publishes what its own users send and delivers what the others publish.
#pragma once

#include <vornet/core/mgr.hpp>
#include <vornet/util/str.hpp>

#include "message.hpp"

// A delivery function of the chat: relays one message, as a user sent it, to the local users
// (from is the bridge's connection, which is no user).
using chat_deliver_fn = void (*)(vn_connection *from, vn_str msg);

// The bridge's settings, as texts (null or empty: not given).
struct chat_bridge_opts {
    // "mqtt://HOST[:PORT][/PREFIX]"; the port defaults to 1883, the topic prefix to
    // "vornet/chat". Not given: no bridge.
    const char *url;
    // Names this server among the others (unique); by default the host name and process id.
    const char *id;
    // Credentials for a broker that asks for them. The password is never printed.
    const char *user;
    const char *password;
};

// Starts the bridge when opts.url is given: public messages from the broker go to broadcast,
// private ones to unicast. Without a url nothing is started and true is returned; false, with
// the reason on stderr, when the settings are not usable.
bool chat_bridge_start(vn_mgr *mgr, chat_bridge_opts opts, chat_deliver_fn broadcast,
                       chat_deliver_fn unicast);

// Publishes a message of a local user that the relay took as public (to_all) or private
// (to_name; '>', the name field, the text); other kinds are not published. It waits in the
// outbox until the broker has acknowledged it, and goes out as soon as the broker is
// connected; it is dropped (and counted) only past the outbox's bounds.
void chat_bridge_publish(chat_message_kind kind, vn_str msg);

// Once per loop turn: drops what waited too long in the outbox, leaves a broker that stopped
// acknowledging, connects again when the wait before the next attempt is over, and reports
// what was dropped.
void chat_bridge_poll(vn_mgr *mgr);

// Leaves the broker (DISCONNECT) before the manager is freed.
void chat_bridge_stop();
