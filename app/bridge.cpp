// The chat's bridge to an MQTT broker. Every server publishes its users' public and private
// messages once, on one topic each, and delivers what arrives on them to its own users by the
// chat's rules. A message carries its origin: the id of the server that published it, the
// epoch that server drew when it started, and its number among that server's messages on
// the topic. A server skips its own, and delivers every other message once, in order per
// origin, whatever the broker repeats.
//
// Messages go at QoS 1 on a session that the broker keeps while the link is down, so that
// what is published meanwhile waits there for this server; what this server's users send
// meanwhile waits in its outbox, and both go on when the link is back. The chat itself never
// waits for the broker.
#include "bridge.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <vornet/core/conn.hpp>
#include <vornet/mqtt/client.hpp>
#include <vornet/mqtt/commands.hpp>
#include <vornet/mqtt/parse.hpp>
#include <vornet/util/mbuf.hpp>

#include "bridge_origins.hpp"
#include "bridge_outbox.hpp"

namespace
{

constexpr const char *kDefaultPort = "1883";
constexpr const char *kDefaultPrefix = "vornet/chat";
// Ids and topic prefixes are short texts of the operator's; a bound keeps them short.
constexpr size_t kMaxId = 128;
constexpr size_t kMaxPrefix = 256;
// A broker's packet holds one message with its topic, origin and headers in front: one
// longer than this is read and dropped piece by piece instead of being held.
constexpr size_t kRecvLimit = VN_CHAT_MESSAGE_MAX + 1024;
// The outbox holds what this server's users sent until the broker has it: at most this many
// bytes, each message at most this many seconds; past either bound messages are dropped.
constexpr size_t kOutboxBytes = 8u << 20;
constexpr double kOutboxAge = 120;
// Messages sent and not yet acknowledged, and bytes queued on the broker connection, at
// most: the rest waits in the outbox.
constexpr size_t kMaxInFlight = 1024;
constexpr size_t kWireMax = 256u << 10;
// Unsent bytes past which the broker is taken not to read: only acknowledgements of what it
// sends can make them grow beyond kWireMax.
constexpr size_t kUnsentMax = 4u << 20;
// Seconds between attempts to reach the broker: doubled after each failure, up to the last;
// back to the first once a connection has lasted kSteady seconds.
constexpr double kFirstRetry = 0.5;
constexpr double kLastRetry = 8;
constexpr double kSteady = 10;
// Keep-alive of the broker connection: a broker that stops answering is left after about
// twice this many seconds, and one that stops acknowledging after kAckWait.
constexpr uint16_t kKeepAlive = 10;
constexpr double kAckWait = 2 * kKeepAlive;
// From the connect to the SUBACK at most this many seconds.
constexpr double kHandshakeWait = 10;
// Other servers remembered for telling repetitions apart.
constexpr size_t kMaxOrigins = 1024;
// What the bridge drops is reported on stderr at most once per this many seconds.
constexpr double kReportEvery = 10;
// PUBLISH flags: QoS 1, and DUP for a message sent again.
constexpr int kQos1 = 0x02;
constexpr int kDup = 0x08;
constexpr int kRetain = 0x01;

enum class phase {
    waiting,     // no connection; the next attempt at retry_at
    cleaning,    // the first connection of the process ends what an earlier one left
    handshake,   // CONNECT sent, no CONNACK yet
    subscribing, // SUBSCRIBE sent, no SUBACK yet
    up,          // subscribed: messages flow both ways
};

// What was dropped since the last report.
struct drop_counts {
    unsigned long repeated = 0; // delivered before
    unsigned long retained = 0; // the broker's replays
    unsigned long refused = 0;  // no user could have sent it
    unsigned long missing = 0;  // other servers' messages that never came
    unsigned long full = 0;     // this server's, not taken by a full outbox
    unsigned long old = 0;      // this server's, too long in the outbox
    bool any() const
    {
        return repeated + retained + refused + missing + full + old > 0;
    }
};

// A PUBLISH too long to hold, being read and dropped.
struct skipped_packet {
    size_t left = 0;  // bytes still to drop
    std::string head; // its first bytes, up to its packet identifier
    size_t head_need = 0;
};

struct bridge {
    std::string address; // host:port for vn_connect
    std::string url;     // as the operator wrote it, for messages
    std::string public_topic, private_topic;
    std::string id, client_id, epoch;
    bool has_user = false, has_password = false;
    std::string user, password; // sent in the CONNECT, never printed
    chat_deliver_fn broadcast = nullptr, unicast = nullptr;
    vn_connection *nc = nullptr; // null while there is no broker connection
    phase ph = phase::waiting;
    bool cleaned = false;     // what an earlier process of this id left is gone
    std::string close_reason; // why the bridge ends the connection, for the retry line
    double retry_at = 0;      // when to connect again; 0 = not waiting
    double retry_wait = kFirstRetry;
    double up_since = 0;
    uint16_t subscribe_id = 0;
    bool said_qos0 = false;
    uint64_t next_seq[2] = {0, 0}; // per topic: public, private
    chat_outbox outbox{kOutboxBytes, kOutboxAge};
    chat_origins origins{kMaxOrigins};
    std::string key; // an origin's key, for the message at hand
    skipped_packet skip;
    drop_counts dropped;
    double next_report = 0;
};

std::unique_ptr<bridge> s_bridge;

bool has_wildcard_or_control(const std::string &s)
{
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return c == '+' || c == '#' || u < 0x20 || u == 0x7f;
    });
}

bool is_port(const std::string &s)
{
    if (s.empty() || s.size() > 5 || s[0] == '0' ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return std::stoul(s) <= 65535;
}

// "mqtt://HOST[:PORT][/PREFIX]" into b's address and topics.
bool parse_url(const char *url, bridge *b)
{
    std::string s = url;
    const std::string scheme = "mqtt://";
    if (s.compare(0, scheme.size(), scheme) != 0)
        return false;
    s.erase(0, scheme.size());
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
    size_t colon = s.find(':');
    std::string host = s.substr(0, colon);
    std::string port = colon == std::string::npos ? kDefaultPort : s.substr(colon + 1);
    if (host.empty() || has_wildcard_or_control(host) || !is_port(port))
        return false;
    b->address = host + ":" + port;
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

// Drawn at every start: a restarted server's messages are numbered anew and must not pass
// for repetitions of its predecessor's.
std::string new_epoch()
{
    uint64_t v = 0;
    if (getrandom(&v, sizeof(v), 0) != static_cast<ssize_t>(sizeof(v)))
        v = static_cast<uint64_t>(vn_time() * 1e6) ^ static_cast<uint64_t>(getpid());
    char text[17];
    snprintf(text, sizeof(text), "%016" PRIx64, v);
    return text;
}

void report(bridge *b, double now, bool now_anyway)
{
    if (!b->dropped.any() || (!now_anyway && now < b->next_report))
        return;
    const drop_counts &d = b->dropped;
    const char *from = b->url.c_str();
    if (d.repeated > 0)
        fprintf(stderr, "Chat bridge: dropped %lu repeated messages from %s\n", d.repeated, from);
    if (d.retained > 0)
        fprintf(stderr,
                "Chat bridge: dropped %lu retained messages from %s (the broker's replays)\n",
                d.retained, from);
    if (d.refused > 0)
        fprintf(stderr, "Chat bridge: dropped %lu messages from %s that no user could have sent\n",
                d.refused, from);
    if (d.missing > 0)
        fprintf(stderr, "Chat bridge: %lu messages of other servers never came\n", d.missing);
    if (d.full > 0)
        fprintf(stderr,
                "Chat bridge: %lu messages of this server's users were not published: the "
                "outbox was full (%lu MiB)\n",
                d.full, static_cast<unsigned long>(kOutboxBytes >> 20));
    if (d.old > 0)
        fprintf(stderr,
                "Chat bridge: %lu messages of this server's users were not published: the broker "
                "did not take them within %.0f s\n",
                d.old, kOutboxAge);
    b->dropped = drop_counts{};
    b->next_report = now + kReportEvery;
}

void close_with(bridge *b, const std::string &reason)
{
    if (b->nc == nullptr)
        return;
    if (b->close_reason.empty())
        b->close_reason = reason;
    b->nc->flags |= VN_F_CLOSE_IMMEDIATELY;
}

const std::string &topic_of(const bridge &b, bool is_private)
{
    return is_private ? b.private_topic : b.public_topic;
}

// Sends what waits in the outbox, in order, as far as the window allows.
void pump(bridge *b)
{
    if (b->ph != phase::up || b->nc == nullptr ||
        (b->nc->flags & (VN_F_CLOSE_IMMEDIATELY | VN_F_SEND_AND_CLOSE)))
        return;
    double now = vn_time();
    while (b->nc->send_mbuf.len < kWireMax) {
        chat_outbox_entry *e = b->outbox.next(kMaxInFlight);
        if (e == nullptr)
            break;
        vn_mqtt_publish(b->nc, topic_of(*b, e->is_private).c_str(), e->packet_id,
                        kQos1 | (e->resent ? kDup : 0), e->payload.data(), e->payload.size());
        b->outbox.sent(e, now);
    }
}

// One field of a payload: the bytes before the next zero byte from *p, which then moves
// past it. False when there is no zero byte.
bool take_field(const char **p, const char *end, std::string_view *field)
{
    const void *zero = memchr(*p, '\0', static_cast<size_t>(end - *p));
    if (zero == nullptr)
        return false;
    *field = std::string_view(*p, static_cast<size_t>(static_cast<const char *>(zero) - *p));
    *p = static_cast<const char *>(zero) + 1;
    return true;
}

// "EPOCH:SEQ": 16 hexadecimal digits, then the message's number from 1.
bool parse_number(std::string_view field, std::string_view *epoch, uint64_t *seq)
{
    if (field.size() < 18 || field[16] != ':')
        return false;
    *epoch = field.substr(0, 16);
    if (!std::all_of(epoch->begin(), epoch->end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return false;
    std::string_view digits = field.substr(17);
    if (digits.size() > 19 || digits[0] == '0')
        return false;
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *seq = v;
    return true;
}

// A message published by a server (or by another program that speaks the same format):
// delivered to this server's users by the chat's rules, once, unless this server published
// it.
void on_publish(bridge *b, vn_connection *nc, const vn_mqtt_message *m)
{
    std::string_view topic(m->topic.p, m->topic.len);
    bool is_public = topic == b->public_topic;
    if (!is_public && topic != b->private_topic)
        return;
    // A retained message is the broker's replay of an old one, never a server's new one.
    if (m->flags & kRetain) {
        b->dropped.retained++;
        return;
    }
    const char *p = m->payload.p, *end = p + m->payload.len;
    std::string_view id, number, epoch;
    uint64_t seq = 0;
    if (m->payload.len == 0 || !take_field(&p, end, &id) || !take_field(&p, end, &number) ||
        !parse_number(number, &epoch, &seq) || id.size() > kMaxId) {
        b->dropped.refused++;
        return;
    }
    if (id == b->id && epoch == b->epoch)
        return; // this server's own
    std::string &key = b->key;
    key.assign(is_public ? "u" : "p");
    key.append(id).push_back('\0');
    key.append(epoch);
    uint64_t missing = 0;
    if (b->origins.take(key, seq, &missing) == chat_origin_verdict::repeated) {
        b->dropped.repeated++;
        return;
    }
    b->dropped.missing += missing;
    vn_str msg{p, static_cast<size_t>(end - p)};
    // Every rule for a user's message holds for a bridged one, and each topic carries one
    // kind: anything else no user could have sent, or it would not have been relayed.
    chat_message_kind kind =
        msg.len <= VN_CHAT_MESSAGE_MAX ? chat_classify(msg, false) : chat_message_kind::dropped;
    if (is_public && kind == chat_message_kind::to_all)
        b->broadcast(nc, msg);
    else if (!is_public && kind == chat_message_kind::to_name)
        b->unicast(nc, msg);
    else
        b->dropped.refused++;
}

void acknowledge(vn_connection *nc, int qos, uint16_t packet_id)
{
    if (qos == 1)
        vn_mqtt_puback(nc, packet_id);
    else if (qos == 2)
        vn_mqtt_pubrec(nc, packet_id);
}

// A broker that sends and does not read would make the acknowledgements pile up.
void check_unsent(bridge *b, vn_connection *nc)
{
    if (nc->send_mbuf.len > kUnsentMax)
        close_with(b, "the broker at " + b->url + " does not read what this server sends");
}

void on_connack(bridge *b, vn_connection *nc, const vn_mqtt_message *m)
{
    if (m->return_code != VN_MQTT_CONNACK_ACCEPTED) {
        char why[128];
        snprintf(why, sizeof(why), "the broker at %s refuses this server (return code %d)",
                 b->url.c_str(), m->return_code);
        close_with(b, why);
        return;
    }
    if (b->ph == phase::cleaning) {
        // The session an earlier process of this id left is gone with this clean one: the
        // next connection starts a session of this process's own at once.
        b->cleaned = true;
        vn_mqtt_disconnect(nc);
        nc->flags |= VN_F_SEND_AND_CLOSE;
        return;
    }
    b->ph = phase::subscribing;
    b->subscribe_id = b->outbox.unused_packet_id();
    vn_mqtt_subscription subs[] = {{b->public_topic.c_str(), 1}, {b->private_topic.c_str(), 1}};
    vn_mqtt_subscribe(nc, subs, 2, b->subscribe_id);
}

// The chat's topics are subscribed: from now on this server gets the others' messages.
void on_suback(bridge *b, vn_connection *nc, const vn_mqtt_message *m)
{
    if (m->packet_id != b->subscribe_id || b->ph != phase::subscribing)
        return;
    const auto *codes = reinterpret_cast<const unsigned char *>(m->payload.p);
    if (m->payload.len != 2 || codes[0] > 2 || codes[1] > 2) {
        close_with(b, "the broker at " + b->url + " refuses the chat's topics");
        return;
    }
    if ((codes[0] == 0 || codes[1] == 0) && !b->said_qos0) {
        fprintf(stderr,
                "Chat bridge: the broker at %s grants QoS 0 only: what is published while "
                "this server's link is down does not reach it\n",
                b->url.c_str());
        b->said_qos0 = true;
    }
    b->ph = phase::up;
    b->up_since = vn_time();
    vn_set_timer(nc, 0);
    fprintf(stderr, "Chat bridge: connected to %s as %s\n", b->url.c_str(), b->id.c_str());
    pump(b);
}

// The fixed header at p: the packet's first byte and its whole length; false when the
// bytes end inside it or it is malformed.
bool packet_head(const char *p, size_t n, unsigned char *first, size_t *total, size_t *head)
{
    if (n < 2)
        return false;
    size_t len = 0;
    for (size_t i = 0; i < 4; i++) {
        if (1 + i >= n)
            return false;
        auto c = static_cast<unsigned char>(p[1 + i]);
        len |= static_cast<size_t>(c & 0x7f) << (7 * i);
        if ((c & 0x80) == 0) {
            *first = static_cast<unsigned char>(p[0]);
            *head = 2 + i;
            *total = *head + len;
            return true;
        }
    }
    return false;
}

// The oversized PUBLISH is dropped: it is acknowledged like any other, so that the broker
// does not send it again.
void finish_skip(bridge *b, vn_connection *nc)
{
    const std::string &h = b->skip.head;
    unsigned char first = 0;
    size_t total = 0, head = 0;
    if (packet_head(h.data(), h.size(), &first, &total, &head) && h.size() >= head + 2) {
        size_t topic_len =
            (static_cast<unsigned char>(h[head]) << 8) | static_cast<unsigned char>(h[head + 1]);
        int qos = (first >> 1) & 3;
        size_t id_at = head + 2 + topic_len;
        if (qos > 0 && h.size() >= id_at + 2)
            acknowledge(nc, qos,
                        static_cast<uint16_t>((static_cast<unsigned char>(h[id_at]) << 8) |
                                              static_cast<unsigned char>(h[id_at + 1])));
    }
    b->dropped.refused++;
    b->skip = skipped_packet{};
}

// Takes up to n bytes of the skipped packet from the receive buffer at offset at.
void skip_bytes(bridge *b, vn_connection *nc, size_t at)
{
    mbuf *io = &nc->recv_mbuf;
    size_t n = std::min(b->skip.left, io->len - at);
    if (b->skip.head.size() < b->skip.head_need)
        b->skip.head.append(io->buf + at, std::min(n, b->skip.head_need - b->skip.head.size()));
    if (at == 0) {
        mbuf_remove(io, n);
    } else {
        io->len = at; // the packet runs to the end of what is buffered
    }
    b->skip.left -= n;
    if (b->skip.left == 0)
        finish_skip(b, nc);
}

// A PUBLISH longer than any chat message is not held: its bytes are dropped as they come,
// before the protocol handler sees them. (Closing the connection instead would not help: the
// broker would send it again on the next one.)
void drop_oversized(bridge *b, vn_connection *nc)
{
    if (b->skip.left > 0)
        skip_bytes(b, nc, 0);
    if (b->skip.left > 0)
        return;
    const mbuf &io = nc->recv_mbuf;
    size_t at = 0;
    unsigned char first = 0;
    size_t total = 0, head = 0;
    while (packet_head(io.buf + at, io.len - at, &first, &total, &head)) {
        if (total <= kRecvLimit) {
            if (total > io.len - at)
                return; // a packet the handler will take when it is complete
            at += total;
            continue;
        }
        if ((first >> 4) != VN_MQTT_CMD_PUBLISH || b->ph == phase::handshake ||
            b->ph == phase::cleaning)
            return; // the handler closes the connection over it
        b->skip.left = total;
        // Fixed header, topic length, topic (at most 65,535 bytes) and packet identifier.
        b->skip.head_need = head + 2 + 0xffff + 2;
        skip_bytes(b, nc, at);
        return;
    }
}

void bridge_handler(vn_connection *nc, int ev, void *ev_data)
{
    bridge *b = s_bridge.get();
    if (b == nullptr || nc != b->nc)
        return;
    auto *m = static_cast<const vn_mqtt_message *>(ev_data);
    // The first packet from a broker is its CONNACK: anything before it is no broker's.
    bool before_connack = b->ph == phase::cleaning || b->ph == phase::handshake;
    if (ev > VN_EV_MQTT_CONNECT - 1 && ev <= VN_EV_MQTT_DISCONNECT && ev != VN_EV_MQTT_CONNACK &&
        before_connack) {
        close_with(b, "the broker at " + b->url + " sent a packet before its CONNACK");
        return;
    }
    switch (ev) {
    case VN_EV_CONNECT: {
        int err = *static_cast<int *>(ev_data);
        if (err != 0)
            close_with(b, std::string("cannot reach ") + b->url + ": " +
                              (err == -1 ? "the host name does not resolve" : strerror(err)));
        break;
    }
    case VN_EV_RECV:
        drop_oversized(b, nc);
        break;
    case VN_EV_SEND:
        pump(b);
        break;
    case VN_EV_TIMER:
        close_with(b, "the broker at " + b->url + " did not answer within " +
                          std::to_string(static_cast<int>(kHandshakeWait)) + " s");
        break;
    case VN_EV_MQTT_CONNACK:
        if (before_connack)
            on_connack(b, nc, m);
        break;
    case VN_EV_MQTT_SUBACK:
        on_suback(b, nc, m);
        break;
    case VN_EV_MQTT_PUBLISH:
        on_publish(b, nc, m);
        acknowledge(nc, m->qos, m->packet_id);
        check_unsent(b, nc);
        break;
    case VN_EV_MQTT_PUBACK:
        b->outbox.ack(m->packet_id);
        pump(b);
        break;
    case VN_EV_MQTT_PUBREL:
        vn_mqtt_pubcomp(nc, m->packet_id);
        check_unsent(b, nc);
        break;
    case VN_EV_CLOSE: {
        double now = vn_time();
        bool cleaned_now = b->ph == phase::cleaning && b->cleaned && b->close_reason.empty();
        bool was_up = b->ph == phase::up;
        b->nc = nullptr;
        b->ph = phase::waiting;
        b->skip = skipped_packet{};
        b->outbox.connection_lost();
        if (cleaned_now) {
            b->retry_at = now;
            break;
        }
        if (was_up && now - b->up_since >= kSteady)
            b->retry_wait = kFirstRetry;
        std::string why = b->close_reason;
        if (why.empty())
            why = (was_up ? "lost the broker at " : "no broker at ") + b->url;
        b->close_reason.clear();
        b->retry_at = now + b->retry_wait;
        fprintf(stderr, "Chat bridge: %s; connecting again in %.1f s\n", why.c_str(),
                b->retry_wait);
        b->retry_wait = std::min(b->retry_wait * 2, kLastRetry);
        break;
    }
    default:
        break;
    }
}

void connect_broker(vn_mgr *mgr, bridge *b)
{
    b->retry_at = 0;
    b->close_reason.clear();
    // The first connection of a process starts clean, which ends the session an earlier
    // process with this id left behind (and the messages waiting in it, which were meant
    // for users who are gone); every later one resumes the session of this process.
    bool clean = !b->cleaned;
    vn_mqtt_handshake_opts hs{};
    hs.flags = clean ? VN_MQTT_CONNECT_CLEAN_SESSION : 0;
    hs.keep_alive = kKeepAlive;
    hs.user_name = b->has_user ? b->user.c_str() : nullptr;
    hs.password = b->has_password ? b->password.c_str() : nullptr;
    const char *err = nullptr;
    vn_connect_opts co{};
    co.error_string = &err;
    b->nc = vn_mqtt_connect(mgr, b->address.c_str(), bridge_handler, b->client_id.c_str(), hs, co);
    if (b->nc == nullptr) {
        b->retry_at = vn_time() + b->retry_wait;
        fprintf(stderr, "Chat bridge: cannot connect to %s: %s; connecting again in %.1f s\n",
                b->url.c_str(), err != nullptr ? err : "failed", b->retry_wait);
        b->retry_wait = std::min(b->retry_wait * 2, kLastRetry);
        return;
    }
    b->ph = clean ? phase::cleaning : phase::handshake;
    b->nc->recv_mbuf_limit = kRecvLimit;
    vn_set_timer(b->nc, vn_time() + kHandshakeWait);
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
    auto owned = std::make_unique<bridge>();
    bridge *b = owned.get();
    if (!parse_url(url, b)) {
        fprintf(stderr,
                "Chat bridge: VN_CHAT_BRIDGE must be mqtt://HOST[:PORT][/PREFIX] (a port from 1 "
                "to 65535, a prefix without '+' or '#'), not \"%s\"\n",
                url);
        return false;
    }
    b->id = id != nullptr && id[0] != '\0' ? id : default_id();
    if (b->id.size() > kMaxId || has_wildcard_or_control(b->id)) {
        fprintf(stderr,
                "Chat bridge: VN_CHAT_BRIDGE_ID must be at most %lu bytes, without control "
                "bytes, '+' or '#'\n",
                static_cast<unsigned long>(kMaxId));
        return false;
    }
    b->client_id = "vn-chat-" + b->id;
    // MQTT texts are at most 65,535 bytes; longer credentials would not be sent at all.
    auto given = [](const char *s) { return s != nullptr && s[0] != '\0'; };
    if ((given(opts.user) && strlen(opts.user) > 0xffff) ||
        (given(opts.password) && strlen(opts.password) > 0xffff)) {
        fprintf(stderr, "Chat bridge: VN_CHAT_BRIDGE_USER and VN_CHAT_BRIDGE_PASSWORD must be at "
                        "most 65535 bytes\n");
        return false;
    }
    b->has_user = given(opts.user);
    b->has_password = given(opts.password);
    if (b->has_user)
        b->user = opts.user;
    if (b->has_password)
        b->password = opts.password;
    b->epoch = new_epoch();
    b->broadcast = broadcast;
    b->unicast = unicast;
    s_bridge = std::move(owned);
    connect_broker(mgr, b);
    return true;
}

void chat_bridge_publish(chat_message_kind kind, vn_str msg)
{
    bridge *b = s_bridge.get();
    if (b == nullptr || (kind != chat_message_kind::to_all && kind != chat_message_kind::to_name))
        return;
    bool is_private = kind == chat_message_kind::to_name;
    uint64_t seq = ++b->next_seq[is_private ? 1 : 0];
    std::string payload;
    payload.reserve(b->id.size() + b->epoch.size() + 24 + msg.len);
    payload.append(b->id).push_back('\0');
    payload.append(b->epoch).push_back(':');
    payload.append(std::to_string(seq)).push_back('\0');
    payload.append(msg.p, msg.len);
    // A message the outbox cannot take keeps its number: the others see the gap.
    if (!b->outbox.add(std::move(payload), is_private, vn_time()))
        b->dropped.full++;
    pump(b);
}

void chat_bridge_poll(vn_mgr *mgr)
{
    bridge *b = s_bridge.get();
    if (b == nullptr)
        return;
    double now = vn_time();
    b->dropped.old += b->outbox.expire(now);
    if (b->ph == phase::up) {
        double oldest = b->outbox.oldest_unacked_sent_at();
        if (oldest > 0 && now - oldest > kAckWait)
            close_with(b, "the broker at " + b->url + " acknowledged nothing for " +
                              std::to_string(static_cast<int>(kAckWait)) + " s");
        pump(b);
    }
    if (b->nc == nullptr && b->retry_at > 0 && now >= b->retry_at)
        connect_broker(mgr, b);
    report(b, now, false);
}

void chat_bridge_stop()
{
    bridge *b = s_bridge.get();
    if (b == nullptr)
        return;
    if (b->ph == phase::up)
        vn_mqtt_disconnect(b->nc);
    report(b, vn_time(), true);
    if (size_t left = b->outbox.unacked(); left > 0)
        fprintf(stderr,
                "Chat bridge: %lu messages of this server's users were not published before it "
                "stopped\n",
                static_cast<unsigned long>(left));
    s_bridge.reset(); // the connection's last events find no bridge
}
