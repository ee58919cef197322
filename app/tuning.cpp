// Allocator tuning and the descriptor limit.
#include "tuning.hpp"

#include <malloc.h>
#include <sys/resource.h>

namespace
{

// Under fan-out every user's send buffer fills and drains each turn, and a drained buffer is
// released. By default the C library maps large buffers afresh and gives freed memory back
// to the system at once, so each turn pays for new pages and for copies into them. Keeping
// up to 16 MiB of freed memory for reuse removes that cost; the price is that the process
// stays that much larger after a burst.
void keep_freed_memory()
{
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
#endif
}

// Each user holds a descriptor: an interface without select()'s ceiling may have as many as
// the system lets the process open.
void raise_descriptor_limit()
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

} // namespace

void chat_tune_process(const vn_iface_vtable *iface)
{
    keep_freed_memory();
    if (iface != &vn_socket_iface_vtable)
        raise_descriptor_limit();
}
