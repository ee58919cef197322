// An MQTT 3.1.1 client: connects to a broker, subscribes, publishes and prints what it
// receives.
//
//   example_mqtt_client [-h HOST:PORT] [-i CLIENT_ID] [-u USER] [-P PASSWORD] [-k SECONDS]
//                       [-q QOS] [-r] [-s FILTER]... [-p TOPIC MESSAGE]... [-n COUNT] [-v LEVEL]
//
//   -h  broker address (default 127.0.0.1:1883)
//   -i  client id (default: none, the broker assigns one)
//   -u, -P  user name and password
//   -k  keep-alive in seconds (default 60)
//   -q  QoS of the subscriptions and the publishes, 0 to 2 (default 0)
//   -r  publish with the retain flag
//   -s  subscribe to this topic filter (may be repeated)
//   -p  publish MESSAGE to TOPIC once subscribed (may be repeated)
//   -n  leave after receiving COUNT messages (default: with subscriptions, run until
//       interrupted; without, leave once every publish is acknowledged)
//   -v  log level (0 errors only, 3 debug, 4 every event)
//
// Prints "connected", "subscribed FILTER...", then one line "TOPIC MESSAGE" per message.
// Exits with status 0 after a clean disconnect, 1 when the broker cannot be reached, refuses
// the client or goes away.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <vornet/core/mgr.hpp>
#include <vornet/mqtt/client.hpp>
#include <vornet/mqtt/commands.hpp>
#include <vornet/mqtt/handler.hpp>
#include <vornet/mqtt/parse.hpp>
#include <vornet/util/log.hpp>

#include "args.hpp"

namespace
{

struct Publish {
    const char *topic;
    const char *message;
};

struct App {
    std::vector<vn_mqtt_subscription> subs;
    std::vector<Publish> pubs;
    int qos = 0;
    bool retain = false;
    long leave_after = -1; // messages to receive; -1 = not counted
    long received = 0;
    size_t unacknowledged = 0;    // our QoS 1 and 2 publishes in flight
    std::set<uint16_t> qos2_held; // QoS 2 messages received, waiting for their PUBREL
    bool leaving = false;         // DISCONNECT queued
    int status = -1;              // exit status once decided
    const char *address = "127.0.0.1:1883";
};

App s_app;
volatile sig_atomic_t s_signal = 0;

void on_signal(int sig)
{
    s_signal = sig;
}

const char *connack_text(int rc)
{
    switch (rc) {
    case VN_MQTT_CONNACK_UNACCEPTABLE_PROTOCOL_VERSION:
        return "unacceptable protocol version";
    case VN_MQTT_CONNACK_IDENTIFIER_REJECTED:
        return "client id rejected";
    case VN_MQTT_CONNACK_SERVER_UNAVAILABLE:
        return "server unavailable";
    case VN_MQTT_CONNACK_BAD_AUTH:
        return "bad user name or password";
    case VN_MQTT_CONNACK_NOT_AUTHORIZED:
        return "not authorised";
    default:
        return "unknown reason";
    }
}

void leave(vn_connection *nc)
{
    if (s_app.leaving)
        return;
    s_app.leaving = true;
    vn_mqtt_disconnect(nc);
    nc->flags |= VN_F_SEND_AND_CLOSE;
}

// Once everything is sent and acknowledged, a client without subscriptions is done; one that
// counts messages is done when the last has come.
void maybe_leave(vn_connection *nc)
{
    bool counted = s_app.leave_after >= 0 && s_app.received >= s_app.leave_after;
    bool idle = s_app.subs.empty() && s_app.leave_after < 0 && s_app.unacknowledged == 0;
    if ((counted || idle) && s_app.qos2_held.empty())
        leave(nc);
}

void publish_all(vn_connection *nc)
{
    uint16_t id = 2; // 1 is the SUBSCRIBE's
    int flags = (s_app.qos << 1) | (s_app.retain ? 1 : 0);
    for (const Publish &p : s_app.pubs) {
        vn_mqtt_publish(nc, p.topic, id++, flags, p.message, strlen(p.message));
        if (s_app.qos > 0)
            s_app.unacknowledged++;
    }
    maybe_leave(nc);
}

void on_message(vn_connection *nc, const vn_mqtt_message *m)
{
    // A QoS 2 message may come again until its PUBREL: print it once.
    if (m->qos < 2 || s_app.qos2_held.insert(m->packet_id).second) {
        printf("%.*s %.*s\n", static_cast<int>(m->topic.len), m->topic.p,
               static_cast<int>(m->payload.len), m->payload.p);
        s_app.received++;
    }
    if (m->qos == 1)
        vn_mqtt_puback(nc, m->packet_id);
    else if (m->qos == 2)
        vn_mqtt_pubrec(nc, m->packet_id);
    maybe_leave(nc);
}

void ev_handler(vn_connection *nc, int ev, void *ev_data)
{
    auto *m = static_cast<vn_mqtt_message *>(ev_data);
    switch (ev) {
    case VN_EV_CONNECT:
        if (int err = *static_cast<int *>(ev_data); err != 0) {
            fprintf(stderr, "cannot connect to %s: %s\n", s_app.address,
                    err > 0 ? strerror(err) : "the host name could not be resolved");
            s_app.status = 1;
        }
        break;
    case VN_EV_MQTT_CONNACK:
        if (m->return_code != VN_MQTT_CONNACK_ACCEPTED) {
            fprintf(stderr, "refused by the broker: %s\n", connack_text(m->return_code));
            s_app.status = 1;
            nc->flags |= VN_F_CLOSE_IMMEDIATELY;
            break;
        }
        printf("connected\n");
        if (s_app.subs.empty())
            publish_all(nc);
        else
            vn_mqtt_subscribe(nc, s_app.subs.data(), s_app.subs.size(), 1);
        break;
    case VN_EV_MQTT_SUBACK:
        printf("subscribed");
        for (size_t i = 0; i < s_app.subs.size(); i++) {
            bool refused = i < m->payload.len &&
                           static_cast<uint8_t>(m->payload.p[i]) == VN_MQTT_SUBACK_FAILURE;
            printf(" %s%s", s_app.subs[i].topic, refused ? " (refused)" : "");
        }
        printf("\n");
        publish_all(nc);
        break;
    case VN_EV_MQTT_PUBLISH:
        on_message(nc, m);
        break;
    case VN_EV_MQTT_PUBREL:
        s_app.qos2_held.erase(m->packet_id);
        vn_mqtt_pubcomp(nc, m->packet_id);
        maybe_leave(nc);
        break;
    case VN_EV_MQTT_PUBREC:
        vn_mqtt_pubrel(nc, m->packet_id);
        break;
    case VN_EV_MQTT_PUBACK:
    case VN_EV_MQTT_PUBCOMP:
        if (s_app.unacknowledged > 0)
            s_app.unacknowledged--;
        maybe_leave(nc);
        break;
    case VN_EV_CLOSE:
        if (s_app.status < 0) {
            if (!s_app.leaving)
                fprintf(stderr, "the broker went away\n");
            s_app.status = s_app.leaving ? 0 : 1;
        }
        break;
    default:
        break;
    }
}

int usage(const char *prog)
{
    fprintf(stderr,
            "usage: %s [-h HOST:PORT] [-i CLIENT_ID] [-u USER] [-P PASSWORD] [-k SECONDS] "
            "[-q QOS] [-r] [-s FILTER]... [-p TOPIC MESSAGE]... [-n COUNT] [-v LEVEL]\n",
            prog);
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    const char *client_id = nullptr;
    long n = 0;
    vn_mqtt_handshake_opts hs{};
    hs.flags = VN_MQTT_CONNECT_CLEAN_SESSION;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "-r") {
            s_app.retain = true;
        } else if (a == "-p") {
            if (i + 2 >= argc) {
                fprintf(stderr, "%s: -p needs a topic and a message\n", argv[0]);
                return usage(argv[0]);
            }
            s_app.pubs.push_back({argv[i + 1], argv[i + 2]});
            i += 2;
        } else if (!has_value) {
            bool known =
                std::string("-p-h-i-u-P-k-q-s-n-v").find(a) != std::string::npos && a.size() == 2;
            if (known)
                fprintf(stderr, "%s: %s needs %s\n", argv[0], a.c_str(),
                        a == "-p" ? "a topic and a message" : "a value");
            else
                fprintf(stderr, "%s: unknown option %s\n", argv[0], a.c_str());
            return usage(argv[0]);
        } else if (a == "-h") {
            s_app.address = argv[++i];
        } else if (a == "-i") {
            client_id = argv[++i];
        } else if (a == "-u") {
            hs.user_name = argv[++i];
        } else if (a == "-P") {
            hs.password = argv[++i];
        } else if (a == "-k") {
            if (!example::number_arg(argv[0], 'k', argv[++i], 0, 65535, "a keep-alive in seconds",
                                     &n))
                return 2;
            hs.keep_alive = static_cast<uint16_t>(n);
        } else if (a == "-q") {
            if (!example::number_arg(argv[0], 'q', argv[++i], 0, 2, "a QoS", &n))
                return 2;
            s_app.qos = static_cast<int>(n);
        } else if (a == "-s") {
            s_app.subs.push_back({argv[++i], 0});
        } else if (a == "-n") {
            if (!example::number_arg(argv[0], 'n', argv[++i], 0, 2147483647, "a message count", &n))
                return 2;
            s_app.leave_after = n;
        } else if (a == "-v") {
            if (!example::number_arg(argv[0], 'v', argv[++i], -1, 4, "a log level", &n))
                return 2;
            kt_log_set_level(static_cast<int>(n));
        } else {
            fprintf(stderr, "%s: unknown option %s\n", argv[0], a.c_str());
            return usage(argv[0]);
        }
    }
    for (vn_mqtt_subscription &s : s_app.subs)
        s.qos = static_cast<uint8_t>(s_app.qos);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    vn_mgr mgr;
    vn_mgr_init(&mgr, nullptr);
    const char *err = nullptr;
    vn_connect_opts co{};
    co.error_string = &err;
    vn_connection *nc = vn_mqtt_connect(&mgr, s_app.address, ev_handler, client_id, hs, co);
    if (nc == nullptr) {
        fprintf(stderr, "cannot connect to %s: %s\n", s_app.address, err);
        vn_mgr_free(&mgr);
        return 1;
    }
    while (s_app.status < 0) {
        if (s_signal != 0 && !s_app.leaving) {
            // The connection is the manager's only one.
            if (vn_connection *c = vn_next(&mgr, nullptr))
                leave(c);
            else
                break;
        }
        vn_mgr_poll(&mgr, 200);
    }
    vn_mgr_free(&mgr);
    return s_app.status < 0 ? 0 : s_app.status;
}
