// The client side of WebSocket: the upgrade request, and connections opened from a URL. The
// HTTP protocol handler checks the server's reply and hands the connection to the frame
// handler when the upgrade succeeded.
#pragma once

#include "../core/mgr.hpp"
#include "../core/net.hpp"
#include "../util/str.hpp"

// Queues the upgrade request with a fresh random key and sets VN_F_IS_WEBSOCKET. An empty
// path asks for "/"; an empty host sends the peer's address as the Host value. user (and pass)
// add Basic authorisation. extra_headers must be complete lines ending in CR LF. A path,
// host or protocol with a space (the path) or a control byte is never sent: nothing is queued
// and the connection closes.
//
// Until the server's reply has been checked, frames the application queues wait and follow
// the reply once the upgrade succeeded. The reply succeeds when it is a 101 with "Upgrade:
// websocket", "Connection: Upgrade", the accept value of the key sent, no extension (none was
// offered) and, when it names a subprotocol, one that was offered. The application then gets
// VN_EV_WEBSOCKET_HANDSHAKE_DONE with status 101. Any other reply is reported with its own
// status, a 101 that fails these checks with 502, and the connection closes at once.
void vn_send_websocket_handshake3v(vn_connection *c, vn_str path, vn_str host, vn_str protocol,
                                   vn_str extra_headers, vn_str user, vn_str pass);
void vn_send_websocket_handshake3(vn_connection *c, const char *path, const char *host,
                                  const char *protocol, const char *extra_headers, const char *user,
                                  const char *pass);
void vn_send_websocket_handshake2(vn_connection *c, const char *path, const char *host,
                                  const char *protocol, const char *extra_headers);
void vn_send_websocket_handshake(vn_connection *c, const char *path, const char *extra_headers);

// Connects to a "ws://" (or "http://") URL and queues the upgrade request; "wss://" and
// "https://" give null with "ssl is disabled", and URLs refused as vn_connect_http_base says.
vn_connection *vn_connect_ws_opt(vn_mgr *mgr, vn_event_handler handler, vn_connect_opts opts,
                                 const char *url, const char *protocol, const char *extra_headers);
vn_connection *vn_connect_ws(vn_mgr *mgr, vn_event_handler handler, const char *url,
                             const char *protocol, const char *extra_headers);
