// Helpers shared by the HTTP files; not part of the public interface.
#pragma once

#include <cstddef>

#include "core/mgr.hpp"
#include "http/handler.hpp"
#include "http/parse.hpp"
#include "util/mbuf.hpp"

// A byte builder that fills a caller's buffer first and moves to the heap when it is full.
struct altbuf {
    mbuf m;         // empty until the builder spills
    char *user_buf; // the caller's buffer (may be null when user_buf_size is 0)
    size_t len;     // bytes appended so far
    size_t user_buf_size;
};

void altbuf_init(altbuf *ab, char *buf, size_t buf_size);
void altbuf_append(altbuf *ab, char c);
void altbuf_reset(altbuf *ab);
int altbuf_reallocated(altbuf *ab);
char *altbuf_get_buf(altbuf *ab, int trim);

// Reports the body bytes received so far as VN_EV_HTTP_CHUNK.
void deliver_chunk(vn_connection *c, http_message *hm, int req_len);

// The connection's HTTP protocol data if it has one (never creates it), else null.
vn_http_proto_data *vn_http_peek_proto_data(vn_connection *c);

// 1 when the response being written on c answers a HEAD request, so it must carry no body.
int vn_http_answering_head(vn_connection *c);
