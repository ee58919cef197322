// Event dispatch, the connection list, the one-shot timer, interface instances and the
// manager's set-up, poll and release.
#include "core/mgr.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "core/conn.hpp"
#include "core/dump.hpp"
#include "core/iface.hpp"
#include "core/internal.hpp"
#include "util/file_cache.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace
{

const char *handler_kind(const vn_connection *nc, vn_event_handler h)
{
    return h == nc->handler ? "user" : "proto";
}

// A due time as whole seconds for the log. Converting a negative or huge double straight to
// an unsigned integer is undefined; such times are logged as 0 and the largest value.
unsigned long whole_seconds(double t)
{
    if (!(t > 0))
        return 0;
    if (t >= 18446744073709551615.0)
        return ~0UL;
    return (unsigned long)t;
}

} // namespace

void vn_call(vn_connection *nc, vn_event_handler ev_handler, void *user_data, int ev, void *ev_data)
{
    (void)user_data; // handlers reach their data through the connection
    if (ev_handler == nullptr)
        ev_handler = nc->proto_handler != nullptr ? nc->proto_handler : nc->handler;

    if (ev != VN_EV_POLL) {
        VN_LOG(KT_LOG_VERBOSE_DEBUG,
               ("%p %s ev=%d ev_data=%p flags=0x%lx rmbl=%d smbl=%d", (void *)nc,
                handler_kind(nc, ev_handler), ev, ev_data, (unsigned long)nc->flags,
                (int)nc->recv_mbuf.len, (int)nc->send_mbuf.len));
    }
    // Bytes received and sent are dumped where they move; here only the events without bytes.
    if (nc->mgr != nullptr && nc->mgr->hexdump_file != nullptr && ev != VN_EV_POLL &&
        ev != VN_EV_RECV && ev != VN_EV_SEND) {
        vn_hexdump_connection(nc, nc->mgr->hexdump_file, nullptr, 0, ev);
    }

    if (ev_handler != nullptr) {
        uint64_t old_flags = nc->flags;
        ev_handler(nc, ev, ev_data);
        // A user handler keeps its changes to the user-changeable bits only; the check is
        // against the handler field as it is after the call.
        if (ev_handler == nc->handler && nc->flags != old_flags) {
            nc->flags =
                (old_flags & ~VN_F_USER_CHANGEABLE_MASK) | (nc->flags & VN_F_USER_CHANGEABLE_MASK);
        }
    }

    if (ev != VN_EV_POLL) {
        if (nc->mgr != nullptr)
            nc->mgr->num_calls++;
        VN_LOG(KT_LOG_VERBOSE_DEBUG,
               ("%p after %s flags=0x%lx rmbl=%d smbl=%d", (void *)nc, handler_kind(nc, ev_handler),
                (unsigned long)nc->flags, (int)nc->recv_mbuf.len, (int)nc->send_mbuf.len));
    }
}

void vn_add_conn(vn_mgr *mgr, vn_connection *nc)
{
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%p %p", (void *)mgr, (void *)nc));
    nc->mgr = mgr;
    nc->prev = nullptr;
    nc->next = mgr->active_connections;
    if (nc->next != nullptr)
        nc->next->prev = nc;
    mgr->active_connections = nc;
    if (nc->sock != -1 && nc->iface != nullptr)
        nc->iface->vtable->add_conn(nc);
}

void vn_remove_conn(vn_connection *nc)
{
    if (nc->prev == nullptr) {
        if (nc->mgr != nullptr && nc->mgr->active_connections == nc)
            nc->mgr->active_connections = nc->next;
    } else {
        nc->prev->next = nc->next;
    }
    if (nc->next != nullptr)
        nc->next->prev = nc->prev;
    nc->next = nc->prev = nullptr;
    if (nc->iface != nullptr)
        nc->iface->vtable->remove_conn(nc);
}

vn_connection *vn_next(vn_mgr *mgr, vn_connection *nc)
{
    return nc == nullptr ? mgr->active_connections : nc->next;
}

double vn_set_timer(vn_connection *nc, double timestamp)
{
    double old = nc->ev_timer_time;
    nc->ev_timer_time = timestamp;
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%p %p %d -> %lu", (void *)nc, nc->priv_2,
                                  (nc->flags & VN_F_RESOLVING) ? 1 : 0, whole_seconds(timestamp)));
    // A time-out armed while the host name is being looked up also bounds the lookup.
    if ((nc->flags & VN_F_RESOLVING) && nc->priv_2 != nullptr)
        vn_set_timer(static_cast<vn_connection *>(nc->priv_2), timestamp);
    return old;
}

void vn_timer(vn_connection *nc, double now)
{
    if (nc->ev_timer_time > 0 && now >= nc->ev_timer_time) {
        double due = nc->ev_timer_time;
        nc->ev_timer_time = 0;
        vn_call(nc, nullptr, nc->user_data, VN_EV_TIMER, &due);
    }
}

// The event manager's name for the utility clock.
double vn_time()
{
    return kt_time();
}

// Returns null when memory cannot be obtained; vn_mgr_init_opt then leaves the manager
// without interfaces.
vn_iface *vn_if_create_iface(const vn_iface_vtable *vtable, vn_mgr *mgr)
{
    auto *iface = static_cast<vn_iface *>(calloc(1, sizeof(vn_iface)));
    if (iface == nullptr)
        return nullptr;
    iface->mgr = mgr;
    iface->data = nullptr;
    iface->vtable = vtable;
    return iface;
}

vn_iface *vn_find_iface(vn_mgr *mgr, const vn_iface_vtable *vtable, vn_iface *from)
{
    int i = 0;
    if (from != nullptr) {
        while (i < mgr->num_ifaces && mgr->ifaces[i] != from)
            i++;
        if (i == mgr->num_ifaces)
            return nullptr;
        i++;
    }
    for (; i < mgr->num_ifaces; i++) {
        if (mgr->ifaces[i]->vtable == vtable)
            return mgr->ifaces[i];
    }
    return nullptr;
}

void vn_if_get_conn_addr(vn_connection *nc, int remote, socket_address *sa)
{
    nc->iface->vtable->get_conn_addr(nc, remote, sa);
}

void vn_mgr_init(vn_mgr *mgr, void *user_data)
{
    vn_mgr_init_opt(mgr, user_data, vn_mgr_init_opts{});
}

void vn_mgr_init_opt(vn_mgr *mgr, void *user_data, vn_mgr_init_opts opts)
{
    memset(mgr, 0, sizeof(*mgr));
    mgr->ctl[0] = mgr->ctl[1] = -1;
    mgr->user_data = user_data;
    mgr->recv_step = opts.recv_step != 0 ? opts.recv_step : VN_TCP_IO_SIZE;
    mgr->send_step = opts.send_step != 0 ? opts.send_step : VN_TCP_IO_SIZE;
    mgr->file_step = opts.file_step; // the HTTP layer applies its default
    mgr->file_sendfile = opts.file_sendfile;
    mgr->send_budget = opts.send_budget;
    mgr->unfinished_budget = opts.unfinished_budget;
    mgr->unfinished_min_rate = opts.unfinished_min_rate;
    mgr->unfinished_secs = opts.unfinished_secs > 0 ? opts.unfinished_secs : 10;
    if (opts.file_cache_entries > 0 &&
        (mgr->file_cache = file_cache_new(opts.file_cache_entries)) == nullptr)
        VN_LOG(KT_LOG_ERROR, ("cannot allocate the file cache; files are opened per request"));

    // Writing to a socket whose peer has gone must return an error, not end the process.
    signal(SIGPIPE, SIG_IGN);

    if (opts.num_ifaces == 0 || opts.ifaces == nullptr) {
        opts.num_ifaces = vn_num_ifaces;
        opts.ifaces = vn_ifaces; // the built-in registry: a main_iface replaces its entry 0
    }
    if (opts.main_iface != nullptr)
        opts.ifaces[0] = opts.main_iface;

    mgr->ifaces = static_cast<vn_iface **>(calloc((size_t)opts.num_ifaces, sizeof(vn_iface *)));
    if (mgr->ifaces == nullptr) {
        VN_LOG(KT_LOG_ERROR, ("cannot allocate %d interfaces", opts.num_ifaces));
    } else {
        for (int i = 0; i < opts.num_ifaces; i++) {
            vn_iface *iface = vn_if_create_iface(opts.ifaces[i], mgr);
            if (iface == nullptr) {
                // Without all of its interfaces the manager runs with none: every creation
                // fails cleanly and polls do nothing.
                VN_LOG(KT_LOG_ERROR, ("cannot allocate interface %d", i));
                for (int j = 0; j < mgr->num_ifaces; j++) {
                    mgr->ifaces[j]->vtable->free(mgr->ifaces[j]);
                    free(mgr->ifaces[j]);
                }
                free(mgr->ifaces);
                mgr->ifaces = nullptr;
                mgr->num_ifaces = 0;
                break;
            }
            mgr->ifaces[i] = iface;
            mgr->num_ifaces = i + 1;
            iface->vtable->init(iface);
        }
    }

    if (opts.nameserver != nullptr)
        mgr->nameserver = strdup(opts.nameserver);

    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("=================================="));
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("init mgr=%p", (void *)mgr));
}

int vn_mgr_poll(vn_mgr *mgr, int timeout_ms)
{
    int before = mgr->num_calls;
    if (mgr->file_cache != nullptr)
        file_cache_turn(mgr->file_cache, vn_time());
    for (int i = 0; i < mgr->num_ifaces; i++)
        mgr->ifaces[i]->vtable->poll(mgr->ifaces[i], timeout_ms);
    return mgr->num_calls - before;
}

void vn_mgr_free(vn_mgr *mgr)
{
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%p", (void *)mgr));
    if (mgr == nullptr)
        return;

    // Deliver what is pending and due before everything closes.
    vn_mgr_poll(mgr, 0);

    for (int &fd : mgr->ctl) {
        if (fd != -1) {
            close(fd);
            fd = -1;
        }
    }

    // Close from the front, in list order; a connection that a close handler creates is
    // closed as well instead of outliving the manager.
    while (mgr->active_connections != nullptr) {
        vn_connection *nc = mgr->active_connections;
        nc->flags |= VN_F_CLOSE_IMMEDIATELY;
        vn_close_conn(nc);
    }

    for (int i = 0; i < mgr->num_ifaces; i++) {
        mgr->ifaces[i]->vtable->free(mgr->ifaces[i]);
        free(mgr->ifaces[i]);
    }
    free(mgr->ifaces);
    mgr->ifaces = nullptr;
    mgr->num_ifaces = 0;
    free(mgr->nameserver);
    mgr->nameserver = nullptr;
    file_cache_free(mgr->file_cache);
    mgr->file_cache = nullptr;
}

double vn_mgr_min_timer(const vn_mgr *mgr)
{
    double min_timer = 0;
    for (const vn_connection *nc = mgr->active_connections; nc != nullptr; nc = nc->next) {
        if (nc->ev_timer_time > 0 && (min_timer == 0 || nc->ev_timer_time < min_timer))
            min_timer = nc->ev_timer_time;
    }
    return min_timer;
}
