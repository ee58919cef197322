// URI text: splitting into parts, removing dot segments from a path, joining parts again.
// Every routine works on borrowed slices; only vn_assemble_uri allocates.
#pragma once

#include <cstdint>

#include "../util/str.hpp"

// Sets *res to the run from *p up to the first byte found in the NUL-terminated text
// separators (or up to end), then moves *p past that separator when one was found. With an
// empty separators text the run goes up to end.
void parse_uri_component(const char **p, const char *end, const char *separators, vn_str *res);

// Splits an absolute or relative URI into slices of uri. Every output pointer may be null.
// Parts that are not found stay {null, 0} and the port 0. Returns 0, or -1 when a host
// starts with "[" and no "]" follows.
int vn_parse_uri(const vn_str uri, vn_str *scheme, vn_str *user_info, vn_str *host,
                 unsigned int *port, vn_str *path, vn_str *query, vn_str *fragment);

// Removes "." and ".." segments from the path in `in`, writing to the buffer named by out->p
// (at least in->len bytes; it may be in->p itself). Returns 1 with out->len set, or 0 with
// out->len 0 when `in` is empty or does not start with "/".
int vn_normalize_uri_path(const vn_str *in, vn_str *out);

// Joins the parts (each may be null) into a new heap text in *uri, which the caller frees.
// With normalize_path the path is normalised first (and "/" is used when there is none).
// Returns 0, or -1 with *uri set to {null, 0}.
int vn_assemble_uri(const vn_str *scheme, const vn_str *user_info, const vn_str *host,
                    unsigned int port, const vn_str *path, const vn_str *query,
                    const vn_str *fragment, int normalize_path, vn_str *uri);

struct http_message;
// The request target exactly as the client sent it in the request line (the URI and, when
// present, "?" and the query string), even after the URI slice was normalised elsewhere.
vn_str http_request_target(const http_message *hm);
