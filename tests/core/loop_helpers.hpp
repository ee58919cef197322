// Small helpers for the event core's loop tests: loopback clients and bounded poll loops.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "core/mgr.hpp"

namespace looptest
{

inline uint16_t port_of(const vn_connection *nc)
{
    return ntohs(nc->sa.sin_port);
}

inline socket_address loopback(uint16_t port)
{
    socket_address sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

inline void set_nonblock(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

// A TCP client connected to 127.0.0.1:port (the kernel completes the handshake before the
// manager accepts), non-blocking afterwards. -1 on failure.
inline int tcp_client(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    socket_address sa = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    set_nonblock(fd);
    return fd;
}

inline int udp_client()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    set_nonblock(fd);
    return fd;
}

inline ssize_t send_to(int fd, uint16_t port, const std::string &data)
{
    socket_address sa = loopback(port);
    return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
}

// Polls until pred() holds, at most max_polls polls of poll_ms each.
template <class Pred> bool poll_until(vn_mgr *mgr, Pred pred, int max_polls = 300, int poll_ms = 5)
{
    for (int i = 0; i < max_polls; i++) {
        if (pred())
            return true;
        vn_mgr_poll(mgr, poll_ms);
    }
    return pred();
}

// Reads what is available on a non-blocking socket into out; returns false at end of stream
// or on an error.
inline bool drain(int fd, std::string *out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0) {
            out->append(buf, (size_t)n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false;
    }
}

// Polls and reads until the peer ends the stream, at most max_polls polls of poll_ms each;
// returns whether it ended. What arrived meanwhile is appended to *out.
inline bool read_until_closed(vn_mgr *mgr, int fd, std::string *out, int max_polls = 200,
                              int poll_ms = 5)
{
    bool open = true;
    for (int i = 0; i < max_polls && open; i++) {
        vn_mgr_poll(mgr, poll_ms);
        open = drain(fd, out);
    }
    return !open;
}

// Polls and reads until `want` bytes arrived (or the stream ended).
inline std::string read_n(vn_mgr *mgr, int fd, size_t want)
{
    std::string out;
    for (int i = 0; i < 1000 && out.size() < want; i++) {
        vn_mgr_poll(mgr, 2);
        if (!drain(fd, &out))
            break;
    }
    return out;
}

// Waits until a socket's receive queue holds at least `bytes` bytes and, with peer_closed,
// the peer's end of stream has arrived too, without reading anything: a test that checks
// exact read steps needs all of it there before the first read. Gives up after timeout_ms.
inline bool wait_queued(int fd, size_t bytes, bool peer_closed = false, int timeout_ms = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int queued = 0;
        tcp_info info{};
        socklen_t len = sizeof(info);
        bool have_bytes = ioctl(fd, FIONREAD, &queued) == 0 && (size_t)queued >= bytes;
        bool have_end = !peer_closed || (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                                         info.tcpi_state == TCP_CLOSE_WAIT);
        if (have_bytes && have_end)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Number of open descriptors of this process.
inline int open_fd_count()
{
    int n = 0;
    for (int fd = 0; fd < 4096; fd++) {
        if (fcntl(fd, F_GETFD) != -1)
            n++;
    }
    return n;
}

} // namespace looptest
