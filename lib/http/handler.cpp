// The HTTP/1.1 protocol handler: it buffers incoming bytes until a head is complete, decodes
// chunked bodies in place, reports partial bodies as VN_EV_HTTP_CHUNK, dispatches complete
// messages to endpoints or the application, answers pipelined requests in order, streams
// served files and hands upgraded connections to the WebSocket handler.
#include "http/handler.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/conn.hpp"
#include "core/net.hpp"
#include "http/auth.hpp"
#include "http/cgi.hpp"
#include "http/internal.hpp"
#include "http/response.hpp"
#include "http/ssi.hpp"
#include "util/assert.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "ws/client_internal.hpp"
#include "ws/frame.hpp"
#include "ws/handshake.hpp"

const char vn_http_root_path[] = "/";
const char vn_http_host_name[] = "Host";

namespace
{

constexpr uint64_t CLOSING = VN_F_SEND_AND_CLOSE | VN_F_CLOSE_IMMEDIATELY;

// The answer to the previous message still needs the record: a file or an include page
// streams out, a CGI script runs, or a reverse-proxy pair is linked.
bool answer_running(const vn_http_proto_data *pd)
{
    return pd->file.fp != nullptr || pd->cgi_conn != nullptr || pd->proxy_peer != nullptr ||
           pd->ssi != nullptr;
}

// Detaches the CGI connection: it closes at its next poll and no longer points back here (the
// script itself is left to its time-out, see vn_http_free_proto_data_cgi).
void detach_cgi(vn_http_proto_data *pd)
{
    vn_http_free_proto_data_cgi(&pd->cgi_conn);
}

void drop_head_cache(vn_http_proto_data *pd)
{
    free(pd->head_cache);
    pd->head_cache = nullptr;
}

// Everything the record holds, in the order of the destructor.
void release_proto_data(vn_http_proto_data *pd)
{
    drop_head_cache(pd);
    vn_http_free_proto_data_file(&pd->file);
    detach_cgi(pd);
    vn_http_free_proto_data_endpoints(&pd->endpoints);
    vn_http_free_reverse_proxy_data(pd);
    vn_ws_client_free(&pd->ws_client);
    vn_ssi_page_free(&pd->ssi);
}

// Ends a finished message: the state starts afresh for the next one. The record itself is
// kept, so a keep-alive connection allocates nothing per request here.
void finish_message(vn_connection *c, vn_http_proto_data *pd)
{
    release_proto_data(pd);
    double last_traffic = pd->last_traffic;
    memset(pd, 0, sizeof(*pd));
    pd->received = c->recv_mbuf.len;
    pd->last_traffic = last_traffic;
}

// The time-outs for the connections the listener accepts, defaults filled in.
vn_http_timeouts timeouts_of(vn_connection *listener)
{
    vn_http_proto_data *lpd = vn_http_peek_proto_data(listener);
    vn_http_timeouts t = lpd != nullptr ? lpd->timeouts : vn_http_timeouts{};
    if (t.head_secs == 0)
        t.head_secs = VN_HTTP_DEFAULT_HEAD_TIMEOUT;
    if (t.idle_secs == 0)
        t.idle_secs = VN_HTTP_DEFAULT_IDLE_TIMEOUT;
    return t;
}

// Removes n bytes at offset off of the receive buffer; the freed tail is zeroed.
void cut_recv(vn_connection *c, size_t off, size_t n)
{
    mbuf *m = &c->recv_mbuf;
    if (off >= m->len || n == 0)
        return;
    if (n > m->len - off)
        n = m->len - off;
    memmove(m->buf + off, m->buf + off + n, m->len - off - n);
    memset(m->buf + m->len - n, 0, n);
    m->len -= n;
}

// Handlers may grow the receive buffer, which can move it: keeps the slices of hm that
// pointed into its old_len bytes at old_base pointing at the same offsets. (Slices of texts
// outside the buffer, such as the path "/" of an absolute-form target, stay.)
void rebase(http_message *hm, const char *old_base, size_t old_len, const char *new_base)
{
    if (old_base == new_base || old_base == nullptr || new_base == nullptr)
        return;
    const uintptr_t lo = reinterpret_cast<uintptr_t>(old_base), hi = lo + old_len;
    auto fix = [&](vn_str &s) {
        uintptr_t at = reinterpret_cast<uintptr_t>(s.p);
        if (s.p != nullptr && at >= lo && at <= hi)
            s.p = new_base + (at - lo);
    };
    fix(hm->message);
    fix(hm->body);
    fix(hm->method);
    fix(hm->uri);
    fix(hm->protocol);
    fix(hm->status_text);
    fix(hm->query_string);
    for (int i = 0; i < VN_HTTP_MAX_HEADERS; i++) {
        fix(hm->header_names[i]);
        fix(hm->header_values[i]);
    }
}

// Gives the application the body bytes of this message that sit after the head (own of them)
// as VN_EV_HTTP_CHUNK, and drops them when it asks for that with VN_F_DELETE_CHUNK.
void deliver_body(vn_connection *c, vn_http_proto_data *pd, http_message *hm, size_t head,
                  size_t own, bool chunked)
{
    const char *base = c->recv_mbuf.buf;
    const size_t len = c->recv_mbuf.len;
    hm->body = vn_str{base + head, own};
    c->flags &= ~VN_F_DELETE_CHUNK;
    vn_call(c, c->handler, c->user_data, VN_EV_HTTP_CHUNK, hm);
    rebase(hm, base, len, c->recv_mbuf.buf);
    if ((c->flags & VN_F_DELETE_CHUNK) == 0)
        return;
    c->flags &= ~VN_F_DELETE_CHUNK;
    size_t before = c->recv_mbuf.len;
    cut_recv(c, head, own); // only this message's bytes: a pipelined next one stays
    size_t cut = before - c->recv_mbuf.len;
    pd->removed += cut;
    if (chunked)
        pd->chunked_body_len = pd->chunked_body_len > cut ? pd->chunked_body_len - cut : 0;
    hm->body.len = 0;
}

// Bytes of the current message (raw length msg_len) that follow its head in the buffer.
size_t own_body_len(const vn_connection *c, const vn_http_proto_data *pd, size_t head,
                    size_t msg_len)
{
    size_t after = c->recv_mbuf.len > head ? c->recv_mbuf.len - head : 0;
    if (msg_len == VN_HTTP_UNDETERMINED_LEN)
        return after;
    size_t left = msg_len - head > pd->removed ? msg_len - head - pd->removed : 0;
    return after < left ? after : left;
}

struct chunk_result {
    bool bad;  // the framing is broken
    bool done; // the terminating chunk was seen
};

// Decodes complete chunks of the body after the head in place (see vn_handle_chunked).
chunk_result handle_chunked(vn_connection *c, vn_http_proto_data *pd, http_message *hm, size_t head)
{
    chunk_result res{false, false};
    char *buf = c->recv_mbuf.buf + head;
    size_t blen = c->recv_mbuf.len - head;
    size_t body_len = pd->chunked_body_len, i = body_len;
    VN_ASSERT(blen >= body_len);
    while (!res.done) {
        const char *data = nullptr;
        size_t n = 0;
        long r = parse_chunk(buf + i, blen - i, &data, &n);
        if (r < 0) {
            res.bad = true;
            break;
        }
        if (r == 0)
            break;
        memmove(buf + body_len, data, n);
        body_len += n;
        i += static_cast<size_t>(r);
        res.done = n == 0;
    }
    hm->body = vn_str{buf, body_len};
    if (i == pd->chunked_body_len)
        return res; // nothing consumed
    VN_ASSERT(i <= blen);
    size_t framing = i - body_len;
    memmove(buf + body_len, buf + i, blen - i);
    memset(buf + body_len + (blen - i), 0, framing);
    c->recv_mbuf.len -= framing;
    pd->removed += framing;
    pd->chunked_body_len = body_len;
    deliver_body(c, pd, hm, head, body_len, true);
    return res;
}

bool is_chunked(http_message *hm)
{
    vn_str *te = vn_get_http_header(hm, "Transfer-Encoding");
    return te != nullptr && vn_http_ieq(vn_http_sv(*te), "chunked");
}

} // namespace

int64_t vn_http_strict_content_length(std::string_view v)
{
    int64_t value = -1;
    size_t i = 0;
    while (i <= v.size()) {
        while (i < v.size() && v[i] == ' ')
            i++;
        size_t start = i;
        int64_t n = 0;
        for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; i++) {
            int d = v[i] - '0';
            if (n > (INT64_MAX - d) / 10)
                return -1; // does not fit: never a usable length
            n = n * 10 + d;
        }
        if (i == start || (value >= 0 && n != value))
            return -1;
        value = n;
        while (i < v.size() && v[i] == ' ')
            i++;
        if (i == v.size())
            return value;
        if (v[i] != ',')
            return -1;
        i++;
    }
    return -1;
}

namespace
{

// Messages whose body length different parsers could read differently are refused
// (RFC 9112, sections 6.1 and 6.3), requests and responses alike: a Content-Length that is not a
// plain number, several that disagree, a header whose name only starts with "Content-Length" (which
// the head parser takes as the length while others ignore it), a Transfer-Encoding together with a
// Content-Length, several Transfer-Encodings, or one that is not exactly "chunked" (which
// this server could not decode).
bool ambiguous_framing(const http_message *hm)
{
    constexpr std::string_view content_length = "Content-Length";
    int te = 0, cl = 0;
    int64_t first = 0;
    for (int i = 0; i < VN_HTTP_MAX_HEADERS && hm->header_names[i].len != 0; i++) {
        std::string_view name = vn_http_sv(hm->header_names[i]);
        if (vn_http_ieq(name, "Transfer-Encoding")) {
            if (++te > 1 || !vn_http_ieq(vn_http_sv(hm->header_values[i]), "chunked"))
                return true;
        } else if (vn_http_istarts_with(name, content_length)) {
            int64_t n = vn_http_strict_content_length(vn_http_sv(hm->header_values[i]));
            if (name.size() != content_length.size() || n < 0)
                return true;
            if (cl++ == 0)
                first = n;
            else if (n != first)
                return true;
        }
    }
    return te > 0 && cl > 0;
}

// Responses to these statuses end with their head (RFC 9110, section 6.4.1).
bool reply_without_body(const http_message *hm)
{
    return (hm->status_code >= 100 && hm->status_code < 200) || hm->status_code == 204 ||
           hm->status_code == 304;
}

// Drops a response whose head this client cannot read safely: the connection ends without a
// reply, and nothing after the head is read as another one.
void refuse_reply(vn_connection *c, const char *why)
{
    VN_LOG(KT_LOG_DEBUG, ("%p %s", static_cast<void *>(c), why));
    c->flags |= VN_F_CLOSE_IMMEDIATELY;
    mbuf_clear(&c->recv_mbuf);
}

// Refuses a request whose head cannot be answered safely (400 unless another status says
// more), and nothing after it is read.
void reject(vn_connection *c, const char *why, int status = 400)
{
    VN_LOG(KT_LOG_DEBUG, ("%p %s", static_cast<void *>(c), why));
    vn_http_send_error(c, status, nullptr);
    mbuf_clear(&c->recv_mbuf);
}

// An absolute-form target ("http://host/path", RFC 9112, section 3.2.2) is read as its path
// and query, and its authority replaces the Host header: the rest of the server then sees the
// origin form, whatever form the client used. The authority is held to what a Host header
// may hold, since it reaches the same places (CGI variables, forwarded headers). Returns false
// for an authority that is empty or holds anything else (user information among it).
bool take_absolute_form(http_message *hm)
{
    std::string_view uri = vn_http_sv(hm->uri);
    size_t scheme = vn_http_istarts_with(uri, "http://")    ? 7
                    : vn_http_istarts_with(uri, "https://") ? 8
                                                            : 0;
    if (scheme == 0)
        return true;
    size_t slash = uri.find('/', scheme);
    std::string_view authority = uri.substr(scheme, slash - scheme);
    if (authority.empty() || !vn_http_host_text_ok(authority))
        return false;
    hm->uri = slash == std::string_view::npos ? vn_str{vn_http_root_path, 1}
                                              : vn_str{hm->uri.p + slash, uri.size() - slash};
    vn_str value{authority.data(), authority.size()};
    if (vn_str *host = vn_get_http_header(hm, "Host")) {
        *host = value;
        return true;
    }
    for (int i = 0; i < VN_HTTP_MAX_HEADERS - 1; i++) {
        if (hm->header_names[i].len == 0) {
            hm->header_names[i] = vn_str{vn_http_host_name, 4};
            hm->header_values[i] = value;
            return true;
        }
    }
    return true;
}

void deliver_message(vn_connection *c, vn_http_proto_data *pd, http_message *hm, int ev,
                     size_t head, size_t own, bool chunked);

// A key is 16 bytes in Base64: 22 characters of the alphabet and "==".
bool is_websocket_key(std::string_view k)
{
    if (k.size() != 24 || k.substr(22) != "==")
        return false;
    for (char ch : k.substr(0, 22)) {
        bool alpha =
            (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
        if (!alpha && ch != '+' && ch != '/')
            return false;
    }
    return true;
}

enum class upgrade_ask { NONE, VALID, BAD, BAD_VERSION };

// What the request asks of an upgrade. Only an HTTP/1.1 request whose Upgrade names
// "websocket" and whose Connection names "upgrade" asks at all (RFC 9110, section 7.8: the
// Upgrade header is hop-by-hop, and ignored in HTTP/1.0); anything else is an ordinary
// request, a Sec-WebSocket-Key or not. An ask is valid only as RFC 6455 (section 4.2.1)
// writes the handshake: a GET, a key of 16 bytes, version 13.
upgrade_ask websocket_upgrade_ask(http_message *hm, const vn_str *key)
{
    if (vn_http_sv(hm->protocol) != "HTTP/1.1" ||
        !vn_http_has_token(vn_get_http_header(hm, "Upgrade"), "websocket") ||
        !vn_http_has_token(vn_get_http_header(hm, "Connection"), "upgrade"))
        return upgrade_ask::NONE;
    if (vn_http_sv(hm->method) != "GET" || key == nullptr || !is_websocket_key(vn_http_sv(*key)))
        return upgrade_ask::BAD;
    vn_str *version = vn_get_http_header(hm, "Sec-WebSocket-Version");
    if (version == nullptr || vn_http_sv(*version) != "13")
        return upgrade_ask::BAD_VERSION;
    return upgrade_ask::VALID;
}

// Refuses a handshake whose version this server does not speak, naming the one it does
// (RFC 6455, section 4.4).
void refuse_websocket_version(vn_connection *c)
{
    VN_LOG(KT_LOG_DEBUG, ("%p unsupported WebSocket version", static_cast<void *>(c)));
    vn_send_response_line(c, 426,
                          "Sec-WebSocket-Version: 13\r\nContent-Length: 0\r\nConnection: close");
    vn_send(c, "\r\n", 2);
    c->flags |= VN_F_SEND_AND_CLOSE;
    mbuf_clear(&c->recv_mbuf);
}

// Server side of the upgrade: the connection becomes a WebSocket connection for good.
void upgrade_to_websocket(vn_connection *c, http_message *hm, vn_str *key, size_t head,
                          void *ev_data)
{
    // What follows the head are frames, whatever length the head announced: the request has
    // no body, and its slices must not reach past the bytes that arrived.
    hm->body.len = 0;
    hm->message.len = head;
    c->proto_handler = vn_ws_handler;
    c->flags |= VN_F_IS_WEBSOCKET;
    // The HTTP bound on buffering gives way to the WebSocket layer's own.
    if (c->recv_mbuf_limit == VN_HTTP_DEFAULT_RECV_LIMIT && c->listener != nullptr &&
        c->listener->recv_mbuf_limit == ~static_cast<size_t>(0))
        c->recv_mbuf_limit = c->listener->recv_mbuf_limit;
    if (vn_http_endpoint *ep = vn_http_get_endpoint_handler(c->listener, hm->uri))
        c->handler = ep->handler;
    const char *base = c->recv_mbuf.buf;
    const size_t len = c->recv_mbuf.len;
    vn_call(c, c->handler, c->user_data, VN_EV_WEBSOCKET_HANDSHAKE_REQUEST, hm);
    if (c->flags & CLOSING)
        return; // refused: whatever the application queued is the answer
    rebase(hm, base, len, c->recv_mbuf.buf);
    if (vn_send_queued(c) == 0)
        vn_ws_handshake(c, key, hm);
    vn_call(c, c->handler, c->user_data, VN_EV_WEBSOCKET_HANDSHAKE_DONE, hm);
    // The head leaves the buffer only now, so the request stayed readable for both events and
    // the reply; frames that came with it follow.
    cut_recv(c, 0, head);
    vn_ws_handler(c, VN_EV_RECV, ev_data);
}

// Client side of the upgrade, once the server's reply head is complete. Only a reply that
// passes every check leaves the status 101 the application sees; the connection closes on
// any other.
void check_websocket_reply(vn_connection *c, http_message *hm, size_t head, void *ev_data)
{
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%p WebSocket upgrade code %d", static_cast<void *>(c),
                                  static_cast<int>(hm->status_code)));
    bool ok = vn_ws_client_reply_ok(c, hm);
    hm->body.len = 0;
    hm->message.len = head;
    if (ok) {
        // The HTTP bound on buffering gives way to the WebSocket layer's own.
        if (c->recv_mbuf_limit == VN_HTTP_CLIENT_RECV_LIMIT)
            c->recv_mbuf_limit = ~static_cast<size_t>(0);
        vn_ws_client_finish(c, true); // the frames that waited go out first
    } else {
        if (hm->status_code == 101)
            hm->status_code = 502; // an invalid upgrade: the server answered badly
        c->flags |= VN_F_CLOSE_IMMEDIATELY;
        c->flags &= ~VN_F_IS_WEBSOCKET;
        vn_ws_client_finish(c, false);
    }
    vn_call(c, c->handler, c->user_data, VN_EV_WEBSOCKET_HANDSHAKE_DONE, hm);
    cut_recv(c, 0, head);
    if (!ok || (c->flags & CLOSING)) {
        if (!ok)
            mbuf_clear(&c->recv_mbuf);
        return;
    }
    c->proto_handler = vn_ws_handler;
    vn_ws_handler(c, VN_EV_RECV, ev_data);
}

} // namespace

// The head of a message whose body arrives over several receive steps, as parsed and checked
// at the first of them: its slices point into the receive buffer as it was at `base`.
struct vn_http_head_cache {
    http_message hm;
    size_t head;      // bytes of the head
    const char *base; // the receive buffer's start when hm was stored
};

namespace
{

// The head parsed at an earlier step of this message, its slices moved along with the buffer,
// when it is still in place at the front of the buffer.
bool take_head_cache(vn_connection *c, vn_http_proto_data *pd, http_message *hm, size_t *head)
{
    vn_http_head_cache *hc = pd->head_cache;
    if (hc == nullptr)
        return false;
    const mbuf &io = c->recv_mbuf;
    if (hc->head == 0 || io.len < hc->head || io.buf[hc->head - 1] != '\n') {
        drop_head_cache(pd); // the buffer changed under it: parse again
        return false;
    }
    *hm = hc->hm;
    rebase(hm, hc->base, hc->head, io.buf);
    *head = hc->head;
    return true;
}

// Keeps the head for the next steps of the message, its body and message slices as the parser
// gave them (the steps shorten the body to what has arrived).
void keep_head_cache(vn_connection *c, vn_http_proto_data *pd, const http_message *hm, size_t head,
                     size_t body_len, size_t message_len)
{
    if (pd->head_cache == nullptr && (pd->head_cache = static_cast<vn_http_head_cache *>(
                                          malloc(sizeof(vn_http_head_cache)))) == nullptr)
        return; // without memory the head is parsed again at the next step
    vn_http_head_cache *hc = pd->head_cache;
    hc->hm = *hm;
    hc->head = head;
    hc->base = c->recv_mbuf.buf;
    hc->hm.body = vn_str{c->recv_mbuf.buf + head, body_len};
    hc->hm.message = vn_str{c->recv_mbuf.buf, message_len};
}

// Parses and handles what the receive buffer holds: as many complete messages as it contains,
// unless the answer to one of them is still running.
void process_buffer(vn_connection *c, void *ev_data)
{
    bool is_req = c->listener != nullptr;
    for (;;) {
        vn_http_proto_data *pd = vn_http_peek_proto_data(c);
        if (pd == nullptr || c->proto_handler != vn_http_handler)
            return;
        if (c->flags & CLOSING) {
            // Nothing more is answered on a closing connection; what arrives is dropped so a
            // peer cannot pile up bytes while the last response drains.
            mbuf_clear(&c->recv_mbuf);
            return;
        }
        if (pd->msg_flags & VN_HTTP_MSG_DISPATCHED) {
            if (answer_running(pd))
                return; // the next message waits until this answer is complete
            finish_message(c, pd);
        }
        if (c->recv_mbuf.len == 0)
            return;
        pd->msg_flags &= ~VN_HTTP_MSG_WAITING;
        if (is_req && c->send_mbuf.len >= VN_HTTP_SEND_BACKLOG) {
            // The client is not reading its answers: the next request waits for them to drain,
            // and with the receive limit the core then stops reading as well.
            pd->msg_flags |= VN_HTTP_MSG_WAITING;
            return;
        }

        http_message hm;
        size_t head = 0;
        bool cached = take_head_cache(c, pd, &hm, &head);
        if (!cached) {
            int avail = c->recv_mbuf.len > static_cast<size_t>(INT_MAX)
                            ? INT_MAX
                            : static_cast<int>(c->recv_mbuf.len);
            int r = vn_parse_http(c->recv_mbuf.buf, avail, &hm, is_req);
            if (r < 0 || (r == 0 && c->recv_mbuf.len >= VN_HTTP_MAX_HEAD_SIZE) ||
                static_cast<size_t>(r) > VN_HTTP_MAX_HEAD_SIZE) {
                VN_LOG(KT_LOG_VERBOSE_DEBUG, ("invalid request"));
                c->flags |= VN_F_CLOSE_IMMEDIATELY;
                mbuf_clear(&c->recv_mbuf);
                return;
            }
            if (r == 0) {
                if (pd->head_since == 0)
                    pd->head_since = vn_time(); // the head time-out runs from its first byte
                return;                         // wait for the rest of the head
            }
            pd->head_since = 0;
            head = static_cast<size_t>(r);

            if (!is_req && (c->flags & VN_F_IS_WEBSOCKET)) {
                check_websocket_reply(c, &hm, head, ev_data);
                return;
            }
            head_verdict verdict = vn_http_check_head(c->recv_mbuf.buf, head, is_req);
            if (verdict.status == 0 && ambiguous_framing(&hm))
                verdict = {400, "ambiguous message length"};
            if (verdict.status != 0) {
                if (is_req)
                    reject(c, verdict.why, verdict.status);
                else
                    refuse_reply(c, verdict.why);
                return;
            }
            if (!is_req && hm.status_code < 200) {
                // No upgrade was asked for; any other 1xx is an interim answer (RFC 9110, section
                // 15.2) that the final one follows on the same connection.
                if (hm.status_code == 101) {
                    refuse_reply(c, "switching protocols without an upgrade");
                    return;
                }
                VN_LOG(KT_LOG_DEBUG, ("%p interim answer %d skipped", static_cast<void *>(c),
                                      static_cast<int>(hm.status_code)));
                cut_recv(c, 0, head);
                pd->received = pd->received > head ? pd->received - head : 0;
                continue;
            }
            if (is_req && !take_absolute_form(&hm)) {
                reject(c, "malformed absolute-form authority");
                return;
            }
            if (is_req) {
                vn_str *key = vn_get_http_header(&hm, "Sec-WebSocket-Key");
                switch (websocket_upgrade_ask(&hm, key)) {
                case upgrade_ask::VALID:
                    upgrade_to_websocket(c, &hm, key, head, ev_data);
                    return;
                case upgrade_ask::BAD:
                    reject(c, "malformed WebSocket handshake");
                    return;
                case upgrade_ask::BAD_VERSION:
                    refuse_websocket_version(c);
                    return;
                case upgrade_ask::NONE:
                    break;
                }
            }
        }
        const size_t parsed_body_len = hm.body.len, parsed_message_len = hm.message.len;

        bool chunked = is_chunked(&hm);
        size_t msg_len = hm.message.len; // raw bytes this message occupies on the wire
        if (chunked) {
            chunk_result cr = handle_chunked(c, pd, &hm, head);
            if ((c->flags & CLOSING) || c->proto_handler != vn_http_handler)
                return;
            if (cr.bad) {
                if (is_req)
                    reject(c, "broken chunk framing");
                else
                    c->flags |= VN_F_CLOSE_IMMEDIATELY;
                return;
            }
            // Until the terminating chunk the length is open; then the message covers the
            // head, the decoded body and every framing byte taken out so far.
            msg_len =
                cr.done ? head + pd->chunked_body_len + pd->removed : VN_HTTP_UNDETERMINED_LEN;
        } else if (!is_req && (reply_without_body(&hm) || (pd->msg_flags & VN_HTTP_MSG_HEAD))) {
            msg_len = head;
        }

        if (msg_len == VN_HTTP_UNDETERMINED_LEN || pd->received < msg_len) {
            // Body incomplete. A chunked body was already reported with its decoded bytes;
            // its raw partial chunk is not body data.
            if (!chunked)
                deliver_body(c, pd, &hm, head, own_body_len(c, pd, head, msg_len), false);
            vn_http_proto_data *now = vn_http_peek_proto_data(c);
            if (!cached && now != nullptr && !(c->flags & CLOSING) &&
                c->proto_handler == vn_http_handler)
                keep_head_cache(c, now, &hm, head, parsed_body_len, parsed_message_len);
            if (c->recv_mbuf_limit != 0 && c->recv_mbuf.len >= c->recv_mbuf_limit) {
                VN_LOG(KT_LOG_ERROR,
                       ("%p recv buffer (%lu bytes) exceeds the limit %lu bytes, and not drained, "
                        "closing",
                        static_cast<void *>(c), static_cast<unsigned long>(c->recv_mbuf.len),
                        static_cast<unsigned long>(c->recv_mbuf_limit)));
                c->flags |= VN_F_CLOSE_IMMEDIATELY;
                // What is buffered is a part of the message only: the close must not hand it
                // on as a body that ended there.
                mbuf_clear(&c->recv_mbuf);
            }
            return;
        }

        drop_head_cache(pd);
        size_t own = chunked ? pd->chunked_body_len : own_body_len(c, pd, head, msg_len);
        deliver_message(c, pd, &hm, is_req ? VN_EV_HTTP_REQUEST : VN_EV_HTTP_REPLY, head, own,
                        chunked);
        pd = vn_http_peek_proto_data(c);
        if (pd == nullptr)
            return;
        // Take the message out: what is left of it in the buffer (body bytes the application
        // dropped are gone already); a pipelined next message stays.
        size_t in_buffer = msg_len - pd->removed;
        if (in_buffer > c->recv_mbuf.len)
            in_buffer = c->recv_mbuf.len;
        cut_recv(c, 0, in_buffer);
        pd->received = pd->received > msg_len ? pd->received - msg_len : 0;
        pd->removed = 0;
        pd->msg_flags |= VN_HTTP_MSG_DISPATCHED;
    }
}

// The final chunk event, then the message itself.
void deliver_message(vn_connection *c, vn_http_proto_data *pd, http_message *hm, int ev,
                     size_t head, size_t own, bool chunked)
{
    // The peer's address is only formatted when the line is printed.
    char addr[32];
    auto peer = [&] {
        vn_sock_addr_to_str(&c->sa, addr, sizeof(addr),
                            VN_SOCK_STRINGIFY_IP | VN_SOCK_STRINGIFY_PORT);
        return addr;
    };
    VN_LOG(KT_LOG_VERBOSE_DEBUG,
           ("%p %s %.*s %.*s", static_cast<void *>(c), peer(), static_cast<int>(hm->method.len),
            hm->method.p != nullptr ? hm->method.p : "", static_cast<int>(hm->uri.len),
            hm->uri.p != nullptr ? hm->uri.p : ""));
    deliver_body(c, pd, hm, head, own, chunked);
    hm->message.len = head + hm->body.len;
    if (c->proto_handler == vn_http_handler)
        vn_http_call_endpoint_handler(c, ev, hm);
}

// The time-outs of a server-side connection, checked on every poll.
void check_timeouts(vn_connection *c, vn_http_proto_data *pd)
{
    // A connection closing after its last answer counts too: a peer that never reads that
    // answer would hold it open for ever.
    if (c->listener == nullptr || (c->flags & VN_F_CLOSE_IMMEDIATELY) ||
        c->proto_handler != vn_http_handler)
        return;
    double now = vn_time();
    if (pd->last_traffic == 0)
        pd->last_traffic = now;
    // While a script or a proxied server produces the answer, the client has nothing to wait
    // for from this side.
    if (pd->cgi_conn != nullptr || pd->proxy_peer != nullptr)
        return;
    vn_http_timeouts t = timeouts_of(c->listener);
    // Bytes that bypass the events (a file sent with sendfile()) only show in the core's
    // record, which keeps whole seconds.
    double last = pd->last_traffic > static_cast<double>(c->last_io_time)
                      ? pd->last_traffic
                      : static_cast<double>(c->last_io_time);
    if (t.idle_secs > 0 && now - last >= t.idle_secs) {
        VN_LOG(KT_LOG_DEBUG, ("%p idle for %g s, closing", static_cast<void *>(c), now - last));
        c->flags |= VN_F_CLOSE_IMMEDIATELY;
    } else if (t.head_secs > 0 && pd->head_since > 0 && now - pd->head_since >= t.head_secs &&
               !(c->flags & VN_F_SEND_AND_CLOSE)) {
        reject(c, "request head timed out", 408);
    }
}

// A response still buffered at the close whose head gave a length (or chunks) did not
// arrive whole, or it would have been delivered: it is no answer, and its raw chunk framing
// no body. Only a response whose body lasts until the close ends with it.
bool reply_cut_short(http_message *hm, bool is_req)
{
    if (is_req || !(is_chunked(hm) || hm->body.len != VN_HTTP_UNDETERMINED_LEN))
        return false;
    VN_LOG(KT_LOG_DEBUG, ("response cut short by the close"));
    return true;
}

// A request still buffered at the close whose head gave it chunks, or a Content-Length its
// bytes fall short of, did not arrive whole: passing it on would hand the application a part
// of the body as if it were all of it (or raw chunk framing as the body). A POST or PUT
// without a length has a body that lasts until the close and ends with it.
bool request_cut_short(const vn_connection *c, const vn_http_proto_data *pd, http_message *hm,
                       size_t head)
{
    if (is_chunked(hm)) {
        VN_LOG(KT_LOG_DEBUG,
               ("%p chunked request cut short by the close", static_cast<const void *>(c)));
        return true;
    }
    if (hm->body.len == VN_HTTP_UNDETERMINED_LEN)
        return false;
    // Body bytes the application already dropped as they came count as received.
    size_t got = c->recv_mbuf.len - head + pd->removed;
    if (got >= hm->body.len)
        return false;
    VN_LOG(KT_LOG_DEBUG, ("%p request cut short by the close: %lu of %lu body bytes",
                          static_cast<const void *>(c), static_cast<unsigned long>(got),
                          static_cast<unsigned long>(hm->body.len)));
    return true;
}

void on_close(vn_connection *c, vn_http_proto_data *pd)
{
    detach_cgi(pd);
    if (c->recv_mbuf.len > 0 && !((pd->msg_flags & VN_HTTP_MSG_DISPATCHED) && answer_running(pd))) {
        if (pd->msg_flags & VN_HTTP_MSG_DISPATCHED)
            finish_message(c, pd);
        http_message hm;
        int avail = c->recv_mbuf.len > static_cast<size_t>(INT_MAX)
                        ? INT_MAX
                        : static_cast<int>(c->recv_mbuf.len);
        bool is_req = c->listener != nullptr;
        int r = vn_parse_http(c->recv_mbuf.buf, avail, &hm, is_req);
        if (r > 0 && static_cast<size_t>(r) <= VN_HTTP_MAX_HEAD_SIZE &&
            vn_http_check_head(c->recv_mbuf.buf, static_cast<size_t>(r), is_req).status == 0 &&
            !ambiguous_framing(&hm) &&
            (is_req
                 ? !request_cut_short(c, pd, &hm, static_cast<size_t>(r)) && take_absolute_form(&hm)
                 : hm.status_code >= 200 && !reply_cut_short(&hm, is_req))) {
            // A body that lasts until the close is everything buffered after the head; one with
            // a length that arrived whole is that many bytes.
            size_t head = static_cast<size_t>(r);
            deliver_body(c, pd, &hm, head, own_body_len(c, pd, head, hm.message.len), false);
            hm.message.len = head + hm.body.len;
            vn_http_call_endpoint_handler(c, is_req ? VN_EV_HTTP_REQUEST : VN_EV_HTTP_REPLY, &hm);
        }
    }
    pd->received = 0;
    if (pd->endpoint_handler != nullptr && pd->endpoint_handler != c->handler)
        vn_call(c, pd->endpoint_handler, c->user_data, VN_EV_CLOSE, nullptr);
}

} // namespace

void vn_set_http_timeouts(vn_connection *listener, vn_http_timeouts timeouts)
{
    if (vn_http_proto_data *pd = listener != nullptr ? vn_http_get_proto_data(listener) : nullptr)
        pd->timeouts = timeouts;
}

vn_http_proto_data *vn_http_peek_proto_data(vn_connection *c)
{
    if (c == nullptr || c->proto_data == nullptr ||
        c->proto_data_destructor != vn_http_conn_destructor)
        return nullptr;
    return static_cast<vn_http_proto_data *>(c->proto_data);
}

int vn_http_answering_head(vn_connection *c)
{
    vn_http_proto_data *pd = vn_http_peek_proto_data(c);
    return pd != nullptr && (pd->msg_flags & VN_HTTP_MSG_HEAD) != 0;
}

int vn_http_answer_closes(vn_connection *c)
{
    vn_http_proto_data *pd = vn_http_peek_proto_data(c);
    return pd != nullptr && (pd->msg_flags & VN_HTTP_MSG_CLOSE) != 0;
}

bool vn_http_keeps_alive(http_message *hm)
{
    vn_str *conn_hdr = vn_get_http_header(hm, "Connection");
    if (conn_hdr != nullptr)
        return vn_vcasecmp(conn_hdr, "keep-alive") == 0;
    return vn_vcmp(&hm->protocol, "HTTP/1.1") == 0;
}

void deliver_chunk(vn_connection *c, http_message *hm, int req_len)
{
    vn_http_proto_data *pd = vn_http_get_proto_data(c);
    if (pd == nullptr || req_len < 0)
        return;
    size_t head = static_cast<size_t>(req_len);
    deliver_body(c, pd, hm, head, own_body_len(c, pd, head, hm->message.len), false);
}

size_t vn_handle_chunked(vn_connection *c, http_message *hm, char *buf, size_t blen)
{
    vn_http_proto_data *pd = vn_http_get_proto_data(c);
    if (pd == nullptr || buf < c->recv_mbuf.buf || buf > c->recv_mbuf.buf + c->recv_mbuf.len)
        return 0;
    size_t head = static_cast<size_t>(buf - c->recv_mbuf.buf);
    VN_ASSERT(blen >= pd->chunked_body_len);
    chunk_result cr = handle_chunked(c, pd, hm, head);
    if (cr.done)
        hm->message.len = head + pd->chunked_body_len;
    return pd->chunked_body_len;
}

void vn_set_protocol_http_websocket(vn_connection *c)
{
    c->proto_handler = vn_http_handler;
}

vn_http_proto_data *vn_http_get_proto_data(vn_connection *c)
{
    if (c->proto_data == nullptr) {
        c->proto_data = calloc(1, sizeof(vn_http_proto_data));
        if (c->proto_data != nullptr)
            c->proto_data_destructor = vn_http_conn_destructor;
    }
    return static_cast<vn_http_proto_data *>(c->proto_data);
}

void vn_http_free_proto_data_file(vn_http_file_transfer *d)
{
    if (d->fp != nullptr)
        fclose(d->fp);
    memset(d, 0, sizeof(*d));
}

void vn_http_free_proto_data_endpoints(vn_http_endpoint **ep)
{
    vn_http_endpoint *cur = *ep;
    while (cur != nullptr) {
        vn_http_endpoint *next = cur->next;
        vn_strfree(&cur->uri_pattern);
        free(cur->auth_realm);
        free(cur->passwords_file);
        free(cur);
        cur = next;
    }
    *ep = nullptr;
}

void vn_http_free_reverse_proxy_data(vn_http_proto_data *pd)
{
    if (pd->proxy_peer != nullptr) {
        vn_connection *peer = pd->proxy_peer;
        peer->flags |= VN_F_SEND_AND_CLOSE;
        if (vn_http_proto_data *ppd = vn_http_get_proto_data(peer))
            ppd->proxy_peer = nullptr;
    }
    pd->proxy_peer = nullptr;
}

void vn_http_conn_destructor(void *proto_data)
{
    auto *pd = static_cast<vn_http_proto_data *>(proto_data);
    release_proto_data(pd);
    free(pd);
}

void vn_register_http_endpoint(vn_connection *c, const char *uri_path, vn_event_handler handler)
{
    vn_register_http_endpoint_opt(c, uri_path, handler, vn_http_endpoint_opts{});
}

void vn_register_http_endpoint_opt(vn_connection *c, const char *uri_path, vn_event_handler handler,
                                   vn_http_endpoint_opts opts)
{
    if (c == nullptr || uri_path == nullptr)
        return;
    vn_http_proto_data *pd = vn_http_get_proto_data(c);
    if (pd == nullptr)
        return;
    auto *ep = static_cast<vn_http_endpoint *>(calloc(1, sizeof(vn_http_endpoint)));
    if (ep == nullptr)
        return;
    ep->uri_pattern = vn_strdup(vn_mk_str(uri_path));
    bool ok = uri_path[0] == '\0' || ep->uri_pattern.p != nullptr;
    if (ok && opts.auth_realm != nullptr && opts.passwords_file != nullptr) {
        ep->auth_realm = strdup(opts.auth_realm);
        ep->passwords_file = strdup(opts.passwords_file);
        ok = ep->auth_realm != nullptr && ep->passwords_file != nullptr;
    }
    if (!ok) {
        vn_http_free_proto_data_endpoints(&ep);
        return;
    }
    ep->handler = handler;
    ep->next = pd->endpoints;
    pd->endpoints = ep;
}

vn_http_endpoint *vn_http_get_endpoint_handler(vn_connection *c, vn_str uri)
{
    vn_http_proto_data *pd = vn_http_peek_proto_data(c);
    if (pd == nullptr)
        return nullptr;
    vn_http_endpoint *best = nullptr;
    size_t best_len = 0;
    for (vn_http_endpoint *ep = pd->endpoints; ep != nullptr; ep = ep->next) {
        size_t n = vn_match_prefix_n(ep->uri_pattern, uri);
        if (n > best_len) { // on a tie the newer entry, met first, stays
            best = ep;
            best_len = n;
        }
    }
    return best;
}

void vn_http_call_endpoint_handler(vn_connection *c, int ev, http_message *hm)
{
    vn_http_proto_data *pd = vn_http_get_proto_data(c);
    if (pd == nullptr)
        return;
    if (ev == VN_EV_HTTP_REQUEST) {
        // The answer to a HEAD request is its head alone (RFC 9110, section 9.3.2); the
        // response writers and the file transfer look at this mark.
        if (vn_http_sv(hm->method) == "HEAD")
            pd->msg_flags |= VN_HTTP_MSG_HEAD;
        else
            pd->msg_flags &= ~VN_HTTP_MSG_HEAD;
        if (vn_http_keeps_alive(hm))
            pd->msg_flags &= ~VN_HTTP_MSG_CLOSE;
        else
            pd->msg_flags |= VN_HTTP_MSG_CLOSE;
        if (vn_http_endpoint *ep = vn_http_get_endpoint_handler(c->listener, hm->uri)) {
            auth_verdict v = http_authorize(hm, hm->uri, ep->auth_realm, ep->passwords_file,
                                            VN_AUTH_GLOBAL_FILE);
            if (!v.authorized) {
                vn_http_send_digest_challenge(c, ep->auth_realm,
                                              (pd->msg_flags & VN_HTTP_MSG_CLOSE) != 0, v.stale);
                return;
            }
            pd->endpoint_handler = ep->handler;
        }
    }
    vn_call(c, pd->endpoint_handler != nullptr ? pd->endpoint_handler : c->handler, c->user_data,
            ev, hm);
}

void vn_http_handler(vn_connection *c, int ev, void *ev_data)
{
    vn_http_proto_data *pd = vn_http_get_proto_data(c);
    if (pd == nullptr) {
        vn_call(c, c->handler, c->user_data, ev, ev_data); // no memory: plain pass-through
        return;
    }
    if (ev == VN_EV_CLOSE)
        on_close(c, pd);
    // Every HTTP connection has a bound on what it buffers: a peer, client or server, decides
    // how much it sends.
    if (ev == VN_EV_ACCEPT && c->recv_mbuf_limit == ~static_cast<size_t>(0))
        c->recv_mbuf_limit = VN_HTTP_DEFAULT_RECV_LIMIT;
    else if (ev == VN_EV_CONNECT && c->listener == nullptr &&
             c->recv_mbuf_limit == ~static_cast<size_t>(0))
        c->recv_mbuf_limit = VN_HTTP_CLIENT_RECV_LIMIT;
    if (ev == VN_EV_ACCEPT || ((ev == VN_EV_RECV || ev == VN_EV_SEND) && ev_data != nullptr &&
                               *static_cast<int *>(ev_data) > 0))
        pd->last_traffic = vn_time();
    else if (ev == VN_EV_POLL)
        check_timeouts(c, pd);
    if (ev == VN_EV_POLL && (c->flags & VN_F_LISTENING))
        vn_cgi_tick(vn_time());
    if (pd->file.fp != nullptr)
        vn_http_transfer_file_data(c);
    if (pd->ssi != nullptr && ev != VN_EV_CLOSE)
        vn_ssi_transfer_step(c);
    if (pd->cgi_conn != nullptr)
        vn_cgi_on_http_event(c, ev);

    vn_call(c, c->handler, c->user_data, ev, ev_data);

    pd = vn_http_peek_proto_data(c);
    if (pd == nullptr || ev == VN_EV_CLOSE)
        return;
    // A client's request goes out once connected: the answer to a HEAD ends with its head.
    if (ev == VN_EV_CONNECT && c->listener == nullptr && c->send_mbuf.len >= 5 &&
        memcmp(c->send_mbuf.buf, "HEAD ", 5) == 0)
        pd->msg_flags |= VN_HTTP_MSG_HEAD;
    if (ev == VN_EV_RECV) {
        if (ev_data != nullptr && *static_cast<int *>(ev_data) > 0)
            pd->received += static_cast<size_t>(*static_cast<int *>(ev_data));
        process_buffer(c, ev_data);
    } else if (c->recv_mbuf.len > 0 &&
               (((pd->msg_flags & VN_HTTP_MSG_DISPATCHED) && !answer_running(pd)) ||
                ((pd->msg_flags & VN_HTTP_MSG_WAITING) &&
                 c->send_mbuf.len < VN_HTTP_SEND_BACKLOG))) {
        // The answer to the previous message is complete (or the answers queued before have
        // drained) and a pipelined request is already buffered: answer it now rather than
        // when (if ever) more bytes arrive.
        int n = static_cast<int>(
            c->recv_mbuf.len > static_cast<size_t>(INT_MAX) ? INT_MAX : c->recv_mbuf.len);
        process_buffer(c, &n);
    }
}
