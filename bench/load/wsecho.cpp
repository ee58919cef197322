// wsecho: WebSocket echo load generator.
//
// It opens N client connections to an echo server, upgrades each with its own client-side
// framing (masked frames, RFC 6455), and then lets every client send M binary messages of S
// bytes, one at a time: the next message goes once the echo of the last one is back whole and
// has the length and the bytes that were sent. The figure is the time from the first message
// to the last echo, and from it messages and bytes per second. With one client and a large S
// this is the cost of one large message through the server; with many clients and a small S,
// the cost of many small ones.
//
// One thread, one poll() set: the single-threaded servers under test, not this generator, are
// the bottleneck for the loads it is used with. Output: one JSON line on standard output.
// Exit status 0 when every echo came back, 1 when the run was cut short (time-out, a closed
// connection, a wrong echo), 2 on set-up errors.
//
// usage: wsecho --port P [--host H] [--clients N] [--messages M] [--size S] [--timeout SEC]
//               [--label NAME]

#include "wsutil.hpp"

#include <arpa/inet.h>
#include <cinttypes>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

using vnbench::now_ns;

constexpr int kMaxClients = 1000; // the servers under test may use select(): stay below 1024
constexpr size_t kMaxSize = 64u << 20;
constexpr size_t kReadStep = 1 << 20;

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    int clients = 1;
    long messages = 1;
    size_t size = 1024;
    double timeout = 60;
    std::string label = "server";
};

struct Client {
    int fd = -1;
    bool upgraded = false;
    long sent = 0;        // messages sent
    size_t out_off = 0;   // bytes of the current message written
    bool waiting = false; // an echo is expected
    std::string in;       // received, not yet consumed
};

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: wsecho --port P [--host H] [--clients N] [--messages M] "
                    "[--size S] [--timeout SEC] [--label NAME]\n");
    exit(2);
}

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            usage();
        const char *v = argv[++i];
        if (a == "--host")
            o.host = v;
        else if (a == "--port")
            o.port = atoi(v);
        else if (a == "--clients")
            o.clients = atoi(v);
        else if (a == "--messages")
            o.messages = atol(v);
        else if (a == "--size")
            o.size = strtoull(v, nullptr, 10);
        else if (a == "--timeout")
            o.timeout = atof(v);
        else if (a == "--label")
            o.label = v;
        else
            usage();
    }
    if (o.port <= 0 || o.clients < 1 || o.clients > kMaxClients || o.messages < 1 ||
        o.size > kMaxSize)
        usage();
    return o;
}

int connect_to(const Options &o)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(o.port));
    inet_pton(AF_INET, o.host.c_str(), &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    vnbench::set_nonblock(fd);
    return fd;
}

void report(const Options &o, bool complete, const char *error, double elapsed, long echoed)
{
    double msgs = elapsed > 0 ? echoed / elapsed : 0;
    printf("{\"tool\":\"wsecho\",\"label\":\"%s\",\"clients\":%d,\"size\":%zu,"
           "\"messages\":%ld,\"echoed\":%ld,\"complete\":%s,\"error\":\"%s\","
           "\"elapsed_s\":%.6f,\"msgs_per_s\":%.1f,\"mib_per_s\":%.2f}\n",
           o.label.c_str(), o.clients, o.size, o.messages * o.clients, echoed,
           complete ? "true" : "false", error, elapsed, msgs,
           msgs * static_cast<double>(o.size) / (1 << 20));
}

} // namespace

int main(int argc, char **argv)
{
    Options o = parse(argc, argv);
    vnbench::raise_nofile(static_cast<rlim_t>(o.clients) + 64);

    // The message as sent, masked with one key; the echo must be the unmasked bytes.
    std::string payload(o.size, '\0');
    for (size_t i = 0; i < o.size; i++)
        payload[i] = static_cast<char>((i * 131 + 7) & 0xff);
    const uint8_t key[4] = {0x1b, 0x2c, 0x3d, 0x4e};
    std::string wire;
    vnbench::ws_put_header(wire, 2, o.size, key);
    size_t head = wire.size();
    wire += payload;
    for (size_t i = 0; i < o.size; i++)
        wire[head + i] = static_cast<char>(wire[head + i] ^ key[i & 3]);

    std::vector<Client> cs(static_cast<size_t>(o.clients));
    const std::string req = "GET / HTTP/1.1\r\nHost: " + o.host +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n";
    for (auto &c : cs) {
        c.fd = connect_to(o);
        if (c.fd < 0) {
            report(o, false, "connect failed", 0, 0);
            return 2;
        }
        if (send(c.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
            report(o, false, "handshake not sent", 0, 0);
            return 2;
        }
    }

    const long total = o.messages * o.clients;
    long echoed = 0;
    int upgraded = 0;
    uint64_t start = 0;
    const uint64_t deadline = now_ns() + static_cast<uint64_t>(o.timeout * 1e9);
    std::vector<pollfd> pfds(cs.size());
    std::vector<char> rbuf(kReadStep);
    const char *error = "";

    while (echoed < total) {
        if (now_ns() > deadline) {
            error = "timeout";
            break;
        }
        for (size_t i = 0; i < cs.size(); i++) {
            Client &c = cs[i];
            // Nothing is sent before every client is upgraded: the clock measures echoes only.
            short ev = POLLIN;
            if (upgraded == o.clients && c.sent < o.messages && !c.waiting)
                ev |= POLLOUT;
            pfds[i] = {c.fd, ev, 0};
        }
        int n = poll(pfds.data(), pfds.size(), 200);
        if (n < 0) {
            error = "poll failed";
            break;
        }
        for (size_t i = 0; i < cs.size() && *error == '\0'; i++) {
            Client &c = cs[i];
            if (pfds[i].revents & POLLOUT) {
                ssize_t w =
                    send(c.fd, wire.data() + c.out_off, wire.size() - c.out_off, MSG_NOSIGNAL);
                if (w > 0) {
                    c.out_off += static_cast<size_t>(w);
                    if (c.out_off == wire.size()) {
                        c.out_off = 0;
                        c.sent++;
                        c.waiting = true;
                    }
                }
            }
            if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t r = recv(c.fd, rbuf.data(), rbuf.size(), 0);
            if (r <= 0) {
                if (r < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                error = "connection closed";
                break;
            }
            c.in.append(rbuf.data(), static_cast<size_t>(r));
            if (!c.upgraded) {
                size_t end = c.in.find("\r\n\r\n");
                if (end == std::string::npos)
                    continue;
                if (c.in.compare(0, 12, "HTTP/1.1 101") != 0) {
                    error = "no upgrade";
                    break;
                }
                c.in.erase(0, end + 4);
                c.upgraded = true;
                if (++upgraded == o.clients)
                    start = now_ns();
            }
            // Whole echoes; anything else (a ping, a close) ends the run as a fault.
            vnbench::ws_frame f{};
            while (vnbench::ws_parse(reinterpret_cast<const uint8_t *>(c.in.data()), c.in.size(),
                                     kMaxSize, f) == 1) {
                if (f.opcode != 2 || !f.fin || f.len != o.size ||
                    c.in.compare(f.hlen, o.size, payload) != 0 || !c.waiting) {
                    error = "wrong echo";
                    break;
                }
                c.in.erase(0, f.hlen + f.len);
                c.waiting = false;
                echoed++;
            }
            if (*error != '\0')
                break;
        }
        if (*error != '\0')
            break;
    }
    double elapsed = start ? static_cast<double>(now_ns() - start) / 1e9 : 0;
    for (auto &c : cs)
        close(c.fd);
    bool complete = echoed == total;
    report(o, complete, error, elapsed, echoed);
    return complete ? 0 : 1;
}
