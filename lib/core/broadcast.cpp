// Cross-thread broadcast through the manager's control channel.
#include "core/broadcast.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "util/log.hpp"

namespace
{

constexpr size_t kCallbackSize = sizeof(vn_event_handler);
static_assert(kCallbackSize == 8, "the control message starts with an 8-byte address");

} // namespace

void vn_broadcast(vn_mgr *mgr, vn_event_handler callback, const void *data, size_t len)
{
    if (mgr->ctl[0] == -1 || data == nullptr || len >= sizeof(vn_ctl_msg::message))
        return;
    vn_ctl_msg msg;
    memset(&msg, 0, kCallbackSize);
    msg.callback = callback;
    memcpy(msg.message, data, len);
    // Failures of the send and of the wait for the acknowledgement are ignored.
    if (send(mgr->ctl[0], &msg, kCallbackSize + len, MSG_NOSIGNAL) < 0)
        return;
    char ack;
    while (recv(mgr->ctl[0], &ack, 1, 0) < 0 && errno == EINTR) {
    }
}

void vn_mgr_handle_ctl_sock(vn_mgr *mgr)
{
    vn_ctl_msg msg;
    memset(&msg, 0, sizeof(msg)); // bytes past the payload are undefined to the callbacks
    ssize_t n = recv(mgr->ctl[1], &msg, sizeof(msg), 0);
    // Acknowledge at once: this releases the broadcasting thread.
    if (send(mgr->ctl[1], msg.message, 1, MSG_NOSIGNAL) < 0) {
        // nothing to do: the sender may be gone
    }
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("read %d from ctl socket", (int)n));
    if (n >= (ssize_t)kCallbackSize && msg.callback != nullptr) {
        // Called directly, not dispatched: not counted, logged or flag-filtered.
        for (vn_connection *nc = vn_next(mgr, nullptr), *next; nc != nullptr; nc = next) {
            next = vn_next(mgr, nc);
            msg.callback(nc, VN_EV_POLL, msg.message);
        }
    }
}
