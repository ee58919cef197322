// Loopback socket pairs of both types.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>

#include "core/net.hpp"
#include "core/socketpair.hpp"
#include "loop_helpers.hpp"

using namespace looptest;

namespace
{

// Checks that vn_socketpair hands back two connected, blocking, close-on-exec descriptors, for
// streams and for datagrams, by asking the kernel about both ends and then sending bytes each way.
// Descriptor counts taken before and after show that neither a success nor a failure leaves an
// extra one open.
struct PairCase {
    int type;
    const char *name;
};

TEST(SocketPair, BothTypes)
{
    for (PairCase c : {PairCase{VN_SOCK_STREAM, "stream"}, PairCase{VN_SOCK_DGRAM, "dgram"}}) {
        SCOPED_TRACE(c.name);
        int before = open_fd_count();
        int sp[2] = {7, 7};
        ASSERT_EQ(vn_socketpair(sp, c.type), 1);
        EXPECT_EQ(open_fd_count(), before + 2); // no listening socket left behind
        for (int fd : sp) {
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
            EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
            int type = 0;
            socklen_t len = sizeof(type);
            getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
            EXPECT_EQ(type, c.type);
            socket_address sa{};
            len = sizeof(sa);
            getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &len);
            EXPECT_EQ(sa.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        }
        // Both directions; datagrams keep their boundaries.
        for (int from : {0, 1}) {
            ASSERT_EQ(send(sp[from], "ab", 2, 0), 2);
            ASSERT_EQ(send(sp[from], "cde", 3, 0), 3);
            char buf[16];
            std::string got;
            // A stream may join or split the two sends, so reading goes on until all 5 bytes are
            // in; a datagram pair must deliver 2 bytes and then 3.
            while (got.size() < 5) {
                ssize_t n = recv(sp[1 - from], buf, sizeof(buf), 0);
                ASSERT_GT(n, 0);
                if (c.type == VN_SOCK_DGRAM) {
                    EXPECT_EQ(n, got.empty() ? 2 : 3);
                }
                got.append(buf, (size_t)n);
            }
            EXPECT_EQ(got, "abcde");
        }
        vn_socketpair_close(&sp[0]);
        vn_socketpair_close(&sp[1]);
        EXPECT_EQ(sp[0], -1);
        EXPECT_EQ(sp[1], -1);
        vn_socketpair_close(&sp[1]); // closing again does nothing
        EXPECT_EQ(open_fd_count(), before);
    }
}

TEST(SocketPair, FailureLeavesBothEndsUnsetAndNothingOpen)
{
    int before = open_fd_count();
    // Starting from 7 rather than -1 lets the checks below prove that the failed call itself wrote
    // both slots.
    int sp[2] = {7, 7};
    EXPECT_EQ(vn_socketpair(sp, 99), 0);
    EXPECT_EQ(sp[0], -1);
    EXPECT_EQ(sp[1], -1);
    EXPECT_EQ(open_fd_count(), before);
}

} // namespace
