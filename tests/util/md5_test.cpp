// MD5: the RFC 1321 suite, pieces and splits against one-shot hashing, the wiped context,
// and agreement with OpenSSL on random inputs.
#include "util/md5.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/hex.hpp"
#include "util/reference_tools.hpp"

namespace
{

// The parts add up to 16 + 8 + 64 = 88 bytes, so a new or widened member stops the build here.
static_assert(sizeof(kt_md5_ctx) == 4 * 4 + 2 * 4 + 64);

// The length comes from size(), so zero bytes inside the random inputs are hashed like other
// bytes.
std::string md5_hex(const std::string &s)
{
    kt_md5_ctx ctx;
    kt_md5_init(&ctx);
    kt_md5_update(&ctx, s.data(), s.size());
    unsigned char d[16];
    kt_md5_final(d, &ctx);
    // Two digits for each of the 16 bytes, plus the NUL that the conversion to std::string on
    // return relies on.
    char hex[33];
    kt_to_hex(hex, d, sizeof(d));
    return hex;
}

// The test suite of RFC 1321, appendix A.5.
TEST(Md5, Rfc1321Suite)
{
    const struct {
        const char *in, *hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(md5_hex(c.in), c.hex) << c.in;
}

TEST(Md5, PiecesHashLikeTheirConcatenation)
{
    char out[33];
    // Pieces are pointer and length pairs, and a null pointer ends the list. A bare 3 would be an
    // int, hence the explicit size_t.
    kt_md5(out, "abc", size_t{3}, nullptr);
    EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
    // A piece of length 0 in the middle must not end the list; the null pointer does that.
    kt_md5(out, "a", size_t{1}, "", size_t{0}, "bc", size_t{2}, nullptr);
    EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
    kt_md5(out, nullptr);
    EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");

    const unsigned char *msgs[] = {reinterpret_cast<const unsigned char *>("message "),
                                   reinterpret_cast<const unsigned char *>(""),
                                   reinterpret_cast<const unsigned char *>("digest")};
    const size_t lens[] = {8, 0, 6};
    unsigned char d[16];
    // The array form takes a count instead of an end marker: 8 + 0 + 6 bytes make up "message
    // digest".
    vn_hash_md5_v(3, msgs, lens, d);
    kt_to_hex(out, d, sizeof(d));
    EXPECT_STREQ(out, "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(Md5, SplitAtEveryPositionMatchesOneShot)
{
    std::string s;
    // 200 bytes fill three 64-byte blocks and leave 8 over.
    for (int i = 0; i < 200; i++)
        s += static_cast<char>(i * 7);
    const std::string whole = md5_hex(s);
    // Cuts 0 and 200 make one of the two updates empty. Cut 64 ends the first update on a block
    // boundary, and cut 63 leaves one byte for the second to complete the block.
    for (size_t cut = 0; cut <= s.size(); cut++) {
        kt_md5_ctx ctx;
        kt_md5_init(&ctx);
        kt_md5_update(&ctx, s.data(), cut);
        kt_md5_update(&ctx, s.data() + cut, s.size() - cut);
        unsigned char d[16];
        kt_md5_final(d, &ctx);
        char hex[33];
        kt_to_hex(hex, d, sizeof(d));
        ASSERT_EQ(whole, hex) << "cut at " << cut;
    }
}

TEST(Md5, FinalWipesTheContext)
{
    kt_md5_ctx ctx;
    kt_md5_init(&ctx);
    kt_md5_update(&ctx, "secret", 6);
    unsigned char d[16];
    kt_md5_final(d, &ctx);
    // The six message bytes are part of what must be gone, not just the running state.
    const unsigned char zero[sizeof(ctx)] = {};
    EXPECT_EQ(memcmp(&ctx, zero, sizeof(ctx)), 0);
}

// Random inputs against the system's openssl, all files in one invocation.
TEST(Md5, MatchesOpensslOnRandomInputs)
{
    if (!vn_test::have_tool("openssl"))
        GTEST_SKIP() << "openssl not installed";
    auto inputs = vn_test::reference_inputs(1321);
    std::vector<std::string> reference;
    // Digests come back in input order, so index i pairs them below; 32 is the hex length of 16
    // bytes.
    ASSERT_TRUE(vn_test::openssl_digests("md5", inputs, 32, &reference));
    for (size_t i = 0; i < inputs.size(); i++)
        EXPECT_EQ(md5_hex(inputs[i]), reference[i]) << "length " << inputs[i].size();
}

} // namespace
