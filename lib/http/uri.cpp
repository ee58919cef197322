// URI text: splitting a URI into its parts, removing dot segments from a path, and joining
// the parts again.
#include "http/uri.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/parse.hpp"
#include "util/mbuf.hpp"

void parse_uri_component(const char **p, const char *end, const char *separators, vn_str *res)
{
    const char *q = *p;
    // strchr would report the set's terminator for a NUL byte: NUL is never a separator,
    // and an empty set takes everything up to end.
    while (q < end && (*q == '\0' || strchr(separators, *q) == nullptr))
        q++;
    res->p = *p;
    res->len = (size_t)(q - *p);
    if (q < end)
        q++;
    *p = q;
}

namespace
{

enum class uri_state { START, SCHEME_OR_PORT, USER_INFO, HOST, PORT, REST, DONE };

// First position at or after p (before end) whose byte is one of the NUL-terminated set.
const char *find_any(const char *p, const char *end, const char *set)
{
    while (p < end && (*p == '\0' || strchr(set, *p) == nullptr))
        p++;
    return p;
}

} // namespace

int vn_parse_uri(const vn_str uri, vn_str *scheme, vn_str *user_info, vn_str *host,
                 unsigned int *port, vn_str *path, vn_str *query, vn_str *fragment)
{
    vn_str rscheme = {nullptr, 0}, ruser_info = {nullptr, 0}, rhost = {nullptr, 0};
    vn_str rpath = {nullptr, 0}, rquery = {nullptr, 0}, rfragment = {nullptr, 0};
    unsigned int rport = 0;

    const char *p = uri.p;
    const char *end = uri.p + uri.len;
    uri_state st = uri_state::START;

    while (p != nullptr && p < end && st != uri_state::DONE) {
        switch (st) {
        case uri_state::START: {
            // A bracketed host (IPv6 literal) has no scheme in front.
            if (*p == '[') {
                st = uri_state::HOST;
                break;
            }
            const char *q = find_any(p, end, ":/");
            if (q < end && *q == ':') {
                st = uri_state::SCHEME_OR_PORT;
                p = q;
                break;
            }
            rhost.p = p;
            rhost.len = (size_t)(q - p);
            p = q;
            st = q < end ? uri_state::REST : uri_state::DONE;
            break;
        }
        case uri_state::SCHEME_OR_PORT:
            // p is at the colon; the scheme or host starts at the beginning of the URI.
            if (end - p >= 3 && memcmp(p, "://", 3) == 0) {
                rscheme.p = uri.p;
                rscheme.len = (size_t)(p - uri.p);
                p += 3;
                st = uri_state::USER_INFO;
            } else {
                rhost.p = uri.p;
                rhost.len = (size_t)(p - uri.p);
                st = uri_state::PORT;
            }
            break;
        case uri_state::USER_INFO: {
            const char *q = find_any(p, end, "@[/");
            if (q < end && *q == '@') {
                ruser_info.p = p;
                ruser_info.len = (size_t)(q - p);
                p = q;
            }
            st = uri_state::HOST;
            break;
        }
        case uri_state::HOST: {
            if (*p == '@')
                p++;
            rhost.p = p;
            const char *q;
            if (p < end && *p == '[') {
                q = static_cast<const char *>(memchr(p, ']', (size_t)(end - p)));
                if (q == nullptr)
                    return -1;
                q++;
                rhost.len = (size_t)(q - p);
                // Anything between the bracket and the next ":" or "/" is not part of it.
                q = find_any(q, end, ":/");
            } else {
                q = find_any(p, end, ":/");
                rhost.len = (size_t)(q - p);
            }
            p = q;
            if (q == end)
                st = uri_state::DONE;
            else
                st = *q == ':' ? uri_state::PORT : uri_state::REST;
            break;
        }
        case uri_state::PORT:
            // The digits are not checked: every byte adds (byte - '0') in unsigned arithmetic.
            p++;
            while (p < end && *p != '/') {
                rport = rport * 10 + (unsigned int)((unsigned char)*p - '0');
                p++;
            }
            st = p < end ? uri_state::REST : uri_state::DONE;
            break;
        case uri_state::REST: {
            parse_uri_component(&p, end, "?#", &rpath);
            if (p > rpath.p + rpath.len && p[-1] == '?' && p < end)
                parse_uri_component(&p, end, "#", &rquery);
            rfragment.p = p;
            rfragment.len = (size_t)(end - p);
            p = end;
            st = uri_state::DONE;
            break;
        }
        case uri_state::DONE:
            break;
        }
    }

    if (scheme != nullptr)
        *scheme = rscheme;
    if (user_info != nullptr)
        *user_info = ruser_info;
    if (host != nullptr)
        *host = rhost;
    if (port != nullptr)
        *port = rport;
    if (path != nullptr)
        *path = rpath;
    if (query != nullptr)
        *query = rquery;
    if (fragment != nullptr)
        *fragment = rfragment;
    return 0;
}

int vn_normalize_uri_path(const vn_str *in, vn_str *out)
{
    if (in->len == 0 || in->p == nullptr || in->p[0] != '/') {
        out->len = 0;
        return 0;
    }
    // The output never runs ahead of the input read so far, so in and out may share memory;
    // memmove keeps that safe.
    char *dst = const_cast<char *>(out->p);
    size_t olen = 0;
    const char *s = in->p;
    const char *end = in->p + in->len;
    while (s < end) {
        const char *piece = s;
        vn_str seg;
        parse_uri_component(&s, end, "/", &seg);
        size_t piece_len = (size_t)(s - piece);
        if (seg.len == 1 && seg.p[0] == '.') {
            continue;
        } else if (seg.len == 2 && seg.p[0] == '.' && seg.p[1] == '.') {
            if (olen > 1 && dst[olen - 1] == '/')
                olen--;
            while (olen > 1 && dst[olen - 1] != '/')
                olen--;
        } else {
            memmove(dst + olen, piece, piece_len);
            olen += piece_len;
        }
    }
    if (olen == 0)
        dst[olen++] = '/';
    out->len = olen;
    return 1;
}

int vn_assemble_uri(const vn_str *scheme, const vn_str *user_info, const vn_str *host,
                    unsigned int port, const vn_str *path, const vn_str *query,
                    const vn_str *fragment, int normalize_path, vn_str *uri)
{
    mbuf out;
    mbuf_init(&out, 0);
    bool ok = true;
    auto add = [&](const void *data, size_t len) {
        if (len > 0 && mbuf_append(&out, data, len) != len)
            ok = false;
    };
    auto present = [](const vn_str *s) { return s != nullptr && s->p != nullptr && s->len > 0; };

    if (present(scheme)) {
        add(scheme->p, scheme->len);
        add("://", 3);
    }
    if (present(user_info)) {
        add(user_info->p, user_info->len);
        add("@", 1);
    }
    if (present(host))
        add(host->p, host->len);
    if (port != 0) {
        char num[16];
        int n = snprintf(num, sizeof(num), ":%u", port);
        add(num, (size_t)n);
    }
    if (present(path)) {
        if (normalize_path) {
            char *copy = static_cast<char *>(malloc(path->len));
            if (copy == nullptr) {
                ok = false;
            } else {
                vn_str np = {copy, 0};
                if (vn_normalize_uri_path(path, &np))
                    add(np.p, np.len);
                else
                    ok = false;
                free(copy);
            }
        } else {
            add(path->p, path->len);
        }
    } else if (normalize_path) {
        add("/", 1);
    }
    if (present(query)) {
        add("?", 1);
        add(query->p, query->len);
    }
    if (present(fragment)) {
        add("#", 1);
        add(fragment->p, fragment->len);
    }

    if (!ok) {
        mbuf_free(&out);
        uri->p = nullptr;
        uri->len = 0;
        return -1;
    }
    uri->p = out.buf;
    uri->len = out.len;
    return 0;
}

vn_str http_request_target(const http_message *hm)
{
    // The method and the protocol slices always point into the received request line, so the
    // target is what lies between them, without the separating blanks.
    if (hm->method.p != nullptr && hm->protocol.p != nullptr && hm->protocol.p > hm->method.p) {
        const char *s = hm->method.p + hm->method.len;
        const char *e = hm->protocol.p;
        while (s < e && *s == ' ')
            s++;
        while (e > s && e[-1] == ' ')
            e--;
        if (e > s)
            return vn_mk_str_n(s, (size_t)(e - s));
    }
    // Not a parsed request line: rebuild nothing, report the URI alone.
    return hm->uri;
}
