// Name resolution: the hosts file, the system's name server, and asynchronous lookups over
// UDP (and TCP for replies too large for a datagram) inside a manager.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../core/mgr.hpp"
#include "../util/socket_address.hpp"
#include "message.hpp"

// Outcome of a lookup, given to its callback.
enum : int {
    VN_RESOLVE_OK = 0,                // a reply with at least one answer (msg is set)
    VN_RESOLVE_NO_ANSWER = 1,         // a reply that did not parse or held no answer
    VN_RESOLVE_RETRIES_EXHAUSTED = 2, // no reply to any of the queries allowed
    VN_RESOLVE_TIMED_OUT = 3,         // the DNS connection's timer fired
};

// Called once per lookup, on the manager's thread. msg (valid only during the call) is the
// reply, or null when the lookup failed; status says why. A null msg always means failure;
// a lookup whose connection was closed early (cancelled) reports the status so far, 0.
using vn_resolve_callback = void (*)(vn_dns_message *msg, void *cb_data, int status);

// Options of vn_resolve_async_opt; all zero means defaults.
struct vn_resolve_async_opts {
    // Server: "a.b.c.d" (port 53) or "a.b.c.d:port". Null: the manager's setting, then the
    // first IPv4 nameserver of "/etc/resolv.conf", then 127.0.0.1. Names are refused.
    const char *nameserver;
    int retry_limit;          // queries after the first one; 0 means 2
    int timeout_secs;         // seconds each query waits for its reply; 0 means 5
    vn_connection **conn_out; // receives the DNS connection (to watch or cancel it)
};

// One lookup; owned by its DNS connection through user_data.
struct vn_resolve_request {
    char name[1024];              // the name asked for, NUL-terminated
    int query_type;               // record type asked for
    vn_resolve_callback callback; // called once with the outcome
    void *cb_data;                // handed back to the callback
    int64_t timeout_secs;         // wait for each query's reply
    int retry_limit;              // queries after the first one
    int status;                   // VN_RESOLVE_* recorded so far
    double last_sent;             // time of the last query (seconds with fraction)
    int sent_count;               // queries sent so far
    uint16_t query_id;            // id of every query of this lookup (unpredictable)
    vn_connection *tcp;           // the TCP connection asking again after a truncated reply
    char query_name[256];         // name as asked: its letters in a case drawn at random
    vn_connection *udp;           // the shared socket its queries go out from, or null
};

// Starts a lookup of name (at most 253 characters, plus an optional final '.') for records
// of query_type. The lookup has a connection of its own without a socket (given through
// conn_out: a timer armed on it bounds the lookup, closing it cancels the lookup), and its
// queries go out from a UDP socket shared with other lookups of the same server: a few
// sockets per server, each connected to it, on a port the kernel picks at random, and
// replaced by a fresh one after 128 lookups or 10 seconds. Every lookup on a socket has an
// id of its own, drawn at random, and asks its name in random letter case (DNS 0x20); only
// a reply with that id that echoes the name in those same letters is taken, so a forged
// reply needs at least as many guesses as against a socket per lookup, and one more bit per
// letter of the name (lib/dns/resolve_sockets.hpp has the reckoning, and what a longer-lived
// port gives up). A server that does not echo the letters of the question as asked gets no
// answer taken. The callback comes while the shared socket's event is handled (a reply) or
// at the lookup connection's close (a failure). 0 when started; -1 when the name is not a
// valid DNS name, the server is not an IPv4 address, or memory or the socket fails (no
// callback then).
int vn_resolve_async_opt(vn_mgr *mgr, const char *name, int query_type,
                         vn_resolve_callback callback, void *cb_data, vn_resolve_async_opts opts);
// The same with all options zero.
int vn_resolve_async(vn_mgr *mgr, const char *name, int query_type, vn_resolve_callback callback,
                     void *cb_data);

// Replaces the manager's name server ("a.b.c.d" or "a.b.c.d:port") with a copy, or clears it
// with null. 0 on success; -1 for a text that is not an IPv4 address (the setting is then
// left as it was): a server named by a host name would need itself to be found.
int vn_set_nameserver(vn_mgr *mgr, const char *nameserver);

// The first IPv4 nameserver of "/etc/resolv.conf" as dotted text in buf (size bytes). 0 on
// success, -1 when there is none or the file cannot be read.
int vn_get_ip_address_of_nameserver(char *buf, size_t size);

// Looks name up in "/etc/hosts" (letters without case, a final '.' ignored, '#' starts a
// comment). On success stores its IPv4 address into addr (the port is left alone) and
// returns 0; -1 otherwise.
int vn_resolve_from_hosts_file(const char *name, socket_address *addr);
// The same on a hosts-format file of the caller's choice.
int vn_resolve_from_hosts_path(const char *path, const char *name, socket_address *addr);

// The event handler of a lookup's DNS connection.
void vn_resolve_async_eh(vn_connection *nc, int ev, void *ev_data);
