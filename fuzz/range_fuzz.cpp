// Ranges: whatever the Range and If-Range values, the answer is the whole file (200), bytes
// that lie inside the file and are exactly as many as announced (206), or nothing (416); a
// range is taken only while If-Range, when present, names the file's current version.
//
// Input layout: the first 8 bytes give the file size and modification second, the rest is
// the Range value, optionally followed by a line feed and an If-Range value.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "http/parse.hpp"
#include "http/serve.hpp"
#include "http/serve_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8)
        return 0;
    uint64_t raw = 0;
    memcpy(&raw, data, 8);
    std::string_view in(reinterpret_cast<const char *>(data) + 8, size - 8);
    size_t eol = in.find('\n');
    std::string_view range = in.substr(0, eol);
    std::string_view if_range = eol == std::string_view::npos ? "" : in.substr(eol + 1);
    if (range.find_first_of("\r\n") != std::string_view::npos ||
        if_range.find_first_of("\r\n") != std::string_view::npos)
        return 0;

    // Sizes up to 2^40 bytes, with 0 and the small ones common.
    int64_t file_size = static_cast<int64_t>((raw & 0xff) < 0x80 ? raw & 0x3f : raw >> 24);
    struct stat st {
    };
    st.st_size = static_cast<off_t>(file_size);
    st.st_mtime = static_cast<time_t>(1000000000 + (raw >> 40));

    std::string text = "GET /f HTTP/1.1\r\nHost: h\r\nRange: ";
    text.append(range);
    if (!if_range.empty()) {
        text += "\r\nIf-Range: ";
        text.append(if_range);
    }
    text += "\r\n\r\n";
    http_message hm;
    if (vn_parse_http(text.data(), static_cast<int>(text.size()), &hm, 1) <= 0)
        return 0;

    int64_t a = -7, b = -7;
    vn_str *hdr = vn_get_http_header(&hm, "Range");
    int n = hdr != nullptr ? vn_http_parse_range_header(hdr, &a, &b) : 0;
    FUZZ_CHECK(n >= 0 && n <= 2);

    byte_range r = resolve_range(&hm, &st);
    switch (r.status) {
    case 200:
        FUZZ_CHECK(r.first == 0 && r.length == file_size);
        break;
    case 206:
        FUZZ_CHECK(n >= 1);
        FUZZ_CHECK(0 <= r.first && r.first <= r.last && r.last < file_size);
        FUZZ_CHECK(r.length == r.last - r.first + 1);
        break;
    case 416:
        FUZZ_CHECK(n >= 1 && r.length == 0);
        break;
    default:
        FUZZ_CHECK(false);
    }
    // A range that is taken at all is taken only while If-Range, when the head has one, names
    // the file as it is now: its entity tag, or exactly its modification date.
    vn_str *ir = vn_get_http_header(&hm, "If-Range");
    if (r.status != 200 && ir != nullptr) {
        char etag[64];
        vn_http_construct_etag(etag, sizeof(etag), &st);
        std::string v(ir->p != nullptr ? ir->p : "", ir->len);
        FUZZ_CHECK(v == etag || vn_parse_date_string(v.c_str()) == st.st_mtime);
    }
    return 0;
}
