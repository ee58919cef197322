// Cross-thread broadcast over the manager's control channel.
#pragma once

#include <cstddef>

#include "mgr.hpp"

// The control message as it travels: the callback's address, then the payload bytes.
struct vn_ctl_msg {
    vn_event_handler callback;
    char message[8192];
};
static_assert(sizeof(vn_ctl_msg) == 8200);
static_assert(offsetof(vn_ctl_msg, message) == 8);

// From a thread other than the polling one: have callback(conn, VN_EV_POLL, payload) run
// for every connection of the manager on the polling thread. len must be below 8192.
// Blocks until the polling thread has read the message.
void vn_broadcast(vn_mgr *mgr, vn_event_handler callback, const void *data, size_t len);
// On the polling thread: read one control message, acknowledge it and run it.
void vn_mgr_handle_ctl_sock(vn_mgr *mgr);
