// The built-in network interfaces: the select()-based socket interface (the default), the
// null interface that refuses all network activity, and the built-in registry.
#pragma once

#include <sys/select.h>

#include "mgr.hpp"

extern const vn_iface_vtable vn_socket_iface_vtable;
extern const vn_iface_vtable vn_default_iface_vtable; // the socket interface's operations
extern const vn_iface_vtable vn_null_iface_vtable;
#if defined(__linux__)
// The socket interface's operations with the wait done by epoll: no FD_SETSIZE ceiling.
extern const vn_iface_vtable vn_epoll_iface_vtable;
#endif

// The registry used by managers initialised without tables of their own. Entry 0 may be
// replaced through vn_mgr_init_opts::main_iface.
extern const vn_iface_vtable *vn_ifaces[];
extern const int vn_num_ifaces;

// A built-in table by name: "select" (the socket interface), "epoll" (on Linux) or "null";
// null for any other name. Lets a program take its interface from a setting.
const vn_iface_vtable *vn_iface_vtable_by_name(const char *name);

// Readiness bits of vn_mgr_handle_conn.
enum : int {
    VN_FD_READABLE = 1,
    VN_FD_WRITABLE = 2,
    VN_FD_EXCEPTION = 4,
};

// The socket interface's per-connection step of a poll.
void vn_mgr_handle_conn(vn_connection *nc, int fd_flags, double now);
// Adds a descriptor below the select() limit to a set and raises *max_fd.
void vn_add_to_set(int sock, fd_set *set, int *max_fd);
void vn_set_non_blocking_mode(int sock);
