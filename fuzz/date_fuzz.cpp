// HTTP dates and the conditional checks: a date the parser accepts formats back to text that
// parses to the same second, any second from 1971 on formats to text that parses back to it,
// and a copy is current exactly when its entity tag is the file's (ignoring case) or, without
// one, when its date is not before the file's modification.
//
// Input layout: the first 8 bytes give a second and a file size, the rest is a date text
// (also used as an If-None-Match value).
#include <strings.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "http/parse.hpp"
#include "http/serve.hpp"

namespace
{

// The latest second whose date has a four-digit year, so the layouts read it whole.
constexpr int64_t last_second = 253402300799; // 9999-12-31 23:59:59

time_t reformatted(time_t t)
{
    char text[64];
    vn_gmt_time_string(text, sizeof(text), &t);
    return vn_parse_date_string(text);
}

// A request with one header whose value is `value`; false when it does not parse.
bool request_with(std::string *text, const char *name, std::string_view value, http_message *hm)
{
    *text = std::string("GET / HTTP/1.1\r\nHost: h\r\n") + name + ": ";
    text->append(value);
    *text += "\r\n\r\n";
    return vn_parse_http(text->data(), static_cast<int>(text->size()), hm, 1) > 0;
}

// The value of a header of the parsed request, as text.
std::string header_text(http_message *hm, const char *name)
{
    vn_str *v = vn_get_http_header(hm, name);
    return v == nullptr ? std::string() : std::string(v->p, v->len);
}

bool has_line_end(std::string_view v)
{
    return v.find_first_of("\r\n") != std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8)
        return 0;
    uint64_t raw = 0;
    memcpy(&raw, data, 8);
    std::string text(reinterpret_cast<const char *>(data) + 8, size - 8);
    std::string_view value(text.c_str()); // up to a NUL, as the parser reads it

    time_t parsed = vn_parse_date_string(text.c_str());
    // Day, hour and the rest are not checked, so out-of-range values roll over; whatever
    // second comes out, it has one text, and that text parses back to it.
    if (parsed > 0 && parsed <= last_second)
        FUZZ_CHECK(reformatted(parsed) == parsed);

    time_t second =
        static_cast<time_t>(31536000 + raw % static_cast<uint64_t>(last_second - 31536000));
    FUZZ_CHECK(reformatted(second) == second);

    struct stat st {
    };
    st.st_mtime = second;
    st.st_size = static_cast<off_t>(raw >> 24);
    char etag[64], mod[64];
    vn_http_construct_etag(etag, sizeof(etag), &st);
    vn_gmt_time_string(mod, sizeof(mod), &st.st_mtime);
    std::string req;
    http_message hm;
    if (!has_line_end(value) && request_with(&req, "If-None-Match", value, &hm)) {
        std::string got = header_text(&hm, "If-None-Match");
        bool same = strcasecmp(got.c_str(), etag) == 0 && got.size() == strlen(etag);
        FUZZ_CHECK(vn_is_not_modified(&hm, &st) == (same ? 1 : 0));
    }
    if (!has_line_end(value) && request_with(&req, "If-Modified-Since", value, &hm)) {
        // Dates are short: the check reads at most 63 bytes of the value.
        time_t since =
            vn_parse_date_string(header_text(&hm, "If-Modified-Since").substr(0, 63).c_str());
        FUZZ_CHECK(vn_is_not_modified(&hm, &st) == (since != 0 && since >= st.st_mtime ? 1 : 0));
    }
    FUZZ_CHECK(request_with(&req, "If-Modified-Since", mod, &hm) &&
               vn_is_not_modified(&hm, &st) == 1);
    return 0;
}
