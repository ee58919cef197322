// Writing HTTP responses onto a connection, and reading values out of requests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../core/mgr.hpp"
#include "../util/str.hpp"
#include "parse.hpp"

// The server identification text, "Vornet/6.14".
extern const char *vn_version_header;

// The status text used on status lines ("OK" for codes missing from the table).
const char *vn_status_message(int status_code);

// Queues "HTTP/1.1 <code> <text>", the Server line and extra_headers (when not empty) as one
// line. The head is not terminated.
void vn_send_response_line_s(vn_connection *c, int status_code, vn_str extra_headers);
void vn_send_response_line(vn_connection *c, int status_code, const char *extra_headers);

// Queues a whole head: response line, then Content-Length, or chunked transfer when
// content_length is negative, then the blank line.
void vn_send_head(vn_connection *c, int status_code, int64_t content_length,
                  const char *extra_headers);

// A complete plain-text error response; the connection closes once it is sent.
void vn_http_send_error(vn_connection *c, int code, const char *reason);

// A complete redirect response with a small HTML body; the connection stays open.
void vn_http_send_redirect(vn_connection *c, int status_code, vn_str location,
                           vn_str extra_headers);

// One chunk of a chunked body; len 0 queues the terminating chunk.
void vn_send_http_chunk(vn_connection *c, const char *buf, size_t len);
void vn_printf_http_chunk(vn_connection *c, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Formats and queues text with "<" and ">" escaped (not as a chunk).
void vn_printf_html_escape(vn_connection *c, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Percent-decodes src into dst (always NUL-terminated when dst_len > 0); "+" becomes a space in
// form mode. Returns the decoded length, or -1 for a bad escape or an output that is too small.
int vn_url_decode(const char *src, int src_len, char *dst, int dst_len, int is_form_url_encoded);

// Decoded value of the form variable `name` in buf: its length, -1 (no data or no name),
// -2 (no output), -3 (bad escape or too long for dst), -4 (not found).
int vn_get_http_var(const vn_str *buf, const char *name, char *dst, size_t dst_len);

// Parameter var_name of a header value. *buf is the caller's buffer on entry; on return it is
// that buffer or a heap buffer the caller frees. Returns the value's length (0 when absent).
int vn_http_parse_header2(vn_str *hdr, const char *var_name, char **buf, size_t buf_size);
// The same into a fixed buffer: 0 when the value with its NUL does not fit.
int vn_http_parse_header(vn_str *hdr, const char *var_name, char *buf, size_t buf_size);

// One part of a multipart body starting at a boundary line: reports its name, file name and
// data, and returns the offset of the next boundary line within buf, or 0.
size_t vn_parse_multipart(const char *buf, size_t buf_len, char *var_name, size_t var_name_len,
                          char *file_name, size_t file_name_len, const char **data,
                          size_t *data_len);
