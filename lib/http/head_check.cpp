// The strict reading of a received head that the lenient parser does not do: a request whose
// head this server and another parser in front of it (a proxy, a cache) could read
// differently is refused, so that both always agree on where a message ends (RFC 9112).
#include <array>
#include <string_view>

#include "http/internal.hpp"
#include "http/parse.hpp"

namespace
{

// A byte class: the ASCII letters and digits and the bytes of `others`.
constexpr std::array<bool, 256> alnum_and(std::string_view others)
{
    std::array<bool, 256> t{};
    for (unsigned char c : others)
        t[c] = true;
    for (int c = '0'; c <= '9'; ++c)
        t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c)
        t[c] = t[c + ('a' - 'A')] = true;
    return t;
}

// tchar of RFC 9110, section 5.6.2: the bytes of a field name or a method.
constexpr auto tchar = alnum_and("!#$%&'*+-.^_`|~");
static_assert(tchar['G'] && tchar['-'] && !tchar[':'] && !tchar[' '] && !tchar['\t']);

// Bytes of a Host value: an authority's reg-name, IP literal and port (RFC 3986, 3.2).
constexpr auto host_char = alnum_and("-._~!$&'()*+,;=%:[]");
static_assert(host_char['a'] && host_char[':'] && !host_char['/'] && !host_char['@']);

bool is_ows(char c)
{
    return c == ' ' || c == '\t';
}

bool is_token(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!tchar[static_cast<unsigned char>(c)])
            return false;
    return true;
}

// The next line of the head from *pos, without its line end; false when a CR stands
// anywhere but right before the LF (a bare CR ends a line for some parsers, not for others).
bool next_line(std::string_view head, size_t *pos, std::string_view *line)
{
    size_t lf = head.find('\n', *pos);
    if (lf == std::string_view::npos)
        lf = head.size();
    std::string_view l = head.substr(*pos, lf - *pos);
    *pos = lf + 1;
    if (!l.empty() && l.back() == '\r')
        l.remove_suffix(1);
    if (l.find('\r') != std::string_view::npos)
        return false;
    *line = l;
    return true;
}

std::string_view trim_ows(std::string_view v)
{
    while (!v.empty() && is_ows(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && is_ows(v.back()))
        v.remove_suffix(1);
    return v;
}

// The value the parser gives a header line: the name ends at the first colon or space, and
// every colon and space after it is skipped; white space around the rest is not part of it.
// A null view when the parser would see no name at all.
std::string_view parser_value(std::string_view line)
{
    size_t i = 0;
    while (i < line.size() && line[i] != ':' && line[i] != ' ')
        i++;
    if (i == 0)
        return {};
    while (i < line.size() && (line[i] == ':' || line[i] == ' '))
        i++;
    std::string_view v = trim_ows(line.substr(i));
    return v.empty() ? std::string_view{"", 0} : v;
}

// HTTP-version of RFC 9112, section 2.3: "HTTP/" DIGIT "." DIGIT.
bool is_http_version(std::string_view v)
{
    return v.size() == 8 && v.substr(0, 5) == "HTTP/" && v[5] >= '0' && v[5] <= '9' &&
           v[6] == '.' && v[7] >= '0' && v[7] <= '9';
}

} // namespace

bool vn_http_host_text_ok(std::string_view host)
{
    for (char c : host)
        if (!host_char[static_cast<unsigned char>(c)])
            return false;
    return true;
}

head_verdict vn_http_check_head(const char *buf, size_t head_len, bool is_req)
{
    std::string_view head(buf, head_len);
    size_t pos = 0;
    std::string_view line;
    // Empty lines before the request line are skipped, as the parser does (RFC 9112, 2.2).
    while (pos < head.size() && (head[pos] == '\r' || head[pos] == '\n'))
        pos++;
    if (!next_line(head, &pos, &line))
        return {400, "bare CR in the start line"};

    bool http11 = false;
    if (!is_req) {
        // status-line of RFC 9112, section 4: HTTP-version SP 3DIGIT SP reason-phrase.
        if (line.size() < 13 || !is_http_version(line.substr(0, 8)) || line[8] != ' ' ||
            line[12] != ' ')
            return {400, "malformed status line"};
        for (char d : line.substr(9, 3))
            if (d < '0' || d > '9')
                return {400, "malformed status code"};
        if (line[5] != '1')
            return {505, "unsupported protocol version"};
    } else {
        size_t sp = line.find(' ');
        size_t last = line.rfind(' ');
        if (sp == std::string_view::npos || sp == last)
            return {400, "malformed request line"};
        std::string_view method = line.substr(0, sp);
        std::string_view version = line.substr(last + 1);
        if (!is_token(method))
            return {400, "malformed method"};
        if (!is_http_version(version))
            return {400, "malformed protocol version"};
        if (version[5] != '1')
            return {505, "unsupported protocol version"};
        http11 = version[7] >= '1';
    }

    int stored = 0, hosts = 0;
    while (pos < head.size()) {
        if (!next_line(head, &pos, &line))
            return {400, "bare CR in a header line"};
        if (line.empty())
            break; // the end of the head
        std::string_view value = parser_value(line);
        size_t colon = line.find(':');
        std::string_view name = line.substr(0, colon);
        // A line without a colon, a name that is not a token (white space before the colon
        // among them) and a folded continuation line (which starts with white space) are
        // each read one way by this parser and another way by others.
        if (colon == std::string_view::npos || !is_token(name))
            return {400, "malformed header line"};
        if (is_req && vn_http_ieq(name, "Host")) {
            hosts++;
            if (!vn_http_host_text_ok(value))
                return {400, "malformed Host"};
        }
        // The parser drops lines without a value; a framing header must not vanish so.
        if (value.empty() &&
            (vn_http_ieq(name, "Content-Length") || vn_http_ieq(name, "Transfer-Encoding")))
            return {400, "empty framing header"};
        // The parser keeps the lines that have a value, up to its slots; a line past them
        // would be lost without a trace, Content-Length and Transfer-Encoding included.
        if (!value.empty() && ++stored > VN_HTTP_MAX_HEADERS - 1)
            return {431, "more header lines than slots"};
    }
    // RFC 9112, section 3.2: exactly one Host in every HTTP/1.1 request, at most one in others.
    if (is_req && (hosts > 1 || (http11 && hosts == 0)))
        return {400, hosts > 1 ? "several Host lines" : "no Host"};
    return {0, nullptr};
}
