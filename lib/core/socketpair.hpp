// Two connected loopback IPv4 sockets; the manager's control channel is a datagram pair.
#pragma once

#include <sys/socket.h>

#include "../util/socket_address.hpp"
#include "net.hpp"

// Two connected loopback sockets of type VN_SOCK_STREAM or VN_SOCK_DGRAM into sp[0], sp[1]
// (blocking, close-on-exec). 1 on success; 0 on failure with both elements -1.
int vn_socketpair(int sp[2], int type);
// accept() retried on EINTR; -1 on failure.
int vn_socketpair_accept(int sock, socket_address *sa, socklen_t *sa_len);
// Closes *sock once and sets it to -1; nothing happens for -1.
void vn_socketpair_close(int *sock);
