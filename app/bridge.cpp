// The chat's bridge to an MQTT broker. Every server publishes its users' public and private
// messages once, on one topic each, and delivers what arrives on them to its own users by the
// chat's rules. A message carries the id of the server that published it, so a server skips
// its own; names stay inside the message, never in a topic.
//
// Messages go at QoS 0: at most once, in order per server, never twice. While the broker is
// away or does not keep up, a server's messages stay local; the chat itself never waits for
// the broker.
#include "bridge.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <vornet/core/conn.hpp>
#include <vornet/mqtt/client.hpp>
#include <vornet/mqtt/commands.hpp>
#include <vornet/mqtt/parse.hpp>
#include <vornet/util/utf8.hpp>

namespace
{

constexpr const char *kDefaultPort = "1883";
constexpr const char *kDefaultPrefix = "vornet/chat";
// Ids and topic prefixes are short texts of the operator's; a bound keeps them short.
constexpr size_t kMaxId = 128;
constexpr size_t kMaxPrefix = 256;
// Where the text of a private message begins: '>' and the 35-byte name field.
constexpr size_t kTextOffset = 36;
// The broker's messages are chat messages (at most 1 MiB and a little) with the topic and
// the server id in front: a packet larger than this is no message of a chat server.
constexpr size_t kRecvLimit = (2u << 20) + 65536;
// Unsent bytes on the broker connection past which new messages stay local: a broker that
// does not keep up must not make the chat's memory grow.
constexpr size_t kBacklogMax = 8u << 20;
// Seconds between attempts to reach the broker: doubled after each failure, up to the last.
constexpr double kFirstRetry = 0.5;
constexpr double kLastRetry = 8;
// Keep-alive of the broker connection: a broker that stops answering is left after about
// twice this many seconds, and then reached again.
constexpr uint16_t kKeepAlive = 10;

struct bridge {
    std::string address; // host:port for vn_connect
    std::string url;     // as the operator wrote it, for messages
    std::string public_topic, private_topic;
    std::string id, client_id;
    bool has_user = false, has_password = false;
    std::string user, password; // sent in the CONNECT, never printed
    chat_deliver_fn broadcast = nullptr, unicast = nullptr;
    vn_connection *nc = nullptr; // null while there is no broker connection
    bool connected = false;      // the broker accepted the CONNECT
    double retry_at = 0;         // when to connect again; 0 = not waiting
    double retry_wait = kFirstRetry;
    unsigned long stayed_local = 0; // messages not published since the last report
    bool lagging = false;           // the broker connection's backlog is over the bound
    std::string packet;             // payload being published: id, a zero byte, the message
};

bridge *s_bridge = nullptr;

bool is_connected(const bridge &b)
{
    return b.nc != nullptr && b.connected &&
           (b.nc->flags & (VN_F_CLOSE_IMMEDIATELY | VN_F_SEND_AND_CLOSE)) == 0;
}

bool has_wildcard_or_control(const std::string &s)
{
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return c == '+' || c == '#' || u < 0x20 || u == 0x7f;
    });
}

// "mqtt://HOST[:PORT][/PREFIX]" (the scheme may be left out) into b's address and topics.
bool parse_url(const char *url, bridge *b)
{
    std::string s = url;
    const std::string scheme = "mqtt://";
    if (s.compare(0, scheme.size(), scheme) == 0)
        s.erase(0, scheme.size());
    else if (s.find("://") != std::string::npos)
        return false;
    std::string prefix = kDefaultPrefix;
    size_t slash = s.find('/');
    if (slash != std::string::npos) {
        prefix = s.substr(slash + 1);
        s.erase(slash);
        while (!prefix.empty() && prefix.back() == '/')
            prefix.pop_back();
        if (prefix.empty() || prefix.size() > kMaxPrefix || has_wildcard_or_control(prefix))
            return false;
    }
    if (s.empty() || s[0] == ':')
        return false;
    if (s.find(':') == std::string::npos)
        s += std::string(":") + kDefaultPort;
    b->address = s;
    b->url = url;
    b->public_topic = prefix + "/public";
    b->private_topic = prefix + "/private";
    return true;
}

std::string default_id()
{
    char host[256] = "";
    if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0')
        strcpy(host, "chat");
    host[sizeof(host) - 1] = '\0';
    return std::string(host).substr(0, kMaxId - 12) + "-" + std::to_string(getpid());
}

bool is_text(const char *p, size_t n)
{
    return kt_utf8_valid(reinterpret_cast<const unsigned char *>(p), n) != 0;
}

void schedule_retry(bridge *b, const char *what)
{
    b->retry_at = vn_time() + b->retry_wait;
    fprintf(stderr, "Chat bridge: %s %s; connecting again in %.1f s\n", what, b->url.c_str(),
            b->retry_wait);
    b->retry_wait = std::min(b->retry_wait * 2, kLastRetry);
}

// A message published by a server (or by another program that speaks the same format):
// delivered to this server's users by the chat's rules, unless this server published it.
void on_publish(bridge *b, vn_connection *nc, const vn_mqtt_message *m)
{
    std::string_view topic(m->topic.p, m->topic.len);
    bool is_public = topic == b->public_topic;
    if (!is_public && topic != b->private_topic)
        return;
    const char *p = m->payload.p;
    size_t n = m->payload.len;
    const void *zero = n > 0 ? memchr(p, '\0', n) : nullptr;
    if (zero == nullptr)
        return;
    size_t id_len = static_cast<size_t>(static_cast<const char *>(zero) - p);
    if (id_len == b->id.size() && memcmp(p, b->id.data(), id_len) == 0)
        return;
    vn_str msg{p + id_len + 1, n - id_len - 1};
    // Relayed frames are text frames: what is not UTF-8 would fail the browsers.
    if (is_public) {
        if (msg.len == 0 || msg.p[0] == '$' || msg.p[0] == '>' || !is_text(msg.p, msg.len))
            return;
        b->broadcast(nc, msg);
    } else {
        if (msg.len < kTextOffset || msg.p[0] != '>' ||
            !is_text(msg.p + kTextOffset, msg.len - kTextOffset))
            return;
        b->unicast(nc, msg);
    }
}

void on_connack(bridge *b, vn_connection *nc, const vn_mqtt_message *m)
{
    if (m->return_code != VN_MQTT_CONNACK_ACCEPTED) {
        fprintf(stderr, "Chat bridge: the broker at %s refuses this server (return code %d)\n",
                b->url.c_str(), m->return_code);
        return; // the broker closes the connection
    }
    b->connected = true;
    b->retry_wait = kFirstRetry;
    vn_mqtt_subscription subs[] = {{b->public_topic.c_str(), 0}, {b->private_topic.c_str(), 0}};
    vn_mqtt_subscribe(nc, subs, 2, 1);
}

// The chat's topics are subscribed: from now on this server gets the others' messages.
void on_suback(bridge *b, vn_connection *nc, const vn_mqtt_message *m)
{
    if (memchr(m->payload.p, VN_MQTT_SUBACK_FAILURE, m->payload.len) != nullptr) {
        fprintf(stderr, "Chat bridge: the broker at %s refuses the chat's topics\n",
                b->url.c_str());
        nc->flags |= VN_F_CLOSE_IMMEDIATELY;
        return;
    }
    fprintf(stderr, "Chat bridge: connected to %s as %s\n", b->url.c_str(), b->id.c_str());
    if (b->stayed_local > 0) {
        fprintf(stderr, "Chat bridge: %lu messages stayed local while the broker was away\n",
                b->stayed_local);
        b->stayed_local = 0;
    }
}

void bridge_handler(vn_connection *nc, int ev, void *ev_data)
{
    bridge *b = s_bridge;
    if (b == nullptr || nc != b->nc)
        return;
    auto *m = static_cast<const vn_mqtt_message *>(ev_data);
    switch (ev) {
    case VN_EV_CONNECT: {
        int err = *static_cast<int *>(ev_data);
        if (err != 0)
            fprintf(stderr, "Chat bridge: cannot reach %s: %s\n", b->url.c_str(),
                    err == -1 ? "the host name does not resolve" : strerror(err));
        break;
    }
    case VN_EV_MQTT_CONNACK:
        on_connack(b, nc, m);
        break;
    case VN_EV_MQTT_SUBACK:
        on_suback(b, nc, m);
        break;
    case VN_EV_MQTT_PUBLISH:
        on_publish(b, nc, m);
        break;
    case VN_EV_CLOSE:
        b->nc = nullptr;
        schedule_retry(b, b->connected ? "lost the broker at" : "no broker at");
        b->connected = false;
        b->lagging = false;
        break;
    default:
        break;
    }
}

void connect_broker(vn_mgr *mgr, bridge *b)
{
    b->retry_at = 0;
    b->connected = false;
    vn_mqtt_handshake_opts hs{};
    hs.flags = VN_MQTT_CONNECT_CLEAN_SESSION;
    hs.keep_alive = kKeepAlive;
    hs.user_name = b->has_user ? b->user.c_str() : nullptr;
    hs.password = b->has_password ? b->password.c_str() : nullptr;
    const char *err = nullptr;
    vn_connect_opts co{};
    co.error_string = &err;
    b->nc = vn_mqtt_connect(mgr, b->address.c_str(), bridge_handler, b->client_id.c_str(), hs, co);
    if (b->nc == nullptr) {
        fprintf(stderr, "Chat bridge: cannot connect to %s: %s\n", b->url.c_str(),
                err != nullptr ? err : "failed");
        schedule_retry(b, "no broker at");
        return;
    }
    b->nc->recv_mbuf_limit = kRecvLimit;
}

} // namespace

bool chat_bridge_start(vn_mgr *mgr, chat_bridge_opts opts, chat_deliver_fn broadcast,
                       chat_deliver_fn unicast)
{
    const char *url = opts.url, *id = opts.id;
    if (url == nullptr || url[0] == '\0')
        return true;
    // A URL with credentials in it would show the password in every message that names the
    // broker: they have variables of their own.
    if (strchr(url, '@') != nullptr) {
        fprintf(stderr, "Chat bridge: VN_CHAT_BRIDGE takes no credentials; set "
                        "VN_CHAT_BRIDGE_USER and VN_CHAT_BRIDGE_PASSWORD instead\n");
        return false;
    }
    auto *b = new bridge;
    if (!parse_url(url, b)) {
        fprintf(stderr,
                "Chat bridge: VN_CHAT_BRIDGE must be mqtt://HOST[:PORT][/PREFIX] (a prefix "
                "without '+' or '#'), not \"%s\"\n",
                url);
        delete b;
        return false;
    }
    b->id = id != nullptr && id[0] != '\0' ? id : default_id();
    if (b->id.size() > kMaxId || has_wildcard_or_control(b->id)) {
        fprintf(stderr,
                "Chat bridge: VN_CHAT_BRIDGE_ID must be at most %lu bytes, without control "
                "bytes, '+' or '#'\n",
                static_cast<unsigned long>(kMaxId));
        delete b;
        return false;
    }
    b->client_id = "vn-chat-" + b->id;
    // MQTT texts are at most 65,535 bytes; longer credentials would not be sent at all.
    auto given = [](const char *s) { return s != nullptr && s[0] != '\0'; };
    if ((given(opts.user) && strlen(opts.user) > 0xffff) ||
        (given(opts.password) && strlen(opts.password) > 0xffff)) {
        fprintf(stderr, "Chat bridge: VN_CHAT_BRIDGE_USER and VN_CHAT_BRIDGE_PASSWORD must be at "
                        "most 65535 bytes\n");
        delete b;
        return false;
    }
    b->has_user = given(opts.user);
    b->has_password = given(opts.password);
    if (b->has_user)
        b->user = opts.user;
    if (b->has_password)
        b->password = opts.password;
    b->broadcast = broadcast;
    b->unicast = unicast;
    s_bridge = b;
    connect_broker(mgr, b);
    return true;
}

void chat_bridge_publish(vn_str msg)
{
    bridge *b = s_bridge;
    if (b == nullptr)
        return;
    if (!is_connected(*b)) {
        b->stayed_local++;
        return;
    }
    size_t unsent = b->nc->send_mbuf.len;
    if (unsent > kBacklogMax) {
        if (!b->lagging)
            fprintf(stderr,
                    "Chat bridge: the broker at %s does not keep up (%lu bytes unsent); new "
                    "messages stay local\n",
                    b->url.c_str(), static_cast<unsigned long>(unsent));
        b->lagging = true;
        b->stayed_local++;
        return;
    }
    if (b->lagging) {
        fprintf(stderr, "Chat bridge: the broker at %s keeps up again; %lu messages stayed local\n",
                b->url.c_str(), b->stayed_local);
        b->lagging = false;
        b->stayed_local = 0;
    }
    bool is_private = msg.len > 0 && msg.p[0] == '>';
    b->packet.assign(b->id);
    b->packet.push_back('\0');
    b->packet.append(msg.p, msg.len);
    vn_mqtt_publish(b->nc, is_private ? b->private_topic.c_str() : b->public_topic.c_str(), 0, 0,
                    b->packet.data(), b->packet.size());
}

void chat_bridge_poll(vn_mgr *mgr)
{
    bridge *b = s_bridge;
    if (b != nullptr && b->nc == nullptr && b->retry_at > 0 && vn_time() >= b->retry_at)
        connect_broker(mgr, b);
}

void chat_bridge_stop()
{
    bridge *b = s_bridge;
    if (b == nullptr)
        return;
    if (is_connected(*b))
        vn_mqtt_disconnect(b->nc);
    s_bridge = nullptr; // the connection's last events find no bridge
    delete b;
}
