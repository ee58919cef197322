// State of a WebSocket client connection between its upgrade request and the server's reply,
// kept in the connection's HTTP protocol data.
#pragma once

#include "core/mgr.hpp"
#include "http/parse.hpp"
#include "util/mbuf.hpp"

struct vn_ws_client_state {
    char key[25];     // the Base64 key sent, NUL-terminated
    vn_str protocols; // owned copy of the subprotocols offered (a comma list), or empty
    mbuf held;        // frames queued before the reply, in wire form
};

// The frames the application queues go here while the reply is awaited, else null.
mbuf *vn_ws_client_held_frames(vn_connection *c);

// Whether the reply hm is the successful answer to the request sent on c (see
// vn_send_websocket_handshake3v).
bool vn_ws_client_reply_ok(vn_connection *c, http_message *hm);

// After a successful reply: the held frames are queued. In any case the state goes.
void vn_ws_client_finish(vn_connection *c, bool upgraded);

// Frees the state of a protocol data record (its destructor calls this).
void vn_ws_client_free(vn_ws_client_state **state);
