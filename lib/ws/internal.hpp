// Helpers shared by the WebSocket sources (and the client side); not part of the
// library's public header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ws/frame.hpp"

struct mbuf;

// Header bits and bounds of RFC 6455 base framing.
inline constexpr unsigned char WS_FIN = 0x80;
inline constexpr unsigned char WS_RSV_BITS = 0x70; // meaningful only with an extension
inline constexpr unsigned char WS_OPCODE_BITS = 0x0f;
inline constexpr unsigned char WS_MASK = 0x80;
// Control frames carry at most 125 payload bytes and are never fragmented.
inline constexpr size_t WS_CONTROL_MAX = 125;
// Longest header: 2 bytes, a 64-bit length and a masking key.
inline constexpr size_t WS_MAX_HEADER = 14;

// Masking state of one frame being sent: where the payload starts in the send buffer
// (0 when the frame is not masked) and the key.
struct vn_ws_mask_ctx {
    size_t pos;
    unsigned char mask[4];
};

// Queues the header of a frame of `len` payload bytes (and the masking key on client
// connections), filling `ctx`.
void vn_send_ws_header(vn_connection *c, int op, size_t len, vn_ws_mask_ctx *ctx);

// Masks the payload queued since ctx->pos in place.
void vn_ws_mask_frame(mbuf *m, const vn_ws_mask_ctx *ctx);

// XORs p[0, n) with the 4-byte key, byte i with key byte i mod 4 (masking and unmasking).
void vn_ws_xor_key(unsigned char *p, size_t n, const unsigned char key[4]);

// Header-byte predicates.
int vn_is_ws_fragment(unsigned char flags);
int vn_is_ws_first_fragment(unsigned char flags);
int vn_is_ws_control_frame(unsigned char flags);

// Hands a message to the connection's application handler as VN_EV_WEBSOCKET_CONTROL_FRAME
// (close, ping, pong) or VN_EV_WEBSOCKET_FRAME.
void vn_handle_incoming_websocket_frame(vn_connection *c, websocket_message *wsm);

// The frame handler's state of the connection: the reassembly count, or with fragments
// delivered one by one the text check in progress (in its HTTP protocol data, created when
// missing), or null when the protocol data cannot be allocated. This is the one place where
// the frame handler reaches into the HTTP layer's record.
uint64_t *vn_ws_get_proto_data(vn_connection *c);
