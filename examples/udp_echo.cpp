// UDP echo server: answers every datagram with the same bytes.
// Usage: example_udp_echo [address], e.g. "udp://1234" (the default).
#include <csignal>
#include <cstdio>

#include <vornet/core/conn.hpp>
#include <vornet/core/mgr.hpp>
#include <vornet/core/net.hpp>

namespace
{

volatile std::sig_atomic_t stop = 0;

// Each sender gets a peer connection of its own; the reply queued here leaves as one
// datagram, after which the peer connection is retired.
void echo(vn_connection *nc, int ev, void *)
{
    if (ev == VN_EV_RECV)
        vn_forward(nc, nc);
}

} // namespace

int main(int argc, char **argv)
{
    const char *address = argc > 1 ? argv[1] : "udp://1234";
    std::signal(SIGINT, [](int) { stop = 1; });
    std::signal(SIGTERM, [](int) { stop = 1; });
    vn_mgr mgr;
    vn_mgr_init(&mgr, nullptr);
    const char *err = nullptr;
    vn_bind_opts opts{};
    opts.error_string = &err;
    if (vn_bind_opt(&mgr, address, echo, opts) == nullptr) {
        fprintf(stderr, "%s: %s\n", address, err);
        vn_mgr_free(&mgr);
        return 1;
    }
    printf("UDP echo on %s\n", address);
    fflush(stdout);
    while (!stop)
        vn_mgr_poll(&mgr, 200);
    vn_mgr_free(&mgr);
    return 0;
}
