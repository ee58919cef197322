// Hexadecimal text of byte strings and back.
#include "util/hex.hpp"

#include "util/ascii.hpp"

namespace
{

constexpr char kHexDigits[] = "0123456789abcdef";

// A character that is not a hex digit counts as 0.
unsigned nibble(char c)
{
    int v = vn_hex_digit_value(c);
    return v < 0 ? 0 : static_cast<unsigned>(v);
}

} // namespace

void kt_to_hex(char *to, const void *src, size_t len)
{
    const auto *s = static_cast<const unsigned char *>(src);
    for (size_t i = 0; i < len; i++) {
        *to++ = kHexDigits[s[i] >> 4];
        *to++ = kHexDigits[s[i] & 0xf];
    }
    *to = '\0';
}

void kt_from_hex(unsigned char *to, const char *src, size_t len)
{
    // An odd final character has no partner and is left out.
    for (size_t i = 0; i + 1 < len; i += 2)
        *to++ = static_cast<unsigned char>(nibble(src[i]) << 4 | nibble(src[i + 1]));
    *to = '\0';
}
