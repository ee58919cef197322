// Percent-encoding of URL text: what is escaped, the caller's safe set, every byte, and a
// failed allocation.
#include "util/url.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/allocation_hook.hpp"

namespace
{

// Checks the text the URL encoder makes and what it returns when memory runs out. Successful
// results go through take, which checks the slice and its terminator, copies it and frees the
// buffer, so a slice must not be used after that call. The allocation test expects null slices and
// looks at them directly instead.
std::string take(vn_str s)
{
    EXPECT_NE(s.p, nullptr);
    if (s.p == nullptr)
        return "<null>";
    EXPECT_EQ(s.p[s.len], '\0');
    std::string r(s.p, s.len);
    free(const_cast<char *>(s.p));
    return r;
}

TEST(UrlEncode, EscapesWhatIsNotSafe)
{
    const struct {
        std::string in;
        unsigned flags;
        const char *out;
    } cases[] = {
        {"a b/c?", 0, "a%20b/c%3f"},
        {"a b/c?", VN_URL_ENCODE_F_SPACE_AS_PLUS | VN_URL_ENCODE_F_UPPERCASE_HEX, "a+b/c%3F"},
        {"a b", VN_URL_ENCODE_F_SPACE_AS_PLUS, "a+b"},
        {"\xc3\xa9", 0, "%c3%a9"},
        {"\xc3\xa9", VN_URL_ENCODE_F_UPPERCASE_HEX, "%C3%A9"},
        {"._-$,;~()/", 0, "._-$,;~()/"},
        {"AZaz09", 0, "AZaz09"},
        {"+&=%#", 0, "%2b%26%3d%25%23"},
        {std::string("a\0b", 3), 0, "a%00b"},
        {"", 0, ""},
    };
    for (const auto &c : cases) {
        // Built from pointer and size, so the row with a zero byte inside keeps its 3 bytes.
        vn_str src = vn_mk_str_n(c.in.data(), c.in.size());
        vn_str out = c.flags == 0 ? vn_url_encode(src)
                                  : vn_url_encode_opt(src, vn_mk_str("._-$,;~()/"), c.flags);
        EXPECT_EQ(take(out), c.out) << c.in;
    }
}

TEST(UrlEncode, SafeSetIsTheCallers)
{
    EXPECT_EQ(take(vn_url_encode_opt(vn_mk_str("a/b.c"), vn_mk_str(nullptr), 0)), "a%2fb%2ec");
    EXPECT_EQ(take(vn_url_encode_opt(vn_mk_str("a/b.c"), vn_mk_str("."), 0)), "a%2fb.c");
    // A safe set cannot let bytes above 127 through.
    EXPECT_EQ(take(vn_url_encode_opt(vn_mk_str("\xe9"), vn_mk_str("\xe9"), 0)), "%e9");
}

TEST(UrlEncode, EveryByteEncodesToSafeOrEscape)
{
    std::string all;
    for (int i = 0; i < 256; i++)
        all += static_cast<char>(i);
    std::string out = take(vn_url_encode(vn_mk_str_n(all.data(), all.size())));
    size_t plain = 0, escapes = 0;
    for (size_t i = 0; i < out.size(); i++) {
        if (out[i] == '%') {
            // An escape needs two bytes after its percent sign.
            ASSERT_LE(i + 2, out.size() - 1);
            escapes++;
            i += 2;
        } else {
            plain++;
        }
    }
    // 62 letters and digits and the 10 marks ._-$,;~()/ stay as they are, which leaves 184
    // escapes.
    EXPECT_EQ(plain, 62u + 10u);
    EXPECT_EQ(plain + escapes, 256u);
}

// Without memory the result is the null slice, and nothing leaks.
TEST(UrlEncode, AllocationFailureGivesNullSlice)
{
    vn_str out, empty;
    {
        peers::AllocationHook no_memory(peers::every_allocation);
        out = vn_url_encode(vn_mk_str("a b"));
        empty = vn_url_encode(vn_mk_str(""));
    }
    EXPECT_EQ(out.p, nullptr);
    EXPECT_EQ(out.len, 0u);
    EXPECT_EQ(empty.p, nullptr);
}

} // namespace
