// Walks arbitrary bytes as a multipart body, part by part, as a caller does, and reads
// parameters out of them as header values: every reported part lies inside the input, every
// name output stays NUL-terminated inside its buffer.
//
// Input layout: byte 0 sets the size of the name outputs (0 to 31 bytes); the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_check.hpp"
#include "http/response.hpp"

namespace
{
volatile unsigned s_sink;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t out_len = data[0] & 31;
    data++;
    size--;
    char *buf = static_cast<char *>(malloc(size > 0 ? size : 1));
    if (buf == nullptr)
        return 0;
    memcpy(buf, data, size);

    size_t off = 0;
    for (int parts = 0; off < size && parts < 10000; parts++) {
        // Exact-size outputs, so a write past their end is caught.
        char *name = static_cast<char *>(malloc(out_len > 0 ? out_len : 1));
        char *file = static_cast<char *>(malloc(out_len > 0 ? out_len : 1));
        const char *p = nullptr;
        size_t n = 0;
        size_t next =
            vn_parse_multipart(buf + off, size - off, name, out_len, file, out_len, &p, &n);
        FUZZ_CHECK(next <= size - off);
        if (next != 0) {
            FUZZ_CHECK(p >= buf + off && p + n <= buf + off + next);
            if (out_len > 0)
                FUZZ_CHECK(memchr(name, '\0', out_len) && memchr(file, '\0', out_len));
        }
        free(name);
        free(file);
        if (next == 0)
            break;
        off += next;
    }

    // The whole input as one header value.
    vn_str h{buf, size};
    const char *vars[] = {"name", "filename", "a", "realm"};
    for (const char *var : vars) {
        char small[8];
        char *b = small;
        int r =
            vn_http_parse_header2(&h, var, &b, out_len < sizeof(small) ? out_len : sizeof(small));
        FUZZ_CHECK(r >= 0);
        if (r > 0)
            FUZZ_CHECK(b[r] == '\0');
        if (b != small)
            free(b);
        r = vn_http_parse_header(&h, var, small, sizeof(small));
        FUZZ_CHECK(r >= 0 && static_cast<size_t>(r) < sizeof(small));
        s_sink = static_cast<unsigned>(r);
    }
    // And as form data.
    char v[32];
    int r = vn_get_http_var(&h, "a", v, out_len > 0 ? out_len : sizeof(v));
    FUZZ_CHECK(r == -1 || r == -3 || r == -4 || (r >= 0 && v[r] == '\0'));
    free(buf);
    return 0;
}
