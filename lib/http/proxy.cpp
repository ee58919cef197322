// The reverse proxy: choosing a rule, the request sent upstream, and the response relayed to
// the browser as it arrives, with bounded buffering and time-outs.
#include "http/proxy.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/conn.hpp"
#include "core/net.hpp"
#include "http/client.hpp"
#include "http/client_internal.hpp"
#include "http/handler.hpp"
#include "http/internal.hpp"
#include "http/response.hpp"
#include "http/serve_internal.hpp"
#include "http/uri.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace
{

// Reading from the upstream pauses while this many bytes wait for the browser, and goes on
// once fewer than a quarter of them do.
constexpr size_t PROXY_BACKLOG = 1u << 20;
// What an upstream connection may buffer: a head, or one chunk of a chunked body.
constexpr size_t PROXY_RECV_LIMIT = 1u << 20;
constexpr double PROXY_DEFAULT_TIMEOUT = VN_HTTP_DEFAULT_IDLE_TIMEOUT;
// The upstream's answer is read in steps of this size: a body of 100 KB in two or three reads
// (and as many events) instead of seventy of the default 1460 bytes. Each read reserves that
// much room in the upstream connection's receive buffer while it reads.
constexpr size_t PROXY_READ_STEP = 64u << 10;

// What the upstream connection knows of the response being relayed (its user_data).
struct proxy_state {
    bool head_sent;      // the response head went to the browser
    bool chunked;        // the body is relayed as chunks
    bool until_close;    // the body ends when the upstream closes
    bool keep_browser;   // the browser connection stays open after the response
    bool browser_http10; // the browser spoke HTTP/1.0: it cannot read chunks
    double timeout_secs; // silence allowed from the upstream
};

// Headers that concern one connection only (RFC 9110, section 7.6.1), and the framing and
// routing headers the proxy writes itself.
bool hop_by_hop(std::string_view name)
{
    for (const char *h : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authorization",
                          "Proxy-Authenticate", "TE", "Trailer", "Transfer-Encoding", "Upgrade"})
        if (vn_http_ieq(name, h))
            return true;
    return false;
}

bool printable(vn_str s)
{
    for (size_t i = 0; i < s.len; i++) {
        auto b = static_cast<unsigned char>(s.p[i]);
        if (b <= 0x20 || b == 0x7f)
            return false;
    }
    return true;
}

// The request path as the upstream must see it: "%2e" read as the dot it stands for, then
// the dot segments removed, so that "/api/../admin" or "/api/%2e%2e/admin" never leaves the
// mount. Empty when the path is not an absolute path.
std::string normalized_path(vn_str uri)
{
    std::string decoded;
    for (size_t i = 0; i < uri.len; i++) {
        if (uri.p[i] == '%' && i + 2 < uri.len && uri.p[i + 1] == '2' &&
            (uri.p[i + 2] == 'e' || uri.p[i + 2] == 'E')) {
            decoded.push_back('.');
            i += 2;
        } else {
            decoded.push_back(uri.p[i]);
        }
    }
    if (decoded.empty() || decoded[0] != '/')
        return "";
    std::string out(decoded.size(), '\0');
    vn_str in{decoded.data(), decoded.size()}, res{out.data(), 0};
    if (!vn_normalize_uri_path(&in, &res))
        return "";
    out.resize(res.len);
    return out;
}

// Whether what follows the mount could climb out of it once an upstream decodes it further:
// "%2f", "%5c" and "%25" escapes decoded (repeatedly, as a chain of decoders might), a
// backslash read as a separator and a ";" as the start of a segment's parameters, no
// segment may be "..".
bool climbs_out(std::string_view tail)
{
    std::string s(tail);
    for (int round = 0; round < 4; round++) {
        std::string d;
        bool changed = false;
        for (size_t i = 0; i < s.size(); i++) {
            int hi = i + 2 < s.size() && s[i] == '%' ? vn_hex_digit_value(s[i + 1]) : -1;
            int lo = hi >= 0 ? vn_hex_digit_value(s[i + 2]) : -1;
            if (lo >= 0) {
                d.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                changed = true;
            } else {
                d.push_back(s[i]);
            }
        }
        s.swap(d);
        if (!changed)
            break;
    }
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = s.size();
        std::string_view seg = std::string_view(s).substr(start, end - start);
        seg = seg.substr(0, seg.find(';'));
        if (seg == "..")
            return true;
        start = end + 1;
    }
    return false;
}

// The rest of path below the mount when the mount covers whole segments of it, else npos.
size_t below_mount(std::string_view path, vn_str mount)
{
    std::string_view m = vn_http_sv(mount);
    if (m.empty() || path.size() < m.size() || path.substr(0, m.size()) != m)
        return std::string_view::npos;
    if (path.size() == m.size() || m.back() == '/' || path[m.size()] == '/')
        return m.size();
    return std::string_view::npos;
}

vn_http_proto_data *pd_of(vn_connection *c)
{
    return vn_http_peek_proto_data(c);
}

// Ends the pair: neither side points at the other any more.
void unlink_pair(vn_connection *up)
{
    vn_http_proto_data *upd = pd_of(up);
    if (upd == nullptr || upd->proxy_peer == nullptr)
        return;
    if (vn_http_proto_data *bpd = pd_of(upd->proxy_peer))
        bpd->proxy_peer = nullptr;
    upd->proxy_peer = nullptr;
}

// The response head as the browser gets it: the status line, the upstream's headers without
// the hop-by-hop ones and without its framing, then the framing of this connection, written
// from what was parsed, and the proxy's own connection handling. A framing header is never
// dropped because the upstream's Connection names it: this side writes its own.
std::string response_head(http_message *hm, const proxy_state *st, int64_t length)
{
    std::string out;
    out.reserve(512);
    out.append("HTTP/1.1 ").append(std::to_string(static_cast<int>(hm->status_code))).append(" ");
    out.append(vn_http_sv(hm->status_text)).append("\r\n");
    vn_str *connection = vn_get_http_header(hm, "Connection");
    for (int i = 0; i < VN_HTTP_MAX_HEADERS && hm->header_names[i].len != 0; i++) {
        std::string_view name = vn_http_sv(hm->header_names[i]);
        if (hop_by_hop(name) || vn_http_ieq(name, "Content-Length") ||
            vn_http_has_token(connection, name))
            continue;
        out.append(name).append(": ").append(vn_http_sv(hm->header_values[i])).append("\r\n");
    }
    if (st->chunked)
        out.append("Transfer-Encoding: chunked\r\n");
    else if (length >= 0)
        out.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
    out.append(st->keep_browser ? "\r\n" : "Connection: close\r\n\r\n");
    return out;
}

void finish(vn_connection *up, vn_connection *b, proxy_state *st)
{
    if (st->chunked && !(up->flags & (VN_F_SEND_AND_CLOSE | VN_F_CLOSE_IMMEDIATELY)))
        vn_send(b, "0\r\n\r\n", 5);
    unlink_pair(up);
    up->flags |= VN_F_CLOSE_IMMEDIATELY;
    if (!st->keep_browser)
        b->flags |= VN_F_SEND_AND_CLOSE;
    VN_LOG(KT_LOG_DEBUG, ("%p response relayed", static_cast<void *>(up)));
}

// The head arrived: check it, decide how the body goes, and write the head into *head.
bool start_response(vn_connection *up, vn_connection *b, http_message *hm, proxy_state *st,
                    std::string *head)
{
    if (hm->status_code < 200 && hm->status_code != 0) {
        // No interim answer was asked for (Expect and Upgrade are not forwarded).
        VN_LOG(KT_LOG_DEBUG, ("%p interim answer %d", static_cast<void *>(up),
                              static_cast<int>(hm->status_code)));
        return false;
    }
    // The HTTP handler has refused every head whose framing could be read two ways, so the
    // upstream's body is chunked, has one length, or lasts until it closes.
    bool upstream_chunked = vn_get_http_header(hm, "Transfer-Encoding") != nullptr;
    vn_str *cl = vn_get_http_header(hm, "Content-Length");
    int64_t length = cl != nullptr ? vn_http_strict_content_length(vn_http_sv(*cl)) : -1;
    if (cl != nullptr && (upstream_chunked || length < 0))
        return false;
    bool no_body = vn_http_answering_head(b) || hm->status_code == 204 || hm->status_code == 304;
    if (no_body) {
        // The length a HEAD or 304 answer announces is that of the body it does not carry;
        // a 204 has none at all.
        st->chunked = false;
        st->until_close = false;
        if (hm->status_code == 204)
            length = -1;
    } else {
        // An HTTP/1.0 browser cannot read chunks: a chunked body reaches it ended by the close.
        st->until_close = length < 0 && (!upstream_chunked || st->browser_http10);
        st->chunked = upstream_chunked && !st->browser_http10;
    }
    st->keep_browser = !st->until_close && !vn_http_answer_closes(b);
    *head = response_head(hm, st, length);
    st->head_sent = true;
    return true;
}

// Passes on the body bytes of this step (after the head, when it is given). While nothing
// waits for the browser they are written at once, from the upstream's receive buffer, and only
// what its socket does not take is queued: no copy of the body into a send buffer that grows
// to the size of the answer. The head goes in a write of its own: copying it and the first
// body bytes into one piece cost more (in runs side by side, 9.2 k against 13.2 k answers of
// 100 KB per second) than the one more write.
void relay_body(vn_connection *up, vn_connection *b, http_message *hm, proxy_state *st,
                std::string *head)
{
    bool closing = (up->flags & (VN_F_SEND_AND_CLOSE | VN_F_CLOSE_IMMEDIATELY)) != 0;
    // At the close the handler hands over raw leftovers: a chunk cut short is no data.
    bool body = hm->body.len > 0 && !(closing && st->chunked);
    if (st->chunked && body) {
        // A chunk is a size line, the data and a line end: one piece, so one write.
        std::string chunk = head != nullptr ? std::move(*head) : std::string();
        char size_line[24];
        int n = snprintf(size_line, sizeof(size_line), "%zx\r\n", hm->body.len);
        chunk.append(size_line, static_cast<size_t>(n)).append(vn_http_sv(hm->body)).append("\r\n");
        vn_send_now(b, chunk.data(), chunk.size());
    } else {
        if (head != nullptr)
            vn_send_now(b, head->data(), head->size());
        if (body)
            vn_send_now(b, hm->body.p, hm->body.len);
    }
    up->flags |= VN_F_DELETE_CHUNK;
    if (b->send_mbuf.len >= PROXY_BACKLOG)
        up->recv_mbuf_limit = 0; // the browser reads slowly: stop reading upstream
}

void arm_timer(vn_connection *up, const proxy_state *st)
{
    if (st->timeout_secs > 0)
        up->ev_timer_time = vn_time() + st->timeout_secs;
}

// The upstream ended or went silent before the response was complete.
void fail(vn_connection *up, vn_connection *b, proxy_state *st, int status)
{
    unlink_pair(up);
    up->flags |= VN_F_CLOSE_IMMEDIATELY;
    if (!st->head_sent)
        vn_http_send_error(b, status, nullptr);
    else
        b->flags |= VN_F_SEND_AND_CLOSE; // the browser sees the answer end short
}

} // namespace

int vn_http_handle_forwarding(vn_connection *c, http_message *hm, vn_serve_http_opts opts)
{
    std::string path = normalized_path(hm->uri);
    if (path.empty())
        return 0;
    vn_str key, target;
    const char *rules = opts.rewrites;
    while ((rules = vn_next_comma_list_entry(rules, &key, &target)) != nullptr) {
        if (!serve_is_forwarding_target(vn_http_sv(target)))
            continue;
        if (below_mount(path, key) == std::string_view::npos)
            continue;
        vn_http_reverse_proxy(c, hm, key, target);
        return 1;
    }
    return 0;
}

void vn_http_reverse_proxy(vn_connection *c, http_message *hm, vn_str mount, vn_str upstream)
{
    vn_http_proto_data *pd = vn_http_get_proto_data(c);
    if (pd == nullptr || pd->proxy_peer != nullptr) {
        vn_http_send_error(c, 500, nullptr); // one upstream per request
        return;
    }
    std::string path = normalized_path(hm->uri);
    size_t rest = below_mount(path, mount);
    if (!printable(hm->uri) || !printable(hm->query_string) || rest == std::string::npos ||
        climbs_out(std::string_view(path).substr(rest))) {
        vn_http_send_error(c, 400, nullptr);
        return;
    }
    // Only the rule's own text names the upstream: host, port and base path come from it.
    std::string url(upstream.p, upstream.len);
    const char *err = nullptr;
    vn_connect_opts o{};
    o.error_string = &err;
    o.user_data = calloc(1, sizeof(proxy_state));
    vn_str base{}, host{};
    vn_connection *up =
        o.user_data == nullptr
            ? nullptr
            : vn_connect_http_base(c->mgr, vn_reverse_proxy_handler, "http", nullptr, "https",
                                   nullptr, o, url.c_str(), &base, nullptr, &host);
    VN_LOG(KT_LOG_DEBUG, ("Proxying %.*s to %s (rule: %.*s)", static_cast<int>(hm->uri.len),
                          hm->uri.p, url.c_str(), static_cast<int>(mount.len), mount.p));
    if (up == nullptr) {
        VN_LOG(KT_LOG_ERROR,
               ("Error connecting to %s: %s", url.c_str(), err != nullptr ? err : "bad scheme"));
        free(o.user_data);
        vn_http_send_error(c, 502, nullptr);
        return;
    }
    vn_http_proto_data *upd = vn_http_get_proto_data(up);
    if (upd == nullptr) {
        up->flags |= VN_F_CLOSE_IMMEDIATELY;
        vn_http_send_error(c, 502, nullptr);
        return;
    }
    auto *st = static_cast<proxy_state *>(up->user_data);
    vn_http_proto_data *lpd = vn_http_peek_proto_data(c->listener);
    double idle = lpd != nullptr ? lpd->timeouts.idle_secs : 0;
    st->timeout_secs = idle == 0 ? PROXY_DEFAULT_TIMEOUT : idle;
    st->browser_http10 = vn_http_sv(hm->protocol) != "HTTP/1.1";
    arm_timer(up, st);
    up->recv_mbuf_limit = PROXY_RECV_LIMIT;
    up->recv_step = PROXY_READ_STEP;
    pd->proxy_peer = up;
    upd->proxy_peer = c;
    bool head = vn_http_sv(hm->method) == "HEAD";
    if (head)
        upd->msg_flags |= VN_HTTP_MSG_HEAD;

    // The target: the base path of the rule (without its query), then what follows the mount.
    std::string_view b = vn_http_sv(base);
    b = b.substr(0, b.find('?'));
    std::string_view tail = std::string_view(path).substr(rest);
    std::string target(b);
    if (!target.empty() && target.back() == '/' && !tail.empty() && tail.front() == '/')
        target.pop_back();
    else if (!tail.empty() && tail.front() != '/' && (target.empty() || target.back() != '/'))
        target.push_back('/');
    target.append(tail);
    if (target.empty() || target[0] != '/')
        target.insert(target.begin(), '/');
    if (hm->query_string.len > 0)
        target.append("?").append(hm->query_string.p, hm->query_string.len);

    vn_str host_text = vn_http_client_host_text(host);
    vn_printf(up, "%.*s %s HTTP/1.1\r\nHost: %.*s\r\n", static_cast<int>(hm->method.len),
              hm->method.p, target.c_str(), static_cast<int>(host_text.len), host_text.p);
    vn_str *xff = nullptr, *browser_host = nullptr;
    bool framed = false;
    for (int i = 0; i < VN_HTTP_MAX_HEADERS && hm->header_names[i].len != 0; i++) {
        std::string_view name = vn_http_sv(hm->header_names[i]);
        vn_str value = hm->header_values[i];
        if (vn_http_ieq(name, "Host")) {
            browser_host = &hm->header_values[i];
            continue;
        }
        if (vn_http_ieq(name, "X-Forwarded-For")) {
            xff = &hm->header_values[i];
            continue;
        }
        if (vn_http_ieq(name, "Content-Length") || vn_http_ieq(name, "Transfer-Encoding")) {
            framed = true;
            continue;
        }
        if (hop_by_hop(name) || vn_http_has_token(vn_get_http_header(hm, "Connection"), name) ||
            (vn_http_ieq(name, "Expect") && vn_http_ieq(vn_http_sv(value), "100-continue")) ||
            vn_http_ieq(name, "X-Forwarded-Host") || vn_http_ieq(name, "X-Forwarded-Proto"))
            continue;
        vn_printf(up, "%.*s: %.*s\r\n", static_cast<int>(name.size()), name.data(),
                  static_cast<int>(value.len), value.p);
    }
    char ip[32];
    vn_sock_addr_to_str(&c->sa, ip, sizeof(ip), VN_SOCK_STRINGIFY_IP);
    if (xff != nullptr)
        vn_printf(up, "X-Forwarded-For: %.*s, %s\r\n", static_cast<int>(xff->len), xff->p, ip);
    else
        vn_printf(up, "X-Forwarded-For: %s\r\n", ip);
    if (browser_host != nullptr)
        vn_printf(up, "X-Forwarded-Host: %.*s\r\n", static_cast<int>(browser_host->len),
                  browser_host->p);
    vn_printf(up, "X-Forwarded-Proto: http\r\n");
    // The body as this server read it (chunks decoded), with its own length: nothing the
    // browser sent after it, and no framing header of the browser's, reaches the upstream.
    if (framed || hm->body.len > 0)
        vn_printf(up, "Content-Length: %zu\r\n", hm->body.len);
    vn_printf(up, "Connection: close\r\n\r\n");
    vn_send_bytes(up, hm->body.p, hm->body.len);
}

void vn_reverse_proxy_handler(vn_connection *up, int ev, void *ev_data)
{
    auto *st = static_cast<proxy_state *>(up->user_data);
    vn_http_proto_data *upd = pd_of(up);
    vn_connection *b = upd != nullptr ? upd->proxy_peer : nullptr;
    if (b == nullptr || st == nullptr) {
        VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%p: upstream closed", static_cast<void *>(up)));
        if (ev == VN_EV_CLOSE) {
            free(st);
            up->user_data = nullptr;
        }
        return;
    }
    switch (ev) {
    case VN_EV_CONNECT:
        if (*static_cast<int *>(ev_data) != 0)
            fail(up, b, st, 502);
        break;
    case VN_EV_RECV:
        arm_timer(up, st);
        break;
    case VN_EV_POLL:
        if (up->recv_mbuf_limit == 0 && b->send_mbuf.len < PROXY_BACKLOG / 4)
            up->recv_mbuf_limit = PROXY_RECV_LIMIT;
        if (up->recv_mbuf_limit == 0)
            arm_timer(up, st); // waiting for the browser is no silence of the upstream
        break;
    case VN_EV_TIMER:
        VN_LOG(KT_LOG_DEBUG,
               ("%p upstream silent for %g s", static_cast<void *>(up), st->timeout_secs));
        fail(up, b, st, 504);
        break;
    case VN_EV_HTTP_CHUNK:
    case VN_EV_HTTP_REPLY: {
        auto *hm = static_cast<http_message *>(ev_data);
        std::string head;
        bool starts = !st->head_sent;
        if (starts && !start_response(up, b, hm, st, &head)) {
            fail(up, b, st, 502);
            break;
        }
        relay_body(up, b, hm, st, starts ? &head : nullptr);
        if (ev == VN_EV_HTTP_REPLY) {
            bool closing = (up->flags & (VN_F_SEND_AND_CLOSE | VN_F_CLOSE_IMMEDIATELY)) != 0;
            // At the close only a body that lasts until the close is complete.
            if (!closing || st->until_close)
                finish(up, b, st);
        }
        break;
    }
    case VN_EV_CLOSE:
        if (st->head_sent && st->until_close)
            finish(up, b, st);
        else
            fail(up, b, st, 502);
        free(st);
        up->user_data = nullptr;
        break;
    default:
        break;
    }
}
