// The event manager: manager and connection records, connection flags, event codes,
// the network interface contract, event dispatch, the connection list and the timer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "../util/mbuf.hpp"
#include "../util/socket_address.hpp"

struct vn_mgr;
struct vn_connection;
struct vn_iface;
struct vn_iface_vtable;
struct vn_file_cache;
struct vn_send_queue;
struct vn_dns_pool;

// Every protocol layer and the application receive events through this one signature.
using vn_event_handler = void (*)(vn_connection *nc, int ev, void *ev_data);

// Connection flags (vn_connection::flags). Bits not listed are never set.
inline constexpr uint64_t VN_F_LISTENING = 0x1;              // made by vn_bind (TCP or UDP)
inline constexpr uint64_t VN_F_UDP = 0x2;                    // datagram connection
inline constexpr uint64_t VN_F_RESOLVING = 0x4;              // waiting for its host name
inline constexpr uint64_t VN_F_CONNECTING = 0x8;             // non-blocking connect in progress
inline constexpr uint64_t VN_F_IS_WEBSOCKET = 0x100;         // speaks WebSocket
inline constexpr uint64_t VN_F_SEND_AND_CLOSE = 0x400;       // close once the send buffer is empty
inline constexpr uint64_t VN_F_CLOSE_IMMEDIATELY = 0x800;    // close at the next poll
inline constexpr uint64_t VN_F_WEBSOCKET_NO_DEFRAG = 0x1000; // deliver fragments one by one
inline constexpr uint64_t VN_F_DELETE_CHUNK = 0x2000;        // drop the HTTP chunk just given
inline constexpr uint64_t VN_F_ENABLE_BROADCAST = 0x4000;    // UDP may send to broadcast
inline constexpr uint64_t VN_F_USER_1 = 0x100000;
inline constexpr uint64_t VN_F_USER_2 = 0x200000;
inline constexpr uint64_t VN_F_USER_3 = 0x400000;
inline constexpr uint64_t VN_F_USER_4 = 0x800000;
inline constexpr uint64_t VN_F_USER_5 = 0x1000000;
inline constexpr uint64_t VN_F_USER_6 = 0x2000000;

inline constexpr uint64_t VN_F_ALL_USER =
    VN_F_USER_1 | VN_F_USER_2 | VN_F_USER_3 | VN_F_USER_4 | VN_F_USER_5 | VN_F_USER_6;

// The bits a user handler may change; vn_call undoes a user handler's changes to the others.
inline constexpr uint64_t VN_F_USER_CHANGEABLE_MASK =
    VN_F_IS_WEBSOCKET | VN_F_SEND_AND_CLOSE | VN_F_CLOSE_IMMEDIATELY | VN_F_WEBSOCKET_NO_DEFRAG |
    VN_F_DELETE_CHUNK | VN_F_ALL_USER;
// The bits taken from the flags field of the connection options records.
inline constexpr uint64_t VN_F_CREATION_MASK =
    VN_F_WEBSOCKET_NO_DEFRAG | VN_F_ENABLE_BROADCAST | VN_F_ALL_USER;

static_assert(VN_F_USER_CHANGEABLE_MASK == 0x3f03d00);
static_assert(VN_F_CREATION_MASK == 0x3f05000);
// Every bit that can ever be set; the masks above are subsets of it.
static_assert((VN_F_LISTENING | VN_F_UDP | VN_F_RESOLVING | VN_F_CONNECTING | VN_F_IS_WEBSOCKET |
               VN_F_SEND_AND_CLOSE | VN_F_CLOSE_IMMEDIATELY | VN_F_WEBSOCKET_NO_DEFRAG |
               VN_F_DELETE_CHUNK | VN_F_ENABLE_BROADCAST | VN_F_ALL_USER) == 0x3f07d0f);

// Event codes: the second argument of every handler call.
enum : int {
    VN_EV_POLL = 0,    // int64_t *: current time in whole seconds
    VN_EV_ACCEPT = 1,  // socket_address *: the peer (the connection's own sa)
    VN_EV_CONNECT = 2, // int *: 0 on success, else an error number (-1: name lookup failed)
    VN_EV_RECV = 3,    // int *: bytes just added to the receive buffer
    VN_EV_SEND = 4,    // int *: bytes just sent, negative after a send error
    VN_EV_CLOSE = 5,   // null
    VN_EV_TIMER = 6,   // double *: the due time that fired

    VN_EV_HTTP_REQUEST = 100, // http_message *
    VN_EV_HTTP_REPLY = 101,   // http_message *
    VN_EV_HTTP_CHUNK = 102,   // http_message *
    VN_EV_SSI_CALL = 105,
    VN_EV_SSI_CALL_CTX = 106,
    VN_EV_WEBSOCKET_HANDSHAKE_REQUEST = 111,
    VN_EV_WEBSOCKET_HANDSHAKE_DONE = 112,
    VN_EV_WEBSOCKET_FRAME = 113,         // websocket_message *
    VN_EV_WEBSOCKET_CONTROL_FRAME = 114, // websocket_message *

    // On DNS connections only; a connection carries one protocol, so the shared value with
    // VN_EV_HTTP_REQUEST never meets it.
    VN_DNS_MESSAGE = 100,

    // 200 plus the MQTT control packet type.
    VN_EV_MQTT_CONNECT = 201,
    VN_EV_MQTT_CONNACK = 202,
    VN_EV_MQTT_PUBLISH = 203,
    VN_EV_MQTT_PUBACK = 204,
    VN_EV_MQTT_PUBREC = 205,
    VN_EV_MQTT_PUBREL = 206,
    VN_EV_MQTT_PUBCOMP = 207,
    VN_EV_MQTT_SUBSCRIBE = 208,
    VN_EV_MQTT_SUBACK = 209,
    VN_EV_MQTT_UNSUBSCRIBE = 210,
    VN_EV_MQTT_UNSUBACK = 211,
    VN_EV_MQTT_PINGREQ = 212,
    VN_EV_MQTT_PINGRESP = 213,
    VN_EV_MQTT_DISCONNECT = 214,
};
static_assert(VN_EV_MQTT_CONNECT == 200 + 1 && VN_EV_MQTT_DISCONNECT == 200 + 14,
              "MQTT events are 200 plus the control packet type");

// The manager: owns the connection list and the interface instances.
struct vn_mgr {
    vn_connection *active_connections; // first of a doubly linked list, newest first
    const char *hexdump_file;          // traffic dump destination, or null (application's)
    int ctl[2];        // control channel: [0] written by vn_broadcast, [1] read by the poll
    void *user_data;   // given to vn_mgr_init
    int num_ifaces;    // entries in ifaces
    int num_calls;     // events other than VN_EV_POLL dispatched by vn_call so far
    vn_iface **ifaces; // owned; entry 0 is the main interface
    char *nameserver;  // owned copy of the DNS server text, or null
    // The resolver's shared UDP sockets, null while it has none; they are connections of this
    // manager, and the record goes when the last of them closes.
    vn_dns_pool *dns_pool;
    // Transfer steps chosen with vn_mgr_init_opt (see vn_mgr_init_opts).
    size_t recv_step;  // most bytes read per receive step, never 0
    size_t send_step;  // most bytes handed to the TCP send operation per write step, never 0
    size_t file_step;  // most bytes of a served file queued per step; 0: the HTTP default
    int file_sendfile; // nonzero: served files may go out with sendfile()
    vn_file_cache *file_cache; // owned open files of the HTTP layer, or null (none chosen)
    // Bounds on what all connections together hold (see vn_mgr_init_opts), 0 for none.
    size_t send_budget;
    size_t unfinished_budget;
    size_t unfinished_min_rate;
    int unfinished_secs;
    // What they hold now, kept up to date by the library: bytes of shared buffers that queued
    // pieces refer to (each block once), the memory of the queues of pieces, and the memory of
    // receive buffers that hold messages not complete yet.
    size_t send_shared;
    size_t send_overhead;
    size_t unfinished_held;
};

// One connection. Zero-filled at creation.
struct vn_connection {
    char name[40]; // application text (the chat name); the core never touches it
    vn_connection *next, *prev;
    vn_connection *listener; // the listener that accepted this TCP connection / UDP peer
    vn_mgr *mgr;
    int sock;               // -1 when there is no socket
    int err;                // error left by the interface's connect operation, 0 when none
    socket_address sa;      // the peer's address; a listener's bound local address
    size_t recv_mbuf_limit; // most bytes recv_mbuf may hold; all ones = no limit
    // Most bytes read per receive step on this connection; 0: the manager's recv_step. For a
    // connection known to receive bulk (a proxy's upstream), at the price of that much room
    // reserved in its receive buffer while it reads. Accepted connections take the listener's.
    size_t recv_step;
    mbuf recv_mbuf;       // received bytes not consumed yet (consume from the front)
    mbuf send_mbuf;       // bytes queued for sending
    int64_t last_io_time; // whole seconds of the last send/receive (or creation)
    double ev_timer_time; // due time of the one-shot timer; 0 = none
    vn_event_handler proto_handler;
    void *proto_data;
    void (*proto_data_destructor)(void *proto_data);
    vn_event_handler handler;
    void *user_data;
    void *priv_1;   // unused, stays null
    void *priv_2;   // the DNS connection while VN_F_RESOLVING is set
    void *mgr_data; // the interface's own state of the connection, null until it makes one
    vn_iface *iface;
    uint64_t flags;
    // Pieces of shared buffers queued between the bytes of send_mbuf (vn_send_shared), null
    // when there are none. vn_send_queued() counts both.
    vn_send_queue *send_pieces;
};

static_assert(offsetof(vn_connection, name) == 0, "name comes first");
static_assert(sizeof(vn_connection::name) == 40);
static_assert(std::is_standard_layout_v<vn_connection>);
static_assert(std::is_standard_layout_v<vn_mgr>);

// An interface instance: one per table per manager.
struct vn_iface {
    vn_mgr *mgr;
    void *data; // interface-private, unused by the built-in interfaces
    const vn_iface_vtable *vtable;
};

// The 17 operations of a network interface, in table order.
struct vn_iface_vtable {
    void (*init)(vn_iface *iface);
    void (*free)(vn_iface *iface);
    void (*add_conn)(vn_connection *nc);
    void (*remove_conn)(vn_connection *nc);
    int64_t (*poll)(vn_iface *iface, int timeout_ms);
    int (*listen_tcp)(vn_connection *nc, socket_address *sa);
    int (*listen_udp)(vn_connection *nc, socket_address *sa);
    void (*connect_tcp)(vn_connection *nc, const socket_address *sa);
    void (*connect_udp)(vn_connection *nc);
    int (*tcp_send)(vn_connection *nc, const void *buf, size_t len);
    int (*udp_send)(vn_connection *nc, const void *buf, size_t len);
    int (*tcp_recv)(vn_connection *nc, void *buf, size_t len);
    int (*udp_recv)(vn_connection *nc, void *buf, size_t len, socket_address *sa, size_t *sa_len);
    int (*create_conn)(vn_connection *nc);
    void (*destroy_conn)(vn_connection *nc);
    void (*sock_set)(vn_connection *nc, int sock);
    void (*get_conn_addr)(vn_connection *nc, int remote, socket_address *sa);
};

static_assert(sizeof(vn_iface_vtable) == 17 * sizeof(void (*)()), "17 operations");

// Options of vn_mgr_init_opt; all zero means defaults.
struct vn_mgr_init_opts {
    const vn_iface_vtable *main_iface; // table for the first interface, or null
    int num_ifaces;                    // entries in ifaces; 0 = the built-in registry
    const vn_iface_vtable **ifaces;    // array of table pointers
    const char *nameserver;            // DNS server address text, or null
    // Throughput choices; 0 keeps the default. Larger steps mean fewer system calls per
    // byte, at a price: a connection may take up to 64 steps per readiness, so one busy
    // peer holds the loop longer before the others get their turn, and a receive step
    // reserves that much room in the receive buffer while it reads (given back once the
    // bytes are consumed).
    size_t recv_step; // bytes read per receive step; default VN_TCP_IO_SIZE (1460)
    size_t send_step; // bytes handed to the TCP send operation per step; default 1460
    // Bytes of a served file queued per step (the file transfer of the HTTP layer) and the
    // send-buffer level below which it adds more; default VN_HTTP_FILE_CHUNK (4096). Each
    // connection sending a file holds up to about this much in its send buffer.
    size_t file_step;
    // Nonzero: while nothing else is queued on a connection of the socket (or epoll)
    // interface, a served file goes from the file to the socket with sendfile(), without
    // passing through the send buffer; no VN_EV_SEND is dispatched and no traffic dump is
    // written for those bytes (with a dump file set, files are sent as usual). Whenever the
    // socket refuses more, one file step is queued the usual way, so that writability is
    // still watched.
    int file_sendfile;
    // Most served files kept open between requests; 0 (the default) keeps none, and every request
    // opens, checks and closes its file. With a cache, a file asked for again costs no open(),
    // fstat() or close() (the mapping and every check still run): within one loop turn an entry is
    // used as it is, and its first use in a later turn compares stat() of the path with what was
    // kept (device, inode, size, modification and change times), opening the path again when
    // anything differs. The price: up to this many descriptors stay open (they count against the
    // process's limit and, on the select() interface, against the 1024 it can watch; they are
    // given back when opening a file or accepting a connection runs out of descriptors), a file
    // changed during a loop turn may be served as it was at the turn's first request, and files of
    // at most 4 KB that have not changed for a second keep their bytes with the entry (up to 4 KB
    // of memory per entry). Entries unused for a second are closed; at most 4096 are kept.
    size_t file_cache_entries;
    // Bounds on memory that peers can make the process hold, in total over all connections;
    // 0 (the default) sets none.
    //
    // send_budget: bytes of queued output: what send buffers hold, the shared buffers that
    // queued pieces refer to (each counted once) and the queues of pieces themselves. Once per
    // poll the socket and epoll interfaces add it up; past the budget, the connections with the
    // most output queued (the peers furthest behind) are dropped first, until the rest fits:
    // each is closed at once (VN_F_CLOSE_IMMEDIATELY, its queued output let go at once) with a
    // log line at the error level. A peer that keeps up holds little and is never among them
    // while those behind it hold more.
    size_t send_budget;
    // unfinished_budget: the memory of the receive buffers of connections that hold a message
    // not complete yet (a WebSocket frame whose payload is still arriving, the fragments of a
    // message, frames held back while output backs up). Past it, the connections whose
    // unfinished messages began longest ago are failed first, until the rest fits (a WebSocket
    // connection with close code 1009), with a log line at the error level.
    size_t unfinished_budget;
    // unfinished_min_rate and unfinished_secs: a message that has begun must go on arriving at
    // unfinished_min_rate bytes per second at least, checked over every unfinished_secs seconds
    // (10 when 0) while it is unfinished; a connection slower than that is failed (close code
    // 1008 on WebSocket) with a log line at the error level. Time in which the connection's
    // output backs up or its receive buffer is full does not count against it.
    size_t unfinished_min_rate;
    int unfinished_secs;
};

// Dispatch one event. A null handler means the connection's own: the protocol handler
// when set, else the application's. A user handler may change only the user-changeable
// flag bits; every non-poll event is counted in mgr->num_calls.
void vn_call(vn_connection *nc, vn_event_handler ev_handler, void *user_data, int ev,
             void *ev_data);

// The connection list (new connections go to the front).
void vn_add_conn(vn_mgr *mgr, vn_connection *nc);
void vn_remove_conn(vn_connection *nc);
vn_connection *vn_next(vn_mgr *mgr, vn_connection *nc);

// The one-shot timer: arm at an absolute time (0 disarms); returns the previous due time.
double vn_set_timer(vn_connection *nc, double timestamp);
void vn_timer(vn_connection *nc, double now);

// Seconds since the epoch with microseconds; 0.0 when the clock cannot be read.
double vn_time();

// Interface instances.
vn_iface *vn_if_create_iface(const vn_iface_vtable *vtable, vn_mgr *mgr);
vn_iface *vn_find_iface(vn_mgr *mgr, const vn_iface_vtable *vtable, vn_iface *from);
void vn_if_get_conn_addr(vn_connection *nc, int remote, socket_address *sa);

// Manager set-up, poll and release. vn_mgr_init makes the process ignore SIGPIPE.
void vn_mgr_init(vn_mgr *mgr, void *user_data);
void vn_mgr_init_opt(vn_mgr *mgr, void *user_data, vn_mgr_init_opts opts);
// Runs every interface's poll once; returns the number of non-poll events dispatched.
int vn_mgr_poll(vn_mgr *mgr, int timeout_ms);
void vn_mgr_free(vn_mgr *mgr);
// The earliest armed timer among all connections, 0 when none.
double vn_mgr_min_timer(const vn_mgr *mgr);
