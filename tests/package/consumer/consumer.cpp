// A small program of another project: it sees the public headers only, under vornet/, and
// echoes a few bytes to itself over loopback through the library.
#include <vornet/vornet.hpp>

#include <cstdio>
#include <cstring>

#if __has_include(<vornet/core/internal.hpp>)
#error "a private header is on the include path"
#endif
#if __has_include("util/log.hpp") || __has_include("core/mgr.hpp")
#error "generic header names are on the include path"
#endif

#ifdef CONSUMER_WARNS
#warning "this warning must not fail the build"
#endif

namespace
{

// Zeroed at start. The first byte doubles as the sign for main's loop that the echo has arrived,
// and the bytes after the four copied ones stay zero, which ends the string for strcmp.
char g_echo[8];

void echo_server(vn_connection *nc, int ev, void *)
{
    if (ev == VN_EV_RECV)
        vn_forward(nc, nc);
}

void client(vn_connection *nc, int ev, void *ev_data)
{
    // A status other than 0 sends nothing, so main runs out of polls and reports "no echo".
    if (ev == VN_EV_CONNECT && *static_cast<int *>(ev_data) == 0) {
        vn_send(nc, "ping", 4);
    } else if (ev == VN_EV_RECV && nc->recv_mbuf.len >= 4) {
        // TCP may deliver the echo in pieces, so the copy waits until four bytes have gathered.
        memcpy(g_echo, nc->recv_mbuf.buf, 4);
        nc->flags |= VN_F_CLOSE_IMMEDIATELY;
    }
}

} // namespace

int main()
{
    vn_mgr mgr;
    vn_mgr_init(&mgr, nullptr);
    // Port 0 lets the system choose; the listener's sa, written as text, then tells the client
    // where to connect.
    vn_connection *listener = vn_bind(&mgr, "127.0.0.1:0", echo_server);
    char addr[32] = "";
    if (listener != nullptr)
        vn_sock_addr_to_str(&listener->sa, addr, sizeof(addr),
                            VN_SOCK_STRINGIFY_IP | VN_SOCK_STRINGIFY_PORT);
    if (listener == nullptr || vn_connect(&mgr, addr, client) == nullptr) {
        fprintf(stderr, "cannot listen or connect\n");
        vn_mgr_free(&mgr);
        return 1;
    }
    // Both handlers run inside these polls, at most 500 of them.
    for (int i = 0; i < 500 && g_echo[0] == '\0'; i++)
        vn_mgr_poll(&mgr, 10);
    vn_mgr_free(&mgr);
    if (strcmp(g_echo, "ping") != 0) {
        fprintf(stderr, "no echo\n");
        return 1;
    }
    printf("Vornet/%s echoed %s\n", VN_VERSION, g_echo);
    return 0;
}
