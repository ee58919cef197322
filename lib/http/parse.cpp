// Zero-copy parsing of HTTP/1.x heads and of chunked-body framing.
#include "http/parse.hpp"

#include <array>
#include <climits>
#include <cstring>
#include <string_view>

#include "http/internal.hpp"
#include "util/ascii.hpp"

namespace
{

// Bytes allowed in a head: printable ASCII, CR, LF, HTAB (white space inside header values,
// RFC 9110, section 5.5) and any byte with the high bit set.
constexpr auto head_char = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c <= 0x7e; c++)
        t[c] = true;
    for (int c = 0x80; c <= 0xff; c++)
        t[c] = true;
    t['\r'] = t['\n'] = t['\t'] = true;
    return t;
}();
static_assert(head_char['G'] && head_char[0xc3] && head_char['\n'] && head_char['\t']);
static_assert(!head_char['\v'] && !head_char[0] && !head_char[0x7f]);

// The white space skipped before a request or status line.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The standard text-to-int conversion of the status code. The caller guarantees that the
// fourth byte is a space, which ends the conversion, so at most three bytes are read.
int parse_status_code(const char *s)
{
    int i = 0, sign = 1, v = 0;
    while (i < 3 && is_space(s[i]))
        i++;
    if (i < 3 && (s[i] == '+' || s[i] == '-'))
        sign = s[i++] == '-' ? -1 : 1;
    for (; i < 3 && s[i] >= '0' && s[i] <= '9'; i++)
        v = v * 10 + (s[i] - '0');
    return sign * v;
}

// The standard signed base-10 conversion of a Content-Length value: leading white space and
// a sign allowed, the digits end at the first other byte, out-of-range values saturate.
int64_t content_length_value(vn_str v)
{
    size_t i = 0;
    while (i < v.len && is_space(v.p[i]))
        i++;
    bool negative = false;
    if (i < v.len && (v.p[i] == '+' || v.p[i] == '-'))
        negative = v.p[i++] == '-';
    int64_t n = 0;
    for (; i < v.len && v.p[i] >= '0' && v.p[i] <= '9'; i++) {
        int d = v.p[i] - '0';
        if (n > (INT64_MAX - d) / 10)
            return negative ? INT64_MIN : INT64_MAX;
        n = n * 10 + d;
    }
    return negative ? -n : n;
}

bool method_has_body(vn_str method)
{
    std::string_view m = vn_http_sv(method);
    return vn_http_ieq(m, "PUT") || vn_http_ieq(m, "POST");
}

} // namespace

int vn_http_get_request_len(const char *buf, int buf_len)
{
    for (int i = 0; i < buf_len; i++) {
        unsigned char c = static_cast<unsigned char>(buf[i]);
        if (!head_char[c])
            return -1;
        if (c != '\n')
            continue;
        if (i + 1 < buf_len && buf[i + 1] == '\n')
            return i + 2;
        if (i + 2 < buf_len && buf[i + 1] == '\r' && buf[i + 2] == '\n')
            return i + 3;
    }
    return 0;
}

const char *vn_skip(const char *s, const char *end, const char *delims, vn_str *v)
{
    // The sets are one or two bytes long: a loop over them is cheaper than strchr() per byte.
    auto is_delim = [delims](char c) {
        if (c == '\0')
            return true;
        for (const char *d = delims; *d != '\0'; d++)
            if (*d == c)
                return true;
        return false;
    };
    v->p = s;
    while (s < end && !is_delim(*s))
        s++;
    v->len = static_cast<size_t>(s - v->p);
    while (s < end && is_delim(*s))
        s++;
    return s;
}

size_t vn_get_line_len(const char *buf, size_t buf_len)
{
    const void *lf = buf_len == 0 ? nullptr : memchr(buf, '\n', buf_len);
    return lf == nullptr ? 0 : static_cast<size_t>(static_cast<const char *>(lf) - buf) + 1;
}

const char *vn_http_parse_headers(const char *s, const char *end, int req_len, http_message *hm)
{
    // The last slot is never written, so an empty name always ends the list.
    for (int i = 0; i < VN_HTTP_MAX_HEADERS - 1; i++) {
        vn_str *k = &hm->header_names[i], *v = &hm->header_values[i];
        s = vn_skip(s, end, ": ", k);
        s = vn_skip(s, end, "\r\n", v);
        // White space around a value is not part of it.
        while (v->len > 0 && (v->p[0] == '\t' || v->p[0] == ' ')) {
            v->p++;
            v->len--;
        }
        while (v->len > 0 && (v->p[v->len - 1] == ' ' || v->p[v->len - 1] == '\t'))
            v->len--;
        if (k->len != 0 && v->len == 0) {
            i--; // a header without a value is dropped; its slot is reused
            continue;
        }
        if (k->len == 0) {
            // End of the block, or a line starting with a space or a colon (a folded
            // continuation): the list ends here.
            *k = vn_str{nullptr, 0};
            *v = vn_str{nullptr, 0};
            break;
        }
        if (vn_http_istarts_with(vn_http_sv(*k), "Content-Length")) {
            int64_t n = content_length_value(*v);
            if (n < 0) {
                // A negative length means nothing: the body lasts until the peer closes.
                // (The handler refuses such requests before they are dispatched.)
                hm->body.len = VN_HTTP_UNDETERMINED_LEN;
                hm->message.len = VN_HTTP_UNDETERMINED_LEN;
            } else {
                size_t body = static_cast<size_t>(n);
                if (body > VN_HTTP_UNDETERMINED_LEN - 1 - static_cast<size_t>(req_len))
                    return nullptr; // head + body would not fit in a length
                hm->body.len = body;
                hm->message.len = static_cast<size_t>(req_len) + body;
            }
        }
    }
    return s;
}

int vn_parse_http(const char *buf, int buf_len, http_message *hm, int is_req)
{
    int len = vn_http_get_request_len(buf, buf_len);
    if (len <= 0)
        return len;

    http_message m{};
    m.message = vn_str{buf, VN_HTTP_UNDETERMINED_LEN};
    m.body = vn_str{buf + len, VN_HTTP_UNDETERMINED_LEN};

    const char *s = buf, *end = buf + len;
    while (s < end && is_space(*s))
        s++;
    // A TAB is white space inside a header value only: in the start line (or before it) it
    // would be read as a separator by some parsers and as part of a target by others.
    const char *line_end = static_cast<const char *>(memchr(s, '\n', static_cast<size_t>(end - s)));
    if (memchr(buf, '\t', static_cast<size_t>((line_end != nullptr ? line_end : end) - buf)) !=
        nullptr)
        return -1;

    if (is_req) {
        s = vn_skip(s, end, " ", &m.method);
        s = vn_skip(s, end, " ", &m.uri);
        s = vn_skip(s, end, "\r\n", &m.protocol);
        // The three parts must follow each other; a request line without a protocol is not
        // HTTP/1.x either (its target would run into the line end).
        if (m.uri.p <= m.method.p || m.protocol.p <= m.uri.p || m.protocol.len == 0)
            return -1;
        if (const char *q = static_cast<const char *>(memchr(m.uri.p, '?', m.uri.len))) {
            m.query_string = vn_str{q + 1, static_cast<size_t>(m.uri.p + m.uri.len - (q + 1))};
            m.uri.len = static_cast<size_t>(q - m.uri.p);
        }
    } else {
        s = vn_skip(s, end, " ", &m.protocol);
        if (end - s < 4 || s[3] != ' ')
            return -1;
        m.status_code = parse_status_code(s);
        if (m.status_code < 100 || m.status_code > 599)
            return -1;
        s += 4;
        s = vn_skip(s, end, "\r\n", &m.status_text);
    }

    if (vn_http_parse_headers(s, end, len, &m) == nullptr)
        return -1;

    if (m.body.len == VN_HTTP_UNDETERMINED_LEN && is_req && !method_has_body(m.method)) {
        m.body.len = 0;
        m.message.len = static_cast<size_t>(len);
    }
    *hm = m;
    return len;
}

vn_str *vn_get_http_header(http_message *hm, const char *name)
{
    std::string_view want{name};
    for (int i = 0; i < VN_HTTP_MAX_HEADERS && hm->header_names[i].len != 0; i++)
        if (vn_http_ieq(vn_http_sv(hm->header_names[i]), want))
            return &hm->header_values[i];
    return nullptr;
}

long parse_chunk(const char *buf, size_t len, const char **data, size_t *data_len)
{
    // chunk-size: at most VN_HTTP_MAX_CHUNK_DIGITS hex digits, so the size stays far below
    // any overflow of the length arithmetic below.
    size_t i = 0, n = 0;
    for (int digit; i < len && (digit = vn_hex_digit_value(buf[i])) >= 0; i++) {
        if (i == VN_HTTP_MAX_CHUNK_DIGITS)
            return VN_HTTP_CHUNK_MALFORMED;
        n = n * 16 + static_cast<size_t>(digit);
    }
    if (i == len)
        return 0; // size line still growing (or nothing yet)
    if (i == 0)
        return VN_HTTP_CHUNK_MALFORMED;
    // CR LF right after the digits: extensions and spaces are not accepted.
    if (buf[i] != '\r' || (i + 1 < len && buf[i + 1] != '\n'))
        return VN_HTTP_CHUNK_MALFORMED;
    if (len - i < 2)
        return 0;
    size_t start = i + 2, stop = start + n; // the payload, then CR LF
    if (stop < len && buf[stop] != '\r')
        return VN_HTTP_CHUNK_MALFORMED;
    if (stop + 1 < len && buf[stop + 1] != '\n')
        return VN_HTTP_CHUNK_MALFORMED;
    if (len < stop + 2)
        return 0;
    *data = buf + start;
    *data_len = n;
    return static_cast<long>(stop + 2);
}

size_t vn_http_parse_chunk(const char *buf, size_t len, const char **data, size_t *data_len)
{
    long r = parse_chunk(buf, len, data, data_len);
    return r > 0 ? static_cast<size_t>(r) : 0;
}
