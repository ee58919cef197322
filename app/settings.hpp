// The chat's settings, all from the environment and read once at start: the listening
// address, the network interface, the bounds on what users can make the server hold, and the
// bridge. Tests run several servers at once and choose them per server.
#pragma once

#include <vornet/core/iface.hpp>
#include <vornet/core/mgr.hpp>

#include "bridge.hpp"

struct chat_settings {
    // VN_CHAT_PORT: the listening address, a port or IP:PORT; port 0 takes a free one (the
    // start line names the port actually bound). By default "8000".
    const char *port;
    // The manager's options: the one network interface, mgr.ifaces[0] (VN_CHAT_IFACE: "epoll",
    // the default on Linux, or "select"), the send step, and the budgets of limits.hpp.
    vn_mgr_init_opts mgr;
    // VN_CHAT_BRIDGE, VN_CHAT_BRIDGE_ID, VN_CHAT_BRIDGE_USER, VN_CHAT_BRIDGE_PASSWORD.
    chat_bridge_opts bridge;
};

// Reads the settings into *s; false, with the reason on stderr, when one is not usable.
bool chat_settings_from_env(chat_settings *s);
