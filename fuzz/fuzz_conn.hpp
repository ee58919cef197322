// Shared by the fuzz targets that drive a connection's protocol handler on a manager with the
// null interface: feeding the peer's bytes in pieces as the core would, and checking that a
// slice an event hands out lies inside the receive buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/conn.hpp"
#include "core/mgr.hpp"
#include "fuzz_check.hpp"
#include "http/parse.hpp"
#include "util/mbuf.hpp"
#include "util/str.hpp"

// Where the byte sums go, so that reading every byte of a slice is not optimised away.
inline volatile unsigned fuzz_sink;

// Touches every byte of a slice that must lie inside [base, base + len).
inline void check_slice(vn_str s, const char *base, size_t len)
{
    if (s.p == nullptr || s.len == 0 || s.len == VN_HTTP_UNDETERMINED_LEN)
        return;
    FUZZ_CHECK(s.p >= base && s.len <= len && s.p - base <= static_cast<ptrdiff_t>(len - s.len));
    unsigned sum = 0;
    for (size_t i = 0; i < s.len; i++)
        sum += static_cast<unsigned char>(s.p[i]);
    fuzz_sink = sum;
}

// Hands `size` bytes to the connection as receive events of `piece` bytes each (0: all at
// once), like the core: never more than the receive limit allows, and nothing more once the
// connection is to close. `after_piece`, when given, runs after each piece the connection
// stays open for.
inline void fuzz_feed(vn_connection *c, const void *data, size_t size, size_t piece,
                      void (*after_piece)(vn_connection *) = nullptr)
{
    const auto *bytes = static_cast<const char *>(data);
    size_t step = piece == 0 ? size : piece;
    for (size_t off = 0; off < size && !(c->flags & VN_F_CLOSE_IMMEDIATELY); off += step) {
        if (c->recv_mbuf.len >= c->recv_mbuf_limit)
            break;
        size_t n = size - off < step ? size - off : step;
        size_t room = c->recv_mbuf_limit - c->recv_mbuf.len;
        if (n > room)
            n = room;
        mbuf_append(&c->recv_mbuf, bytes + off, n);
        int got = static_cast<int>(n);
        vn_call(c, nullptr, c->user_data, VN_EV_RECV, &got);
        if (c->flags & VN_F_CLOSE_IMMEDIATELY)
            break;
        if (after_piece != nullptr)
            after_piece(c);
    }
}
