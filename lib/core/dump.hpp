// Traffic dump: one record per accept, connect, close and block of bytes moved.
#pragma once

#include "mgr.hpp"

// Appends one record for the connection to `path` ("-" standard output, "--" standard
// error, else a file opened for appending). buf may be null when num_bytes is 0.
void vn_hexdump_connection(vn_connection *nc, const char *path, const void *buf, int num_bytes,
                           int ev);
