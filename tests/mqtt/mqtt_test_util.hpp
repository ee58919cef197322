// Helpers of the MQTT tests: hex texts, a readable summary of a parsed packet, and an MQTT
// connection on a manager with the null interface that records what its handler sees.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/conn.hpp"
#include "core/iface.hpp"
#include "core/mgr.hpp"
#include "mqtt/commands.hpp"
#include "mqtt/handler.hpp"
#include "mqtt/internal.hpp"
#include "mqtt/parse.hpp"
#include "support/feed_recv.hpp"
#include "support/null_iface.hpp"
#include "support/slice_text.hpp"
#include "util/log.hpp"
#include "util/mbuf.hpp"

namespace mqtttest
{

// Handshake options with the given flags, keep-alive, will and credentials (null: none).
inline vn_mqtt_handshake_opts handshake_opts(uint8_t flags, uint16_t ka = 0,
                                             const char *wt = nullptr, const char *wm = nullptr,
                                             const char *user = nullptr, const char *pass = nullptr)
{
    vn_mqtt_handshake_opts o{};
    o.flags = flags;
    o.keep_alive = ka;
    o.will_topic = wt;
    o.will_message = wm;
    o.user_name = user;
    o.password = pass;
    return o;
}

// "10 0d 00 04" or "100d0004" to bytes.
inline std::string unhex(const std::string &h)
{
    std::string out, digits;
    for (char c : h)
        if (c != ' ')
            digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string hex(const std::string &b)
{
    std::string out;
    char two[3];
    for (unsigned char c : b) {
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

using peers::text_of;

// The fields of a packet that are set, in a fixed order: "type=3 qos=1 len=12 id=7
// topic=[a/b] payload=[xyz]". Fields left empty do not appear, so a field left over from an
// earlier packet shows up. Binary fields are shown in hex.
inline std::string describe(const vn_mqtt_message &m)
{
    std::string d = "type=" + std::to_string(m.type) + " qos=" + std::to_string(m.qos) +
                    " len=" + std::to_string(m.len);
    auto str = [&](const char *name, vn_str s, bool as_hex = false) {
        if (s.p != nullptr)
            d += std::string(" ") + name + "=[" + (as_hex ? hex(text_of(s)) : text_of(s)) + "]";
    };
    if (m.flags != 0 && m.flags != m.qos << 1)
        d += " flags=" + std::to_string(m.flags);
    if (m.packet_id != 0)
        d += " id=" + std::to_string(m.packet_id);
    if (m.return_code != 0)
        d += " rc=" + std::to_string(m.return_code);
    if (m.protocol_level != 0)
        d += " level=" + std::to_string(m.protocol_level);
    if (m.connect_flags != 0) {
        char f[8];
        snprintf(f, sizeof f, "%02x", m.connect_flags);
        d += std::string(" connect_flags=") + f;
    }
    if (m.keep_alive != 0)
        d += " ka=" + std::to_string(m.keep_alive);
    str("proto", m.protocol_name);
    str("client", m.client_id);
    str("will_topic", m.will_topic);
    str("will_msg", m.will_message);
    str("user", m.user_name);
    str("pass", m.password);
    str("topic", m.topic);
    bool binary = m.type == VN_MQTT_CMD_SUBSCRIBE || m.type == VN_MQTT_CMD_SUBACK ||
                  m.type == VN_MQTT_CMD_UNSUBSCRIBE;
    str("payload", m.payload, binary);
    return d;
}

// What the application handler saw: "ev=203 <describe>" for packets, "recv N" for reads,
// "close" at the end.
struct Recorder {
    std::vector<std::string> events;
    bool all = false; // also record VN_EV_RECV, VN_EV_CONNECT and VN_EV_CLOSE
};

inline void record_handler(vn_connection *c, int ev, void *ev_data)
{
    auto *r = static_cast<Recorder *>(c->user_data);
    if (r == nullptr)
        return;
    if (ev > 200 && ev <= 215) {
        r->events.push_back("ev=" + std::to_string(ev) + " " +
                            describe(*static_cast<vn_mqtt_message *>(ev_data)));
    } else if (ev == 200) {
        r->events.push_back("ev=200 " + describe(*static_cast<vn_mqtt_message *>(ev_data)));
    } else if (r->all && ev == VN_EV_RECV) {
        r->events.push_back("recv " + std::to_string(*static_cast<int *>(ev_data)));
    } else if (r->all && ev == VN_EV_CLOSE) {
        r->events.push_back("close");
    }
}

// A manager with the null interface and one MQTT connection on it.
class MqttConn
{
  public:
    MqttConn()
    {
        peers::null_mgr_init(&mgr);
        c = peers::add_hand_driven_conn(&mgr, record_handler, &rec);
        vn_set_protocol_mqtt(c);
    }
    ~MqttConn()
    {
        vn_mgr_free(&mgr);
    }
    MqttConn(const MqttConn &) = delete;
    MqttConn &operator=(const MqttConn &) = delete;

    // Delivers bytes as if they had come from the socket.
    void feed(const std::string &bytes)
    {
        peers::feed_recv(c, bytes);
    }
    void poll()
    {
        int64_t now = static_cast<int64_t>(vn_time());
        vn_call(c, nullptr, c->user_data, VN_EV_POLL, &now);
    }
    // What was queued since the last call.
    std::string take_sent()
    {
        std::string s(c->send_mbuf.buf == nullptr ? "" : c->send_mbuf.buf, c->send_mbuf.len);
        mbuf_clear(&c->send_mbuf);
        return s;
    }
    bool closing() const
    {
        return (c->flags & (VN_F_SEND_AND_CLOSE | VN_F_CLOSE_IMMEDIATELY)) != 0;
    }
    vn_mqtt_proto_data *pd()
    {
        return mqtt_proto_data(c);
    }

    vn_mgr mgr{};
    vn_connection *c = nullptr;
    Recorder rec;
};

// Captures the log lines written while it lives (at the given level).
class LogCapture
{
  public:
    explicit LogCapture(int level) : file_(tmpfile()), old_level_(kt_log_level)
    {
        kt_log_set_file(file_);
        kt_log_set_level(level);
    }
    ~LogCapture()
    {
        kt_log_set_level(old_level_);
        kt_log_set_file(nullptr);
        fclose(file_);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text()
    {
        fflush(file_);
        std::string s;
        rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
            s.append(buf, n);
        return s;
    }

  private:
    FILE *file_;
    int old_level_;
};

} // namespace mqtttest
