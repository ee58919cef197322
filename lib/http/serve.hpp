// Static file serving: mapping request URIs below a document root, index files, rewrites,
// port redirects, ranges, entity tags, conditional requests and MIME types.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "../core/mgr.hpp"
#include "../util/str.hpp"
#include "parse.hpp"

// Options of vn_serve_http, passed by value. Every field is a NUL-terminated text; null
// means "not set" and takes the default listed. An empty text is kept as it is.
struct vn_serve_http_opts {
    const char *document_root;          // "." : directory the URI path is mapped into
    const char *index_files;            // "index.html,index.htm,index.shtml,index.cgi,index.php"
    const char *per_dir_passwords_file; // ".htpasswd": looked for beside the target; hidden
    const char *auth_realm;             // none: when null nothing is protected
    const char *global_passwords_file;  // none: passwords file protecting the whole tree
    const char *directory_listing;      // "yes": exactly "yes" enables listings
    const char *ssi_pattern;            // "**.shtml$|**.shtm$"
    const char *access_list;            // none: IP access list, null admits everybody
    const char *rewrites;               // none: comma list of key=target rules
    const char *dav_root;               // none: not read by any operation
    const char *spare_option;           // none: not read by any operation
    const char *hidden_file_pattern;    // none: glob of names never served or listed
    const char *cgi_file_pattern;       // "**.cgi$|**.php$"
    const char *cgi_interpreter;        // none: program that runs CGI scripts
    const char *extra_mime_types;       // none: comma list of ext=type, before the built-ins
    const char *extra_headers;          // none: header lines for file, listing and OPTIONS
};

static_assert(sizeof(vn_serve_http_opts) == 16 * sizeof(const char *), "sixteen text fields");

// Answers an HTTP request from the directory tree the options describe.
void vn_serve_http(vn_connection *nc, http_message *hm, vn_serve_http_opts opts);

// Maps the (normalised) URI to a local path: 1 with a heap path in *local_path (the caller
// frees it) and the unmapped tail of the URI in *remainder, or 0 with no path.
int vn_uri_to_local_path(http_message *hm, const vn_serve_http_opts *opts, char **local_path,
                         vn_str *remainder);
// The decision chain for a mapped path: redirect, 501, authentication, CGI, 404, OPTIONS,
// listing, 304, or the file.
void vn_send_http_file(vn_connection *nc, char *path, const vn_str *remainder, http_message *hm,
                       const vn_serve_http_opts *opts);
// Sends one file with ranges and an entity tag.
void vn_http_serve_file(vn_connection *nc, http_message *hm, const char *path,
                        const vn_str mime_type, const vn_str extra_headers);
// Server-side include or plain file, with the MIME type and extra headers of the options.
void vn_http_serve_file2(vn_connection *nc, const char *path, http_message *hm,
                         const vn_serve_http_opts *opts);

// The MIME type of path: extra_mime_types first, then the built-in table, then the default.
vn_str vn_get_mime_type(const char *path, const char *default_mime_type,
                        const vn_serve_http_opts *opts);
// Looks for the first entry of the comma list that exists as a regular file in directory
// path. On success *index_file is a heap path (the caller frees it) and *st its status;
// otherwise *index_file is null.
void vn_find_index_file(const char *path, const char *list, char **index_file, struct stat *st);
// 1 when the last component of path must never be served or listed.
int vn_is_file_hidden(const char *path, const vn_serve_http_opts *opts, int exclude_specials);
// 1 when the method is exactly "PUT" or "MKCOL".
int vn_is_creation_request(const http_message *hm);
// Answers an OPTIONS request.
void vn_http_send_options(vn_connection *nc, const vn_serve_http_opts *opts);
// 1 when a "%<port>" rewrite rule redirected the request.
int vn_http_send_port_based_redirect(vn_connection *nc, http_message *hm,
                                     const vn_serve_http_opts *opts);
// 1 when the client's copy is current (If-None-Match, else If-Modified-Since).
int vn_is_not_modified(http_message *hm, const struct stat *st);

// "\"<mtime hex>.<size>\"" into buf.
void vn_http_construct_etag(char *buf, size_t buf_len, const struct stat *st);
// The time in UTC as "%a, %d %b %Y %H:%M:%S GMT" with English names.
void vn_gmt_time_string(char *buf, size_t buf_len, const time_t *t);
// Seconds since the epoch of an HTTP date in any of four layouts; 0 when none fits.
time_t vn_parse_date_string(const char *datetime);
// 0 to 11 for "Jan" ... "Dec", -1 otherwise.
int vn_get_month_index(const char *s);
// Leap years from year 1 to year.
int vn_num_leap_years(int year);
// Reads "bytes=%ld-%ld" from the header value; returns how many numbers were read.
int vn_http_parse_range_header(const vn_str *header, int64_t *a, int64_t *b);
