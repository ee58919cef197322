// A manager on the null interface and connections driven by hand, for tests of a protocol
// handler or a response writer without sockets: bytes are fed in with feed_recv, and what the
// handlers queue stays in the connection's send buffer.
#pragma once

#include "core/conn.hpp"
#include "core/iface.hpp"
#include "core/mgr.hpp"

namespace peers
{

// Starts mgr with the null interface as its only one.
inline void null_mgr_init(vn_mgr *mgr)
{
    vn_mgr_init_opts mo{};
    mo.main_iface = &vn_null_iface_vtable;
    vn_mgr_init_opt(mgr, nullptr, mo);
}

// A connection in mgr's list whose events go to handler, with user_data.
inline vn_connection *add_hand_driven_conn(vn_mgr *mgr, vn_event_handler handler,
                                           void *user_data = nullptr)
{
    vn_add_sock_opts o{};
    o.user_data = user_data;
    vn_connection *c = vn_create_connection_base(mgr, handler, o);
    vn_add_conn(mgr, c);
    return c;
}

} // namespace peers
