// Parses arbitrary bytes as an HTTP request and response head, then feeds them to the HTTP
// protocol handler of a connection on a manager with the null interface (server side for
// requests, client side for responses), checking that every slice it hands out lies inside
// the receive buffer.
//
// Input layout: byte 0 chooses the connection (bit 0: client side, bit 1: the application
// drops every chunk, bit 2: a receive limit of 4 KiB), byte 1 the size of the pieces the
// rest is fed in (0: all at once); the rest is what the peer sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/conn.hpp"
#include "core/iface.hpp"
#include "core/mgr.hpp"
#include "fuzz_check.hpp"
#include "fuzz_conn.hpp"
#include "http/handler.hpp"
#include "http/internal.hpp"
#include "http/parse.hpp"
#include "http/response.hpp"
#include "util/mbuf.hpp"
#include "ws/frame.hpp"

namespace
{

// A slice of a request that may also be one of the handler's own texts: an absolute-form
// target without a path reads as "/", and one whose request has no Host header adds one.
// Any other slice, even one of the same bytes elsewhere, must lie inside the buffer.
void check_slice_or_text(vn_str s, const char *text, const char *base, size_t len)
{
    if (s.p == text && s.len == strlen(text))
        return;
    check_slice(s, base, len);
}

// with_body: the message and body slices too (a parsed head alone says nothing about the
// bytes that follow it).
void check_message(http_message *hm, const char *base, size_t len, bool with_body = true)
{
    if (with_body) {
        check_slice(hm->message, base, len);
        check_slice(hm->body, base, len);
    }
    check_slice(hm->method, base, len);
    check_slice_or_text(hm->uri, vn_http_root_path, base, len);
    check_slice(hm->protocol, base, len);
    check_slice(hm->status_text, base, len);
    check_slice(hm->query_string, base, len);
    for (int i = 0; i < VN_HTTP_MAX_HEADERS; i++) {
        check_slice_or_text(hm->header_names[i], vn_http_host_name, base, len);
        check_slice(hm->header_values[i], base, len);
    }
    FUZZ_CHECK(hm->header_names[VN_HTTP_MAX_HEADERS - 1].len == 0);
}

void fuzz_handler(vn_connection *c, int ev, void *ev_data)
{
    switch (ev) {
    case VN_EV_HTTP_CHUNK:
    case VN_EV_HTTP_REQUEST:
    case VN_EV_HTTP_REPLY:
    case VN_EV_WEBSOCKET_HANDSHAKE_REQUEST: {
        auto *hm = static_cast<http_message *>(ev_data);
        check_slice(hm->body, c->recv_mbuf.buf, c->recv_mbuf.len);
        // A chunk event's message slice keeps the announced length, which may reach past
        // what has arrived; the complete message lies inside the buffer.
        check_message(hm, c->recv_mbuf.buf, c->recv_mbuf.len, ev != VN_EV_HTTP_CHUNK);
        if (ev == VN_EV_HTTP_CHUNK && (c->flags & VN_F_USER_1))
            c->flags |= VN_F_DELETE_CHUNK;
        if (ev == VN_EV_HTTP_REQUEST) {
            char v[32];
            vn_get_http_var(&hm->query_string, "a", v, sizeof(v));
            vn_send_head(c, 200, static_cast<int64_t>(hm->body.len), nullptr);
            vn_send(c, hm->body.p, static_cast<int>(hm->body.len));
        }
        break;
    }
    case VN_EV_WEBSOCKET_FRAME:
    case VN_EV_WEBSOCKET_CONTROL_FRAME: {
        auto *m = static_cast<websocket_message *>(ev_data);
        auto *start = reinterpret_cast<unsigned char *>(c->recv_mbuf.buf);
        FUZZ_CHECK(m->size == 0 ||
                   (m->data >= start && m->data + m->size <= start + c->recv_mbuf.len));
        break;
    }
    default:
        break;
    }
}

// The head parser on an exact-size copy, both kinds.
void parse_both(const uint8_t *data, size_t size)
{
    int n = size > 65536 ? 65536 : static_cast<int>(size);
    char *copy = static_cast<char *>(malloc(n > 0 ? static_cast<size_t>(n) : 1));
    if (copy == nullptr)
        return;
    memcpy(copy, data, static_cast<size_t>(n));
    for (int is_req = 0; is_req < 2; is_req++) {
        http_message hm;
        memset(&hm, 0xa5, sizeof(hm));
        int r = vn_parse_http(copy, n, &hm, is_req);
        FUZZ_CHECK(r >= -1 && r <= n);
        FUZZ_CHECK(r == vn_http_get_request_len(copy, n) || r == -1);
        if (r <= 0)
            continue;
        FUZZ_CHECK(hm.message.p == copy && hm.body.p == copy + r);
        FUZZ_CHECK(hm.body.len == VN_HTTP_UNDETERMINED_LEN ||
                   hm.message.len == static_cast<size_t>(r) + hm.body.len);
        check_message(&hm, copy, static_cast<size_t>(r), false);
        if (is_req == 0)
            FUZZ_CHECK(hm.status_code >= 100 && hm.status_code <= 599);
        vn_get_http_header(&hm, "Content-Length");
    }
    free(copy);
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
    parse_both(data, size);

    vn_mgr mgr{};
    vn_mgr_init_opts mo{};
    mo.main_iface = &vn_null_iface_vtable;
    vn_mgr_init_opt(&mgr, nullptr, mo);
    vn_connection listener{};
    vn_connection *c = vn_create_connection_base(&mgr, fuzz_handler, vn_add_sock_opts{});
    if (c == nullptr) {
        vn_mgr_free(&mgr);
        return 0;
    }
    vn_add_conn(&mgr, c);
    vn_set_protocol_http_websocket(c);
    if (!(mode & 1))
        c->listener = &listener;
    if (mode & 2)
        c->flags |= VN_F_USER_1;
    if (mode & 4)
        c->recv_mbuf_limit = 4096;

    // The application's answers leave as the core would send them.
    fuzz_feed(c, data, size, piece, [](vn_connection *conn) {
        mbuf_remove(&conn->send_mbuf, conn->send_mbuf.len);
        int sent = 0;
        vn_call(conn, nullptr, conn->user_data, VN_EV_SEND, &sent);
    });
    vn_mgr_free(&mgr); // the close path delivers what is left
    return 0;
}
