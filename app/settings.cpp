// The chat's settings from the environment, with the message for each one that is wrong.
#include "settings.hpp"

#include <cstdio>
#include <cstdlib>

#include "limits.hpp"

namespace
{

const char *s_http_port = "8000";
// The network interface: epoll on Linux, which serves users past the 1024 descriptors of
// select(). VN_CHAT_IFACE=select goes back to select().
#if defined(__linux__)
const char *s_iface_name = "epoll";
#else
const char *s_iface_name = "select";
#endif
// The manager takes a table of interfaces; the chat's has one.
const vn_iface_vtable *s_iface_table[1];

// A variable's text, or null when it is not set or empty.
const char *given(const char *name)
{
    const char *text = getenv(name);
    return text != nullptr && text[0] != '\0' ? text : nullptr;
}

const vn_iface_vtable *iface_from_env()
{
    const char *name = given("VN_CHAT_IFACE");
    if (name == nullptr)
        name = s_iface_name;
    const vn_iface_vtable *table = vn_iface_vtable_by_name(name);
    if (table != nullptr && table != &vn_null_iface_vtable)
        return table;
#if defined(__linux__)
    const char *choices = "\"epoll\" (the default) or \"select\"";
#else
    const char *choices = "\"select\"";
#endif
    fprintf(stderr, "VN_CHAT_IFACE=%s: %s; choose %s\n", name,
            table == nullptr ? "no such network interface" : "it does no networking", choices);
    return nullptr;
}

} // namespace

bool chat_settings_from_env(chat_settings *s)
{
    *s = chat_settings{};
    const char *port = given("VN_CHAT_PORT");
    s->port = port != nullptr ? port : s_http_port;
    s_iface_table[0] = iface_from_env();
    if (s_iface_table[0] == nullptr)
        return false;
    s->mgr.num_ifaces = 1;
    s->mgr.ifaces = s_iface_table;
    // Public messages fan out to every user: with large send steps a user's queued frames
    // leave in one send() per turn instead of one per 1460 bytes.
    s->mgr.send_step = 64 * 1024;
    // What all users together can make the server hold is bounded too.
    if (!chat_limits_from_env(&s->mgr))
        return false;
    // Not given: no bridge. The bridge checks them when it starts.
    s->bridge = chat_bridge_opts{getenv("VN_CHAT_BRIDGE"), getenv("VN_CHAT_BRIDGE_ID"),
                                 getenv("VN_CHAT_BRIDGE_USER"), getenv("VN_CHAT_BRIDGE_PASSWORD")};
    return true;
}
