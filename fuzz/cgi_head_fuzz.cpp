// Reads arbitrary script output as a CGI header block: the block lies inside the output and
// within the limit, the status line is one well-formed line, and the answer does not change
// when more output follows a complete block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "http/cgi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *buf = reinterpret_cast<const char *>(data);
    vn_cgi_head h = vn_cgi_read_head(buf, size);
    FUZZ_CHECK(h.block_len >= -1 && h.block_len <= 8192);
    FUZZ_CHECK(h.block_len <= static_cast<int>(size));
    if (h.block_len <= 0)
        return 0;
    std::string_view line(h.line);
    FUZZ_CHECK(line.starts_with("HTTP/1.1 ") && line.ends_with("\r\n"));
    FUZZ_CHECK(line.find_first_of("\r\n") == line.size() - 2);
    FUZZ_CHECK(h.status >= 100 && h.status <= 599);
    FUZZ_CHECK(line.substr(9, 3) == std::to_string(h.status));
    // The block alone, in an exact-size copy, reads the same.
    char *copy = static_cast<char *>(malloc(static_cast<size_t>(h.block_len)));
    if (copy != nullptr) {
        memcpy(copy, buf, static_cast<size_t>(h.block_len));
        vn_cgi_head again = vn_cgi_read_head(copy, static_cast<size_t>(h.block_len));
        FUZZ_CHECK(again.block_len == h.block_len && again.status == h.status &&
                   strcmp(again.line, h.line) == 0);
        free(copy);
    }
    return 0;
}
