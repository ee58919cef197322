// Helpers shared by the DNS area's source files; not part of the public interface.
#pragma once

#include "util/socket_address.hpp"

// vn_resolve_from_hosts_file on a hosts file of the caller's choice.
int resolve_from_hosts_path(const char *path, const char *name, socket_address *addr);

// The hosts file that vn_resolve_from_hosts_file reads: "/etc/hosts" unless a test points it
// at a file of its own.
extern const char *hosts_file_path;
