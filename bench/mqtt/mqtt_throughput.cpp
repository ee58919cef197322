// Publish-to-delivery throughput through an MQTT broker with Vornet's client: one connection
// publishes N messages of S bytes at QoS Q to a topic that another connection of the same
// process subscribes to at the same QoS; at most W messages are on their way (published, not
// yet delivered) at any time. The time runs from the first publish to the last delivery.
//
//   mqtt_throughput --port P [--qos 0|1] [--messages N] [--size S] [--window W] [--timeout T]
//
// Prints one JSON line: {"impl":"vornet","qos":Q,"messages":N,"delivered":D,"seconds":T,
// "msgs_per_s":R}. Exits with status 1 when not every message arrived within the time-out.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/mgr.hpp"
#include "mqtt/client.hpp"
#include "mqtt/commands.hpp"
#include "mqtt/handler.hpp"
#include "mqtt/parse.hpp"

namespace
{

struct Run {
    int qos = 0;
    long total = 100000;
    long window = 100;
    std::string payload;
    long sent = 0, delivered = 0;
    bool sub_ready = false, pub_ready = false, failed = false;
    double start = 0, end = 0;
    uint16_t next_id = 1;
};

Run s_run;
const char *const kTopic = "bench/vornet";

void subscriber(vn_connection *nc, int ev, void *ev_data)
{
    auto *m = static_cast<vn_mqtt_message *>(ev_data);
    if (ev == VN_EV_MQTT_CONNACK) {
        vn_mqtt_subscription s[] = {{kTopic, static_cast<uint8_t>(s_run.qos)}};
        vn_mqtt_subscribe(nc, s, 1, 1);
    } else if (ev == VN_EV_MQTT_SUBACK) {
        s_run.sub_ready = true;
    } else if (ev == VN_EV_MQTT_PUBLISH) {
        if (m->qos == 1)
            vn_mqtt_puback(nc, m->packet_id);
        if (++s_run.delivered == s_run.total)
            s_run.end = vn_time();
    } else if (ev == VN_EV_CLOSE) {
        s_run.failed = true;
    }
}

void publisher(vn_connection *, int ev, void *)
{
    if (ev == VN_EV_MQTT_CONNACK)
        s_run.pub_ready = true;
    else if (ev == VN_EV_CLOSE)
        s_run.failed = true;
}

} // namespace

int main(int argc, char *argv[])
{
    const char *port = nullptr;
    size_t size = 64;
    double timeout = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--port")
            port = argv[i + 1];
        else if (a == "--qos")
            s_run.qos = atoi(argv[i + 1]);
        else if (a == "--messages")
            s_run.total = atol(argv[i + 1]);
        else if (a == "--size")
            size = static_cast<size_t>(atol(argv[i + 1]));
        else if (a == "--window")
            s_run.window = atol(argv[i + 1]);
        else if (a == "--timeout")
            timeout = atof(argv[i + 1]);
    }
    if (port == nullptr || s_run.qos < 0 || s_run.qos > 1 || s_run.total <= 0) {
        fprintf(stderr, "usage: %s --port P [--qos 0|1] [--messages N] [--size S] [--window W]\n",
                argv[0]);
        return 2;
    }
    s_run.payload.assign(size, 'v');
    std::string address = std::string("127.0.0.1:") + port;

    vn_mgr mgr;
    vn_mgr_init(&mgr, nullptr);
    vn_mqtt_handshake_opts hs{};
    hs.flags = VN_MQTT_CONNECT_CLEAN_SESSION;
    vn_connection *pub =
        vn_mqtt_connect(&mgr, address.c_str(), publisher, "vn-bench-pub", hs, vn_connect_opts{});
    vn_connection *sub =
        vn_mqtt_connect(&mgr, address.c_str(), subscriber, "vn-bench-sub", hs, vn_connect_opts{});
    if (pub == nullptr || sub == nullptr)
        return 1;

    double deadline = vn_time() + timeout;
    while (s_run.delivered < s_run.total && !s_run.failed && vn_time() < deadline) {
        if (s_run.sub_ready && s_run.pub_ready) {
            if (s_run.start == 0)
                s_run.start = vn_time();
            while (s_run.sent < s_run.total && s_run.sent - s_run.delivered < s_run.window) {
                uint16_t id = s_run.qos > 0 ? s_run.next_id++ : 0;
                if (s_run.next_id == 0)
                    s_run.next_id = 1;
                vn_mqtt_publish(pub, kTopic, id, s_run.qos << 1, s_run.payload.data(),
                                s_run.payload.size());
                s_run.sent++;
            }
        }
        vn_mgr_poll(&mgr, 1);
    }
    double secs = s_run.end > 0 ? s_run.end - s_run.start : vn_time() - s_run.start;
    printf("{\"impl\":\"vornet\",\"qos\":%d,\"messages\":%ld,\"delivered\":%ld,\"seconds\":%.4f,"
           "\"msgs_per_s\":%.0f}\n",
           s_run.qos, s_run.total, s_run.delivered, secs,
           secs > 0 ? static_cast<double>(s_run.delivered) / secs : 0.0);
    vn_mgr_free(&mgr);
    return s_run.delivered == s_run.total ? 0 : 1;
}
