// The send budget: what all connections of a manager hold of queued output, and the drop of
// the peers furthest behind when it is more than the manager allows.
#include <algorithm>
#include <cstdlib>

#include "core/conn.hpp"
#include "core/internal.hpp"
#include "core/send_queue.hpp"
#include "util/log.hpp"
#include "util/mbuf.hpp"

namespace
{

struct behind {
    size_t queued;
    vn_connection *nc;
};

// What dropping a connection's output gives back: its send buffer's bytes now, and the shared
// buffers that only it still referred to.
size_t let_go(vn_mgr *mgr, vn_connection *nc)
{
    size_t before = nc->send_mbuf.len + mgr->send_shared + mgr->send_overhead;
    send_queue_free(nc);
    mbuf_free(&nc->send_mbuf);
    return before - (mgr->send_shared + mgr->send_overhead);
}

bool may_drop(const vn_connection *nc)
{
    return !(nc->flags & (VN_F_LISTENING | VN_F_UDP)) && queued_bytes(nc) > 0;
}

} // namespace

bool vn_mgr_enforce_send_budget(vn_mgr *mgr, size_t buffered)
{
    size_t held = buffered + mgr->send_shared + mgr->send_overhead;
    if (mgr->send_budget == 0 || held <= mgr->send_budget)
        return false;
    // Connections closing at once send nothing more: their output goes first, without a drop.
    size_t count = 0;
    for (vn_connection *nc = mgr->active_connections; nc != nullptr; nc = nc->next) {
        if ((nc->flags & VN_F_CLOSE_IMMEDIATELY) && queued_bytes(nc) > 0)
            held -= let_go(mgr, nc);
        else if (may_drop(nc))
            count++;
    }
    if (held <= mgr->send_budget || count == 0)
        return false;
    auto *list = static_cast<behind *>(malloc(count * sizeof(behind)));
    if (list == nullptr) {
        VN_LOG(KT_LOG_ERROR, ("%p %lu bytes of output queued, past the budget of %lu; no memory "
                              "to choose whom to drop",
                              (void *)mgr, (unsigned long)held, (unsigned long)mgr->send_budget));
        return false;
    }
    size_t n = 0;
    for (vn_connection *nc = mgr->active_connections; nc != nullptr && n < count; nc = nc->next)
        if (!(nc->flags & VN_F_CLOSE_IMMEDIATELY) && may_drop(nc))
            list[n++] = behind{queued_bytes(nc), nc};
    std::sort(list, list + n, [](const behind &a, const behind &b) { return a.queued > b.queued; });
    bool dropped = false;
    for (size_t i = 0; i < n && held > mgr->send_budget; i++) {
        vn_connection *nc = list[i].nc;
        VN_LOG(KT_LOG_ERROR,
               ("%p dropped with %lu bytes unsent: %lu bytes of output queued in all, past the "
                "budget of %lu",
                (void *)nc, (unsigned long)list[i].queued, (unsigned long)held,
                (unsigned long)mgr->send_budget));
        nc->flags |= VN_F_CLOSE_IMMEDIATELY;
        held -= let_go(mgr, nc);
        dropped = true;
    }
    free(list);
    return dropped;
}
