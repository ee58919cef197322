// Real peers of the MQTT tests: a mosquitto broker with its own configuration on loopback,
// and child processes (the npm client, our example) whose output is read line by line while
// the test's manager polls.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/mgr.hpp"
#include "support/child_process.hpp"

namespace mqtttest
{

inline std::string env_or(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

// A free loopback port as the kernel hands one out (bound, read back, released).
inline uint16_t free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

inline bool port_open(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
    close(fd);
    return ok;
}

// A child process with its standard output on a non-blocking pipe.
class Child
{
  public:
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child()
    {
        stop();
    }

    bool start(const std::vector<std::string> &argv, bool quiet_stderr = false)
    {
        stop();
        status_ = -1;
        partial_.clear();
        lines_.clear();
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            if (quiet_stderr) {
                int null = open("/dev/null", O_WRONLY);
                dup2(null, 2);
            }
            close(fds[0]);
            close(fds[1]);
            peers::exec_argv(argv);
        }
        close(fds[1]);
        out_ = fds[0];
        fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
        fcntl(out_, F_SETFD, FD_CLOEXEC);
        return pid_ > 0;
    }
    // Reads what the child printed so far; complete lines go to lines().
    void read()
    {
        char buf[65536];
        ssize_t n;
        while (out_ >= 0 && (n = ::read(out_, buf, sizeof buf)) > 0)
            partial_.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
    }
    const std::vector<std::string> &lines()
    {
        read();
        return lines_;
    }
    bool has_line(const std::string &line)
    {
        for (const std::string &l : lines())
            if (l == line)
                return true;
        return false;
    }
    // The exit status once the child has ended, -1 while it runs.
    int exit_status()
    {
        if (pid_ > 0) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
        }
        return status_;
    }
    void signal(int sig)
    {
        if (pid_ > 0)
            kill(pid_, sig);
    }
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGCONT);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (out_ >= 0) {
            read();
            close(out_);
            out_ = -1;
        }
    }
    bool running()
    {
        return exit_status() == -1 && pid_ > 0;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
};

// mosquitto on 127.0.0.1 with a configuration of its own in a scratch folder: anonymous
// access, or only the users given to it.
class Mosquitto
{
  public:
    Mosquitto()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vn-mqtt-XXXXXX").string();
        const char *d = mkdtemp(tmpl.data());
        dir_ = d != nullptr ? d : "";
    }
    ~Mosquitto()
    {
        proc_.stop();
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }
    Mosquitto(const Mosquitto &) = delete;
    Mosquitto &operator=(const Mosquitto &) = delete;

    // With a user and password, only that user may connect.
    void require_password(const std::string &user, const std::string &password)
    {
        user_ = user;
        password_ = password;
    }

    // The broker's listener speaks TLS with this certificate and key; with a CA file, clients
    // must present a certificate it signed.
    void tls_listener(const std::string &cert, const std::string &key,
                      const std::string &client_ca = "")
    {
        tls_cert_ = cert;
        tls_key_ = key;
        tls_client_ca_ = client_ca;
    }

    // Starts the broker (on the port it had, after a stop), waiting until it listens.
    bool start()
    {
        if (dir_.empty())
            return false;
        for (int attempt = 0; attempt < 5; attempt++) {
            if (port_ == 0 || attempt > 0)
                port_ = free_port();
            if (!write_config())
                return false;
            proc_.stop();
            if (!proc_.start({"mosquitto", "-c", dir_ + "/mosquitto.conf"}, true))
                return false;
            for (int i = 0; i < 100 && proc_.running(); i++) {
                if (port_open(port_))
                    return true;
                usleep(50 * 1000);
            }
            proc_.stop();
        }
        return false;
    }
    // Ends the broker at once, as a crash would.
    void kill_now()
    {
        proc_.stop();
    }
    // The broker stops answering but keeps its connections (SIGSTOP), and goes on (SIGCONT).
    void freeze()
    {
        proc_.signal(SIGSTOP);
    }
    void thaw()
    {
        proc_.signal(SIGCONT);
    }
    uint16_t port() const
    {
        return port_;
    }
    std::string address() const
    {
        return "127.0.0.1:" + std::to_string(port_);
    }

  private:
    bool write_config()
    {
        std::ofstream conf(dir_ + "/mosquitto.conf");
        conf << "listener " << port_ << " 127.0.0.1\n";
        if (!tls_cert_.empty()) {
            conf << "certfile " << tls_cert_ << "\nkeyfile " << tls_key_ << "\n";
            if (!tls_client_ca_.empty())
                conf << "cafile " << tls_client_ca_ << "\nrequire_certificate true\n";
        }
        conf << "persistence false\n"
             << "log_dest none\n";
        if (geteuid() == 0)
            conf << "user root\n"; // stay able to read this folder
        if (user_.empty()) {
            conf << "allow_anonymous true\n";
        } else {
            std::string pw = dir_ + "/passwd";
            std::string cmd = "mosquitto_passwd -c -b '" + pw + "' '" + user_ + "' '" + password_ +
                              "' >/dev/null 2>&1";
            if (system(cmd.c_str()) != 0)
                return false;
            conf << "allow_anonymous false\npassword_file " << pw << "\n";
        }
        return static_cast<bool>(conf);
    }

    std::string dir_;
    std::string user_, password_;
    std::string tls_cert_, tls_key_, tls_client_ca_;
    uint16_t port_ = 0;
    Child proc_;
};

} // namespace mqtttest
