// Helpers shared by the WebSocket sources (and the client side); not part of the
// library's public header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ws/frame.hpp"

struct mbuf;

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

// Header-byte predicates.
int vn_is_ws_fragment(unsigned char flags);
int vn_is_ws_first_fragment(unsigned char flags);
int vn_is_ws_control_frame(unsigned char flags);

// Hands a message to the connection's application handler as VN_EV_WEBSOCKET_CONTROL_FRAME
// (opcodes 8 to 15) or VN_EV_WEBSOCKET_FRAME.
void vn_handle_incoming_websocket_frame(vn_connection *c, websocket_message *wsm);

// The reassembly count of the connection (in its HTTP protocol data, created when
// missing), or null when the protocol data cannot be allocated.
uint64_t *vn_ws_get_proto_data(vn_connection *c);
