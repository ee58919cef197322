// Entity tags and the conditional request checks against a file's status.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "http/serve.hpp"

void vn_http_construct_etag(char *buf, size_t buf_len, const struct stat *st)
{
    snprintf(buf, buf_len, "\"%lx.%" PRId64 "\"", (unsigned long)st->st_mtime,
             (int64_t)st->st_size);
}

int vn_is_not_modified(http_message *hm, const struct stat *st)
{
    vn_str *inm = vn_get_http_header(hm, "If-None-Match");
    if (inm != nullptr) {
        char etag[64];
        vn_http_construct_etag(etag, sizeof(etag), st);
        return vn_vcasecmp(inm, etag) == 0;
    }
    vn_str *ims = vn_get_http_header(hm, "If-Modified-Since");
    if (ims != nullptr) {
        // Dates are short; a longer value cannot be one of the accepted layouts anyway.
        char text[64];
        size_t n = ims->len < sizeof(text) - 1 ? ims->len : sizeof(text) - 1;
        memcpy(text, ims->p, n);
        text[n] = '\0';
        time_t t = vn_parse_date_string(text);
        return t != 0 && st->st_mtime <= t;
    }
    return 0;
}
