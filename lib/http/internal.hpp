// Helpers shared by the HTTP files; not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/mgr.hpp"
#include "http/handler.hpp"
#include "http/parse.hpp"
#include "util/ascii.hpp"
#include "util/mbuf.hpp"

// A byte builder that fills a caller's buffer first and moves to the heap when it is full.
struct altbuf {
    mbuf m;         // empty until the builder spills
    char *user_buf; // the caller's buffer (may be null when user_buf_size is 0)
    size_t len;     // bytes appended so far
    size_t user_buf_size;
};

void altbuf_init(altbuf *ab, char *buf, size_t buf_size);
void altbuf_append(altbuf *ab, char c);
void altbuf_reset(altbuf *ab);
int altbuf_reallocated(altbuf *ab);
char *altbuf_get_buf(altbuf *ab, int trim);

// What the strict reading of a head found: status 0 when it may be read as parsed, else the
// status of the refusal (400, 431 or 505) and why, for the log.
struct head_verdict {
    int status;
    const char *why;
};

// Reads the head of head_len bytes at buf strictly (head_check.cpp): the start line, every
// header line and the count of lines the parser's slots must hold, for requests and
// responses alike; the Host checks for requests only.
head_verdict vn_http_check_head(const char *buf, size_t head_len, bool is_req);
// Whether every byte of a Host value (or of the authority of an absolute-form target) may
// stand in an authority's host and port (RFC 3986, section 3.2): no user information, no
// quotes, no markup, nothing that ends the authority.
bool vn_http_host_text_ok(std::string_view host);

// The texts an absolute-form request points its slices at when its own bytes hold none: the
// path of a target without one, and the name of the Host header it adds.
extern const char vn_http_root_path[];
extern const char vn_http_host_name[];

// A Content-Length value as RFC 9112 (section 6.3) accepts it: one run of digits, or a comma
// list whose members are all the same run of digits. Returns the length, or -1.
int64_t vn_http_strict_content_length(std::string_view v);

// Longest HTTP date text with its NUL, and the buffer size the callers use.
constexpr size_t VN_HTTP_DATE_SIZE = 50;
// The current time as an HTTP date (date.cpp), formatted once per second.
void http_current_date(char *buf, size_t buf_len);
// Queues "Date: <now>" unless the extra header lines give a Date of their own.
void vn_http_send_date_unless(vn_connection *c, vn_str extra_headers);
// The status line and the date without a Server line, for the answers whose lines are fixed
// without one (the directory redirect, the Digest challenge).
void vn_http_send_status_and_date(vn_connection *c, int status_code);

// Whether the connection may stay open after the answer to hm: its Connection header when
// present, else its protocol (HTTP/1.1 stays open, HTTP/1.0 closes).
bool vn_http_keeps_alive(http_message *hm);
// 1 when the request being answered on c does not keep the connection alive: complete
// answers that would leave it open say "Connection: close" and close it once sent.
int vn_http_answer_closes(vn_connection *c);
// Ends the head of a complete answer: "Connection: close" and the close flag when `close`,
// then the blank line.
void vn_http_end_head(vn_connection *c, bool close);
// The 401 Digest challenge; stale says that the credentials were right for a nonce that
// has expired (RFC 7616, section 3.3), so the client may retry without asking its user.
void vn_http_send_digest_challenge(vn_connection *c, const char *domain, bool close, bool stale);

// The outcome of an access check (auth.cpp): whether the request may pass, and whether it
// failed only because the nonce of otherwise right credentials has expired.
struct auth_verdict {
    bool authorized;
    bool stale;
};
// vn_http_is_authorized with the staleness of the nonce.
auth_verdict http_authorize(http_message *hm, vn_str path, const char *domain,
                            const char *passwords_file, unsigned int flags);

// Reports the body bytes received so far as VN_EV_HTTP_CHUNK.
void deliver_chunk(vn_connection *c, http_message *hm, int req_len);

// The connection's HTTP protocol data if it has one (never creates it), else null.
vn_http_proto_data *vn_http_peek_proto_data(vn_connection *c);

// 1 when the response being written on c answers a HEAD request, so it must carry no body.
int vn_http_answering_head(vn_connection *c);

// The slice as a string_view.
inline std::string_view vn_http_sv(vn_str s)
{
    return s.len == 0 ? std::string_view{} : std::string_view{s.p, s.len};
}

// Equal ignoring ASCII case (every byte compared, NULs included).
inline bool vn_http_ieq(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (vn_ascii_lower(a[i]) != vn_ascii_lower(b[i]))
            return false;
    return true;
}

// a starts with prefix, ignoring ASCII case.
inline bool vn_http_istarts_with(std::string_view a, std::string_view prefix)
{
    return a.size() >= prefix.size() && vn_http_ieq(a.substr(0, prefix.size()), prefix);
}

// Whether match accepts a member of a comma list, white space around each member ignored.
template <class F> bool vn_http_any_list_item(std::string_view list, F &&match)
{
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (match(item))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Whether a block of header lines (each ending in CR LF but perhaps the last) has a line
// for the header `name`, ignoring case.
inline bool vn_http_lines_have(vn_str lines, std::string_view name)
{
    std::string_view rest = vn_http_sv(lines);
    while (!rest.empty()) {
        size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        if (line.size() > name.size() && line[name.size()] == ':' &&
            vn_http_ieq(line.substr(0, name.size()), name))
            return true;
        if (eol == std::string_view::npos)
            break;
        rest.remove_prefix(eol + 1);
    }
    return false;
}

// Whether the comma list of a header value (null when the header is absent) holds the
// token, ignoring case.
inline bool vn_http_has_token(const vn_str *value, std::string_view token)
{
    return value != nullptr && vn_http_any_list_item(vn_http_sv(*value), [&](std::string_view t) {
               return vn_http_ieq(t, token);
           });
}

// Result of parse_chunk for a chunk whose framing can never become valid.
constexpr long VN_HTTP_CHUNK_MALFORMED = -1;

// The chunk parser with malformed input told apart from incomplete input: returns the bytes
// the chunk occupies, 0 while incomplete, VN_HTTP_CHUNK_MALFORMED when the framing is broken.
long parse_chunk(const char *buf, size_t len, const char **data, size_t *data_len);
