// Walks arbitrary bytes as a chunked body with the chunk parser: every reported chunk lies
// inside the input, and the bytes before a complete chunk's end only ever read as incomplete.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_check.hpp"
#include "http/parse.hpp"

namespace
{
volatile unsigned s_sink;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *buf = static_cast<char *>(malloc(size > 0 ? size : 1));
    if (buf == nullptr)
        return 0;
    memcpy(buf, data, size);
    size_t off = 0;
    for (int steps = 0; off < size && steps < 100000; steps++) {
        const char *p = nullptr;
        size_t n = 0;
        size_t r = vn_http_parse_chunk(buf + off, size - off, &p, &n);
        FUZZ_CHECK(r <= size - off);
        if (r == 0)
            break;
        // Size line (at least one digit and CR LF), payload, CR LF.
        FUZZ_CHECK(p >= buf + off + 3 && p + n + 2 == buf + off + r);
        FUZZ_CHECK(p[-2] == '\r' && p[-1] == '\n' && p[n] == '\r' && p[n + 1] == '\n');
        unsigned sum = 0;
        for (size_t i = 0; i < n; i++)
            sum += static_cast<unsigned char>(p[i]);
        s_sink = sum;
        // A cut anywhere inside the chunk is incomplete (an exact-size copy of the prefix).
        size_t cut = r - 1 - (sum % r);
        char *pre = static_cast<char *>(malloc(cut > 0 ? cut : 1));
        if (pre != nullptr) {
            memcpy(pre, buf + off, cut);
            FUZZ_CHECK(vn_http_parse_chunk(pre, cut, &p, &n) == 0);
            free(pre);
        }
        off += r;
        if (n == 0)
            break; // the terminating chunk
    }
    free(buf);
    return 0;
}
