// WebSocket opening handshake: the server's 101 reply and the accept value.
#pragma once

#include <cstddef>

struct vn_connection;
struct vn_str;
struct http_message;

// Length of an accept value (Base64 of a 20-byte SHA-1 digest), without the NUL.
enum : int { VN_WS_ACCEPT_LEN = 28 };

// Queues the "101 Switching Protocols" reply to the upgrade request `hm` whose
// "Sec-WebSocket-Key" value is `key`. An offered "Sec-WebSocket-Protocol" is echoed.
void vn_ws_handshake(vn_connection *c, const vn_str *key, const http_message *hm);

// Writes the accept value of a key (SHA-1 of the key and the protocol GUID, in Base64)
// and a NUL to `out`, which holds VN_WS_ACCEPT_LEN + 1 bytes. Both sides use it.
void vn_ws_accept_value(const char *key, size_t key_len, char out[VN_WS_ACCEPT_LEN + 1]);
