// The built-in interface registry: managers initialised without tables of their own get
// one socket interface instance.
#include "core/iface.hpp"

#include <cstring>

constinit const vn_iface_vtable *vn_ifaces[] = {&vn_default_iface_vtable};
constinit const int vn_num_ifaces = 1;

const vn_iface_vtable *vn_iface_vtable_by_name(const char *name)
{
    struct named {
        const char *name;
        const vn_iface_vtable *vtable;
    };
    static constexpr named tables[] = {
        {"select", &vn_socket_iface_vtable},
#if defined(__linux__)
        {"epoll", &vn_epoll_iface_vtable},
#endif
        {"null", &vn_null_iface_vtable},
    };
    if (name == nullptr)
        return nullptr;
    for (const named &t : tables) {
        if (strcmp(t.name, name) == 0)
            return t.vtable;
    }
    return nullptr;
}
