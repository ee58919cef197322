// The socket interfaces every loop test runs against: one table, one instantiation per test
// suite, so both interfaces meet the same traffic and must answer it with the same events.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/iface.hpp"
#include "core/mgr.hpp"

namespace looptest
{

struct iface_case {
    const char *name;
    const vn_iface_vtable *vtable;
};

inline const iface_case kSocketIfaces[] = {
    {"select", &vn_socket_iface_vtable},
    {"epoll", &vn_epoll_iface_vtable},
};

inline std::string iface_case_name(const ::testing::TestParamInfo<iface_case> &info)
{
    return info.param.name;
}

// A manager with one instance of the given interface; the built-in registry stays untouched.
inline void init_mgr_with(vn_mgr *mgr, const vn_iface_vtable *vtable)
{
    const vn_iface_vtable *tables[1] = {vtable};
    vn_mgr_init_opts o{};
    o.num_ifaces = 1;
    o.ifaces = tables;
    vn_mgr_init_opt(mgr, nullptr, o);
}

// Base of the fixtures that run once per socket interface.
class PerIface : public ::testing::TestWithParam<iface_case>
{
  protected:
    const vn_iface_vtable *vtable() const
    {
        return GetParam().vtable;
    }
    bool is_select() const
    {
        return GetParam().vtable == &vn_socket_iface_vtable;
    }
};

} // namespace looptest

#define VN_FOR_EACH_SOCKET_IFACE(suite)                                                            \
    INSTANTIATE_TEST_SUITE_P(Ifaces, suite, ::testing::ValuesIn(looptest::kSocketIfaces),          \
                             looptest::iface_case_name)
