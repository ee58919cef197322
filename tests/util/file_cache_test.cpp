// The cache of open files: reuse within a turn, revalidation in the next one (a file
// replaced, rewritten in place or deleted is seen), the bytes of small unchanged files, the
// bound on entries, idle entries closing, and descriptors given back when they run short.
#include "util/file_cache.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "support/descriptors.hpp"
#include "support/temp_tree.hpp"
#include "util/time.hpp"

namespace
{

using peers::DescriptorShortage;
using peers::open_descriptors;
using peers::TempTree;

struct CacheDeleter {
    void operator()(vn_file_cache *fc) const
    {
        file_cache_free(fc);
    }
};
using Cache = std::unique_ptr<vn_file_cache, CacheDeleter>;

// The file as the cache would serve it: its kept bytes, else what pread() reads.
std::string contents(const file_cache_hit &hit)
{
    if (hit.bytes != nullptr)
        return std::string(hit.bytes, static_cast<size_t>(hit.st.st_size));
    std::string s(static_cast<size_t>(hit.st.st_size), '\0');
    ssize_t n = pread(hit.fd, s.data(), s.size(), 0);
    s.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return s;
}

// Time stamps move in ticks of a few milliseconds: a change made after this wait gets a
// change time of its own.
void next_tick()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

TEST(FileCache, ReusesWithinATurnAndSeesChangesInTheNext)
{
    struct Case {
        const char *what;
        void (*change)(const TempTree &t, const std::string &path);
        const char *after; // contents at the next turn; null: gone
    } cases[] = {
        {"unchanged", [](const TempTree &, const std::string &) {}, "first"},
        {"replaced by rename",
         [](const TempTree &t, const std::string &path) {
             std::string tmp = t.file("tmp", "other");
             ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
         },
         "other"},
        {"rewritten in place, same size",
         [](const TempTree &, const std::string &path) {
             int fd = open(path.c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, "FIRST", 5, 0), 5);
             close(fd);
         },
         "FIRST"},
        {"deleted", [](const TempTree &, const std::string &path) { unlink(path.c_str()); },
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree t("vn-file-cache-");
        std::string path = t.file("f.txt", "first");
        Cache fc(file_cache_new(4));
        double now = kt_time();
        file_cache_turn(fc.get(), now);
        file_cache_hit hit{}, again{};
        ASSERT_EQ(file_cache_open(fc.get(), path.c_str(), &hit), 1);
        EXPECT_EQ(contents(hit), "first");
        next_tick();
        c.change(t, path);
        // The same turn: the entry as it was, without a look at the file.
        ASSERT_EQ(file_cache_open(fc.get(), path.c_str(), &again), 1);
        EXPECT_EQ(again.fd, hit.fd);
        EXPECT_EQ(again.st.st_ino, hit.st.st_ino);
        // The next turn looks again.
        file_cache_turn(fc.get(), now + 0.01);
        int r = file_cache_open(fc.get(), path.c_str(), &again);
        if (c.after == nullptr) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(errno, ENOENT);
            EXPECT_EQ(file_cache_size(fc.get()), 0u);
        } else {
            ASSERT_EQ(r, 1);
            EXPECT_EQ(contents(again), c.after);
            EXPECT_EQ(file_cache_size(fc.get()), 1u);
        }
    }
}

// Bytes are kept for small files whose change time lies more than a second back (the cache's
// clock is moved on instead of waiting), and are read again when the file changes.
TEST(FileCache, KeepsTheBytesOfSmallUnchangedFiles)
{
    TempTree t("vn-file-cache-");
    std::string small = t.file("small.txt", "0123456789");
    std::string big = t.file("big.bin", std::string(VN_FILE_CACHE_BYTES_MAX + 1, 'b'));
    Cache fc(file_cache_new(4));
    double now = kt_time();
    file_cache_turn(fc.get(), now);
    file_cache_hit hit{};
    ASSERT_EQ(file_cache_open(fc.get(), small.c_str(), &hit), 1);
    EXPECT_EQ(hit.bytes, nullptr); // just written
    file_cache_turn(fc.get(), now + 2);
    ASSERT_EQ(file_cache_open(fc.get(), small.c_str(), &hit), 1);
    ASSERT_NE(hit.bytes, nullptr);
    EXPECT_EQ(contents(hit), "0123456789");
    ASSERT_EQ(file_cache_open(fc.get(), big.c_str(), &hit), 1);
    EXPECT_EQ(hit.bytes, nullptr); // too large

    next_tick();
    int fd = open(small.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, "abcdefghij", 10, 0), 10);
    close(fd);
    file_cache_turn(fc.get(), now + 2.5);
    ASSERT_EQ(file_cache_open(fc.get(), small.c_str(), &hit), 1);
    EXPECT_EQ(contents(hit), "abcdefghij");
}

TEST(FileCache, NonRegularFilesAreLookedAtNotKept)
{
    TempTree t("vn-file-cache-");
    std::string dir = t.dir("d");
    std::string fifo = t.str() + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    Cache fc(file_cache_new(4));
    file_cache_turn(fc.get(), kt_time());
    size_t before = open_descriptors();
    for (const std::string &p : {dir, fifo}) {
        SCOPED_TRACE(p);
        file_cache_hit hit{};
        EXPECT_EQ(file_cache_open(fc.get(), p.c_str(), &hit), 0);
        EXPECT_FALSE(S_ISREG(hit.st.st_mode));
    }
    std::string missing = t.str() + "/missing";
    file_cache_hit hit{};
    EXPECT_EQ(file_cache_open(fc.get(), missing.c_str(), &hit), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(file_cache_size(fc.get()), 0u);
    EXPECT_EQ(open_descriptors(), before);
}

// At most the chosen number of entries stays open; entries unused for a second close at the
// start of a turn, and so do all of them when the clock goes back.
TEST(FileCache, BoundedAndIdleEntriesClose)
{
    TempTree t("vn-file-cache-");
    std::string paths[6];
    for (int i = 0; i < 6; i++)
        paths[i] = t.file("f" + std::to_string(i), std::to_string(i));
    for (double later : {VN_FILE_CACHE_IDLE_SECS + 0.5, -100.0}) {
        SCOPED_TRACE(later);
        size_t before = open_descriptors();
        Cache fc(file_cache_new(3));
        double now = kt_time();
        file_cache_turn(fc.get(), now);
        for (int round = 0; round < 2; round++) {
            for (const std::string &p : paths) {
                file_cache_hit hit{};
                ASSERT_EQ(file_cache_open(fc.get(), p.c_str(), &hit), 1);
                EXPECT_EQ(contents(hit), p.substr(p.size() - 1));
                EXPECT_LE(file_cache_size(fc.get()), 3u);
                EXPECT_LE(open_descriptors(), before + 3);
            }
        }
        file_cache_turn(fc.get(), now + 0.5);
        EXPECT_EQ(file_cache_size(fc.get()), 3u);
        file_cache_turn(fc.get(), now + later);
        EXPECT_EQ(file_cache_size(fc.get()), 0u);
        EXPECT_EQ(open_descriptors(), before);
    }
}

// Out of descriptors, the cache closes its entries and opens the file it is asked for.
TEST(FileCache, GivesItsDescriptorsBackWhenShortOfThem)
{
    TempTree t("vn-file-cache-");
    Cache fc(file_cache_new(8));
    file_cache_turn(fc.get(), kt_time());
    for (int i = 0; i < 4; i++) {
        std::string p = t.file("f" + std::to_string(i), "x");
        file_cache_hit hit{};
        ASSERT_EQ(file_cache_open(fc.get(), p.c_str(), &hit), 1);
    }
    std::string last = t.file("last", "last");
    {
        DescriptorShortage shortage(0);
        file_cache_hit hit{};
        ASSERT_EQ(file_cache_open(fc.get(), last.c_str(), &hit), 1);
        EXPECT_EQ(contents(hit), "last");
        EXPECT_EQ(file_cache_size(fc.get()), 1u);
    }
}

} // namespace
