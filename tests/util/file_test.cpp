// File wrappers: plain pass-through with close-on-exec descriptors.
#include "util/file.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace
{

// These tests drive the wrappers on real files and read the results back with plain system calls.
// close_on_exec asks the kernel for a descriptor's flags, which is how the tests see whether a
// wrapper set the mark. FileTest gives each test a fresh directory and a file name inside it; the
// test creates the file itself if it needs one.
bool close_on_exec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

class FileTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp writes the random characters over the X's in place, so tmpl holds the real name
        // afterwards.
        std::string tmpl = testing::TempDir() + "vn_file_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/f.txt";
    }
    void TearDown() override
    {
        // rmdir takes only an empty directory, so the file goes first.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_, path_;
};

TEST_F(FileTest, WriteReadStat)
{
    FILE *fp = vn_fopen(path_.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    EXPECT_TRUE(close_on_exec(fileno(fp)));
    EXPECT_EQ(vn_fwrite("hello", 1, 5, fp), 5u);
    fclose(fp);

    struct stat st;
    ASSERT_EQ(vn_stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    fp = vn_fopen(path_.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    char buf[8] = {};
    EXPECT_EQ(vn_fread(buf, 1, sizeof(buf), fp), 5u);
    EXPECT_STREQ(buf, "hello");
    fclose(fp);

    int fd = vn_open(path_.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(close_on_exec(fd));
    close(fd);
}

TEST_F(FileTest, SizesPast4GiB)
{
    // A sparse file of 5 GiB: its size and a seek past 4 GiB must come through whole.
    const off_t big = (off_t{5} << 30) + 3;
    int fd = vn_open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    if (ftruncate(fd, big) != 0) {
        close(fd);
        GTEST_SKIP() << "file system refuses a 5 GiB sparse file";
    }
    close(fd);
    struct stat st;
    ASSERT_EQ(vn_stat(path_.c_str(), &st), 0);
    // Cut to 32 bits, 5 GiB + 3 would come back as 1 GiB + 3.
    EXPECT_EQ(st.st_size, big);
    FILE *fp = vn_fopen(path_.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fseeko(fp, big - 1, SEEK_SET), 0);
    EXPECT_EQ(ftello(fp), big - 1);
    // The hole reads as zero, so 'x' must have been overwritten by the read.
    char c = 'x';
    EXPECT_EQ(vn_fread(&c, 1, 1, fp), 1u);
    EXPECT_EQ(c, '\0');
    fclose(fp);
}

TEST_F(FileTest, Failures)
{
    struct stat st;
    const std::string missing = dir_ + "/missing";
    EXPECT_EQ(vn_stat(missing.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(vn_fopen(missing.c_str(), "rb"), nullptr);
    EXPECT_EQ(vn_open(missing.c_str(), O_RDONLY, 0), -1);
}

TEST(File, SetCloseOnExec)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A plain pipe starts without the flag, so the later check shows the wrapper's effect.
    EXPECT_FALSE(close_on_exec(fds[0]));
    vn_set_close_on_exec(fds[0]);
    EXPECT_TRUE(close_on_exec(fds[0]));
    close(fds[0]);
    close(fds[1]);
    vn_set_close_on_exec(-1); // ignored
}

} // namespace
