// Feeds arbitrary bytes to the WebSocket frame handler of a connection on a manager with
// the null interface, and touches every byte of every delivered message.
//
// Input layout: byte 0 chooses the connection (bit 0: fragments one by one, bit 1: a client
// connection, bit 2: a receive limit of 4 KiB), byte 1 the size of the pieces the rest is
// fed in (0: all at once); the rest is what the peer sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <string>

#include "core/conn.hpp"
#include "core/iface.hpp"
#include "core/mgr.hpp"
#include "fuzz_check.hpp"
#include "fuzz_conn.hpp"
#include "util/mbuf.hpp"
#include "util/utf8.hpp"
#include "ws/frame.hpp"

namespace
{

volatile unsigned s_sink;
// The text message whose fragments are delivered one by one, so far.
std::string s_text;
bool s_in_text = false;

void fuzz_handler(vn_connection *c, int ev, void *ev_data)
{
    if (ev != VN_EV_WEBSOCKET_FRAME && ev != VN_EV_WEBSOCKET_CONTROL_FRAME)
        return;
    auto *m = static_cast<websocket_message *>(ev_data);
    // The message is a view into the receive buffer.
    auto *start = reinterpret_cast<unsigned char *>(c->recv_mbuf.buf);
    FUZZ_CHECK(m->size == 0 || (m->data >= start && m->data + m->size <= start + c->recv_mbuf.len));
    FUZZ_CHECK(((m->flags & 0x08) != 0) == (ev == VN_EV_WEBSOCKET_CONTROL_FRAME));
    // Only frames of RFC 6455 reach the application: no reserved bits or opcodes, control
    // frames short and whole, text messages UTF-8.
    unsigned op = m->flags & 0x0f;
    FUZZ_CHECK((m->flags & 0x70) == 0);
    FUZZ_CHECK(op <= 2 || (op >= 8 && op <= 10));
    if (op >= 8)
        FUZZ_CHECK((m->flags & 0x80) && m->size <= 125);
    if (op == 1 && (m->flags & 0x80))
        FUZZ_CHECK(kt_utf8_valid(m->data, m->size));
    // Fragments delivered one by one: the text so far can still become valid, and is valid
    // once the last fragment is in.
    if (op == 1 && !(m->flags & 0x80)) {
        s_text.assign(reinterpret_cast<const char *>(m->data), m->size);
        s_in_text = true;
    } else if (op == 0 && s_in_text) {
        s_text.append(reinterpret_cast<const char *>(m->data), m->size);
    } else if (op == 1 || op == 2) {
        s_in_text = false; // a whole text message, or a binary one
    }
    if (s_in_text && op <= 1) {
        const auto *t = reinterpret_cast<const unsigned char *>(s_text.data());
        FUZZ_CHECK(kt_utf8_check(t, s_text.size(), nullptr));
        if (m->flags & 0x80) {
            FUZZ_CHECK(kt_utf8_valid(t, s_text.size()));
            s_in_text = false;
        }
    }
    unsigned sum = m->flags;
    for (size_t i = 0; i < m->size; i++)
        sum += m->data[i];
    s_sink = sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    unsigned mode = data[0];
    size_t piece = data[1];
    data += 2;
    size -= 2;

    s_in_text = false;
    vn_mgr mgr{};
    vn_mgr_init_opts mo{};
    mo.main_iface = &vn_null_iface_vtable;
    vn_mgr_init_opt(&mgr, nullptr, mo);
    vn_connection listener{};
    vn_add_sock_opts o{};
    vn_connection *c = vn_create_connection_base(&mgr, fuzz_handler, o);
    if (c == nullptr) {
        vn_mgr_free(&mgr);
        return 0;
    }
    vn_add_conn(&mgr, c);
    c->proto_handler = vn_ws_handler;
    c->flags |= VN_F_IS_WEBSOCKET;
    if (mode & 1)
        c->flags |= VN_F_WEBSOCKET_NO_DEFRAG;
    if (!(mode & 2))
        c->listener = &listener;
    if (mode & 4)
        c->recv_mbuf_limit = 4096;

    fuzz_feed(c, data, size, piece);
    int64_t later = c->last_io_time + 6;
    vn_call(c, nullptr, c->user_data, VN_EV_POLL, &later);
    // Whatever was queued must be well-formed frames of ours: walk the headers.
    const auto *s = reinterpret_cast<const unsigned char *>(c->send_mbuf.buf);
    size_t pos = 0, len = c->send_mbuf.len;
    while (pos < len) {
        FUZZ_CHECK(len - pos >= 2);
        uint64_t plen = s[pos + 1] & 0x7f;
        size_t hl = 2;
        if (plen == 126) {
            plen = (uint64_t{s[pos + 2]} << 8) | s[pos + 3];
            hl = 4;
        } else if (plen == 127) {
            plen = 0;
            for (int i = 0; i < 8; i++)
                plen = (plen << 8) | s[pos + 2 + i];
            hl = 10;
        }
        if (s[pos + 1] & 0x80)
            hl += 4;
        FUZZ_CHECK(plen <= len - pos - hl);
        pos += hl + plen;
    }
    vn_mgr_free(&mgr);
    return 0;
}
