// Name decompression and encoding on arbitrary bytes.
//
// Input layout: byte 0 is the size of the caller's buffer (0 to 255), bytes 1 and 2 the
// offset where the name starts; the rest is the message the name is decoded from. The rest is
// also taken as dotted text and encoded, which when it succeeds must decode to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dns/encode.hpp"
#include "dns/internal.hpp"
#include "dns/message.hpp"
#include "fuzz_check.hpp"
#include "util/mbuf.hpp"

namespace
{

// Decodes the name at offset of packet into a buffer of exactly room bytes.
int decode(const char *packet, size_t len, size_t offset, size_t room, std::string *text)
{
    vn_dns_message m{};
    m.packet = vn_str{packet, len};
    vn_str name{packet + (offset < len ? offset : len), 0};
    char *dst = static_cast<char *>(malloc(room ? room : 1));
    // The decoder itself, which tells a failure (-1) from the root name (0); the public
    // function gives 0 for both.
    int rc = dns_decode_name(m.packet, name.p, m.packet.len, dst, room);
    FUZZ_CHECK(room == 0 || vn_dns_uncompress_name(&m, &name, dst, room) == (rc < 0 ? 0 : rc));
    FUZZ_CHECK(rc >= -1 && rc <= static_cast<int>(VN_DNS_MAX_NAME_LEN));
    if (rc >= 0) {
        FUZZ_CHECK(static_cast<size_t>(rc) < room && dst[rc] == '\0');
        text->assign(dst, static_cast<size_t>(rc));
    } else if (room > 0) {
        FUZZ_CHECK(dst[0] == '\0');
    }
    free(dst);
    return rc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    size_t room = data[0];
    size_t offset = (size_t{data[1]} << 8) | data[2];
    const char *rest = reinterpret_cast<const char *>(data + 3);
    size_t len = size - 3;

    std::string text;
    if (decode(rest, len, offset, room, &text) >= 0) {
        // A larger buffer gives the same text.
        std::string again;
        FUZZ_CHECK(decode(rest, len, offset, 256, &again) == static_cast<int>(text.size()));
        FUZZ_CHECK(again == text);
    }

    mbuf out;
    mbuf_init(&out, 0);
    int n = vn_dns_encode_name(&out, rest, len);
    FUZZ_CHECK(n == -1 ? out.len == 0 : static_cast<size_t>(n) == out.len);
    if (n > 0) {
        FUZZ_CHECK(n <= 255);
        std::string decoded;
        FUZZ_CHECK(decode(out.buf, out.len, 0, 256, &decoded) >= 0);
        std::string want(rest, len);
        if (!want.empty() && want.back() == '.')
            want.pop_back();
        FUZZ_CHECK(decoded == want);
    }
    mbuf_free(&out);
    return 0;
}
