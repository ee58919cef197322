#include "util/hex.hpp"

namespace
{

constexpr char kHexDigits[] = "0123456789abcdef";

unsigned nibble(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    return 0;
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
