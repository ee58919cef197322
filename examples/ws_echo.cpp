// A WebSocket echo server: every message comes back to its sender with its type (text or
// binary). The library does the rest: the upgrade, reassembly of fragments, pongs, the
// closing handshake, and failing peers that break RFC 6455.
//
//   example_ws_echo [-p ADDRESS] [-v LEVEL]
//
//   -p  listening address: "8080" (the default), "127.0.0.1:8080", or 0 for any free port
//   -v  log level (0 errors only, 3 debug, 4 every event)
//
// Messages of up to 64 MiB with their frame headers are taken (the library's default bound;
// a receive limit on the listener chooses another).
//
// Prints "WebSocket echo on port N" once listening, and stops cleanly on SIGINT or SIGTERM.
// A plain HTTP request, one without an upgrade, gets "404 Not Found".
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <vornet/core/conn.hpp>
#include <vornet/core/mgr.hpp>
#include <vornet/core/net.hpp>
#include <vornet/http/handler.hpp>
#include <vornet/http/response.hpp>
#include <vornet/util/log.hpp>
#include <vornet/ws/frame.hpp>

#include "args.hpp"

namespace
{

volatile sig_atomic_t s_stop = 0;

void on_signal(int)
{
    s_stop = 1;
}

void ev_handler(vn_connection *nc, int ev, void *ev_data)
{
    switch (ev) {
    case VN_EV_ACCEPT: {
        // Each echo should leave at once, not wait behind the peer's delayed ACK.
        int one = 1;
        setsockopt(nc->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        break;
    }
    case VN_EV_HTTP_REQUEST:
        vn_http_send_error(nc, 404, nullptr);
        break;
    case VN_EV_WEBSOCKET_FRAME: {
        auto *wm = static_cast<websocket_message *>(ev_data);
        vn_send_websocket_frame(nc, wm->flags & 0x0f, wm->data, wm->size);
        break;
    }
    default:
        break;
    }
}

int usage(const char *prog)
{
    fprintf(stderr, "usage: %s [-p ADDRESS] [-v LEVEL]\n", prog);
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    const char *address = "8080";
    int opt;
    while ((opt = getopt(argc, argv, "p:v:")) != -1) {
        switch (opt) {
        case 'p':
            address = optarg;
            break;
        case 'v': {
            long level = 0;
            if (!example::number_arg(argv[0], 'v', optarg, -1, 4, "a log level", &level))
                return 2;
            kt_log_set_level(static_cast<int>(level));
            break;
        }
        default:
            return usage(argv[0]);
        }
    }
    if (optind != argc)
        return usage(argv[0]);

    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Echoes of large messages move many bytes both ways: large steps mean few system calls
    // per message.
    vn_mgr mgr;
    vn_mgr_init_opts mo{};
    mo.recv_step = 64 * 1024;
    mo.send_step = 64 * 1024;
    vn_mgr_init_opt(&mgr, nullptr, mo);
    const char *err = nullptr;
    vn_bind_opts bo{};
    bo.error_string = &err;
    errno = 0;
    vn_connection *listener = vn_bind_opt(&mgr, address, ev_handler, bo);
    if (listener == nullptr) {
        fprintf(stderr, "%s: cannot listen on %s: %s\n", argv[0], address,
                example::listen_failure(err, errno).c_str());
        vn_mgr_free(&mgr);
        return 1;
    }
    vn_set_protocol_http_websocket(listener);

    char bound[32];
    vn_conn_addr_to_str(listener, bound, sizeof(bound), VN_SOCK_STRINGIFY_PORT);
    printf("WebSocket echo on port %s\n", bound);
    while (s_stop == 0)
        vn_mgr_poll(&mgr, 200);
    vn_mgr_free(&mgr);
    return 0;
}
