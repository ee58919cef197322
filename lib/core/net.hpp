// Addresses, listeners, outgoing connections, adopted sockets and IPv4 access lists.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "mgr.hpp"

// Socket types reported by vn_parse_address; equal to the system's.
enum : int {
    VN_SOCK_STREAM = 1, // TCP
    VN_SOCK_DGRAM = 2,  // UDP
};
static_assert(VN_SOCK_STREAM == int{SOCK_STREAM} && VN_SOCK_DGRAM == int{SOCK_DGRAM});

// Address-to-text flags.
enum : int {
    VN_SOCK_STRINGIFY_IP = 1,     // the dotted IPv4 address
    VN_SOCK_STRINGIFY_PORT = 2,   // the port
    VN_SOCK_STRINGIFY_REMOTE = 4, // the peer's address instead of the local one
};

// Options of connection creation and vn_add_sock_opt; all zero means defaults.
struct vn_add_sock_opts {
    void *user_data;           // stored in the new connection
    unsigned int flags;        // only the creation bits (VN_F_CREATION_MASK) are taken
    const char **error_string; // receives a constant error text on failure, or null
    vn_iface *iface;           // interface to use, null for the manager's first
};

// Options of vn_bind_opt: the same four fields.
struct vn_bind_opts {
    void *user_data;
    unsigned int flags;
    const char **error_string;
    vn_iface *iface;
};

// Options of vn_connect_opt: the same four fields, then the DNS server for a host name.
struct vn_connect_opts {
    void *user_data;
    unsigned int flags;
    const char **error_string;
    vn_iface *iface;
    const char *nameserver; // DNS server text, or null for the resolver's default
};

static_assert(offsetof(vn_bind_opts, iface) == offsetof(vn_add_sock_opts, iface));
static_assert(offsetof(vn_connect_opts, iface) == offsetof(vn_add_sock_opts, iface));

// Parses "[udp://|tcp://]a.b.c.d:port", "host:port", ":port" or "port". Returns the number
// of characters parsed (> 0) when sa is complete; 0 when host (host_len bytes) names a host
// that must be resolved by DNS (the port is already in sa); -1 when the text is not
// acceptable. *proto receives VN_SOCK_STREAM or VN_SOCK_DGRAM.
int vn_parse_address(const char *str, socket_address *sa, int *proto, char *host, size_t host_len);

// A listening connection (TCP listener or UDP endpoint); null on failure.
vn_connection *vn_bind(vn_mgr *mgr, const char *address, vn_event_handler handler);
vn_connection *vn_bind_opt(vn_mgr *mgr, const char *address, vn_event_handler handler,
                           vn_bind_opts opts);

// An outgoing connection; its outcome comes later as VN_EV_CONNECT. Null on failure.
vn_connection *vn_connect(vn_mgr *mgr, const char *address, vn_event_handler handler);
vn_connection *vn_connect_opt(vn_mgr *mgr, const char *address, vn_event_handler handler,
                              vn_connect_opts opts);

// Wraps a socket made elsewhere in a connection; null on failure.
vn_connection *vn_add_sock(vn_mgr *mgr, int sock, vn_event_handler handler);
vn_connection *vn_add_sock_opt(vn_mgr *mgr, int sock, vn_event_handler handler,
                               vn_add_sock_opts opts);

// Gives a connection a socket through its interface; -1 is ignored.
void vn_sock_set(vn_connection *nc, int sock);

// Access decision for an IPv4 address in host byte order against a list such as
// "-0.0.0.0/0,+192.168.0.0/16": 1 allowed, 0 denied, -1 malformed list.
int vn_check_ip_acl(const char *acl, uint32_t remote_ip);

// Address to text ("1.2.3.4:80", "1.2.3.4" or "80" by the VN_SOCK_STRINGIFY_* flags).
int vn_sock_addr_to_str(const socket_address *sa, char *buf, size_t len, int flags);
int vn_conn_addr_to_str(vn_connection *nc, char *buf, size_t len, int flags);
void vn_sock_to_str(int sock, char *buf, size_t len, int flags);

int vn_is_big_endian();
int vn_get_errno();
