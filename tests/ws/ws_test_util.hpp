// Helpers of the WebSocket tests: a connection on a manager with the null interface,
// frame builders and an event recorder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/conn.hpp"
#include "core/iface.hpp"
#include "core/mgr.hpp"
#include "support/feed_recv.hpp"
#include "support/null_iface.hpp"
#include "util/mbuf.hpp"
#include "ws/frame.hpp"

namespace wstest
{

// Masking key of the RFC 6455 section 5.7 examples.
inline const unsigned char kKey[4] = {0x37, 0xfa, 0x21, 0x3d};

inline std::string hex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Length forms: the shortest one, or a forced 7-bit / 16-bit / 64-bit form.
enum Form { SHORTEST, FORM7, FORM16, FORM64 };

// One frame as a peer sends it: header byte h, payload, masked with kKey when `masked`.
inline std::string frame(unsigned char h, const std::string &payload, bool masked = true,
                         Form form = SHORTEST, uint64_t announced = UINT64_MAX)
{
    uint64_t len = announced == UINT64_MAX ? payload.size() : announced;
    if (form == SHORTEST)
        form = len < 126 ? FORM7 : len <= 0xffff ? FORM16 : FORM64;
    std::string f(1, static_cast<char>(h));
    unsigned char m = masked ? 0x80 : 0;
    if (form == FORM7) {
        f.push_back(static_cast<char>(m | len));
    } else if (form == FORM16) {
        f.push_back(static_cast<char>(m | 126));
        f.push_back(static_cast<char>(len >> 8));
        f.push_back(static_cast<char>(len));
    } else {
        f.push_back(static_cast<char>(m | 127));
        for (int i = 7; i >= 0; i--)
            f.push_back(static_cast<char>(len >> (8 * i)));
    }
    if (masked)
        f.append(reinterpret_cast<const char *>(kKey), 4);
    for (size_t i = 0; i < payload.size(); i++)
        f.push_back(static_cast<char>(payload[i] ^ (masked ? kKey[i & 3] : 0)));
    return f;
}

// An unmasked frame as the server sends it.
inline std::string server_frame(unsigned char h, const std::string &payload)
{
    return frame(h, payload, false);
}

// The close frame that fails a connection with a status code and a reason.
inline std::string close_code(unsigned code, const std::string &reason)
{
    std::string p;
    p.push_back(static_cast<char>(code >> 8));
    p.push_back(static_cast<char>(code & 0xff));
    return server_frame(0x88, p + reason);
}

// The frames of `sent` with their masks taken off, and a check that every one of them was
// masked (when `masked`) or none (otherwise). Frames a client sends carry random keys.
inline std::string unmask_all(const std::string &sent, bool masked)
{
    std::string out;
    size_t i = 0;
    while (i + 2 <= sent.size()) {
        auto at = [&](size_t k) { return static_cast<unsigned char>(sent[k]); };
        bool m = (at(i + 1) & 0x80) != 0;
        if (m != masked)
            return "frame at " + std::to_string(i) + (m ? " is masked" : " is not masked");
        uint64_t len = at(i + 1) & 0x7f;
        size_t head = 2;
        if (len >= 126) {
            size_t n = len == 126 ? 2 : 8;
            len = 0;
            for (size_t k = 0; k < n; k++)
                len = (len << 8) | at(i + 2 + k);
            head += n;
        }
        std::string payload = sent.substr(i + head + (m ? 4 : 0), len);
        if (m)
            for (size_t k = 0; k < payload.size(); k++)
                payload[k] = static_cast<char>(payload[k] ^ sent[i + head + (k & 3)]);
        out += frame(at(i), payload, false);
        i += head + (m ? 4 : 0) + len;
    }
    return out;
}

inline std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
}

// What the application handler saw.
struct Recorder {
    // "F81 payload" for VN_EV_WEBSOCKET_FRAME, "C89 payload" for control frames.
    std::vector<std::string> events;
    int recv_events = 0;
    // For received close frames: whether the echo was already queued at the event.
    bool close_echo_queued = false;
};

inline void record_handler(vn_connection *c, int ev, void *ev_data)
{
    auto *r = static_cast<Recorder *>(c->user_data);
    if (ev == VN_EV_RECV) {
        r->recv_events++;
    } else if (ev == VN_EV_WEBSOCKET_FRAME || ev == VN_EV_WEBSOCKET_CONTROL_FRAME) {
        auto *m = static_cast<websocket_message *>(ev_data);
        char head[8];
        snprintf(head, sizeof(head), "%c%02x ", ev == VN_EV_WEBSOCKET_FRAME ? 'F' : 'C', m->flags);
        std::string payload(reinterpret_cast<const char *>(m->data), m->size);
        // Touch every byte: a view past the buffer shows up under the sanitizers.
        r->events.push_back(head + payload);
        if ((m->flags & 0x0f) == VN_WEBSOCKET_OP_CLOSE)
            r->close_echo_queued = c->send_mbuf.len > 0;
    }
}

// A manager with the null interface and one upgraded connection on it.
class WsConn
{
  public:
    explicit WsConn(bool server = true, uint64_t extra_flags = 0)
    {
        peers::null_mgr_init(&mgr);
        c = peers::add_hand_driven_conn(&mgr, record_handler, &rec);
        c->proto_handler = vn_ws_handler;
        c->flags |= VN_F_IS_WEBSOCKET | extra_flags;
        if (server)
            c->listener = &fake_listener;
    }
    ~WsConn()
    {
        vn_mgr_free(&mgr);
    }
    WsConn(const WsConn &) = delete;
    WsConn &operator=(const WsConn &) = delete;

    // Delivers bytes as if they had come from the socket.
    void feed(const std::string &bytes)
    {
        peers::feed_recv(c, bytes);
    }
    std::string sent() const
    {
        return std::string(c->send_mbuf.buf, c->send_mbuf.len);
    }
    bool closing() const
    {
        return (c->flags & (VN_F_SEND_AND_CLOSE | VN_F_CLOSE_IMMEDIATELY)) != 0;
    }

    vn_mgr mgr{};
    vn_connection *c = nullptr;
    vn_connection fake_listener{};
    Recorder rec;
};

} // namespace wstest
