// UDP echo server: answers every datagram with the same bytes.
// Usage: example_udp_echo [address], e.g. "udp://1234" (the default).
#include <cerrno>
#include <csignal>
#include <cstdio>

#include <vornet/core/conn.hpp>
#include <vornet/core/mgr.hpp>
#include <vornet/core/net.hpp>

#include "args.hpp"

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
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        fprintf(stderr, "usage: %s [ADDRESS]   (default udp://1234)\n", argv[0]);
        return 2;
    }
    const char *address = argc > 1 ? argv[1] : "udp://1234";
    std::signal(SIGINT, [](int) { stop = 1; });
    std::signal(SIGTERM, [](int) { stop = 1; });
    vn_mgr mgr;
    vn_mgr_init(&mgr, nullptr);
    const char *err = nullptr;
    vn_bind_opts opts{};
    opts.error_string = &err;
    errno = 0;
    if (vn_bind_opt(&mgr, address, echo, opts) == nullptr) {
        fprintf(stderr, "%s: cannot listen on %s: %s\n", argv[0], address,
                example::listen_failure(err, errno).c_str());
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
