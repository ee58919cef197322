// The socket address every area passes around: core's connections, the name lookups and the
// HTTP layers all use it, so it sits below all of them.
#pragma once

#include <netinet/in.h>

#include <cstddef>

// 16-byte IPv4 socket address, laid out exactly as the operating system's: family (2 for
// IPv4), port and address in network byte order, 8 zero bytes. Only IPv4 exists here.
using socket_address = struct sockaddr_in;
static_assert(sizeof(socket_address) == 16, "socket_address is 16 bytes");
static_assert(offsetof(socket_address, sin_family) == 0);
static_assert(offsetof(socket_address, sin_port) == 2);
static_assert(offsetof(socket_address, sin_addr) == 4);
static_assert(sizeof(socket_address::sin_zero) == 8);
