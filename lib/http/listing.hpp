// Directory listing: an HTML page with one row per visible entry and a small script that
// sorts the table in the browser. Sent as a chunked body; the connection closes after it.
#pragma once

#include <sys/stat.h>

#include <cstddef>

#include "../core/mgr.hpp"
#include "parse.hpp"

struct vn_serve_http_opts;

// Sends the listing page of the local directory dir in answer to hm.
void vn_send_directory_listing(vn_connection *nc, const char *dir, http_message *hm,
                               const vn_serve_http_opts *opts);
// Calls func for every visible entry of dir that can be looked up, in directory order.
void vn_scan_directory(vn_connection *nc, const char *dir, const vn_serve_http_opts *opts,
                       void (*func)(vn_connection *nc, const char *name, struct stat *st));
// Sends the table row of one entry as a chunk.
void vn_print_dir_entry(vn_connection *nc, const char *name, struct stat *st);
// Copies NUL-terminated src into dst (dst_len bytes, always NUL-terminated when dst_len is
// not 0) with every "<" written as "&lt;".
void vn_escape(const char *src, char *dst, size_t dst_len);
