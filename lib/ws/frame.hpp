// WebSocket framing: the frame handler of upgraded connections, message delivery
// with in-place reassembly of fragments, and the frame senders.
//
// A frame that breaks RFC 6455 fails the connection with a close frame whose payload is a
// status code (1002 protocol error, 1007 text or close reason not UTF-8, 1009 too big) and a
// reason text, and nothing of it is delivered: reserved bits set (no extension is ever
// negotiated), reserved opcodes, an unmasked frame from a client or a masked one from a
// server, fragmented or oversized control frames, continuations out of place, close frames
// whose payload is one byte, an invalid status code or a reason that is not UTF-8, and text
// messages that are not UTF-8 (a fragmented one as soon as it cannot become valid, also
// when its fragments are delivered one by one). Under the manager's bounds on unfinished
// messages (vn_mgr_init_opts::unfinished_budget and unfinished_min_rate), a connection whose
// message began when the budget is passed fails with 1009, one whose message stops arriving at
// the minimal rate with 1008. Once a close frame has gone out, what the peer sends is dropped
// as it arrives.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct vn_connection;
struct vn_str;

// Event data of VN_EV_WEBSOCKET_FRAME and VN_EV_WEBSOCKET_CONTROL_FRAME. `data` points into
// the connection's receive buffer (already unmasked) and is valid only during the event.
struct websocket_message {
    unsigned char *data;
    size_t size;
    // The first header byte: FIN (0x80), the reserved bits (always 0: frames that set them
    // fail the connection), the opcode (low four bits). For a reassembled message: the first
    // fragment's byte with FIN set.
    unsigned char flags;
};

// Opcodes: the low four bits of `flags` and the opcode argument of the senders; one enum
// with the send flag, so that `VN_WEBSOCKET_OP_TEXT | VN_WEBSOCKET_DONT_FIN` stays an int.
enum : int {
    VN_WEBSOCKET_OP_CONTINUE = 0x0,
    VN_WEBSOCKET_OP_TEXT = 0x1,
    VN_WEBSOCKET_OP_BINARY = 0x2,
    VN_WEBSOCKET_OP_CLOSE = 0x8,
    VN_WEBSOCKET_OP_PING = 0x9,
    VN_WEBSOCKET_OP_PONG = 0xA,
    // Or-ed into the opcode argument of a sender: leave FIN clear (a non-final fragment).
    VN_WEBSOCKET_DONT_FIN = 0x100,
};

// The receive limit (recv_mbuf_limit) a WebSocket connection takes when it has none: a
// message and its frame headers must fit in it, and a frame announcing more fails the
// connection with 1009 as soon as its header is in. Give the connection (or its listener,
// whose limit accepted connections inherit) a limit of its own to choose another bound.
inline constexpr size_t VN_WS_DEFAULT_RECV_LIMIT = 64u << 20;

// The protocol handler of a WebSocket connection.
void vn_ws_handler(vn_connection *c, int ev, void *ev_data);

// Processes at most one frame at the front of the receive buffer. Returns 1 when a frame
// was consumed, 0 when more bytes are needed or the connection failed on a protocol error.
int vn_deliver_websocket_data(vn_connection *c);

// Queues one frame. `op` is an opcode, optionally or-ed with VN_WEBSOCKET_DONT_FIN.
// Client connections (no listener) mask the payload with a fresh key.
void vn_send_websocket_frame(vn_connection *c, int op, const void *data, size_t len);

// Most bytes of the header of a frame that a server sends (servers send no masking key).
inline constexpr size_t VN_WS_SERVER_HEADER_MAX = 10;

// Writes the header that a server puts before a payload of `len` bytes (FIN set unless `op`
// has VN_WEBSOCKET_DONT_FIN, no mask, the shortest length form) into `out`, which has room
// for VN_WS_SERVER_HEADER_MAX bytes, and returns its length. A frame built from it once can
// be offered to many of a server's connections (vn_send_now) instead of being framed and
// copied for each; client connections mask every frame with a key of its own, so frames for
// them cannot be shared.
size_t vn_ws_server_frame_header(unsigned char *out, int op, size_t len);

// Queues one frame whose payload is the concatenation of `n` slices.
void vn_send_websocket_framev(vn_connection *c, int op, const vn_str *strs, int n);

// Formats the payload with printf rules and queues it as one frame; nothing is sent
// when the text is empty or formatting fails.
void vn_printf_websocket_frame(vn_connection *c, int op, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Queues a close frame with that payload and sets VN_F_SEND_AND_CLOSE. A length whose
// low 32 bits are all ones stands for the NUL-terminated length of `data`.
void vn_ws_close(vn_connection *c, const void *data, size_t len);

// A 32-bit value from the system's unpredictable random source (masking keys, client keys).
uint32_t vn_ws_random_mask(void);
