// Logger prefix, levels and per-file levels; hex dump format.
#include "util/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace
{

// Collects what the logger writes.
class LogTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The stream owns a growing heap block; data_ and size_ are brought up to date only by a
        // flush or a close.
        stream_ = open_memstream(&data_, &size_);
        ASSERT_NE(stream_, nullptr);
        kt_log_set_file(stream_);
    }
    void TearDown() override
    {
        // Level, per-file levels and stream are global to the logger, so they are put back for the
        // next test. The logger lets go of the stream before it is closed, and data_ is freed last
        // because fclose may still write to the block.
        kt_log_set_level(KT_LOG_ERROR);
        kt_log_set_file_level(nullptr);
        kt_log_set_file(nullptr);
        fclose(stream_);
        free(data_);
    }
    std::string output()
    {
        // The stream is not rewound, so this returns everything logged since SetUp, not just the
        // last message.
        fflush(stream_);
        return std::string(data_, size_);
    }
    // One statement as the call sites write it.
    int log(int level, const char *file, int line, const char *msg)
    {
        // The prefix call decides whether the statement is printed at all; the message may follow
        // only when it returned nonzero.
        int printed = kt_log_print_prefix(level, file, line);
        if (printed)
            kt_log_printf("%s", msg);
        return printed;
    }

    FILE *stream_ = nullptr;
    char *data_ = nullptr;
    size_t size_ = 0;
};

TEST(LogDefaults, ErrorsOnlyToStandardError)
{
    // These checks read the logger's untouched globals, so any test running earlier in the same
    // process has to restore them.
    EXPECT_EQ(kt_log_level, 0);
    EXPECT_EQ(kt_log_cur_msg_level, KT_LOG_NONE);
    EXPECT_EQ(kt_log_file, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kt_log_print_prefix(KT_LOG_DEBUG, "a.cpp", 1), 0);
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%s", "not printed"));
    VN_LOG(KT_LOG_ERROR, ("boom %d", 7));
    const std::string err = testing::internal::GetCapturedStderr();
    // With no stream set, the logger has fallen back to stderr and stored it in kt_log_file.
    EXPECT_EQ(kt_log_file, stderr);
    // The subtraction reaches back to the line of the "boom" statement; adding or removing a line
    // between the two breaks the test.
    const std::string where = "log_test.cpp:" + std::to_string(__LINE__ - 3);
    EXPECT_EQ(err, where + std::string(24 - where.size(), ' ') + "boom 7\n");
    // Drops the stored stderr, so that the null default holds again.
    kt_log_set_file(nullptr);
}

TEST_F(LogTest, PrefixFormat)
{
    struct Case {
        const char *file;
        int line;
        const char *want;
    } cases[] = {
        {"src/net/server", 42, "server:42               "},
        {"server", 0, "server:0                "},
        {"C:\\src\\win.c", 7, "win.c:7                 "},
        {"dir/", 3, ":3                      "},
        {"abcdefghijklmnopqrstuvwxyz01234", 12345, "abcdefghijklmnopq:12345 "}, // cut to 17
        {"abcdefghijklmnopqrstuvwxyz01234", 5, "abcdefghijklmnopqrstu:5 "},     // cut to 21
        {"x.c", 1234567, "x.c:1234567             "},                           // wider
        {"abcdefghijklmnopqrstuvwxyz", 999999, "abcdefghijklmnopq:99999 "},     // kept in 24
    };
    // Name, colon and line number are padded to 24 columns, the last one a space. A long name
    // gives way to the number: for 12345 it keeps 17 characters (17 + 1 + 5 = 23), for 5 it keeps
    // 21 (21 + 1 + 1 = 23). With 999999 the name still gets 17, so the number loses its last
    // digit.
    kt_log_set_level(KT_LOG_VERBOSE_DEBUG);
    std::string want;
    for (const Case &c : cases) {
        // Guards the table itself against a miscounted run of spaces.
        ASSERT_EQ(strlen(c.want), 24u) << c.want;
        EXPECT_EQ(log(KT_LOG_DEBUG, c.file, c.line, "m"), 1);
        want += std::string(c.want) + "m\n";
    }
    EXPECT_EQ(output(), want);
}

TEST_F(LogTest, CurrentMessageLevel)
{
    kt_log_set_level(KT_LOG_DEBUG);
    ASSERT_EQ(kt_log_print_prefix(KT_LOG_DEBUG, "f.c", 1), 1);
    // The prefix call records the level of the message under way, and kt_log_printf resets it once
    // the message is out. It also adds the newline.
    EXPECT_EQ(kt_log_cur_msg_level, KT_LOG_DEBUG);
    kt_log_printf("x=%d", 5);
    EXPECT_EQ(kt_log_cur_msg_level, KT_LOG_NONE);
    EXPECT_EQ(output(), "f.c:1                   x=5\n");
}

TEST_F(LogTest, GlobalAndPerFileLevels)
{
    struct Case {
        const char *file_levels; // null: none
        int global, level;
        const char *file;
        int line;
        int want;
    } cases[] = {
        {nullptr, 0, 0, "a.c", 1, 1},
        {nullptr, 0, 1, "a.c", 1, 0},
        {nullptr, 3, 3, "a.c", 1, 1},
        {nullptr, 3, 4, "a.c", 1, 0},
        {nullptr, -1, 0, "a.c", 1, 0},
        {"server=4", 0, 4, "lib/server.cpp", 10, 1},
        {"server=4", 0, 1, "lib/other.cpp", 10, 0},
        {"server=4", 0, 0, "lib/other.cpp", 10, 1},
        {"server=", 0, 4, "server.cpp", 10, 0},           // empty value: ignored
        {"server:12=0,server=4", 0, 3, "server", 123, 0}, // first match wins
        {"server:12=0,server=4", 0, 3, "server", 13, 1},
        {"server=4,server:12=0", 0, 3, "server", 123, 1},
        {"x=1,server.cpp:7=39", 0, 3, "server.cpp", 77, 1}, // only the first digit counts
        {"x=1,server.cpp:7=39", 0, 4, "server.cpp", 77, 0},
        {"=4", 0, 4, "any.c", 1, 1},           // empty key starts everything
        {" server=4", 0, 4, "server.c", 1, 0}, // nothing is trimmed
        {"server=0", 4, 3, "server.c", 1, 0},  // can lower a file's level
        {"server=0", 4, 3, "other.c", 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.file_levels ? c.file_levels : "(none)") << " "
                                        << c.file << ":" << c.line << " level " << c.level);
        kt_log_set_file_level(c.file_levels);
        kt_log_set_level(c.global);
        // Output piles up over the cases, so each one is measured by how much it added.
        const size_t before = output().size();
        EXPECT_EQ(log(c.level, c.file, c.line, "m"), c.want);
        // 24 columns of prefix, the "m" and a newline make 26.
        EXPECT_EQ(output().size() - before, c.want ? 26u : 0u);
    }
}

TEST(HexDump, Format)
{
    char buf[512];
    // Each of the 11 bytes absent from the row leaves 3 blanks, 33 in all, so the text column
    // stays aligned. The length is 20 + 33 + 2 + 5 + 1 = 61.
    const std::string hello_line = "0000  48 65 6c 6c 6f" + std::string(33, ' ') + "  Hello\n";
    EXPECT_EQ(vn_hexdump("Hello", 5, buf, sizeof(buf)), 61);
    EXPECT_EQ(std::string(buf), hello_line);

    // Without bytes there is no offset either, just the separator and the newline.
    EXPECT_EQ(vn_hexdump("", 0, buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "  \n");

    unsigned char bytes[17];
    for (int i = 0; i < 17; i++)
        bytes[i] = static_cast<unsigned char>(i == 16 ? 'A' : 0x7a + i * 3); // z, }, ... 0xa5
    const std::string want =
        "0000  7a 7d 80 83 86 89 8c 8f 92 95 98 9b 9e a1 a4 a7  z}..............\n"
        "0010  41" +
        std::string(45, ' ') + "  A\n";
    // A full row is 6 + 47 + 2 + 16 + 1 = 72 characters; the row with one byte is 6 + 2 + 45 + 2 +
    // 1 + 1 = 57.
    EXPECT_EQ(vn_hexdump(bytes, 17, buf, sizeof(buf)), 72 + 57);
    EXPECT_EQ(std::string(buf), want);

    const int hi = vn_hexdump_n("Hi", 2, buf, sizeof(buf), 0x1230);
    EXPECT_EQ(hi, static_cast<int>(strlen(buf)));
    EXPECT_EQ(std::string(buf, 6), "1230  ");
}

TEST(HexDump, SmallBufferCountsOn)
{
    char buf[10];
    memset(buf, 'Z', sizeof(buf));
    // The offset counts 5 and each byte 3, so the count passes the 10 bytes of room at the second
    // byte, 5 + 3 + 3 = 11, and the dump ends there. Nine characters and the NUL are kept.
    EXPECT_EQ(vn_hexdump("Hello", 5, buf, sizeof(buf)), 11);
    EXPECT_STREQ(buf, "0000  48 ");

    // Every size yields a NUL-terminated prefix of the full dump.
    char full[256];
    const int n = vn_hexdump("0123456789abcdefXYZ", 19, full, sizeof(full));
    for (int size = 1; size < n; size++) {
        std::string small(static_cast<size_t>(size), 'Z');
        vn_hexdump("0123456789abcdefXYZ", 19, small.data(), size);
        // If the dump wrote no NUL, strlen would run on to the string's own terminator and return
        // size, which the next check rejects.
        const size_t got = strlen(small.c_str());
        ASSERT_LT(got, static_cast<size_t>(size));
        EXPECT_EQ(std::string(small.c_str()), std::string(full, got)) << size;
    }
    // No room at all: the dump stops after the first offset.
    EXPECT_EQ(vn_hexdump("Hello", 5, nullptr, 0), 5);
}

TEST(HexDump, ToStream)
{
    char *data = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&data, &size);
    ASSERT_NE(fp, nullptr);
    std::string bytes(40, 'q');
    vn_hexdumpf(fp, bytes.data(), static_cast<int>(bytes.size()));
    // want holds the first dump alone, so an empty dump must add nothing to a stream, although
    // vn_hexdump yields 3 characters for it.
    vn_hexdumpf(fp, "", 0);
    fclose(fp);
    char want[512];
    const int n = vn_hexdump(bytes.data(), static_cast<int>(bytes.size()), want, sizeof(want));
    EXPECT_EQ(std::string(data, size), std::string(want, static_cast<size_t>(n)));
    free(data);
}

TEST(LogEscape, OutsideTextIsKeptOnOneBoundedLine)
{
    // room includes the NUL, so 8 letters need 9. One letter more and three dots take the place of
    // the tail: 5 + 3 + 1 = 9. Two escapes would need 4 + 4 + 1 = 9, so with room for 8 the second
    // gives way to the dots.
    struct Case {
        std::string in;
        size_t room;
        const char *want;
    } cases[] = {
        {"plain text", 64, "plain text"},
        {std::string("a\nb\r\x1b[0m\\\0\xff", 11), 64, "a\\x0ab\\x0d\\x1b[0m\\\\\\x00\\xff"},
        {"abcdefgh", 9, "abcdefgh"},  // fits exactly
        {"abcdefghi", 9, "abcde..."}, // cut, marked
        {"\x01\x02", 8, "\\x01..."},  // an escape is never split
        {"abc", 2, "."},
        {"", 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        char buf[64];
        memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(kt_log_escape(c.in.data(), c.in.size(), buf, c.room), buf);
        EXPECT_STREQ(buf, c.want);
        EXPECT_LT(strlen(buf), c.room);
    }
}

} // namespace
