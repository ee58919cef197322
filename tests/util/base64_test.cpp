// Base64: the RFC 4648 vectors, the streaming encoder and the printers, where decoding
// stops, and agreement with coreutils on random inputs.
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "util/mbuf.hpp"
#include "util/reference_tools.hpp"

namespace
{

struct FreeDeleter {
    void operator()(void *p) const
    {
        free(p);
    }
};
using HeapBlock = std::unique_ptr<char, FreeDeleter>;

// Encodes into a heap block of exactly the documented size, so an overrun is caught.
std::string encode(const std::string &s)
{
    size_t need = 4 * ((s.size() + 2) / 3) + 1;
    HeapBlock dst(static_cast<char *>(malloc(need)));
    kt_base64_encode(s.data(), static_cast<int>(s.size()), dst.get());
    EXPECT_EQ(strlen(dst.get()), need - 1);
    return dst.get();
}

struct Decoded {
    int consumed;
    std::string out;
};

// Decodes an exact-size copy of the text into an exact-size destination.
Decoded decode(const std::string &text)
{
    HeapBlock src(static_cast<char *>(malloc(text.size() + 1)));
    memcpy(src.get(), text.data(), text.size());
    size_t need = 3 * (text.size() / 4) + 1;
    HeapBlock dst(static_cast<char *>(malloc(need)));
    int dec_len = -1;
    int consumed = kt_base64_decode(src.get(), static_cast<int>(text.size()), dst.get(), &dec_len);
    EXPECT_GE(dec_len, 0);
    EXPECT_EQ(dst.get()[dec_len], '\0');
    return {consumed, std::string(dst.get(), static_cast<size_t>(dec_len))};
}

// RFC 4648, section 10.
const struct {
    const char *plain, *encoded;
} kRfcVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, Rfc4648Vectors)
{
    for (const auto &v : kRfcVectors) {
        EXPECT_EQ(encode(v.plain), v.encoded);
        Decoded d = decode(v.encoded);
        EXPECT_EQ(d.consumed, static_cast<int>(strlen(v.encoded)));
        EXPECT_EQ(d.out, v.plain);
    }
}

void collect(char c, void *user_data)
{
    static_cast<std::string *>(user_data)->push_back(c);
}

TEST(Base64, StreamingEncoderEmitsEachCharacterInOrder)
{
    std::string got;
    kt_base64_ctx ctx;
    kt_base64_init(&ctx, collect, &got);
    kt_base64_update(&ctx, "a", 1);
    kt_base64_update(&ctx, "b", 1);
    EXPECT_EQ(got, "");
    kt_base64_finish(&ctx);
    EXPECT_EQ(got, "YWI=");
    EXPECT_EQ(ctx.chunk_size, 2);

    // Any split of the input gives the one-shot encoding.
    const std::string s = "any carnal pleasure.";
    for (size_t cut = 0; cut <= s.size(); cut++) {
        got.clear();
        kt_base64_init(&ctx, collect, &got);
        kt_base64_update(&ctx, s.data(), cut);
        kt_base64_update(&ctx, s.data() + cut, s.size() - cut);
        kt_base64_finish(&ctx);
        ASSERT_EQ(got, encode(s)) << "cut at " << cut;
    }

    got.clear();
    kt_base64_init(&ctx, collect, &got);
    kt_base64_update(&ctx, "abc", 3);
    kt_base64_finish(&ctx);
    EXPECT_EQ(got, "YWJj");
}

TEST(Base64, PrintsToStreamAndAppendsToBuffer)
{
    char text[64] = {};
    FILE *f = fmemopen(text, sizeof(text) - 1, "w");
    ASSERT_NE(f, nullptr);
    kt_fprint_base64(f, "fooba", 5);
    fclose(f);
    EXPECT_STREQ(text, "Zm9vYmE=");

    mbuf mb{};
    mbuf_append(&mb, "Basic ", 6);
    vn_mbuf_append_base64(&mb, "user:pass", 9);
    EXPECT_EQ(std::string(mb.buf, mb.len), "Basic dXNlcjpwYXNz");
    mbuf_free(&mb);

    char dst[16];
    vn_base64_encode("ab", 2, dst);
    EXPECT_STREQ(dst, "YWI=");
    EXPECT_EQ(vn_base64_decode("YWI=", 4, dst), 4);
    EXPECT_STREQ(dst, "ab");
}

// Malformed input: the result says how far decoding got.
TEST(Base64, DecodingStopsWhereTheInputGoesWrong)
{
    const struct {
        std::string text;
        int consumed;
        std::string out;
    } cases[] = {
        {"YWJj", 4, "abc"},
        {"YQ==", 4, "a"},
        {"YWJjZA", 4, "abc"}, // two trailing characters: not a group, not consumed
        {"YWJjZ", 4, "abc"},
        {"YW!j", 0, ""}, // invalid character: the group is not consumed
        {"YWJjYW!j", 4, "abc"},
        {"YQ==YWJj", 4, "a"}, // nothing after the first padded group
        {"YWI=YWJj", 4, "ab"},
        {"Y===", 4, ""}, // padding in the second place: no output
        {"====", 4, ""},
        {"YQ=j", 4, "a"},
        {"YWJj\nYWJj", 4, "abc"}, // no line breaks allowed
        {"YW Jj", 0, ""},
        {std::string("YW\0j", 4), 0, ""},
        {"", 0, ""},
        {"abc", 0, ""},
        // bytes of 0x80 and above are looked up by their low seven bits
        {"\xd9\xd7\xca\xea", 4, "abc"},
    };
    for (const auto &c : cases) {
        Decoded d = decode(c.text);
        EXPECT_EQ(d.consumed, c.consumed) << c.text;
        EXPECT_EQ(d.out, c.out) << c.text;
    }

    char dst[4];
    EXPECT_EQ(kt_base64_decode("YWJj", -5, dst, nullptr), 0);
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(kt_base64_decode("YWJj", 4, dst, nullptr), 4);
    EXPECT_STREQ(dst, "abc");
}

// Random inputs against coreutils' base64, then decoded back.
TEST(Base64, MatchesCoreutilsOnRandomInputs)
{
    if (!vn_test::have_tool("base64"))
        GTEST_SKIP() << "base64 not installed";
    vn_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    auto inputs = vn_test::reference_inputs(4648);
    for (size_t i = 0; i < inputs.size(); i++) {
        std::string file = dir.write("in" + std::to_string(i), inputs[i]);
        std::string ref;
        ASSERT_TRUE(vn_test::run_capture("base64 -w0 " + vn_test::shell_quote(file), &ref));
        EXPECT_EQ(encode(inputs[i]), ref) << "length " << inputs[i].size();
        Decoded d = decode(ref);
        EXPECT_EQ(d.consumed, static_cast<int>(ref.size()));
        EXPECT_EQ(d.out, inputs[i]) << "length " << inputs[i].size();
    }
}

} // namespace
