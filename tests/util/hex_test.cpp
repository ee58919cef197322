// Hex text of bytes and back.
#include "util/hex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Fixed vectors pin down each direction, then all 256 byte values pass through both.
TEST(Hex, ToHexIsLowerCaseHighNibbleFirst)
{
    const unsigned char in[] = {0x00, 0xff, 0x1a, 0xb2};
    char out[2 * sizeof(in) + 1];
    kt_to_hex(out, in, sizeof(in));
    EXPECT_STREQ(out, "00ff1ab2");
    // Even with no input the terminator is written, replacing the text of the previous call.
    kt_to_hex(out, in, 0);
    EXPECT_STREQ(out, "");
}

TEST(Hex, FromHexTakesEitherCaseAndZeroForOtherCharacters)
{
    const struct {
        const char *text;
        std::string bytes;
    } cases[] = {
        {"00FF", std::string("\x00\xff", 2)},
        {"00ff", std::string("\x00\xff", 2)},
        {"aB9c", "\xab\x9c"},
        {"zz", std::string(1, '\0')},
        {"g1", "\x01"},
        {"", ""},
    };
    for (const auto &c : cases) {
        unsigned char out[8];
        // n counts digits, so n / 2 bytes come out. out is not initialised: the zero expected
        // after them must have been written by kt_from_hex. In "g1" the g counts as 0, giving
        // 0x01.
        size_t n = std::char_traits<char>::length(c.text);
        kt_from_hex(out, c.text, n);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n / 2), c.bytes) << c.text;
        EXPECT_EQ(out[n / 2], 0);
    }
}

TEST(Hex, RoundTripsEveryByte)
{
    // back has one byte more than in for the terminating zero.
    unsigned char in[256], back[257];
    for (int i = 0; i < 256; i++)
        in[i] = static_cast<unsigned char>(i);
    char text[513];
    kt_to_hex(text, in, sizeof(in));
    kt_from_hex(back, text, 512);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(in), 256),
              std::string(reinterpret_cast<char *>(back), 256));
}

} // namespace
