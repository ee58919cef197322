// Helpers shared by the event core's source files; not part of the public interface.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <unistd.h>

#include "core/mgr.hpp"

// Owns one descriptor inside set-up code; release() hands it over on success.
class unique_fd
{
  public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd)
    {
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(other.release())
    {
    }
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~unique_fd()
    {
        reset();
    }
    int get() const noexcept
    {
        return fd_;
    }
    explicit operator bool() const noexcept
    {
        return fd_ >= 0;
    }
    int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (once: a retried close could hit a reused number) and keeps
    // errno as it was, so callers can still report the error that made them give up.
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// 1 when errno holds a real error: anything but EINPROGRESS, EAGAIN/EWOULDBLOCK and EINTR.
int vn_is_error();

// Receive steps (connection lifecycle).
size_t recv_avail_size(vn_connection *nc, size_t wanted);
int vn_do_recv(vn_connection *nc);
int vn_recv_tcp(vn_connection *nc, char *dst, size_t room);
int vn_recv_udp(vn_connection *nc, char *dst, size_t room);

// Socket interface steps.
int vn_open_listening_socket(socket_address *sa, int type, int proto);
int vn_accept_conn(vn_connection *listener);

// Starts the connect of a connection whose address is complete, and lists it.
vn_connection *vn_do_connect(vn_connection *nc, int proto, socket_address *sa);
// Parses "a.b.c.d[/bits]" into a host-order network and mask; characters parsed, 0 on failure.
int parse_net(const char *spec, uint32_t *net, uint32_t *mask);

// Whole seconds of the clock, as kept in last_io_time.
inline int64_t vn_now_secs()
{
    return static_cast<int64_t>(vn_time());
}
