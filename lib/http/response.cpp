// Response writers (status lines, heads, error pages, redirects, chunked and HTML-escaped
// output) and request readers (URL decoding, form variables, header parameters, multipart).
#include "http/response.hpp"

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/conn.hpp"
#include "http/internal.hpp"
#include "util/ascii.hpp"
#include "util/formatted_text.hpp"
#include "util/log.hpp"

// Queues answers on a connection piece by piece and picks single values out of request text. A
// response must go out in order: status line, header lines, blank line, then body; the simpler
// writers queue one step, and the error and redirect writers chain them into a whole answer. State
// between calls lives in the connection: whether it answers a HEAD request, whether its body goes
// out unframed, and the flag that closes it after sending. The request readers keep no state:
// parameter lookups, including those for multipart parts, go through one scanner, and form
// variables go through the URL decoder.
const char *vn_version_header = "Vornet/6.14";

namespace
{

// Statuses whose responses never carry content (RFC 9110 sections 15.2, 15.3.5, 15.4.5).
bool status_has_no_content(int code)
{
    return (code >= 100 && code < 200) || code == 204 || code == 304;
}

// Reads parameter `var` of a header value into the builder (see vn_http_parse_header2).
// Returns false when a quoted value has no closing quote.
bool read_header_param(std::string_view h, std::string_view var, altbuf *ab)
{
    size_t n = var.size(), p = 0;
    for (;; p++) {
        // Stopping here also keeps the read of h[p + n] below inside the value.
        if (p + n >= h.size())
            return true; // absent (the "=" must be inside the value)
        // A name counts only at the start of a parameter. Looking for "name" in "form-data;
        // filename=a; name=b", the match inside "filename" follows an "e" and is passed over, so
        // the result is "b".
        bool at_start = p == 0 || h[p - 1] == ' ' || h[p - 1] == ',' || h[p - 1] == ';';
        if (at_start && h[p + n] == '=' && h.substr(p, n) == var)
            break;
    }
    p += n + 1;
    if (p >= h.size())
        return true; // nothing after the "="
    if (h[p] == '"' || h[p] == '\'') {
        char q = h[p++];
        for (; p < h.size(); p++) {
            // A backslash is dropped only in front of the quote character that opened the value,
            // so "a\"b" reads as a"b. Before anything else it is kept as data, which leaves a path
            // such as "C:\dir" whole.
            if (h[p] == '\\' && p + 1 < h.size() && h[p + 1] == q) {
                altbuf_append(ab, q);
                p++;
            } else if (h[p] == q) {
                return true;
            } else {
                altbuf_append(ab, h[p]);
            }
        }
        return false;
    }
    for (; p < h.size() && h[p] != ' ' && h[p] != ',' && h[p] != ';'; p++)
        altbuf_append(ab, h[p]);
    return true;
}

// Reads one parameter of a Content-Disposition value into a caller buffer; a value that does
// not fit leaves the output empty.
void read_disposition_param(vn_str *h, const char *name, char *out, size_t out_len)
{
    if (out == nullptr || out_len == 0)
        return;
    // vn_http_parse_header2 points b at a heap buffer when the value outgrows out. The pointer
    // comparison detects that, and the heap copy must be freed here because nobody else holds it.
    char *b = out;
    vn_http_parse_header2(h, name, &b, out_len);
    if (b != out) {
        free(b);
        out[0] = '\0';
    }
}

} // namespace

// The text also becomes the body of an error sent without a reason. A status newly put to use
// needs its own case, since the default would label it "OK".
const char *vn_status_message(int status_code)
{
    switch (status_code) {
    case 206:
        return "Partial Content";
    case 301:
        return "Moved";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 408:
        return "Request Timeout";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 416:
        return "Requested Range Not Satisfiable";
    case 418:
        return "I'm a teapot";
    case 426:
        return "Upgrade Required";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "OK";
    }
}

// extra_headers is a block of header lines parted by CR LF but without a final one, which is added
// here. A block that already ends in CR LF therefore yields the blank line that ends the head.
void vn_send_response_line_s(vn_connection *c, int status_code, vn_str extra_headers)
{
    vn_printf(c, "HTTP/1.1 %d %s\r\nServer: %s\r\n", status_code, vn_status_message(status_code),
              vn_version_header);
    vn_http_send_date_unless(c, extra_headers);
    if (extra_headers.len > 0)
        vn_printf(c, "%.*s\r\n", static_cast<int>(extra_headers.len), extra_headers.p);
}

// Writes no Server line, and the head stays open for the caller's own headers; the empty string
// passed on means there are no extra headers to search for a date.
void vn_http_send_status_and_date(vn_connection *c, int status_code)
{
    vn_printf(c, "HTTP/1.1 %d %s\r\n", status_code, vn_status_message(status_code));
    vn_http_send_date_unless(c, vn_str{nullptr, 0});
}

void vn_http_send_date_unless(vn_connection *c, vn_str extra_headers)
{
    // Every answer carries the date (RFC 9110, section 6.6.1), exactly once: extra headers
    // of the application's that give one give the only one.
    if (vn_http_lines_have(extra_headers, "Date"))
        return;
    char date[VN_HTTP_DATE_SIZE];
    http_current_date(date, sizeof(date));
    vn_printf(c, "Date: %s\r\n", date);
}

void vn_send_response_line(vn_connection *c, int status_code, const char *extra_headers)
{
    vn_send_response_line_s(c, status_code, vn_mk_str(extra_headers));
}

// After a negative length the caller must send the body with vn_send_http_chunk and finish with a
// chunk of length 0. A length of 0 is an ordinary empty body.
void vn_send_head(vn_connection *c, int status_code, int64_t content_length,
                  const char *extra_headers)
{
    vn_send_response_line(c, status_code, extra_headers);
    if (content_length < 0)
        vn_printf(c, "%s", "Transfer-Encoding: chunked\r\n");
    else
        vn_printf(c, "Content-Length: %ld\r\n", static_cast<long>(content_length));
    vn_send(c, "\r\n", 2);
}

void vn_http_send_error(vn_connection *c, int code, const char *reason)
{
    if (reason == nullptr)
        reason = vn_status_message(code);
    VN_LOG(KT_LOG_DEBUG, ("%p %d %s", static_cast<void *>(c), code, reason));
    const char *headers = "Content-Type: text/plain\r\nConnection: close";
    size_t len = strlen(reason);
    if (status_has_no_content(code)) {
        // These statuses never carry content: the reason stays out of the response, and so
        // does a Content-Length that would describe it.
        vn_send_response_line(c, code, headers);
        vn_send(c, "\r\n", 2);
    } else {
        // The length is sent for a HEAD request too, where it describes the body that a GET would
        // have received.
        vn_send_head(c, code, static_cast<int64_t>(len), headers);
        if (!vn_http_answering_head(c))
            vn_send_bytes(c, reason, len);
    }
    c->flags |= VN_F_SEND_AND_CLOSE;
}

// The body is formatted before the head because the head states its length. The Location header
// carries the location as given up to the cut, while the link in the body uses the escaped copy.
void vn_http_send_redirect(vn_connection *c, int status_code, vn_str location, vn_str extra_headers)
{
    // A line end (or NUL) in the location would end the Location header and let the rest
    // of it forge headers or a body: the location ends there.
    size_t loc_len = 0;
    while (loc_len < location.len && location.p[loc_len] != '\r' && location.p[loc_len] != '\n' &&
           location.p[loc_len] != '\0')
        loc_len++;
    // The location goes into a quoted attribute of the body: escape what could end it.
    mbuf href{};
    // For example, /a?x=1&y='2' goes into the attribute as /a?x=1&amp;y=&#39;2&#39;, so the single
    // quotes cannot end the href early.
    for (size_t i = 0; i < loc_len; i++) {
        const char *rep = nullptr;
        switch (location.p[i]) {
        case '&':
            rep = "&amp;";
            break;
        case '<':
            rep = "&lt;";
            break;
        case '>':
            rep = "&gt;";
            break;
        case '\'':
            rep = "&#39;";
            break;
        case '"':
            rep = "&quot;";
            break;
        default:
            break;
        }
        if (rep != nullptr)
            mbuf_append(&href, rep, strlen(rep));
        else
            mbuf_append(&href, location.p + i, 1);
    }
    formatted_text body, head;
    int blen = body.format("<p>Moved <a href='%.*s'>here</a>.\r\n", static_cast<int>(href.len),
                           href.buf != nullptr ? href.buf : "");
    mbuf_free(&href);
    // Nothing has been queued at this point, so a formatting failure leaves the connection without
    // any answer from this call.
    if (blen < 0)
        return;
    bool close = vn_http_answer_closes(c) != 0;
    // Every header in this text ends with its own CR LF, including the caller's extra ones.
    // vn_send_response_line then adds one more, and that makes the blank line ending the head.
    // Removing the last CR LF here would run the body into the headers.
    int hlen = head.format(
        "Location: %.*s\r\nContent-Type: text/html\r\nContent-Length: %d\r\n"
        "Cache-Control: no-cache\r\n%s%.*s%s",
        static_cast<int>(loc_len), location.p != nullptr ? location.p : "", blen,
        close ? "Connection: close\r\n" : "", static_cast<int>(extra_headers.len),
        extra_headers.p != nullptr ? extra_headers.p : "", extra_headers.len > 0 ? "\r\n" : "");
    if (hlen >= 0) {
        vn_send_response_line(c, status_code, head.data());
        if (!vn_http_answering_head(c))
            vn_send(c, body.data(), blen);
        if (close)
            c->flags |= VN_F_SEND_AND_CLOSE;
    }
}

// Call this after the last header line, since it writes the blank line. The close header and the
// close flag are set together so that the browser is told what the server will do.
void vn_http_end_head(vn_connection *c, bool close)
{
    if (close) {
        vn_send(c, "Connection: close\r\n", 19);
        c->flags |= VN_F_SEND_AND_CLOSE;
    }
    vn_send(c, "\r\n", 2);
}

void vn_send_http_chunk(vn_connection *c, const char *buf, size_t len)
{
    if (vn_http_answering_head(c))
        return; // a HEAD response has no body, chunked or not
    // Without protocol data on the connection the chunk framing is used.
    vn_http_proto_data *pd = vn_http_peek_proto_data(c);
    if (pd != nullptr && (pd->msg_flags & VN_HTTP_MSG_PLAIN_BODY) != 0) {
        vn_send_bytes(c, buf, len);
        return;
    }
    // The size line is in hexadecimal: 26 bytes are announced as "1A". A length of 0 comes out as
    // "0", CR LF, CR LF, which ends the body.
    vn_printf(c, "%lX\r\n", static_cast<unsigned long>(len));
    vn_send_bytes(c, buf, len);
    vn_send(c, "\r\n", 2);
}

// The text is formatted in full first because a chunk's size precedes its data. Text that formats
// to nothing has length 0 and so ends the body; a failed format sends nothing.
void vn_printf_http_chunk(vn_connection *c, const char *fmt, ...)
{
    formatted_text text;
    va_list ap;
    va_start(ap, fmt);
    int len = text.vformat(fmt, ap);
    va_end(ap);
    if (len >= 0)
        vn_send_http_chunk(c, text.data(), static_cast<size_t>(len));
}

// Ampersands and quotes pass through unchanged, so the output suits text between tags, not
// attribute values.
void vn_printf_html_escape(vn_connection *c, const char *fmt, ...)
{
    if (vn_http_answering_head(c))
        return;
    formatted_text text;
    va_list ap;
    va_start(ap, fmt);
    int len = text.vformat(fmt, ap);
    va_end(ap);
    if (len < 0)
        return;
    const char *p = text.data();
    // run marks the first byte not yet sent. For "a<b" the loop sends "a" and "&lt;" and moves run
    // to 2; the call after the loop sends the remaining "b".
    size_t n = static_cast<size_t>(len), run = 0;
    for (size_t i = 0; i < n; i++) {
        if (p[i] != '<' && p[i] != '>')
            continue;
        vn_send_bytes(c, p + run, i - run);
        vn_send(c, p[i] == '<' ? "&lt;" : "&gt;", 4);
        run = i + 1;
    }
    vn_send_bytes(c, p + run, n - run);
}

// An escape such as %41 takes three source bytes and gives one, (4 << 4) | 1 = 65, "A". %00 gives
// a NUL inside the result, so callers should rely on the returned length, not on strlen.
int vn_url_decode(const char *src, int src_len, char *dst, int dst_len, int is_form_url_encoded)
{
    if (dst == nullptr || dst_len <= 0)
        return -1; // no room even for the NUL
    int i = 0, j = 0;
    for (; i < src_len && j < dst_len - 1; i++, j++) {
        if (src[i] == '%') {
            // Both digits must lie within src_len: a "%" with fewer than two bytes after it is a
            // bad escape, and nothing past the source is read.
            int hi = i + 2 < src_len ? vn_hex_digit_value(src[i + 1]) : -1;
            int lo = i + 2 < src_len ? vn_hex_digit_value(src[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                dst[j] = '\0';
                return -1;
            }
            dst[j] = static_cast<char>((hi << 4) | lo);
            i += 2;
        } else if (is_form_url_encoded && src[i] == '+') {
            dst[j] = ' ';
        } else {
            dst[j] = src[i];
        }
    }
    dst[j] = '\0';
    // Source left over means dst filled up first. Decoding "abcd" with dst_len 4 stops after "abc"
    // and returns -1, with that shortened text left in dst.
    return i < src_len ? -1 : j;
}

// The first variable with the name wins, compared without regard to case and without decoding the
// name in buf. An empty value returns 0, which differs from the negative codes. After -3, dst may
// hold part of the value.
int vn_get_http_var(const vn_str *buf, const char *name, char *dst, size_t dst_len)
{
    if (dst == nullptr || dst_len == 0)
        return -2;
    dst[0] = '\0';
    if (buf == nullptr || buf->p == nullptr || buf->len == 0 || name == nullptr)
        return -1;
    std::string_view s{buf->p, buf->len}, want{name};
    size_t n = want.size();
    for (size_t p = 0; p + n < s.size(); p++) {
        // A name must start the data or follow "&", and "=" must come right after it. For "b" in
        // "a=1&b=2" that holds at p = 4, so the value runs from 6 to the end at 7.
        if ((p != 0 && s[p - 1] != '&') || s[p + n] != '=' || !vn_http_ieq(s.substr(p, n), want))
            continue;
        size_t v = p + n + 1, e = s.find('&', v);
        if (e == std::string_view::npos)
            e = s.size();
        // The decoder takes int lengths. A longer value is refused, while a larger dst_len is
        // merely capped below.
        if (e - v > static_cast<size_t>(INT_MAX))
            return -3;
        int out = dst_len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(dst_len);
        int r = vn_url_decode(s.data() + v, static_cast<int>(e - v), dst, out, 1);
        return r < 0 ? -3 : r;
    }
    return -4;
}

// Collection starts in the caller's buffer and moves to the heap when the value outgrows it. The
// caller must compare *buf with its own pointer afterwards and free it if it differs.
int vn_http_parse_header2(vn_str *hdr, const char *var_name, char **buf, size_t buf_size)
{
    altbuf ab;
    altbuf_init(&ab, *buf, buf_size);
    if (hdr == nullptr || var_name == nullptr)
        return 0;
    if (*buf != nullptr && buf_size != 0)
        **buf = '\0';
    if (!read_header_param(vn_http_sv(*hdr), var_name, &ab)) {
        altbuf_reset(&ab); // an unterminated quoted value gives nothing
        if (*buf != nullptr && buf_size != 0)
            **buf = '\0';
        return 0;
    }
    // The NUL is counted in ab.len, so "abc" gives 4 and the function returns 3. An empty value
    // gets no NUL here and relies on the one written on entry.
    if (ab.len > 0)
        altbuf_append(&ab, '\0');
    *buf = altbuf_get_buf(&ab, 1);
    if (ab.len == 0)
        return 0;
    return ab.len - 1 > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(ab.len - 1);
}

int vn_http_parse_header(vn_str *hdr, const char *var_name, char *buf, size_t buf_size)
{
    char *b = buf;
    int len = vn_http_parse_header2(hdr, var_name, &b, buf_size);
    if (b != buf) {
        free(b); // did not fit
        if (buf != nullptr && buf_size != 0)
            buf[0] = '\0';
        return 0;
    }
    return len;
}

// To walk a body, call again with buf advanced by the returned offset, which is the start of the
// next boundary line. *data points into buf and is not a copy, so it lasts only as long as buf
// does.
size_t vn_parse_multipart(const char *buf, size_t buf_len, char *var_name, size_t var_name_len,
                          char *file_name, size_t file_name_len, const char **data,
                          size_t *data_len)
{
    if (buf == nullptr || buf_len == 0)
        return 0;
    // The cap limits only the search for the end of the part's headers; the search for the next
    // boundary covers all of buf_len.
    int scan = buf_len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(buf_len);
    int hl = vn_http_get_request_len(buf, scan);
    if (hl <= 0)
        return 0;
    size_t head_len = static_cast<size_t>(hl);
    if (buf_len < 3 || buf[0] != '-' || buf[1] != '-' || buf[2] == '\n')
        return 0;
    size_t bl = vn_get_line_len(buf, buf_len); // boundary line with its line end
    if (bl < 3)
        return 0;
    if (var_name != nullptr && var_name_len != 0)
        var_name[0] = '\0';
    if (file_name != nullptr && file_name_len != 0)
        file_name[0] = '\0';

    constexpr std::string_view disposition = "Content-Disposition: ";
    for (size_t off = bl, ll; off < head_len; off += ll) {
        ll = vn_get_line_len(buf + off, head_len - off);
        if (ll == 0)
            break;
        std::string_view line{buf + off, ll};
        // ll includes the line's CR LF. Requiring two bytes beyond the prefix keeps the length of
        // h, which leaves them out, from wrapping below zero.
        if (ll >= disposition.size() + 2 && vn_http_istarts_with(line, disposition)) {
            vn_str h{buf + off + disposition.size(), ll - disposition.size() - 2};
            read_disposition_param(&h, "name", var_name, var_name_len);
            read_disposition_param(&h, "filename", file_name, file_name_len);
        }
    }

    // The next boundary: the boundary line without its CR LF.
    size_t blen = bl - 2;
    // With a first line of "--x" and CR LF, bl is 5 and blen is 3. The loop bound keeps memcmp
    // inside buf, and the test for "-" skips the comparison at most positions.
    for (size_t p = head_len; p + blen < buf_len; p++) {
        if (buf[p] != '-' || memcmp(buf + p, buf, blen) != 0)
            continue;
        if (data != nullptr)
            *data = buf + head_len;
        // If "hi", CR LF and the boundary follow the part's headers, p - head_len is 4 and the
        // data length 2. A boundary directly after the headers gives 0 instead of wrapping.
        if (data_len != nullptr)
            *data_len = p - head_len >= 2 ? p - head_len - 2 : 0; // CR LF before it is not data
        return p;
    }
    // No further boundary was found: data and data_len are left untouched, though the names may
    // already be filled in.
    return 0;
}
