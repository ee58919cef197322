// The built-in interface registry: managers initialised without tables of their own get
// one socket interface instance.
#include "core/iface.hpp"

constinit const vn_iface_vtable *vn_ifaces[] = {&vn_default_iface_vtable};
constinit const int vn_num_ifaces = 1;
