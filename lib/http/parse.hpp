// HTTP/1.x message heads: a zero-copy parser over borrowed bytes, header lookup,
// the small scanners the rest of the HTTP code shares, and the chunk parser.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../util/str.hpp"

// Header slots of an http_message; at most VN_HTTP_MAX_HEADERS - 1 are filled, so the list
// always ends in an empty name.
constexpr int VN_HTTP_MAX_HEADERS = 40;
// An incomplete head may not grow to this many buffered bytes.
constexpr size_t VN_HTTP_MAX_HEAD_SIZE = 8192;
// Length of a body (and message) that is not known yet or lasts until the peer closes.
constexpr size_t VN_HTTP_UNDETERMINED_LEN = ~size_t{0};
// The longest accepted chunk-size line: this many hex digits (at most 16 MiB - 1 per chunk).
constexpr int VN_HTTP_MAX_CHUNK_DIGITS = 6;

// A parsed message head. Every slice points into the parsed buffer; nothing is owned.
struct http_message {
    vn_str message; // whole message: head + body (length undetermined when unknown)
    vn_str body;    // right after the head
    vn_str method;  // requests only
    vn_str uri;     // request target up to the first "?"
    vn_str protocol;
    int32_t status_code; // responses only, 100..599
    vn_str status_text;  // responses only
    vn_str query_string; // text after the first "?" (requests only)
    vn_str header_names[VN_HTTP_MAX_HEADERS];
    vn_str header_values[VN_HTTP_MAX_HEADERS];
};

// Length of the head including its blank line; 0 while incomplete; -1 when the bytes cannot
// be an HTTP head.
int vn_http_get_request_len(const char *buf, int buf_len);

// Parses a request (is_req != 0) or a response head into hm. Returns the head length, 0 while
// incomplete, -1 when malformed. hm is written only when the result is positive.
int vn_parse_http(const char *buf, int buf_len, http_message *hm, int is_req);

// Parses header lines from s up to end into hm; req_len is the head length. Returns where it
// stopped, or null when a Content-Length would not fit in a length together with the head.
const char *vn_http_parse_headers(const char *s, const char *end, int req_len, http_message *hm);

// The value of the first header named `name` (ASCII case ignored), or null.
vn_str *vn_get_http_header(http_message *hm, const char *name);

// v = bytes from s up to the first byte in delims (or end); then skips every following delimiter
// byte and returns the new position. A NUL byte counts as a member of every set.
const char *vn_skip(const char *s, const char *end, const char *delims, vn_str *v);

// Length of the first line including its LF, or 0 when there is no LF in buf_len bytes.
size_t vn_get_line_len(const char *buf, size_t buf_len);

// Parses one chunk of a chunked body: returns the bytes it occupies (size line, data, both line
// ends) and reports its payload, or 0 when the chunk is incomplete or malformed.
size_t vn_http_parse_chunk(const char *buf, size_t len, const char **data, size_t *data_len);
