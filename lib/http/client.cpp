// The HTTP client: URL checks, the connection to the server a URL names, and the request.
#include "http/client.hpp"
#include "http/client_internal.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/conn.hpp"
#include "http/auth.hpp"
#include "http/handler.hpp"
#include "http/internal.hpp"
#include "http/uri.hpp"
#include "util/log.hpp"
#include "util/mbuf.hpp"
#include "util/printf.hpp"

namespace
{

bool scheme_is(vn_str scheme, const char *name)
{
    return name != nullptr && vn_http_sv(scheme) == std::string_view(name);
}

// Every byte of a URL is printable ASCII or above: a space, CR, LF or another control byte
// would break the request line or the head it ends up in.
bool url_bytes_ok(std::string_view url)
{
    for (char ch : url) {
        auto b = static_cast<unsigned char>(ch);
        if (b <= 0x20 || b == 0x7f)
            return false;
    }
    return true;
}

// The port text after the host, as the URL writes it: absent (0), or 1 to 5 digits with a
// value from 1 to 65535. Returns -1 for anything else ("8a", ":", "99999").
long port_of(const char *after_host, const char *end)
{
    if (after_host >= end || *after_host != ':')
        return 0;
    const char *p = after_host + 1;
    long v = 0;
    int digits = 0;
    for (; p < end && *p != '/' && *p != '?' && *p != '#'; p++, digits++) {
        if (*p < '0' || *p > '9' || digits == 5)
            return -1;
        v = v * 10 + (*p - '0');
    }
    return digits == 0 || v < 1 || v > 65535 ? -1 : v;
}

void set_error(const vn_connect_opts &opts, const char *text)
{
    if (opts.error_string != nullptr)
        *opts.error_string = text;
}

} // namespace

std::string vn_http_client_target(vn_str path)
{
    std::string t;
    if (path.len == 0 || path.p[0] != '/')
        t.push_back('/');
    if (path.len > 0)
        t.append(path.p, path.len);
    return t;
}

vn_str vn_http_client_host_text(vn_str host)
{
    const char *end = host.p + host.len;
    if (*end == ':')
        for (end++; *end >= '0' && *end <= '9'; end++) {
        }
    return vn_str{host.p, static_cast<size_t>(end - host.p)};
}

vn_connection *vn_connect_http_base(vn_mgr *mgr, vn_event_handler handler, const char *plain_scheme,
                                    const char *plain_scheme2, const char *tls_scheme,
                                    const char *tls_scheme2, vn_connect_opts opts, const char *url,
                                    vn_str *path, vn_str *user_info, vn_str *host)
{
    // The protocol handler passes every event on to the application's: without one, it
    // would be handed its own events again.
    if (handler == nullptr) {
        set_error(opts, "handler is required");
        return nullptr;
    }
    vn_str scheme{}, ui{}, h{}, p{}, query{}, fragment{};
    unsigned int parsed_port = 0;
    vn_str u = vn_mk_str(url != nullptr ? url : "");
    if (url == nullptr || !url_bytes_ok(vn_http_sv(u)) ||
        vn_parse_uri(u, &scheme, &ui, &h, &parsed_port, &p, &query, &fragment) != 0 || h.len == 0) {
        set_error(opts, "cannot parse url");
        return nullptr;
    }
    long port = port_of(h.p + h.len, u.p + u.len);
    if (port < 0) {
        set_error(opts, "cannot parse url");
        return nullptr;
    }
    // The request target is the rest of the URL after the host and port: the path, and "?"
    // with the query, never the fragment.
    const char *url_end = u.p + u.len;
    const char *target = vn_http_client_host_text(h).p + vn_http_client_host_text(h).len;
    const char *hash = static_cast<const char *>(memchr(target, '#', url_end - target));
    p = vn_str{target, static_cast<size_t>((hash != nullptr ? hash : url_end) - target)};

    bool tls;
    if (scheme.len == 0 || scheme_is(scheme, plain_scheme) || scheme_is(scheme, plain_scheme2))
        tls = false;
    else if (scheme_is(scheme, tls_scheme) || scheme_is(scheme, tls_scheme2))
        tls = true;
    else
        return nullptr;
    if (port == 0)
        port = tls ? 443 : 80;

    char buf[128], *addr = buf;
    int n = vn_asprintf(&addr, sizeof(buf), "tcp://%.*s:%ld", static_cast<int>(h.len), h.p, port);
    if (n < 0) {
        set_error(opts, "failed to create connection");
        return nullptr;
    }
    VN_LOG(KT_LOG_DEBUG, ("%s use_ssl? %d %s", url, tls ? 1 : 0, addr));
    vn_connection *c = nullptr;
    if (tls) {
        set_error(opts, "ssl is disabled");
    } else {
        c = vn_connect_opt(mgr, addr, handler, opts);
        if (c != nullptr)
            vn_set_protocol_http_websocket(c);
    }
    if (addr != buf)
        free(addr);
    if (c != nullptr) {
        if (path != nullptr)
            *path = p;
        if (user_info != nullptr)
            *user_info = ui;
        if (host != nullptr)
            *host = h;
    }
    return c;
}

vn_connection *vn_connect_http_opt(vn_mgr *mgr, vn_event_handler handler, vn_connect_opts opts,
                                   const char *url, const char *extra_headers,
                                   const char *post_data)
{
    vn_str path{}, user_info{}, host{};
    vn_connection *c = vn_connect_http_base(mgr, handler, "http", nullptr, "https", nullptr, opts,
                                            url, &path, &user_info, &host);
    if (c == nullptr)
        return nullptr;
    mbuf auth;
    mbuf_init(&auth, 0);
    if (user_info.len > 0)
        vn_basic_auth_header(user_info, vn_str{nullptr, 0}, &auth);
    if (extra_headers == nullptr)
        extra_headers = "";
    if (post_data == nullptr)
        post_data = "";
    std::string target = vn_http_client_target(path);
    vn_str host_text = vn_http_client_host_text(host);
    size_t body_len = strlen(post_data);
    vn_printf(c, "%s %s HTTP/1.1\r\nHost: %.*s\r\nContent-Length: %zu\r\n%.*s%s\r\n",
              body_len > 0 ? "POST" : "GET", target.c_str(), static_cast<int>(host_text.len),
              host_text.p, body_len, static_cast<int>(auth.len),
              auth.buf != nullptr ? auth.buf : "", extra_headers);
    vn_send_bytes(c, post_data, body_len);
    mbuf_free(&auth);
    return c;
}

vn_connection *vn_connect_http(vn_mgr *mgr, vn_event_handler handler, const char *url,
                               const char *extra_headers, const char *post_data)
{
    return vn_connect_http_opt(mgr, handler, vn_connect_opts{}, url, extra_headers, post_data);
}
