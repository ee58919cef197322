// The HTTP/1.1 protocol handler: buffering of heads, chunked bodies, chunk events, endpoint
// dispatch, pipelining, file streaming and the switch to WebSocket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "../core/mgr.hpp"
#include "parse.hpp"

// File data is added only while the send buffer holds fewer bytes than this, and at most this
// many per step, unless the manager was given another file step (vn_mgr_init_opts).
constexpr size_t VN_HTTP_FILE_CHUNK = 4096;

// What an accepted HTTP connection may buffer when its listener sets no receive limit: the
// core stops reading at this many bytes, and a body that the application keeps whole cannot
// grow past it (the connection closes).
constexpr size_t VN_HTTP_DEFAULT_RECV_LIMIT = 1u << 20;
// What a connection that reads responses (an HTTP client's) may buffer when it was given no
// receive limit: an answer that the application keeps whole may be this long. A longer one
// is taken as it arrives: the application drops each VN_EV_HTTP_CHUNK's bytes with
// VN_F_DELETE_CHUNK once it has used them, or it raises the limit. An answer that reaches
// the limit without being drained ends the connection without a reply.
constexpr size_t VN_HTTP_CLIENT_RECV_LIMIT = 16u << 20;
// No further pipelined request is read while this many bytes of answers wait to be sent, so a
// client that sends but does not read cannot pile answers up in the server.
constexpr size_t VN_HTTP_SEND_BACKLOG = 64u << 10;

// Time-outs of the server side of HTTP connections, set on a listener for the connections it
// accepts (vn_set_http_timeouts). Zero means the default, a negative value no time-out.
struct vn_http_timeouts {
    // A request head must be complete within this many seconds of its first byte; a
    // connection that sends a head more slowly is answered 408 and closed. Default 30.
    double head_secs;
    // A connection with no traffic either way for this many seconds, between requests or
    // in the middle of one, is closed. Default 60.
    double idle_secs;
};
constexpr double VN_HTTP_DEFAULT_HEAD_TIMEOUT = 30;
constexpr double VN_HTTP_DEFAULT_IDLE_TIMEOUT = 60;

// vn_http_file_transfer::kind of a file being sent to the peer.
constexpr int32_t VN_HTTP_FILE_SEND = 1;

// State of a file being streamed out. A transfer is active exactly when fp is set.
struct vn_http_file_transfer {
    FILE *fp;           // owned
    int64_t total_len;  // bytes to send
    int64_t sent_len;   // bytes queued so far
    int32_t keep_alive; // 0: close the connection after the last byte
    int32_t kind;       // VN_HTTP_FILE_SEND
};

struct vn_http_endpoint {
    vn_http_endpoint *next;
    vn_str uri_pattern;   // owned copy, not NUL-terminated; a glob for vn_match_prefix_n
    char *auth_realm;     // owned, or null
    char *passwords_file; // owned, or null; set exactly when auth_realm is
    vn_event_handler handler;
};

struct vn_http_endpoint_opts {
    void *opaque; // not read by registration
    const char *auth_realm;
    const char *passwords_file;
};

// Bits of vn_http_proto_data::msg_flags.
enum : uint32_t {
    VN_HTTP_MSG_HEAD = 0x1,       // the message being answered is a HEAD request: no body
    VN_HTTP_MSG_DISPATCHED = 0x2, // the message was delivered; the record is kept for its answer
    VN_HTTP_MSG_CLOSE = 0x4,      // the message being answered does not keep the connection
    VN_HTTP_MSG_PLAIN_BODY = 0x8, // chunk writers send bare data: the body ends at the close
    VN_HTTP_MSG_WAITING = 0x10,   // reading waits until the answers queued before drain
};

struct vn_ws_client_state;
struct vn_ssi_page;

// What a WebSocket connection holds of a message not complete yet, kept by the WebSocket layer
// for the manager's bounds on unfinished messages (vn_mgr_init_opts::unfinished_budget).
struct vn_ws_unfinished {
    size_t held;         // memory of the receive buffer, counted in the manager's unfinished_held
    int64_t since;       // whole seconds: when the message held began, 0 when none is
    int64_t window_end;  // the end of the current rate window, 0 when none runs
    size_t window_start; // bytes in the receive buffer when the window began
};

// Per-connection HTTP state, the connection's proto_data (destructor vn_http_conn_destructor).
struct vn_http_head_cache;

struct vn_http_proto_data {
    vn_http_file_transfer file;
    vn_connection *cgi_conn;           // connection reading a CGI script's output, or null
    uint64_t ws_state;                 // owned by the WebSocket layer (fragment reassembly)
    vn_ws_unfinished ws_unfinished;    // owned by the WebSocket layer
    size_t chunked_body_len;           // decoded chunked body bytes at the front of the body
    vn_http_endpoint *endpoints;       // newest first
    vn_event_handler endpoint_handler; // chosen for the current message, or null
    vn_connection *proxy_peer;         // reverse-proxy partner, or null
    vn_ws_client_state *ws_client;     // a WebSocket client awaiting its reply, or null
    vn_ssi_page *ssi;                  // a server-side include page streaming out, or null
    size_t received;                   // bytes received since the current message began
    // Book-keeping of the handler itself:
    size_t removed;     // bytes of the current message already taken out of the receive buffer
    uint32_t msg_flags; // VN_HTTP_MSG_* bits
    // The parsed head of the message whose body is still arriving, kept so that the head is
    // parsed and checked once per message rather than at every receive step; null otherwise.
    vn_http_head_cache *head_cache;
    // Time-keeping of the server side (seconds of vn_time(), 0 when not set):
    double head_since;         // the first byte of the head being read arrived
    double last_traffic;       // bytes last moved either way
    vn_http_timeouts timeouts; // a listener's, for the connections it accepts
};

// Makes vn_http_handler the connection's protocol handler.
void vn_set_protocol_http_websocket(vn_connection *c);

// Sets the time-outs of the connections the listener accepts from now on.
void vn_set_http_timeouts(vn_connection *listener, vn_http_timeouts timeouts);

// The protocol handler.
void vn_http_handler(vn_connection *c, int ev, void *ev_data);

// The connection's protocol data, created zero-filled (with its destructor) when absent.
vn_http_proto_data *vn_http_get_proto_data(vn_connection *c);

// Releases everything the record holds, then the record.
void vn_http_conn_destructor(void *proto_data);

void vn_register_http_endpoint(vn_connection *c, const char *uri_path, vn_event_handler handler);
void vn_register_http_endpoint_opt(vn_connection *c, const char *uri_path, vn_event_handler handler,
                                   vn_http_endpoint_opts opts);

// Best-matching endpoint of c for uri, or null.
vn_http_endpoint *vn_http_get_endpoint_handler(vn_connection *c, vn_str uri);

// Delivers a complete message to its endpoint handler or the connection's handler.
void vn_http_call_endpoint_handler(vn_connection *c, int ev, http_message *hm);

// One step of the active file transfer. File serving calls it once right after queuing the head.
// With the manager's file_sendfile set it first moves file bytes straight to the socket while
// nothing else is queued (see vn_mgr_init_opts).
void vn_http_transfer_file_data(vn_connection *c);

// Decodes the complete chunks after the head in place; returns the decoded body length.
size_t vn_handle_chunked(vn_connection *c, http_message *hm, char *buf, size_t blen);

// Pieces of the destructor.
void vn_http_free_proto_data_file(vn_http_file_transfer *d);
void vn_http_free_proto_data_endpoints(vn_http_endpoint **ep);
void vn_http_free_reverse_proxy_data(vn_http_proto_data *pd);
