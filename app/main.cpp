// The chat server: serves the page from "web", upgrades browsers to WebSocket and relays
// their messages, to everyone else or to the holders of one name. main reads the settings,
// opens the listener and the bridge, and runs the loop until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include <vornet/core/mgr.hpp>
#include <vornet/core/net.hpp>

#include "bridge.hpp"
#include "delivery.hpp"
#include "relay.hpp"
#include "settings.hpp"
#include "tuning.hpp"

namespace
{

// Standard output's buffer: the lines of one loop turn, written together at its end.
char s_stdout_buffer[64 * 1024];

volatile sig_atomic_t s_signal_received = 0;

void signal_handler(int sig);

// One-shot disposition: the handler is reset on delivery, so it installs itself again.
void install_signal_handler(int sig)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = signal_handler;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void signal_handler(int sig)
{
    install_signal_handler(sig);
    s_signal_received = sig;
}

} // namespace

int main()
{
    install_signal_handler(SIGTERM);
    install_signal_handler(SIGINT);
    // Standard output takes a line per relayed message: it is flushed at the end of every
    // loop turn (and at exit) instead of written once per line.
    setvbuf(stdout, s_stdout_buffer, _IOFBF, sizeof(s_stdout_buffer));
    setvbuf(stderr, nullptr, _IOLBF, 0);

    chat_settings settings;
    if (!chat_settings_from_env(&settings))
        return 1;
    chat_tune_process(settings.mgr.ifaces[0]);

    vn_mgr mgr;
    vn_mgr_init_opt(&mgr, nullptr, settings.mgr);
    vn_connection *nc = chat_listen(&mgr, settings.port);
    // With VN_CHAT_BRIDGE set, this server shares its users' messages with the other servers
    // on the same MQTT broker.
    if (nc == nullptr || !chat_bridge_start(&mgr, settings.bridge, broadcast, unicast)) {
        vn_mgr_free(&mgr);
        return 1;
    }
    char bound_port[8];
    vn_sock_addr_to_str(&nc->sa, bound_port, sizeof(bound_port), VN_SOCK_STRINGIFY_PORT);
    printf("Started on port %s\n", bound_port);
    fflush(stdout);
    while (s_signal_received == 0) {
        vn_mgr_poll(&mgr, 200);
        chat_flush_public(&mgr);
        chat_bridge_poll(&mgr);
        fflush(stdout);
    }
    chat_bridge_stop();
    vn_mgr_free(&mgr);
    return 0;
}
