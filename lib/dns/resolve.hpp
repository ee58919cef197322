// Name resolution: the hosts file.
#pragma once

#include "../util/socket_address.hpp"

// Looks `name` up in "/etc/hosts". On success stores its IPv4 address into addr (the port
// is left alone) and returns 0; -1 otherwise.
int vn_resolve_from_hosts_file(const char *name, socket_address *addr);
