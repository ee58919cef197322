// SHA-1 and HMAC-SHA-1: published vectors and the RFC 2202 cases, pieces and splits against
// one-shot hashing, the wiped context, and agreement with OpenSSL on random inputs.
#include "util/sha1.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/base64.hpp"
#include "util/hex.hpp"
#include "util/reference_tools.hpp"

namespace
{

// 20 + 8 + 64 = 92 bytes, the sum of the parts; a changed member stops the build here.
static_assert(sizeof(kt_sha1_ctx) == 5 * 4 + 2 * 4 + 64);

// Borrows the string's memory without copying, so the string must outlive the use of the pointer
// and stay unchanged.
const unsigned char *bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

// Sized for two digits a byte and the NUL that kt_to_hex writes; the NUL is then dropped, so the
// string compares equal to a plain literal. A 20-byte digest takes 41 characters and returns 40.
std::string hex(const unsigned char *d, size_t n)
{
    std::string h(2 * n + 1, '\0');
    kt_to_hex(h.data(), d, n);
    h.pop_back();
    return h;
}

// Feeds the same text repeat times into one context, which hashes a long message without building
// it in memory. Lengths are passed as uint32_t, so a single text has to stay below 4 GiB.
std::string sha1_hex(const std::string &s, size_t repeat = 1)
{
    kt_sha1_ctx ctx;
    kt_sha1_init(&ctx);
    for (size_t i = 0; i < repeat; i++)
        kt_sha1_update(&ctx, s.data(), static_cast<uint32_t>(s.size()));
    unsigned char d[20];
    kt_sha1_final(d, &ctx);
    return hex(d, sizeof(d));
}

std::string hmac_hex(const std::string &key, const std::string &data)
{
    unsigned char d[20];
    kt_hmac_sha1(bytes(key), key.size(), bytes(data), data.size(), d);
    return hex(d, sizeof(d));
}

// FIPS 180-1 appendices A-C and the fourth test of RFC 3174.
TEST(Sha1, PublishedVectors)
{
    EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // 1000 times 1000 bytes is the message of one million 'a'. As 1000 is not a multiple of 64,
    // the updates begin at varying places within a block.
    EXPECT_EQ(sha1_hex(std::string(1000, 'a'), 1000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    // Here the text is exactly 64 bytes, so each of the ten updates is one whole block.
    EXPECT_EQ(sha1_hex("0123456701234567012345670123456701234567012345670123456701234567", 10),
              "dea356a2cddd90c7a7ecedc5ebb563934f460452");
}

// RFC 2202, section 3: all seven HMAC-SHA-1 test cases.
TEST(HmacSha1, Rfc2202Cases)
{
    // 80 bytes exceed the 64-byte block, so the last two cases go through the hashing of the key.
    const std::string k80(80, '\xaa');
    // Key and data are strings, so their lengths come from size(). The key written as escapes
    // holds the 25 bytes 0x01 to 0x19; with no zero among them, the literal converts at full
    // length.
    const struct {
        std::string key, data;
        const char *hex;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15"
         "\x16\x17\x18\x19",
         std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation",
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {k80, "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {k80, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hmac_hex(c.key, c.data), c.hex) << c.data;
}

// A key longer than the block is replaced by its digest; one of exactly 64 bytes is not.
TEST(HmacSha1, KeyLengthBoundary)
{
    // The two lengths sit on either side of the limit: 64 bytes fill the block as they are, 65 do
    // not fit.
    for (size_t len : {64, 65}) {
        std::string key(len, 'k');
        unsigned char kd[20];
        const unsigned char *msgs[] = {bytes(key)};
        const size_t lens[] = {key.size()};
        vn_hash_sha1_v(1, msgs, lens, kd);
        // The digest becomes a 20-byte key with an explicit length, because it may contain zero
        // bytes.
        std::string hashed(reinterpret_cast<char *>(kd), sizeof(kd));
        // At 65 bytes the key and its digest must give the same HMAC. At 64 they must differ,
        // which would catch a limit that is off by one.
        if (len > 64)
            EXPECT_EQ(hmac_hex(key, "data"), hmac_hex(hashed, "data"));
        else
            EXPECT_NE(hmac_hex(key, "data"), hmac_hex(hashed, "data"));
    }
}

// The WebSocket accept value of RFC 6455 section 1.3: the key and the GUID as two pieces.
TEST(Sha1, VectorFormHashesTheConcatenation)
{
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const unsigned char *msgs[] = {bytes(key), bytes(guid)};
    const size_t lens[] = {key.size(), guid.size()};
    unsigned char d[20];
    vn_hash_sha1_v(2, msgs, lens, d);
    // 20 bytes encode to seven groups of four characters, 28, plus the NUL.
    char b64[29];
    kt_base64_encode(d, sizeof(d), b64);
    EXPECT_STREQ(b64, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

    // With a count of 0 both arrays may be null, and the result is the digest of the empty
    // message.
    vn_hash_sha1_v(0, nullptr, nullptr, d);
    EXPECT_EQ(hex(d, sizeof(d)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Sha1, SplitAtEveryPositionMatchesOneShot)
{
    // 200 varied bytes span three whole blocks and part of a fourth.
    std::string s;
    for (int i = 0; i < 200; i++)
        s += static_cast<char>(i * 13);
    const std::string whole = sha1_hex(s);
    // Both ends are included, so the first or the second update is empty at cuts 0 and 200. In
    // between, the first update leaves every possible number of bytes waiting in a block.
    for (size_t cut = 0; cut <= s.size(); cut++) {
        kt_sha1_ctx ctx;
        kt_sha1_init(&ctx);
        kt_sha1_update(&ctx, s.data(), static_cast<uint32_t>(cut));
        kt_sha1_update(&ctx, s.data() + cut, static_cast<uint32_t>(s.size() - cut));
        unsigned char d[20];
        kt_sha1_final(d, &ctx);
        ASSERT_EQ(whole, hex(d, sizeof(d))) << "cut at " << cut;
    }
}

TEST(Sha1, FinalWipesTheContext)
{
    kt_sha1_ctx ctx;
    kt_sha1_init(&ctx);
    kt_sha1_update(&ctx, "secret", 6);
    unsigned char d[20];
    kt_sha1_final(d, &ctx);
    // The whole context is compared, so the message bytes must be gone along with the state.
    const unsigned char zero[sizeof(ctx)] = {};
    EXPECT_EQ(memcmp(&ctx, zero, sizeof(ctx)), 0);
}

TEST(Sha1, MatchesOpensslOnRandomInputs)
{
    if (!vn_test::have_tool("openssl"))
        GTEST_SKIP() << "openssl not installed";
    auto inputs = vn_test::reference_inputs(180);
    std::vector<std::string> reference;
    // 40 is the hex length of the 20-byte digest.
    ASSERT_TRUE(vn_test::openssl_digests("sha1", inputs, 40, &reference));
    for (size_t i = 0; i < inputs.size(); i++)
        EXPECT_EQ(sha1_hex(inputs[i]), reference[i]) << "length " << inputs[i].size();
}

// Keys of every length class (empty, short, exactly one block, longer) against openssl.
TEST(HmacSha1, MatchesOpensslOnRandomInputs)
{
    if (!vn_test::have_tool("openssl"))
        GTEST_SKIP() << "openssl not installed";
    // Deletes the input files at the end of the test, also when an ASSERT returns early.
    vn_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    auto inputs = vn_test::reference_inputs(2104);
    // Keys have their own generator with a fixed seed, so a failure comes back with the same keys
    // on the next run.
    std::mt19937 rng(2202);
    const size_t key_lens[] = {0, 1, 20, 63, 64, 65, 100, 200};
    for (size_t i = 0; i < inputs.size(); i++) {
        // The eight key lengths take turns: input 0 gets an empty key, input 5 one of 65 bytes,
        // input 8 an empty one again. With 50 inputs each length is used at least six times.
        std::string key = vn_test::random_bytes(rng, key_lens[i % std::size(key_lens)]);
        std::string key_hex(2 * key.size() + 1, '\0');
        kt_to_hex(key_hex.data(), key.data(), key.size());
        // Without the NUL an empty key leaves an empty text, which the check below depends on. One
        // zero byte can replace it because HMAC fills short keys with zeros up to the block size.
        key_hex.pop_back();
        // openssl refuses an empty hexkey; an empty key is the same as one zero byte.
        if (key_hex.empty())
            key_hex = "00";
        std::string file = dir.write("in" + std::to_string(i), inputs[i]);
        std::string out;
        // The key is part of the command, so each input needs its own run, unlike the plain
        // digests.
        ASSERT_TRUE(vn_test::run_capture("openssl dgst -sha1 -mac HMAC -macopt hexkey:" + key_hex +
                                             " -r " + vn_test::shell_quote(file),
                                         &out));
        // With -r the digest comes first on the line and the file name after it, so the first 40
        // characters are enough.
        EXPECT_EQ(hmac_hex(key, inputs[i]), out.substr(0, 40))
            << "key length " << key.size() << ", data length " << inputs[i].size();
    }
}

} // namespace
