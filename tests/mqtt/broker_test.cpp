// Our client against a real broker (Debian's mosquitto, started here on loopback with its own
// configuration): QoS 0, 1 and 2 flows in both directions, retained messages, a refused
// CONNECT, keep-alive pings, a broker that goes away or stops answering; npm `mqtt` as an
// independent second client on the same broker; and the example client as its README runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/iface.hpp"
#include "mqtt/client.hpp"
#include "mqtt/commands.hpp"
#include "mqtt/handler.hpp"
#include "mqtt/topic.hpp"
#include "mqtt_test_util.hpp"
#include "peers.hpp"

using namespace mqtttest;

namespace
{

struct Received {
    std::string topic, payload;
    int qos;
    bool retain;
    bool operator<(const Received &o) const
    {
        return payload < o.payload;
    }
};

// A client as an application writes one on the library: it acknowledges what it receives at
// QoS 1 and 2 (delivering a QoS 2 message once, however often it comes before its PUBREL),
// and completes its own QoS 1 and 2 publishes.
struct Client {
    vn_connection *nc = nullptr;
    int connect_result = -1; // VN_EV_CONNECT's error number
    int connack = -1;
    bool closed = false;
    int subacks = 0;
    std::string granted; // the last SUBACK's return codes
    int pingresps = 0;
    std::vector<Received> received;
    std::set<uint16_t> completed;  // our publishes acknowledged by the broker
    std::set<uint16_t> qos2_held;  // QoS 2 messages received, PUBREL not yet
    std::vector<std::string> flow; // the acknowledgement packets, in order

    Client() = default;
    Client &operator=(Client &&) = default;
    // A client that goes out of scope (a test that stops early) leaves its connection behind:
    // it is closed, and its events no longer reach this record.
    ~Client()
    {
        detach();
    }
    void detach()
    {
        if (nc != nullptr) {
            nc->user_data = nullptr;
            nc->flags |= VN_F_CLOSE_IMMEDIATELY;
            nc = nullptr;
        }
    }

    bool open() const
    {
        return connack == 0 && !closed;
    }
};

void client_handler(vn_connection *nc, int ev, void *ev_data)
{
    auto *cl = static_cast<Client *>(nc->user_data);
    if (cl == nullptr)
        return;
    auto *m = static_cast<vn_mqtt_message *>(ev_data);
    auto note = [&](const char *what, uint16_t id) {
        cl->flow.push_back(std::string(what) + " " + std::to_string(id));
    };
    switch (ev) {
    case VN_EV_CONNECT:
        cl->connect_result = *static_cast<int *>(ev_data);
        break;
    case VN_EV_CLOSE:
        cl->closed = true;
        cl->nc = nullptr;
        break;
    case VN_EV_MQTT_CONNACK:
        cl->connack = m->return_code;
        break;
    case VN_EV_MQTT_SUBACK:
        cl->subacks++;
        cl->granted = text_of(m->payload);
        break;
    case VN_EV_MQTT_PINGRESP:
        cl->pingresps++;
        break;
    case VN_EV_MQTT_PUBLISH: {
        bool fresh = m->qos < 2 || cl->qos2_held.insert(m->packet_id).second;
        if (fresh) {
            bool retain = (m->flags & 1) != 0;
            cl->received.push_back({text_of(m->topic), text_of(m->payload), m->qos, retain});
        }
        if (m->qos == 1) {
            note("puback", m->packet_id);
            vn_mqtt_puback(nc, m->packet_id);
        } else if (m->qos == 2) {
            note("pubrec", m->packet_id);
            vn_mqtt_pubrec(nc, m->packet_id);
        }
        break;
    }
    case VN_EV_MQTT_PUBREL:
        note("got pubrel", m->packet_id);
        cl->qos2_held.erase(m->packet_id);
        vn_mqtt_pubcomp(nc, m->packet_id);
        break;
    case VN_EV_MQTT_PUBACK:
        note("got puback", m->packet_id);
        cl->completed.insert(m->packet_id);
        break;
    case VN_EV_MQTT_PUBREC:
        note("got pubrec", m->packet_id);
        vn_mqtt_pubrel(nc, m->packet_id);
        break;
    case VN_EV_MQTT_PUBCOMP:
        note("got pubcomp", m->packet_id);
        cl->completed.insert(m->packet_id);
        break;
    default:
        break;
    }
}

// A clean session with the given keep-alive (0: the default).
vn_mqtt_handshake_opts clean(uint16_t keep_alive = 0)
{
    vn_mqtt_handshake_opts hs{};
    hs.flags = VN_MQTT_CONNECT_CLEAN_SESSION;
    hs.keep_alive = keep_alive;
    return hs;
}

class Broker : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        vn_mgr_init_opts mo{};
        mo.main_iface = &vn_socket_iface_vtable;
        vn_mgr_init_opt(&mgr, nullptr, mo);
    }
    void TearDown() override
    {
        vn_mgr_free(&mgr);
    }

    void connect(Client *cl, const char *id, vn_mqtt_handshake_opts hs = clean())
    {
        cl->detach();
        *cl = Client{};
        vn_connect_opts co{};
        co.user_data = cl;
        cl->nc = vn_mqtt_connect(&mgr, broker.address().c_str(), client_handler, id, hs, co);
        ASSERT_NE(cl->nc, nullptr);
    }
    void subscribe(Client *cl, const char *filter, uint8_t qos)
    {
        vn_mqtt_subscription s[] = {{filter, qos}};
        int before = cl->subacks;
        vn_mqtt_subscribe(cl->nc, s, 1, 1);
        ASSERT_TRUE(until([&] { return cl->subacks > before; }));
    }
    void connected(Client *cl, const char *id)
    {
        connect(cl, id);
        ASSERT_TRUE(until([&] { return cl->connack >= 0 || cl->closed; }));
        ASSERT_TRUE(cl->open());
    }
    // Polls until pred() holds or `seconds` have passed; children's output is read meanwhile.
    template <class Pred> bool until(Pred pred, double seconds = 5)
    {
        double end = vn_time() + seconds;
        while (!pred()) {
            if (vn_time() > end)
                return false;
            vn_mgr_poll(&mgr, 10);
        }
        return true;
    }

    vn_mgr mgr{};
    Mosquitto broker;
};

TEST_F(Broker, QosFlowsBothWays)
{
    ASSERT_TRUE(broker.start());
    Client sub, pub;
    connected(&sub, "vn-sub");
    subscribe(&sub, "vn/qos/#", 2);
    EXPECT_EQ(hex(sub.granted), "02");
    connected(&pub, "vn-pub");

    std::string big(100000, 'b');
    big[0] = '\0';
    vn_mqtt_publish(pub.nc, "vn/qos/0", 0, 0, "zero", 4);
    vn_mqtt_publish(pub.nc, "vn/qos/1", 1, 2, "one", 3);
    vn_mqtt_publish(pub.nc, "vn/qos/2", 2, 4, "two", 3);
    vn_mqtt_publish(pub.nc, "vn/qos/big", 3, 2, big.data(), big.size());
    ASSERT_TRUE(until([&] { return sub.received.size() == 4 && pub.completed.size() == 3; }));
    ASSERT_TRUE(until([&] { return sub.qos2_held.empty(); }));

    std::sort(sub.received.begin(), sub.received.end());
    EXPECT_EQ(sub.received[0].payload, big);
    EXPECT_EQ(sub.received[0].qos, 1);
    EXPECT_EQ(sub.received[1].topic, "vn/qos/1");
    EXPECT_EQ(sub.received[1].qos, 1);
    EXPECT_EQ(sub.received[2].topic, "vn/qos/2");
    EXPECT_EQ(sub.received[2].qos, 2);
    EXPECT_EQ(sub.received[3].payload, "zero");
    EXPECT_EQ(sub.received[3].qos, 0);
    EXPECT_EQ(pub.completed, (std::set<uint16_t>{1, 2, 3}));
    // The publisher's QoS 2 flow: PUBREC answered with PUBREL, completed by PUBCOMP.
    auto has = [](const std::vector<std::string> &v, const std::string &s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    };
    auto before = [](const std::vector<std::string> &v, const std::string &a,
                     const std::string &b) {
        return std::find(v.begin(), v.end(), a) < std::find(v.begin(), v.end(), b);
    };
    EXPECT_TRUE(has(pub.flow, "got puback 1"));
    EXPECT_TRUE(before(pub.flow, "got pubrec 2", "got pubcomp 2"));
    // The subscriber acknowledged its QoS 1 message and went through the QoS 2 handshake.
    int flows = 0;
    for (const std::string &f : sub.flow)
        flows +=
            f.rfind("puback", 0) == 0 || f.rfind("pubrec", 0) == 0 || f.rfind("got pubrel", 0) == 0;
    EXPECT_EQ(flows, 4) << ::testing::PrintToString(sub.flow);
    EXPECT_FALSE(pub.closed || sub.closed);
}

TEST_F(Broker, RetainedMessageReachesALaterSubscriber)
{
    ASSERT_TRUE(broker.start());
    Client pub, late;
    connected(&pub, "vn-retain-pub");
    vn_mqtt_publish(pub.nc, "vn/retained", 1, 2 | 1, "kept", 4);
    ASSERT_TRUE(until([&] { return pub.completed.count(1) == 1; }));
    connected(&late, "vn-retain-late");
    subscribe(&late, "vn/#", 1);
    ASSERT_TRUE(until([&] { return late.received.size() == 1; }));
    EXPECT_EQ(late.received[0].topic, "vn/retained");
    EXPECT_EQ(late.received[0].payload, "kept");
    EXPECT_TRUE(late.received[0].retain);
    // A message published while subscribed is not flagged as retained.
    vn_mqtt_publish(pub.nc, "vn/live", 0, 0, "now", 3);
    ASSERT_TRUE(until([&] { return late.received.size() == 2; }));
    EXPECT_FALSE(late.received[1].retain);
}

// Our filter matching must route exactly as the broker does: one subscriber per filter, the
// same topics published to all, and what each one receives compared with the matcher.
TEST_F(Broker, TopicMatchingAgreesWithTheBroker)
{
    ASSERT_TRUE(broker.start());
    const char *filters[] = {"#",     "+",     "+/+",   "/+",  "+/#",   "a/+",  "a/#",
                             "a/+/c", "a//c",  "a/b/",  "A/#", "$x/#",  "$x/+", "+/$x",
                             "+/+/+", "a/+/+", "a/b/#", "#/a", "a/#/c", "a+"};
    // Topic names with '+' or '#' are not allowed: the broker would drop the publisher.
    const char *topics[] = {"a",    "a/",   "a/b",    "a/b/", "a/b/c", "a/b/c/d", "a//c",
                            "/",    "/a",   "//",     "b",    "A/b",   "$x",      "$x/y",
                            "b/$x", "a/$x", "$x/y/z", "ab",   "a/bc"};
    const std::string end = "vn-end";
    std::deque<Client> subs;
    for (const char *f : filters) {
        subs.emplace_back();
        Client *cl = &subs.back();
        connected(cl, ("vn-match-" + std::to_string(subs.size())).c_str());
        vn_mqtt_subscription s[] = {{f, 0}, {end.c_str(), 0}};
        vn_mqtt_subscribe(cl->nc, s, 2, 1);
    }
    // mosquitto ends the connection of a client that subscribes to a filter that breaks the
    // rules ("#" not last, a wildcard inside a level); our matcher matches nothing for those.
    ASSERT_TRUE(until([&] {
        return std::all_of(subs.begin(), subs.end(),
                           [](const Client &c) { return c.subacks > 0 || c.closed; });
    }));
    Client pub;
    connected(&pub, "vn-match-pub");
    for (const char *t : topics)
        vn_mqtt_publish(pub.nc, t, 0, 0, t, strlen(t));
    vn_mqtt_publish(pub.nc, end.c_str(), 0, 0, "", 0);
    // The broker keeps the order of one publisher's messages: the last one closes each set.
    ASSERT_TRUE(until([&] {
        return std::all_of(subs.begin(), subs.end(), [&](const Client &c) {
            return c.closed || (!c.received.empty() && c.received.back().topic == end);
        });
    }));
    for (size_t i = 0; i < subs.size(); i++) {
        SCOPED_TRACE(filters[i]);
        std::set<std::string> got, want;
        EXPECT_EQ(subs[i].closed, subs[i].subacks == 0);
        for (const Received &r : subs[i].received)
            if (r.topic != end)
                got.insert(r.topic);
        for (const char *t : topics) {
            std::string topic = t;
            if (vn_mqtt_vmatch_topic_expression(filters[i], vn_str{topic.data(), topic.size()}))
                want.insert(topic);
        }
        EXPECT_EQ(got, want);
    }
}

TEST_F(Broker, CredentialsAreChecked)
{
    broker.require_password("alice", "right");
    ASSERT_TRUE(broker.start());
    struct Case {
        const char *name;
        const char *user;
        const char *password;
        bool accepted;
    } cases[] = {
        {"bad password", "alice", "wrong", false},
        {"no credentials", nullptr, nullptr, false},
        {"password alone", nullptr, "right", false},
        {"good password", "alice", "right", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Client cl;
        vn_mqtt_handshake_opts hs = clean();
        hs.user_name = c.user;
        hs.password = c.password;
        connect(&cl, "vn-auth", hs);
        ASSERT_TRUE(until([&] { return cl.connack >= 0 || cl.closed; }));
        if (c.accepted) {
            EXPECT_EQ(cl.connack, VN_MQTT_CONNACK_ACCEPTED);
            cl.nc->flags |= VN_F_CLOSE_IMMEDIATELY;
        } else {
            // mosquitto says "not authorised"; "bad user name or password" is the other
            // refusal a broker may choose.
            EXPECT_TRUE(cl.connack == VN_MQTT_CONNACK_NOT_AUTHORIZED ||
                        cl.connack == VN_MQTT_CONNACK_BAD_AUTH)
                << cl.connack;
        }
        // A refused client is closed by the broker; the accepted one by us.
        ASSERT_TRUE(until([&] { return cl.closed; }));
    }
}

TEST_F(Broker, KeepAlivePingsThenABrokerThatStopsAnsweringIsLeft)
{
    ASSERT_TRUE(broker.start());
    Client cl;
    connect(&cl, "vn-ping", clean(1));
    ASSERT_TRUE(until([&] { return cl.connack == 0; }));
    // Idle for a few keep-alive periods: pinged and answered every time, never dropped.
    double start = vn_time();
    until([] { return false; }, 3.5);
    EXPECT_GE(cl.pingresps, 2);
    EXPECT_LE(cl.pingresps, 4);
    EXPECT_TRUE(cl.open());

    // A broker that stops answering: the next ping finds no answer and the connection ends.
    LogCapture log(KT_LOG_ERROR);
    broker.freeze();
    start = vn_time();
    bool closed = until([&] { return cl.closed; }, 6);
    broker.thaw();
    ASSERT_TRUE(closed);
    EXPECT_LT(vn_time() - start, 4.0);
    EXPECT_NE(log.text().find("no answer to PINGREQ within 1 seconds, closing"), std::string::npos)
        << log.text();
}

TEST_F(Broker, BrokerGoingAwayIsReportedAndTheClientConnectsAgain)
{
    ASSERT_TRUE(broker.start());
    Client cl;
    connected(&cl, "vn-gone");
    subscribe(&cl, "vn/back", 1);

    broker.kill_now();
    ASSERT_TRUE(until([&] { return cl.closed; }));

    // While it is away, a connect fails through its events.
    connect(&cl, "vn-gone");
    ASSERT_TRUE(until([&] { return cl.closed; }));
    EXPECT_NE(cl.connect_result, 0);
    EXPECT_EQ(cl.connack, -1);

    // Back on the same port: connect, subscribe and publish as before.
    ASSERT_TRUE(broker.start());
    connected(&cl, "vn-gone");
    subscribe(&cl, "vn/back", 1);
    vn_mqtt_publish(cl.nc, "vn/back", 5, 2, "again", 5);
    ASSERT_TRUE(until([&] { return cl.received.size() == 1 && cl.completed.count(5); }));
    EXPECT_EQ(cl.received[0].payload, "again");
}

std::string npm_client()
{
    return env_or("VN_SOURCE_DIR", ".") + "/tests/mqtt/npm_client.js";
}

TEST_F(Broker, NpmMqttClientOnTheSameBroker)
{
    ASSERT_TRUE(broker.start());
    std::string port = std::to_string(broker.port());
    Client ours;
    connected(&ours, "vn-interop");
    subscribe(&ours, "vn/npm/in", 2);

    // npm -> us at QoS 0, 1 and 2.
    Child pub;
    ASSERT_TRUE(pub.start({"node", npm_client(), "pub", port, "vn/npm/in", "0:7a65726f", "1:6f6e65",
                           "2:0074776f00"}));
    ASSERT_TRUE(until([&] { return ours.received.size() == 3 && pub.exit_status() >= 0; }, 15))
        << ::testing::PrintToString(pub.lines());
    EXPECT_EQ(pub.exit_status(), 0);
    EXPECT_TRUE(pub.has_line("done"));
    ASSERT_TRUE(until([&] { return ours.qos2_held.empty(); }));
    std::map<std::string, int> got;
    for (const Received &r : ours.received)
        got[r.payload] = r.qos;
    EXPECT_EQ(
        got, (std::map<std::string, int>{{"zero", 0}, {"one", 1}, {std::string("\0two\0", 5), 2}}));

    // us -> npm at QoS 0, 1 and 2, and a message with three length bytes.
    Child sub;
    ASSERT_TRUE(sub.start({"node", npm_client(), "sub", port, "vn/npm/out", "2", "4"}));
    ASSERT_TRUE(until([&] { return sub.has_line("ready 2") || sub.exit_status() >= 0; }, 15))
        << ::testing::PrintToString(sub.lines());
    std::string big(70000, 'x');
    vn_mqtt_publish(ours.nc, "vn/npm/out", 0, 0, "a0", 2);
    vn_mqtt_publish(ours.nc, "vn/npm/out", 7, 2, "a1", 2);
    vn_mqtt_publish(ours.nc, "vn/npm/out", 8, 4, "a2", 2);
    vn_mqtt_publish(ours.nc, "vn/npm/out", 9, 2, big.data(), big.size());
    ASSERT_TRUE(until([&] { return (sub.read(), sub.exit_status() >= 0); }, 15))
        << ::testing::PrintToString(sub.lines());
    EXPECT_EQ(sub.exit_status(), 0) << ::testing::PrintToString(sub.lines());
    ASSERT_TRUE(until([&] { return ours.completed.size() == 3; }));
    std::vector<std::string> lines = sub.lines();
    std::sort(lines.begin(), lines.end());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "ready 2");
    EXPECT_EQ(lines[1], R"({"topic":"vn/npm/out","payload":"6130","qos":0,"retain":false})");
    EXPECT_EQ(lines[2], R"({"topic":"vn/npm/out","payload":"6131","qos":1,"retain":false})");
    EXPECT_EQ(lines[3], R"({"topic":"vn/npm/out","payload":"6132","qos":2,"retain":false})");
    EXPECT_EQ(lines[4],
              R"({"topic":"vn/npm/out","payload":")" + hex(big) + R"(","qos":1,"retain":false})");
}

TEST_F(Broker, ExampleClientAsTheReadmeRunsIt)
{
    ASSERT_TRUE(broker.start());
    std::string example = env_or("VN_BUILD_DIR", ".") + "/examples/example_mqtt_client";
    if (access(example.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no " << example << " in this build";
    std::string addr = broker.address();
    Child sub;
    ASSERT_TRUE(sub.start({example, "-h", addr, "-s", "demo/#", "-n", "2"}));
    ASSERT_TRUE(until([&] { return sub.has_line("subscribed demo/#") || !sub.running(); }));
    Child pub;
    ASSERT_TRUE(pub.start(
        {example, "-h", addr, "-q", "1", "-p", "demo/a", "hello", "-p", "demo/b", "big world"}));
    ASSERT_TRUE(until([&] { return sub.exit_status() >= 0 && pub.exit_status() >= 0; }, 10));
    EXPECT_EQ(pub.exit_status(), 0) << ::testing::PrintToString(pub.lines());
    EXPECT_EQ(sub.exit_status(), 0);
    EXPECT_EQ(sub.lines(), (std::vector<std::string>{"connected", "subscribed demo/#",
                                                     "demo/a hello", "demo/b big world"}));
}

} // namespace
