// The Range header: reading a byte range strictly and resolving it against the size of a
// file, with the If-Range validator that decides whether the range still applies.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "http/internal.hpp"
#include "http/serve.hpp"
#include "http/serve_internal.hpp"

namespace
{

// One "bytes=" range as RFC 9110 (section 14.1.1) writes it, the whole value and nothing
// else: "first-", "first-last" or "-suffix". Several ranges are not read.
struct range_spec {
    enum kind_t { NONE, FROM, FROM_TO, SUFFIX } kind = NONE;
    int64_t first = 0, last = 0, suffix = 0;
};

// Reads a run of decimal digits at v[*i]; false when there is none or it does not fit.
bool read_number(std::string_view v, size_t *i, int64_t *out)
{
    size_t start = *i;
    int64_t n = 0;
    for (; *i < v.size() && v[*i] >= '0' && v[*i] <= '9'; (*i)++) {
        int d = v[*i] - '0';
        if (n > (INT64_MAX - d) / 10)
            return false;
        n = n * 10 + d;
    }
    *out = n;
    return *i > start;
}

range_spec parse_range(std::string_view v)
{
    range_spec r;
    constexpr std::string_view unit = "bytes=";
    if (!vn_http_istarts_with(v, unit))
        return r;
    size_t i = unit.size();
    if (i < v.size() && v[i] == '-') {
        i++;
        if (read_number(v, &i, &r.suffix) && i == v.size())
            r.kind = range_spec::SUFFIX;
        return r;
    }
    if (!read_number(v, &i, &r.first) || i == v.size() || v[i] != '-')
        return r;
    i++;
    if (i == v.size()) {
        r.kind = range_spec::FROM;
    } else if (read_number(v, &i, &r.last) && i == v.size()) {
        r.kind = range_spec::FROM_TO;
    }
    return r;
}

// If-Range (RFC 9110, section 13.1.5): the range applies only while the client's copy is
// the current one, named by a strong entity tag equal to the file's or by exactly its
// modification date. Without the header the range always applies.
bool if_range_holds(http_message *hm, const struct stat *st)
{
    vn_str *h = vn_get_http_header(hm, "If-Range");
    if (h == nullptr)
        return true;
    std::string_view v = vn_http_sv(*h);
    if (v.starts_with("\"") || v.starts_with("W/")) {
        char etag[64];
        vn_http_construct_etag(etag, sizeof(etag), st);
        return v == etag; // a weak tag never matches
    }
    char text[64];
    if (v.size() >= sizeof(text))
        return false;
    memcpy(text, v.data(), v.size());
    text[v.size()] = '\0';
    time_t t = vn_parse_date_string(text);
    return t != 0 && t == st->st_mtime;
}

} // namespace

int vn_http_parse_range_header(const vn_str *header, int64_t *a, int64_t *b)
{
    range_spec r = parse_range(vn_http_sv(*header));
    switch (r.kind) {
    case range_spec::FROM:
        *a = r.first;
        return 1;
    case range_spec::FROM_TO:
        *a = r.first;
        *b = r.last;
        return 2;
    case range_spec::SUFFIX:
        *a = -r.suffix;
        return 1;
    case range_spec::NONE:
        break;
    }
    return 0;
}

byte_range resolve_range(http_message *hm, const struct stat *st)
{
    int64_t size = static_cast<int64_t>(st->st_size);
    byte_range whole{200, 0, size > 0 ? size - 1 : 0, size};
    byte_range unsatisfiable{416, 0, 0, 0};
    vn_str *hdr = vn_get_http_header(hm, "Range");
    if (hdr == nullptr)
        return whole;
    // A malformed value, or a validator that names another version of the file, leaves the
    // whole file to be sent.
    range_spec r = parse_range(vn_http_sv(*hdr));
    if (r.kind == range_spec::NONE || !if_range_holds(hm, st))
        return whole;
    if (r.kind == range_spec::SUFFIX) {
        // The last bytes are not served, the whole file is (a range may be ignored); but the
        // last zero bytes are no bytes at all.
        return r.suffix == 0 ? unsatisfiable : whole;
    }
    if (r.kind == range_spec::FROM || r.last >= size)
        r.last = size - 1; // a range may end past the end: the bytes that exist are sent
    if (r.first >= size || r.first > r.last)
        return unsatisfiable;
    return byte_range{206, r.first, r.last, r.last - r.first + 1};
}
