// Formatting with a heap fallback, and the self-contained formatter against the C library.
#include "util/printf.hpp"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include <gtest/gtest.h>

#include "support/allocation_hook.hpp"
#include "util/formatted_text.hpp"

// The tables below hand formats to both formatters as data.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace
{

TEST(Avprintf, FitsInCallerBuffer)
{
    char mem[100];
    // vn_asprintf may replace this pointer, so it is kept apart from mem; comparing the two
    // afterwards tells whether the text went to the heap.
    char *buf = mem;
    // This hook lets every allocation through and only records sizes, so a last size of 0 means
    // that none was made.
    peers::AllocationHook rec([](size_t) { return false; });
    EXPECT_EQ(vn_asprintf(&buf, sizeof(mem), "%s-%d", "abcdefghijklmnopq", 42), 20);
    EXPECT_EQ(buf, mem);
    EXPECT_STREQ(buf, "abcdefghijklmnopq-42");
    EXPECT_EQ(rec.last_size(), 0u);
}

TEST(Avprintf, GrowsToHeap)
{
    const std::string text(150, 'x');
    char mem[100];
    char *buf = mem;
    peers::AllocationHook rec([](size_t) { return false; });
    EXPECT_EQ(vn_asprintf(&buf, sizeof(mem), "%s", text.c_str()), 150);
    ASSERT_NE(buf, mem);
    ASSERT_NE(buf, nullptr);
    // 150 characters and the terminating NUL.
    EXPECT_EQ(rec.last_size(), 151u);
    EXPECT_EQ(std::string(buf), text);
    // Once the pointer differs from the caller's array, the caller owns the block and has to free
    // it.
    free(buf);

    // An exact fit needs room for the NUL too.
    char small[2];
    buf = small;
    // "ab" needs 3 bytes with its NUL and so leaves the 2-byte array, while "a" below needs
    // exactly 2 and stays.
    EXPECT_EQ(vn_asprintf(&buf, sizeof(small), "%s", "ab"), 2);
    ASSERT_NE(buf, small);
    EXPECT_STREQ(buf, "ab");
    free(buf);
    // buf still holds the address just freed and must point at the array again before it is passed
    // in.
    buf = small;
    EXPECT_EQ(vn_asprintf(&buf, sizeof(small), "%s", "a"), 1);
    EXPECT_EQ(buf, small);
}

TEST(Avprintf, AllocationFailure)
{
    char mem[4];
    char *buf = mem;
    peers::AllocationHook rec(peers::every_allocation);
    // The text needs 9 bytes against 4, so the heap is tried and refused. The pointer becomes null
    // instead of staying on mem, and freeing it afterwards does no harm.
    EXPECT_EQ(vn_asprintf(&buf, sizeof(mem), "%s", "too long"), -1);
    EXPECT_EQ(buf, nullptr);
}

TEST(Avprintf, FormatterErrorReturnsNegativeWithoutRetrying)
{
    // Not representable in the C locale: the C library reports an error.
    const wchar_t wide[] = {static_cast<wchar_t>(0xe9), 0};
    char mem[16];
    char *buf = mem;
    peers::AllocationHook rec([](size_t) { return false; });
    EXPECT_LT(vn_asprintf(&buf, sizeof(mem), "x%lsy", wide), 0);
    EXPECT_EQ(buf, mem); // the caller's own buffer, nothing to free
    // The "x" before the failing conversion must not remain visible: after an error the buffer
    // reads as an empty string.
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(rec.last_size(), 0u);

    // A null buffer pointer is never written through; the text goes to the heap.
    buf = nullptr;
    // The size of 16 describes no memory when the pointer is null, so it must not be relied on.
    // After an error the pointer is still null.
    EXPECT_LT(vn_asprintf(&buf, 16, "x%lsy", wide), 0);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(vn_asprintf(&buf, 16, "%d", 7), 1);
    ASSERT_NE(buf, nullptr);
    EXPECT_STREQ(buf, "7");
    free(buf);
}

// The library's stack-then-heap text: short texts stay on the stack, long ones go to the heap
// and leave with the object or the next text, and a failure leaves no text at all (the
// leak checker of the sanitizer build sees what is not released).
TEST(FormattedText, StackHeapReuseAndFailure)
{
    const std::string longer(150, 'y');
    bool fail = false;
    // The hook reads fail by reference, so the test can turn failures on later without installing
    // another hook.
    peers::AllocationHook rec([&](size_t) { return fail; });
    formatted_text t;
    EXPECT_EQ(t.data(), nullptr);
    EXPECT_EQ(t.format("%s-%d", "short", 1), 7);
    EXPECT_EQ(std::string(t.data(), 7), "short-1");
    EXPECT_EQ(rec.last_size(), 0u);
    EXPECT_EQ(t.format("%s", longer.c_str()), 150);
    EXPECT_EQ(rec.last_size(), 151u);
    EXPECT_EQ(std::string(t.data(), 150), longer);
    EXPECT_EQ(t.format("%d", 42), 2); // the heap text is released here
    EXPECT_STREQ(t.data(), "42");

    fail = true;
    // The failed call also drops the earlier "42", so a caller cannot mistake old text for the new
    // result.
    EXPECT_LT(t.format("%s", longer.c_str()), 0);
    EXPECT_EQ(t.data(), nullptr);
    EXPECT_LT(t.length(), 0);
}

// One format with at most one argument, formatted by both formatters.
struct Arg {
    // The kind decides which field is read and which C type is passed; the fields it does not use
    // are left at zero or null in the tables.
    enum { NONE, INT, LONG, LLONG, SSIZE, UINT, ULONG, ULLONG, SIZE, STR, PTR, INT_STR } kind;
    // Also holds the width or precision that a * in the format takes, for INT_STR.
    long long i;
    unsigned long long u;
    const char *s;
};

// Passes the argument on with exactly the type its format expects. Both formatters are variadic
// and read their arguments by the format alone, so a cast to the wrong width here would be
// undefined behaviour, not a converted value.
template <typename F> int format_with(F f, char *buf, size_t size, const char *fmt, const Arg &a)
{
    switch (a.kind) {
    case Arg::NONE:
        return f(buf, size, fmt);
    case Arg::INT:
        return f(buf, size, fmt, static_cast<int>(a.i));
    case Arg::LONG:
        return f(buf, size, fmt, static_cast<long>(a.i));
    case Arg::LLONG:
        return f(buf, size, fmt, a.i);
    case Arg::SSIZE:
        return f(buf, size, fmt, static_cast<ssize_t>(a.i));
    case Arg::UINT:
        return f(buf, size, fmt, static_cast<unsigned>(a.u));
    case Arg::ULONG:
        return f(buf, size, fmt, static_cast<unsigned long>(a.u));
    case Arg::ULLONG:
        return f(buf, size, fmt, a.u);
    case Arg::SIZE:
        return f(buf, size, fmt, static_cast<size_t>(a.u));
    case Arg::STR:
        return f(buf, size, fmt, a.s);
    case Arg::PTR:
        return f(buf, size, fmt, reinterpret_cast<void *>(static_cast<uintptr_t>(a.u)));
    // The int comes first because a * takes its value before the text is read.
    case Arg::INT_STR:
        return f(buf, size, fmt, static_cast<int>(a.i), a.s);
    }
    // Not reached for the kinds listed; a negative result cannot be taken for a length.
    return -2;
}

struct Case {
    const char *fmt;
    Arg arg;
};

// Only formats on which both formatters agree belong here. Zero padding, for instance, is tested
// with 42 and not with -42, and %p with a non-null pointer, because the results differ there.
const Case same_as_libc[] = {
    {"plain text", {Arg::NONE, 0, 0, nullptr}},
    {"", {Arg::NONE, 0, 0, nullptr}},
    {"%s", {Arg::STR, 0, 0, "hello"}},
    {"[%5s]", {Arg::STR, 0, 0, "ab"}},
    {"[%2s]", {Arg::STR, 0, 0, "abcdef"}},
    {"[%.1s]", {Arg::STR, 0, 0, "ab"}},
    {"[%.3s]", {Arg::STR, 0, 0, "abcdef"}},
    {"[%6.3s]", {Arg::STR, 0, 0, "abcdef"}},
    {"[%*s]", {Arg::INT_STR, 4, 0, "ab"}},
    {"[%.*s]", {Arg::INT_STR, 2, 0, "abcdef"}},
    {"%c!", {Arg::INT, 'Z', 0, nullptr}},
    {"%d", {Arg::INT, 0, 0, nullptr}},
    {"%d", {Arg::INT, -7, 0, nullptr}},
    {"%d", {Arg::INT, INT_MIN, 0, nullptr}},
    {"%d", {Arg::INT, INT_MAX, 0, nullptr}},
    {"%05d", {Arg::INT, 42, 0, nullptr}},
    {"%01d", {Arg::INT, 1234, 0, nullptr}},
    {"%ld", {Arg::LONG, LONG_MIN, 0, nullptr}},
    {"%lld", {Arg::LLONG, -1234567890123LL, 0, nullptr}},
    {"%zd", {Arg::SSIZE, -99, 0, nullptr}},
    {"%u", {Arg::UINT, 0, 4294967295u, nullptr}},
    {"%lu", {Arg::ULONG, 0, ULONG_MAX, nullptr}},
    {"%zu", {Arg::SIZE, 0, SIZE_MAX, nullptr}},
    {"%llu", {Arg::ULLONG, 0, 1ULL << 63, nullptr}},
    {"%x", {Arg::UINT, 0, 0xdeadbeef, nullptr}},
    {"%lx", {Arg::ULONG, 0, 255, nullptr}},
    {"%08x", {Arg::UINT, 0, 0xbeef, nullptr}},
    {"%zx", {Arg::SIZE, 0, SIZE_MAX, nullptr}},
    {"%llx", {Arg::ULLONG, 0, 0x123456789abcULL, nullptr}},
    {"%020lu", {Arg::ULONG, 0, 12345, nullptr}},
    {"%p", {Arg::PTR, 0, 0x7fff1234, nullptr}},
};

// Gives the va_list formatter the variadic form that format_with calls; libc_fmt does the same for
// the C library.
int c_fmt(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = c_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return r;
}

int libc_fmt(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return r;
}

TEST(CSnprintf, AgreesWithLibcOnCommonFormats)
{
    for (const Case &c : same_as_libc) {
        SCOPED_TRACE(c.fmt);
        // Full buffer, and every truncation of it down to size 0.
        char want[128], got[128];
        int n_want = format_with(libc_fmt, want, sizeof(want), c.fmt, c.arg);
        int n_got = format_with(c_fmt, got, sizeof(got), c.fmt, c.arg);
        ASSERT_EQ(n_got, n_want);
        EXPECT_STREQ(got, want);
        // Each size in this range truncates, since the whole text needs n_want + 1 bytes: "hello"
        // is tried with sizes 0 to 5.
        for (size_t size = 0; size <= static_cast<size_t>(n_want); size++) {
            // Both buffers are refilled on each pass so that bytes left untouched compare equal
            // and leftovers of the previous size cannot hide a difference.
            memset(want, 'A', sizeof(want));
            memset(got, 'A', sizeof(got));
            // The result is the length of the full text, however little of it fits.
            EXPECT_EQ(format_with(c_fmt, got, size, c.fmt, c.arg), n_want);
            format_with(libc_fmt, want, size, c.fmt, c.arg);
            // One byte more than the size is compared, which shows a write just past the end. For
            // size 0 it shows that not even a NUL was written.
            EXPECT_EQ(memcmp(got, want, size + 1), 0) << "size " << size;
        }
    }
    char buf[32];
    EXPECT_EQ(c_snprintf(buf, sizeof(buf), "<%s|%s>", "x", "yz"), 6);
    EXPECT_STREQ(buf, "<x|yz>");
}

TEST(CSnprintf, OwnRulesWhereLibcDiffers)
{
    struct Own {
        const char *fmt;
        Arg arg;
        const char *want;
    } cases[] = {
        {"%05d", {Arg::INT, -42, 0, nullptr}, "-00042"}, // sign not counted in the width
        {"%5d", {Arg::INT, 42, 0, nullptr}, "42"},       // width only with the zero flag
        {"%5x", {Arg::UINT, 0, 255, nullptr}, "ff"},
        {"%.0s", {Arg::STR, 0, 0, "ab"}, "ab"}, // precision 0: no limit
        {"[%.*s]", {Arg::INT_STR, -1, 0, "ab"}, "[ab]"},
        {"[%*s]", {Arg::INT_STR, -4, 0, "ab"}, "[ab]"}, // negative width: no padding
        {"[%3s]", {Arg::STR, 0, 0, nullptr}, "[   ]"},  // null text: only the spaces
        {"%p", {Arg::PTR, 0, 0, nullptr}, "0x0"},
        {"%5c|", {Arg::INT, 'q', 0, nullptr}, "q|"}, // width ignored for c
        {"%050d", {Arg::INT, 7, 0, nullptr}, "000000000000000000000000000000000000007"},
        {"%0*d", {Arg::INT_STR, 4, 0, nullptr}, nullptr}, // checked below
    };
    for (const Own &c : cases) {
        // The row with no expected text is skipped: format_with would pass a string where %d
        // expects an int. The direct call after the loop covers that format.
        if (c.want == nullptr)
            continue;
        SCOPED_TRACE(c.fmt);
        char buf[64];
        EXPECT_EQ(format_with(c_fmt, buf, sizeof(buf), c.fmt, c.arg),
                  static_cast<int>(strlen(c.want)));
        EXPECT_STREQ(buf, c.want);
    }
    char buf[16];
    EXPECT_EQ(c_snprintf(buf, sizeof(buf), "%0*d", 4, 7), 4);
    EXPECT_STREQ(buf, "0007");

    // Three characters and the NUL fill the 4 bytes, yet the result is the full length of 5.
    EXPECT_EQ(c_snprintf(buf, 4, "%s", "hello"), 5);
    EXPECT_STREQ(buf, "hel");
    memset(buf, 'A', sizeof(buf));
    EXPECT_EQ(c_snprintf(buf, 0, "%s", "hello"), 5);
    EXPECT_EQ(buf[0], 'A');
}

// The program stops, and says why.
TEST(CSnprintfDeathTest, UnsupportedConversionsAbort)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char buf[16];
    // Even the escaped percent sign is refused, so a literal one has to be passed as an argument,
    // for example through %c.
    EXPECT_DEATH(c_snprintf(buf, sizeof(buf), "100%%"), "conversion not supported");
    EXPECT_DEATH(c_snprintf(buf, sizeof(buf), "%f", 1.5), "conversion not supported");
    EXPECT_DEATH(c_snprintf(buf, sizeof(buf), "%hd", 1), "length modifier not supported");
    EXPECT_DEATH(c_snprintf(buf, sizeof(buf), "%jd", static_cast<intmax_t>(1)),
                 "length modifier not supported");
    const char *trailing = "trailing %";
    // The format ends right after the percent sign, and its NUL must be treated as an unknown
    // conversion, not skipped over.
    EXPECT_DEATH(c_fmt(buf, sizeof(buf), trailing), "conversion not supported");
}

TEST(CItoa, DigitsPaddingAndRoom)
{
    struct ItoaCase {
        int64_t v;
        // width counts digits only and applies only when zero is set: -42 with width 5 gives a
        // sign and five digits, and 255 with width 8 but no zero flag stays "ff". A width of 100
        // is not honoured in full.
        int base, zero, width;
        const char *want;
    } cases[] = {
        {0, 10, 0, 0, "0"},
        {-42, 10, 1, 5, "-00042"},
        {255, 16, 0, 8, "ff"},
        {255, 16, 1, 4, "00ff"},
        {INT64_MIN, 10, 0, 0, "-9223372036854775808"},
        {INT64_MAX, 16, 0, 0, "7fffffffffffffff"},
        {1, 10, 1, 100, "000000000000000000000000000000000000001"},
    };
    for (const ItoaCase &c : cases) {
        SCOPED_TRACE(c.want);
        char buf[64];
        // Zeroed first so that the text is terminated even if c_itoa writes only its characters,
        // as it does in the short-buffer check below.
        memset(buf, 0, sizeof(buf));
        EXPECT_EQ(c_itoa(buf, sizeof(buf), c.v, c.base, c.zero, c.width),
                  static_cast<int>(strlen(c.want)));
        EXPECT_STREQ(buf, c.want);
    }
    char small[4] = {'x', 'x', 'x', 'x'};
    // With room for 3, exactly "-12" is written and no NUL, so the fourth byte keeps its "x". The
    // result is still the full length of "-12345".
    EXPECT_EQ(c_itoa(small, 3, -12345, 10, 0, 0), 6);
    EXPECT_EQ(std::string(small, 4), "-12x");
    // The limit ends the count before the NUL is reached; in the next call the NUL ends it before
    // the limit.
    EXPECT_EQ(c_strnlen("abc", 2), 2u);
    EXPECT_EQ(c_strnlen("abc", 10), 3u);
}

} // namespace
