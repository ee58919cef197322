// The header block a CGI script prints before its body: where it ends, and the status line
// it asks for (Location: a redirect; Status: a code with an optional reason; else 200).
#include <cstdio>
#include <cstring>
#include <string_view>

#include "http/cgi.hpp"
#include "http/internal.hpp"
#include "http/response.hpp"

namespace
{

// Longest reason text taken from a Status header; a longer one is cut.
constexpr size_t kMaxReason = 100;

// The code of a Status value "NNN" or "NNN reason", 100..599, else 0.
int status_code_of(std::string_view v)
{
    if (v.size() < 3 || (v.size() > 3 && v[3] != ' ' && v[3] != '\t'))
        return 0;
    int code = 0;
    for (size_t i = 0; i < 3; i++) {
        if (v[i] < '0' || v[i] > '9')
            return 0;
        code = code * 10 + (v[i] - '0');
    }
    return code >= 100 && code <= 599 ? code : 0;
}

} // namespace

vn_cgi_head vn_cgi_read_head(const char *buf, size_t len)
{
    vn_cgi_head h{};
    int avail = len > VN_HTTP_MAX_HEAD_SIZE + 3 ? static_cast<int>(VN_HTTP_MAX_HEAD_SIZE + 3)
                                                : static_cast<int>(len);
    int r = vn_http_get_request_len(buf, avail);
    if (r < 0 || static_cast<size_t>(r) > VN_HTTP_MAX_HEAD_SIZE ||
        (r == 0 && len > VN_HTTP_MAX_HEAD_SIZE)) {
        // A byte no header may hold, or a block that cannot end within the limit.
        h.block_len = -1;
        return h;
    }
    if (r == 0)
        return h;

    http_message hm{};
    vn_http_parse_headers(buf, buf + r, r, &hm);
    h.block_len = r;
    h.status = 200;
    h.has_date = vn_get_http_header(&hm, "Date") != nullptr;
    if (vn_get_http_header(&hm, "Location") != nullptr) {
        h.has_location = 1;
        h.status = 302;
        snprintf(h.line, sizeof(h.line), "HTTP/1.1 302 Moved\r\n");
        return h;
    }
    if (vn_str *st = vn_get_http_header(&hm, "Status")) {
        std::string_view v = vn_http_sv(*st);
        int code = status_code_of(v);
        if (code == 0) {
            h.block_len = -1;
            return h;
        }
        h.status = code;
        std::string_view reason = v.size() > 4 ? v.substr(4) : std::string_view{};
        while (!reason.empty() && (reason.front() == ' ' || reason.front() == '\t'))
            reason.remove_prefix(1);
        if (reason.size() > kMaxReason)
            reason = reason.substr(0, kMaxReason);
        // A bare code gets the standard reason text: a status line needs one to be read by
        // strict clients (this library's own parser among them).
        if (reason.empty())
            reason = vn_status_message(code);
        snprintf(h.line, sizeof(h.line), "HTTP/1.1 %03d %.*s\r\n", code,
                 static_cast<int>(reason.size()), reason.data());
        return h;
    }
    snprintf(h.line, sizeof(h.line), "HTTP/1.1 200 OK\r\n");
    return h;
}
