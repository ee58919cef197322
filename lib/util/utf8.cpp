// UTF-8 validation, with a fast path over runs of ASCII.
#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace
{

constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Bytes of the character a lead byte begins, with the range of its second byte (the other
// continuation bytes are 0x80 to 0xbf); 0 for a byte that cannot begin a character.
struct lead_info {
    unsigned char len, lo, hi;
};

lead_info lead(unsigned char c)
{
    if (c >= 0xc2 && c <= 0xdf)
        return {2, 0x80, 0xbf};
    if (c == 0xe0)
        return {3, 0xa0, 0xbf}; // below: overlong
    if (c == 0xed)
        return {3, 0x80, 0x9f}; // above: surrogates
    if (c >= 0xe1 && c <= 0xef)
        return {3, 0x80, 0xbf};
    if (c == 0xf0)
        return {4, 0x90, 0xbf}; // below: overlong
    if (c == 0xf4)
        return {4, 0x80, 0x8f}; // above: beyond U+10FFFF
    if (c >= 0xf1 && c <= 0xf3)
        return {4, 0x80, 0xbf};
    return {0, 0, 0};
}

} // namespace

int kt_utf8_check(const unsigned char *p, size_t n, size_t *unfinished)
{
    size_t i = 0;
    while (i < n) {
        // Text is mostly ASCII: eight bytes at a time while none has its high bit set.
        while (n - i >= 8) {
            uint64_t w;
            memcpy(&w, p + i, 8);
            if (w & kHighBits)
                break;
            i += 8;
        }
        if (i == n)
            break;
        unsigned char c = p[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        lead_info l = lead(c);
        if (l.len == 0)
            return 0;
        size_t have = n - i < l.len ? n - i : l.len;
        if (have >= 2 && (p[i + 1] < l.lo || p[i + 1] > l.hi))
            return 0;
        for (size_t k = 2; k < have; k++)
            if ((p[i + k] & 0xc0) != 0x80)
                return 0;
        if (have < l.len) {
            if (unfinished != nullptr)
                *unfinished = have;
            return 1;
        }
        i += l.len;
    }
    if (unfinished != nullptr)
        *unfinished = 0;
    return 1;
}

int kt_utf8_valid(const unsigned char *p, size_t n)
{
    size_t unfinished = 0;
    return kt_utf8_check(p, n, &unfinished) && unfinished == 0;
}
