// Small helpers shared by the load generators and the raw relay: SHA-1 and Base64 for the
// WebSocket handshake (RFC 6455 section 4), the client's side of it, frame headers, clocks and
// descriptor set-up.
// They are written for the benchmark programs only and do not use the library under test,
// so a fault in the library cannot hide itself by being on both sides of the wire.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vnbench
{

inline uint64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

inline int set_nonblock(int fd)
{
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
        return -1;
    return fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Raises the soft descriptor limit to at least `want` (up to the hard limit).
inline void raise_nofile(rlim_t want)
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < want) {
        rl.rlim_cur = want < rl.rlim_max ? want : rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// SHA-1 (FIPS 180-4) of a short text: enough for Sec-WebSocket-Accept.
inline void sha1(std::string_view in, uint8_t out[20])
{
    uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    std::string m(in);
    uint64_t bits = uint64_t(in.size()) * 8;
    m.push_back(char(0x80));
    while (m.size() % 64 != 56)
        m.push_back('\0');
    for (int i = 7; i >= 0; i--)
        m.push_back(char((bits >> (i * 8)) & 0xff));
    auto rol = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    for (size_t off = 0; off < m.size(); off += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; i++) {
            const auto *p = reinterpret_cast<const uint8_t *>(m.data() + off + i * 4);
            w[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        }
        for (int i = 16; i < 80; i++)
            w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; i++) {
            uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999u;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1u;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDCu;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6u;
            }
            uint32_t t = rol(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rol(b, 30);
            b = a;
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 4; j++)
            out[i * 4 + j] = uint8_t(h[i] >> (24 - j * 8));
}

inline std::string base64(const uint8_t *p, size_t n)
{
    static const char tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = uint32_t(p[i]) << 16;
        if (i + 1 < n)
            v |= uint32_t(p[i + 1]) << 8;
        if (i + 2 < n)
            v |= p[i + 2];
        s.push_back(tab[(v >> 18) & 63]);
        s.push_back(tab[(v >> 12) & 63]);
        s.push_back(i + 1 < n ? tab[(v >> 6) & 63] : '=');
        s.push_back(i + 2 < n ? tab[v & 63] : '=');
    }
    return s;
}

// The xorshift generator: fast, and good enough for masking keys of a load generator.
inline uint64_t xorshift(uint64_t &s)
{
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// A Sec-WebSocket-Key: 16 random bytes in Base64.
inline std::string ws_client_key(uint64_t &rng)
{
    uint8_t raw[16];
    for (int i = 0; i < 16; i += 8) {
        uint64_t r = xorshift(rng);
        std::memcpy(raw + i, &r, 8);
    }
    return base64(raw, 16);
}

// The Sec-WebSocket-Accept value for a client key.
inline std::string ws_accept(std::string_view key)
{
    std::string k(key);
    k += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    uint8_t d[20];
    sha1(k, d);
    return base64(d, 20);
}

// Starts a non-blocking connect to addr, with TCP_NODELAY and, when rcvbuf > 0, a receive
// buffer of that size. Returns the descriptor, or -1 with the reason in *err.
inline int start_tcp_connect(const sockaddr_in &addr, int rcvbuf, std::string *err)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = std::string("socket: ") + strerror(errno);
        return -1;
    }
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0 &&
        errno != EINPROGRESS) {
        *err = std::string("connect: ") + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Once a connecting socket is writable: 0 when the connect succeeded, else its error.
inline int connect_error(int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
}

// A client's upgrade request (RFC 6455 section 4.1) with the key `key`.
inline std::string ws_upgrade_request(const std::string &host, int port, const std::string &key)
{
    char req[512];
    int n = snprintf(req, sizeof req,
                     "GET /chat HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n",
                     host.c_str(), port, key.c_str());
    return std::string(req, n > 0 ? size_t(n) : 0);
}

// The server's reply to the upgrade at the front of `in`: 1 when it is complete and accepts
// the key (the head is taken off `in`; what follows it stays), 0 when more bytes are needed,
// -1 when it refuses or is not a reply (the reason in *err).
inline int ws_take_upgrade_reply(std::string &in, const std::string &key, std::string *err);

// Appends a frame header (FIN set) for `len` payload bytes; when `mask` is given the mask bit
// is set and the four key bytes follow. Returns the header length.
inline size_t ws_put_header(std::string &out, int opcode, uint64_t len, const uint8_t *mask)
{
    size_t start = out.size();
    out.push_back(char(0x80 | (opcode & 0x0f)));
    uint8_t mbit = mask ? 0x80 : 0;
    if (len < 126) {
        out.push_back(char(mbit | len));
    } else if (len < 65536) {
        out.push_back(char(mbit | 126));
        out.push_back(char(len >> 8));
        out.push_back(char(len & 0xff));
    } else {
        out.push_back(char(mbit | 127));
        for (int i = 7; i >= 0; i--)
            out.push_back(char((len >> (i * 8)) & 0xff));
    }
    if (mask)
        out.append(reinterpret_cast<const char *>(mask), 4);
    return out.size() - start;
}

// A parsed frame header: `hlen` header bytes, then `len` payload bytes.
struct ws_frame {
    bool fin;
    int opcode;
    bool masked;
    uint8_t mask[4];
    size_t hlen;
    uint64_t len;
};

// Parses a frame header at p[0..n). Returns 1 when the whole frame is there, 0 when more
// bytes are needed, -1 when the frame is longer than `max_len`.
inline int ws_parse(const uint8_t *p, size_t n, uint64_t max_len, ws_frame &f)
{
    if (n < 2)
        return 0;
    f.fin = (p[0] & 0x80) != 0;
    f.opcode = p[0] & 0x0f;
    f.masked = (p[1] & 0x80) != 0;
    uint64_t len = p[1] & 0x7f;
    size_t h = 2;
    if (len == 126) {
        if (n < 4)
            return 0;
        len = uint64_t(p[2]) << 8 | p[3];
        h = 4;
    } else if (len == 127) {
        if (n < 10)
            return 0;
        len = 0;
        for (int i = 0; i < 8; i++)
            len = len << 8 | p[2 + i];
        h = 10;
    }
    if (len > max_len)
        return -1;
    if (f.masked) {
        if (n < h + 4)
            return 0;
        std::memcpy(f.mask, p + h, 4);
        h += 4;
    }
    f.hlen = h;
    f.len = len;
    return n - h >= len ? 1 : 0;
}

// Case-insensitive search for a header's value in a request or response head.
inline std::string_view header_value(std::string_view head, std::string_view name)
{
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
        pos += 2;
        if (head.size() - pos < name.size() + 1)
            break;
        bool eq = true;
        for (size_t i = 0; i < name.size() && eq; i++) {
            char a = head[pos + i], b = name[i];
            if (a >= 'A' && a <= 'Z')
                a = char(a - 'A' + 'a');
            if (b >= 'A' && b <= 'Z')
                b = char(b - 'A' + 'a');
            eq = a == b;
        }
        if (!eq || head[pos + name.size()] != ':')
            continue;
        size_t v = pos + name.size() + 1;
        while (v < head.size() && (head[v] == ' ' || head[v] == '\t'))
            v++;
        size_t e = head.find("\r\n", v);
        if (e == std::string_view::npos)
            e = head.size();
        while (e > v && (head[e - 1] == ' ' || head[e - 1] == '\t'))
            e--;
        return head.substr(v, e - v);
    }
    return {};
}

inline int ws_take_upgrade_reply(std::string &in, const std::string &key, std::string *err)
{
    size_t e = in.find("\r\n\r\n");
    if (e == std::string::npos) {
        if (in.size() <= 8192)
            return 0;
        *err = "handshake reply too long";
        return -1;
    }
    std::string_view head(in.data(), e + 2);
    if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
        *err = "handshake refused: " + std::string(head.substr(0, head.find('\r')));
        return -1;
    }
    if (header_value(head, "Sec-WebSocket-Accept") != ws_accept(key)) {
        *err = "bad Sec-WebSocket-Accept";
        return -1;
    }
    in.erase(0, e + 4);
    return 1;
}

} // namespace vnbench
