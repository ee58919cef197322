// The Range header: reading a byte range and resolving it against the size of a file.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/serve.hpp"
#include "http/serve_internal.hpp"

int vn_http_parse_range_header(const vn_str *header, int64_t *a, int64_t *b)
{
    // The value is copied to get a NUL-terminated text; short values (all real ones) stay on
    // the stack.
    char local[128];
    char *text = local;
    if (header->len >= sizeof(local)) {
        text = static_cast<char *>(malloc(header->len + 1));
        if (text == nullptr)
            return 0;
    }
    memcpy(text, header->p, header->len);
    text[header->len] = '\0';
    long first = 0, last = 0;
    int n = sscanf(text, "bytes=%ld-%ld", &first, &last);
    if (text != local)
        free(text);
    if (n >= 1)
        *a = first;
    if (n >= 2)
        *b = last;
    return n < 0 ? 0 : n;
}

byte_range resolve_range(http_message *hm, int64_t size)
{
    byte_range r{200, 0, size > 0 ? size - 1 : 0, size};
    vn_str *hdr = vn_get_http_header(hm, "Range");
    int64_t first = 0, last = 0;
    int n = hdr != nullptr ? vn_http_parse_range_header(hdr, &first, &last) : 0;
    // A header without a leading number (a suffix range among them) is ignored.
    if (n <= 0 || first < 0 || last < 0)
        return r;
    if (n == 1)
        last = size - 1;
    if (first > last || last >= size) {
        r.status = 416;
        r.length = 0;
        return r;
    }
    r.status = 206;
    r.first = first;
    r.last = last;
    r.length = last - first + 1;
    return r;
}
