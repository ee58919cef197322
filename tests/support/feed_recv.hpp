// Hands bytes to a connection as if they had come from its socket, for tests that drive a
// protocol handler without a peer.
#pragma once

#include <string>

#include "core/conn.hpp"
#include "core/mgr.hpp"
#include "util/mbuf.hpp"

namespace peers
{

// Appends bytes to the receive buffer and dispatches VN_EV_RECV as the core does; nothing
// happens for no bytes.
inline void feed_recv(vn_connection *c, const std::string &bytes)
{
    if (bytes.empty())
        return;
    mbuf_append(&c->recv_mbuf, bytes.data(), bytes.size());
    int n = static_cast<int>(bytes.size());
    vn_call(c, nullptr, c->user_data, VN_EV_RECV, &n);
}

} // namespace peers
