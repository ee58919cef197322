// Runs page bytes through the server-side include scanner and every directive's argument
// through the include reader: directives and names stay inside their buffers, no byte is
// passed on twice, and a page without a complete opener comes out exactly as it went in.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "http/ssi_scan.hpp"

namespace
{

struct collected {
    std::string text;
    size_t directive_bytes = 0;
    int too_large = 0;
};

void on_text(void *ctx, const char *p, size_t n)
{
    static_cast<collected *>(ctx)->text.append(p, n);
}

void on_directive(void *ctx, char *d, size_t n)
{
    auto *c = static_cast<collected *>(ctx);
    FUZZ_CHECK(n < VN_SSI_TAG_LIMIT && d[n] == '\0');
    c->directive_bytes += n;
    std::string_view dir(d, n);
    if (dir.starts_with("include")) {
        char name[VN_SSI_PATH_SIZE];
        ssi_include_form f = ssi_parse_include(d + (n > 8 ? 8 : n), name, sizeof(name));
        if (f != ssi_include_form::NONE) {
            size_t len = strlen(name);
            FUZZ_CHECK(len > 0 && len < sizeof(name) &&
                       std::string_view(d, n).find(name) != std::string_view::npos);
        }
    }
}

void on_too_large(void *ctx)
{
    static_cast<collected *>(ctx)->too_large++;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    collected c;
    ssi_sink sink{&c, on_text, on_directive, on_too_large};
    static ssi_scanner s; // large: kept off the fuzzer's stack
    s.len = 0;
    s.in_tag = false;
    for (size_t i = 0; i < size; i++)
        ssi_scan_byte(&s, static_cast<char>(data[i]), sink);
    ssi_scan_end(&s, sink);
    FUZZ_CHECK(c.text.size() + c.directive_bytes <= size);
    std::string_view in(reinterpret_cast<const char *>(data), size);
    if (in.find("<!--#") == std::string_view::npos)
        FUZZ_CHECK(c.text == in && c.directive_bytes == 0 && c.too_large == 0);
    return 0;
}
