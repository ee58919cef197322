// Two connected loopback IPv4 sockets of either type.
#include "core/socketpair.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/net.hpp"
#include "util/file.hpp"
#include "util/unique_fd.hpp"

namespace
{

// The stream pair's listener takes exactly one connection, its own second socket.
constexpr int kPairBacklog = 1;

socket_address loopback_any_port()
{
    socket_address sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = 0;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

sockaddr *as_sockaddr(socket_address *sa)
{
    return reinterpret_cast<sockaddr *>(sa);
}

} // namespace

int vn_socketpair(int sp[2], int type)
{
    sp[0] = sp[1] = -1;
    socket_address sa = loopback_any_port();
    socket_address sa2 = sa;
    socklen_t len = sizeof(sa);

    unique_fd first(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!first || bind(first.get(), as_sockaddr(&sa), sizeof(sa)) != 0)
        return 0;
    if (type == VN_SOCK_STREAM && listen(first.get(), kPairBacklog) != 0)
        return 0;
    if (getsockname(first.get(), as_sockaddr(&sa), &len) != 0)
        return 0;

    unique_fd second(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!second)
        return 0;
    if (type == VN_SOCK_STREAM) {
        if (connect(second.get(), as_sockaddr(&sa), sizeof(sa)) != 0)
            return 0;
        unique_fd accepted(vn_socketpair_accept(first.get(), &sa, &len));
        if (!accepted)
            return 0;
        vn_set_close_on_exec(accepted.get());
        vn_set_close_on_exec(second.get());
        sp[1] = accepted.release();
        sp[0] = second.release();
        int listening = first.release();
        vn_socketpair_close(&listening); // no listening socket stays behind
        return 1;
    }
    socklen_t len2 = sizeof(sa2);
    if (bind(second.get(), as_sockaddr(&sa2), sizeof(sa2)) != 0 ||
        getsockname(second.get(), as_sockaddr(&sa2), &len2) != 0 ||
        connect(second.get(), as_sockaddr(&sa), sizeof(sa)) != 0 ||
        connect(first.get(), as_sockaddr(&sa2), sizeof(sa2)) != 0) {
        return 0;
    }
    vn_set_close_on_exec(first.get());
    vn_set_close_on_exec(second.get());
    sp[1] = first.release();
    sp[0] = second.release();
    return 1;
}

int vn_socketpair_accept(int sock, socket_address *sa, socklen_t *sa_len)
{
    int fd;
    do {
        fd = accept(sock, reinterpret_cast<sockaddr *>(sa), sa_len);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : fd;
}

// One close only: after an interrupted close the descriptor is already released on this
// system, and closing the number again could hit a descriptor another thread just opened.
void vn_socketpair_close(int *sock)
{
    if (sock == nullptr || *sock == -1)
        return;
    close(*sock);
    *sock = -1;
}
