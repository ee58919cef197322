// Driving TLS states in tests without a manager: loopback socket pairs, waits for what a step
// asks for, both handshakes of a pair stepped in turn, and a client stream to a real server.
// Every loop is bounded in time.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/tls.hpp"
#include "support/test_certs.hpp"

namespace tlstest
{

// The test certificates of this program.
inline const peers::TestCerts &certs()
{
    return peers::TestCerts::get();
}

// Skips a test in a build without TLS, and stops it when the certificates could not be made.
#define REQUIRE_TLS()                                                                              \
    do {                                                                                           \
        if (!vn_tls_available())                                                                   \
            GTEST_SKIP() << "built without TLS";                                                   \
        ASSERT_TRUE(tlstest::certs().ok()) << "scripts/make-test-certs.sh failed";                 \
    } while (0)

using clock_type = std::chrono::steady_clock;

inline void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A socket listening on a free port of 127.0.0.1, or -1.
inline int listen_loopback()
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(l, 16) != 0) {
        close(l);
        return -1;
    }
    return l;
}

// A connected pair of non-blocking loopback TCP sockets, fds[0] connected to fds[1], made
// through `listener` (a socket of listen_loopback) or a listener of its own.
inline bool loopback_pair(int fds[2], int listener = -1)
{
    int l = listener >= 0 ? listener : listen_loopback();
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    bool ok = l >= 0 && getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) == 0;
    fds[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok = ok && connect(fds[0], reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    fds[1] = ok ? accept(l, nullptr, nullptr) : -1;
    if (listener < 0 && l >= 0)
        close(l);
    if (fds[1] < 0) {
        close(fds[0]);
        return false;
    }
    set_nonblocking(fds[0]);
    set_nonblocking(fds[1]);
    int one = 1;
    setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(fds[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return true;
}

// A connected non-blocking socket to 127.0.0.1:port, or -1.
inline int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    set_nonblocking(fd);
    return fd;
}

// Waits up to ms for what a step asked for (a WANT code); false when the time ran out.
inline bool wait_for(int fd, int want, int ms)
{
    pollfd p{fd, static_cast<short>(want == VN_TLS_WANT_WRITE ? POLLOUT : POLLIN), 0};
    return poll(&p, 1, ms) == 1;
}

// One side of a pair: its socket and TLS state, and the result of its last handshake step.
struct Side {
    int fd = -1;
    vn_tls *tls = nullptr;
    int result = VN_TLS_WANT_READ;
    bool done() const
    {
        return result == VN_TLS_OK || result == VN_TLS_ERROR;
    }
};

// Steps both handshakes in turn until neither waits any more (each is done or failed) or
// `secs` pass.
inline void handshake_both(Side *a, Side *b, double secs = 5)
{
    auto end = clock_type::now() + std::chrono::duration<double>(secs);
    while ((!a->done() || !b->done()) && clock_type::now() < end) {
        if (!a->done())
            a->result = vn_tls_handshake(a->tls);
        if (!b->done())
            b->result = vn_tls_handshake(b->tls);
        if (a->done() && b->done())
            break;
        pollfd p[2];
        int n = 0;
        for (Side *s : {a, b}) {
            if (!s->done())
                p[n++] = {s->fd,
                          static_cast<short>(s->result == VN_TLS_WANT_WRITE ? POLLOUT : POLLIN), 0};
        }
        poll(p, n, 20);
    }
}

// Writes all of data through the state; false on an error or after `secs`.
inline bool write_all(vn_tls *t, int fd, const std::string &data, double secs = 5)
{
    auto end = clock_type::now() + std::chrono::duration<double>(secs);
    size_t off = 0;
    while (off < data.size() && clock_type::now() < end) {
        int n = vn_tls_write(t, data.data() + off, data.size() - off);
        if (n > 0)
            off += static_cast<size_t>(n);
        else if (n == VN_TLS_ERROR)
            return false;
        else
            wait_for(fd, n, 20);
    }
    return off == data.size();
}

// Reads until `out` holds `want` bytes, the stream ends (returns 0) or fails (returns
// VN_TLS_ERROR), or `secs` pass (returns the last WANT code).
inline int read_until(vn_tls *t, int fd, std::string *out, size_t want, double secs = 5)
{
    auto end = clock_type::now() + std::chrono::duration<double>(secs);
    char buf[16384];
    int r = VN_TLS_WANT_READ;
    while (out->size() < want && clock_type::now() < end) {
        r = vn_tls_read(t, buf, sizeof(buf));
        if (r > 0)
            out->append(buf, static_cast<size_t>(r));
        else if (r == 0 || r == VN_TLS_ERROR)
            return r;
        else
            wait_for(fd, r, 20);
    }
    return r;
}

// A client connection to a server on 127.0.0.1: socket, TLS state and handshake.
struct ClientStream {
    int fd = -1;
    vn_tls *tls = nullptr;
    int result = VN_TLS_ERROR; // of the handshake
    std::string error;         // vn_tls_error() when it failed

    ClientStream(vn_tls_ctx *ctx, int port, const char *host, double secs = 5)
    {
        fd = connect_loopback(port);
        if (fd < 0) {
            error = "cannot connect";
            return;
        }
        const char *err = nullptr;
        tls = vn_tls_new(ctx, fd, host, &err);
        if (tls == nullptr) {
            error = err != nullptr ? err : "no state";
            return;
        }
        auto end = clock_type::now() + std::chrono::duration<double>(secs);
        while ((result = vn_tls_handshake(tls)) < VN_TLS_ERROR && clock_type::now() < end)
            wait_for(fd, result, 20);
        if (result != VN_TLS_OK)
            error = vn_tls_error(tls);
    }
    ~ClientStream()
    {
        vn_tls_free(tls);
        if (fd >= 0)
            close(fd);
    }
    ClientStream(const ClientStream &) = delete;
    ClientStream &operator=(const ClientStream &) = delete;

    bool ok() const
    {
        return result == VN_TLS_OK;
    }
    vn_tls_info info() const
    {
        vn_tls_info i;
        vn_tls_get_info(tls, &i);
        return i;
    }
    // Sends a request and reads until `until` appears in what came back, the stream ends or
    // `secs` pass; returns what came back.
    std::string exchange(const std::string &request, const std::string &until, double secs = 5)
    {
        std::string got;
        if (!write_all(tls, fd, request, secs))
            return got;
        auto end = clock_type::now() + std::chrono::duration<double>(secs);
        char buf[16384];
        while (got.find(until) == std::string::npos && clock_type::now() < end) {
            int r = vn_tls_read(tls, buf, sizeof(buf));
            if (r > 0)
                got.append(buf, static_cast<size_t>(r));
            else if (r == 0 || r == VN_TLS_ERROR)
                break;
            else
                wait_for(fd, r, 20);
        }
        return got;
    }
};

// Client options that trust the test CA.
inline vn_tls_opts client_opts(const peers::TestCerts &certs)
{
    vn_tls_opts o{};
    o.ca_file = certs.c_path("ca.pem");
    return o;
}

// Server options with one of the test certificates ("server", "expired", ...).
inline vn_tls_opts server_opts(const peers::TestCerts &certs, const std::string &name = "server")
{
    vn_tls_opts o{};
    o.server = 1;
    o.cert_file = certs.c_path(name + ".pem");
    o.key_file = certs.c_path(name + ".key");
    return o;
}

} // namespace tlstest
