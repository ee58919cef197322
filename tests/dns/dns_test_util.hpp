// Helpers of the DNS tests: DNS wire bytes written by hand (independently of the library's
// encoder), a scripted UDP server on loopback, server processes started and stopped by the
// test, and test-owned resolver files in place of the system's.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/loop_helpers.hpp"
#include "core/mgr.hpp"
#include "dns/internal.hpp"
#include "util/reference_tools.hpp"

namespace dnstest
{

using namespace looptest;

// --- Wire bytes -----------------------------------------------------------------------------

inline std::string u16(unsigned v)
{
    return std::string{static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}

inline std::string u32(uint32_t v)
{
    return u16(v >> 16) + u16(v & 0xffff);
}

// A name as length-prefixed labels and the zero byte; "" is the root.
inline std::string wname(const std::string &dotted)
{
    std::string out;
    size_t pos = 0;
    while (pos < dotted.size()) {
        size_t dot = dotted.find('.', pos);
        if (dot == std::string::npos)
            dot = dotted.size();
        out += static_cast<char>(dot - pos);
        out += dotted.substr(pos, dot - pos);
        pos = dot + 1;
    }
    return out + '\0';
}

// A compression pointer to an offset of the message.
inline std::string ptr(unsigned offset)
{
    return u16(0xc000 | offset);
}

// Header with the id given as its two wire bytes (big-endian of id).
inline std::string header(unsigned id, unsigned flags, unsigned qd, unsigned an, unsigned ns = 0,
                          unsigned ar = 0)
{
    return u16(id) + u16(flags) + u16(qd) + u16(an) + u16(ns) + u16(ar);
}

inline std::string question(const std::string &name_bytes, unsigned type, unsigned cls = 1)
{
    return name_bytes + u16(type) + u16(cls);
}

inline std::string answer(const std::string &name_bytes, unsigned type, unsigned cls, uint32_t ttl,
                          const std::string &rdata)
{
    return name_bytes + u16(type) + u16(cls) + u32(ttl) + u16(static_cast<unsigned>(rdata.size())) +
           rdata;
}

inline std::string ipv4(const char *dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return std::string(reinterpret_cast<const char *>(&a), 4);
}

inline std::string dotted(const in_addr &a)
{
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, buf, sizeof(buf));
    return buf;
}

inline std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string unhex(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// The header of a reply to query: its id bytes, the flags and counts given.
inline std::string reply_header(const std::string &query, unsigned flags, unsigned qd, unsigned an)
{
    return query.substr(0, 2) + u16(flags) + u16(qd) + u16(an) + u16(0) + u16(0);
}

// The question section of a query with one question and nothing after it.
inline std::string question_of(const std::string &query)
{
    return query.size() > 12 ? query.substr(12) : std::string();
}

// --- A scripted server ---------------------------------------------------------------------

// A UDP socket on a loopback address: the test reads each query and answers as it pleases.
class ScriptedServer
{
  public:
    struct Query {
        socket_address from;
        std::string bytes;
    };

    explicit ScriptedServer(const char *ip = "127.0.0.1", uint16_t port_wanted = 0)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        socket_address sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port_wanted);
        inet_pton(AF_INET, ip, &sa.sin_addr);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
            close_fd();
            return;
        }
        socklen_t len = sizeof(sa);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        address_ = std::string(ip) + ":" + std::to_string(port_);
    }
    ~ScriptedServer()
    {
        close_fd();
    }
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    bool ok() const
    {
        return fd_ >= 0;
    }
    uint16_t port() const
    {
        return port_;
    }
    // "ip:port", as a name server text.
    const char *address() const
    {
        return address_.c_str();
    }
    // Every datagram that has arrived, oldest first.
    std::vector<Query> take()
    {
        std::vector<Query> out;
        for (;;) {
            char buf[65536];
            Query q{};
            socklen_t len = sizeof(q.from);
            ssize_t n =
                recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&q.from), &len);
            if (n < 0)
                return out;
            q.bytes.assign(buf, static_cast<size_t>(n));
            out.push_back(q);
        }
    }
    void reply(const Query &q, const std::string &bytes) const
    {
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&q.from),
               sizeof(q.from));
    }

  private:
    void close_fd()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::string address_;
};

// Polls the manager until pred() holds, at most `secs` seconds; serve() runs between polls.
template <class Pred, class Serve>
bool poll_serving(vn_mgr *mgr, double secs, Pred pred, Serve serve)
{
    double until = vn_time() + secs;
    while (!pred()) {
        if (vn_time() > until)
            return false;
        vn_mgr_poll(mgr, 5);
        serve();
    }
    return true;
}

// --- Server processes ------------------------------------------------------------------------

// A port of 127.0.0.1 free for both UDP and TCP when asked (a peer then binds it).
inline uint16_t free_port()
{
    for (int attempt = 0; attempt < 20; attempt++) {
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        int t = socket(AF_INET, SOCK_STREAM, 0);
        socket_address sa = loopback(0);
        socklen_t len = sizeof(sa);
        uint16_t port = 0;
        if (bind(u, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 &&
            getsockname(u, reinterpret_cast<sockaddr *>(&sa), &len) == 0 &&
            bind(t, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0)
            port = ntohs(sa.sin_port);
        close(u);
        close(t);
        if (port != 0)
            return port;
    }
    return 0;
}

// True once a TCP connect to 127.0.0.1:port succeeds, within secs seconds.
inline bool wait_for_tcp(uint16_t port, double secs)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
    while (std::chrono::steady_clock::now() < until) {
        int fd = tcp_client(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A child process, stopped (SIGTERM, then SIGKILL) and reaped when the object goes. Its
// output goes to log_path.
class Process
{
  public:
    Process(const std::vector<std::string> &argv, const std::string &log_path)
    {
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            std::vector<char *> args;
            for (const auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Process()
    {
        stop();
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    bool running()
    {
        return pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == 0;
    }
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 200; i++) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int status_ = 0;
};

// --- The resolver's files ------------------------------------------------------------------

// Points the resolver at a hosts file and a resolv.conf of the test's own while it lives. The
// default resolv.conf names a loopback address where nothing listens, so that no lookup of a
// test can ever reach the machine's own name server.
class ResolverFiles
{
  public:
    ResolverFiles(const std::string &hosts = "",
                  const std::string &resolv = "nameserver 127.255.255.254\n")
    {
        saved_hosts_ = hosts_file_path;
        saved_resolv_ = resolv_conf_path;
        hosts_path_ = dir_.write("hosts", hosts);
        resolv_path_ = dir_.write("resolv.conf", resolv);
        hosts_file_path = hosts_path_.c_str();
        resolv_conf_path = resolv_path_.c_str();
    }
    ~ResolverFiles()
    {
        hosts_file_path = saved_hosts_;
        resolv_conf_path = saved_resolv_;
    }
    ResolverFiles(const ResolverFiles &) = delete;
    ResolverFiles &operator=(const ResolverFiles &) = delete;

    void set_resolv(const std::string &text)
    {
        dir_.write("resolv.conf", text);
    }
    void set_hosts(const std::string &text)
    {
        dir_.write("hosts", text);
    }
    // Another file in the same folder.
    std::string write(const std::string &name, const std::string &text)
    {
        return dir_.write(name, text);
    }

  private:
    vn_test::TempDir dir_;
    std::string hosts_path_, resolv_path_;
    const char *saved_hosts_ = nullptr;
    const char *saved_resolv_ = nullptr;
};

} // namespace dnstest
