// nginx as a real peer of the HTTP client and reverse-proxy tests: started with a config of
// the test's own on a free loopback port, stopped when the fixture ends. Also a free-port
// picker and a poll loop bounded in time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "core/mgr.hpp"

namespace peers
{

// A TCP socket bound to a port of the system's choice on 127.0.0.1; that port goes to *port.
inline int bind_loopback(int *port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// A socket listening on a free port of 127.0.0.1 (backlog 1), for raw-socket peers of a test.
inline int listen_loopback(int *port)
{
    int s = bind_loopback(port);
    listen(s, 1);
    return s;
}

// A TCP port on 127.0.0.1 that nobody listened on a moment ago.
inline int free_port()
{
    int port = 0;
    close(bind_loopback(&port));
    return port;
}

inline bool port_accepts(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(s);
    return ok;
}

// Polls the manager until done() holds or `secs` pass; returns done().
inline bool poll_until(vn_mgr *mgr, const std::function<bool()> &done, double secs = 10)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
    while (!done() && std::chrono::steady_clock::now() < end)
        vn_mgr_poll(mgr, 10);
    return done();
}

// One nginx master with its own prefix directory. `servers` is the text of server blocks;
// "@PORT@" in it stands for port().
class Nginx
{
  public:
    explicit Nginx(const std::string &servers)
    {
        namespace fs = std::filesystem;
        port_ = free_port();
        dir_ = fs::temp_directory_path() /
               ("vn_nginx_" + std::to_string(getpid()) + "_" + std::to_string(port_));
        fs::create_directories(dir_ / "html");
        fs::create_directories(dir_ / "logs");
        fs::create_directories(dir_ / "tmp");
        // The workers run as nobody: every directory on the way must be readable.
        chmod(dir_.c_str(), 0755);
        chmod((dir_ / "html").c_str(), 0755);
        std::string body = servers;
        for (size_t at; (at = body.find("@PORT@")) != std::string::npos;)
            body.replace(at, 6, std::to_string(port_));
        std::ofstream(dir_ / "nginx.conf")
            << "worker_processes 1; daemon off; error_log logs/error.log warn;"
               " pid logs/nginx.pid;\n"
               "events { worker_connections 256; }\n"
               "http { access_log off; client_body_temp_path tmp/body; proxy_temp_path tmp/proxy;"
               " fastcgi_temp_path tmp/fcgi; uwsgi_temp_path tmp/uwsgi; scgi_temp_path tmp/scgi;"
               " types { text/html html; text/plain txt; application/octet-stream bin; }\n"
            << body << "\n}\n";
    }
    ~Nginx()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;

    // Writes a file below the document root "html".
    void file(const std::string &name, const std::string &content) const
    {
        auto p = dir_ / "html" / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        chmod(p.c_str(), 0644);
    }

    // Starts nginx and waits until it accepts connections; false when it does not.
    bool start()
    {
        pid_ = fork();
        if (pid_ == 0) {
            // nginx goes with the test, even when the test crashes.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            execl("/usr/sbin/nginx", "nginx", "-p", dir_.c_str(), "-c", "nginx.conf", "-e",
                  "logs/error.log", static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500; i++) {
            if (port_accepts(port_))
                return true;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    int port() const
    {
        return port_;
    }
    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    int port_ = 0;
    pid_t pid_ = -1;
    std::filesystem::path dir_;
};

} // namespace peers
