// Real TLS peers of the tests, each with the throw-away certificates of support/test_certs.hpp:
// `openssl s_server` and `openssl s_client`, nginx serving https (a server block for
// support/nginx_peer.hpp), and the npm ws echo server over TLS (support/wss_echo_server.js).
// mosquitto's TLS listener is Mosquitto::tls_listener in mqtt/peers.hpp.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_tree.hpp"
#include "support/test_certs.hpp"

namespace peers
{

// `openssl s_server` on a free port of 127.0.0.1 with the extra arguments given (the
// certificate among them); -www answers "GET / HTTP/1.0" with a status page.
class OpensslServer
{
  public:
    explicit OpensslServer(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-www"};
        argv.insert(argv.end(), args.begin(), args.end());
        proc_ = new ChildProcess(argv, ".");
        // "ACCEPT 127.0.0.1:PORT", after a line or two about its parameters.
        for (int i = 0; i < 5 && port_ == 0; i++) {
            std::string l = proc_->line();
            if (l.empty())
                break;
            if (l.rfind("ACCEPT ", 0) == 0)
                port_ = std::atoi(l.substr(l.rfind(':') + 1).c_str());
        }
    }
    ~OpensslServer()
    {
        delete proc_;
    }
    OpensslServer(const OpensslServer &) = delete;
    OpensslServer &operator=(const OpensslServer &) = delete;

    int port() const
    {
        return port_;
    }

  private:
    ChildProcess *proc_ = nullptr;
    int port_ = 0;
};

// `openssl s_client` to 127.0.0.1:port with the extra arguments given, `input` on its standard
// input (it stays connected after the input until the server closes: -ign_eof). Runs while the
// test serves it; finish() waits for its end and returns what it printed, both streams.
class OpensslClient
{
  public:
    OpensslClient(int port, const std::vector<std::string> &args, const std::string &input)
        : dir_("vn-s-client-")
    {
        std::string in = dir_.file("in", input), out = dir_.str() + "/out";
        std::vector<std::string> argv = {"openssl",  "s_client",
                                         "-connect", "127.0.0.1:" + std::to_string(port),
                                         "-brief",   "-ign_eof"};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int i = open(in.c_str(), O_RDONLY);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(i, 0);
            dup2(o, 1);
            dup2(o, 2);
            exec_argv(argv);
        }
        out_ = out;
    }
    ~OpensslClient()
    {
        stop();
    }
    OpensslClient(const OpensslClient &) = delete;
    OpensslClient &operator=(const OpensslClient &) = delete;

    // Waits up to `secs` for the client to end (then ends it) and returns its output.
    std::string finish(double secs = 5)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_)
                pid_ = -1;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
        std::ifstream f(out_);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

  private:
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    TempTree dir_;
    std::string out_;
    pid_t pid_ = -1;
};

// An nginx server block serving its html folder over https on @PORT@ with one of the test
// certificates ("server", "expired", "wrong-host", "self-signed", "chain"), as nginx serves
// at its best (sendfile, the session cache off as ours is, tickets on).
inline std::string nginx_tls_server(const TestCerts &certs, const std::string &name,
                                    const std::string &extra = "")
{
    return "server { listen 127.0.0.1:@PORT@ ssl; root html;"
           " ssl_certificate " +
           certs.path(name + ".pem") + "; ssl_certificate_key " + certs.path(name + ".key") +
           "; ssl_protocols TLSv1.2 TLSv1.3; sendfile on; " + extra + " }";
}

// The npm ws echo server over TLS with one of the test certificates; port() is 0 when it did
// not start.
class WssEchoServer
{
  public:
    WssEchoServer(const TestCerts &certs, const std::string &name)
    {
        const char *src = getenv("VN_SOURCE_DIR");
        std::string script =
            std::string(src != nullptr ? src : ".") + "/tests/support/wss_echo_server.js";
        proc_ = new ChildProcess(
            {"node", script, certs.path(name + ".pem"), certs.path(name + ".key")}, ".");
        port_ = proc_->port_from_first_line();
    }
    ~WssEchoServer()
    {
        delete proc_;
    }
    WssEchoServer(const WssEchoServer &) = delete;
    WssEchoServer &operator=(const WssEchoServer &) = delete;

    int port() const
    {
        return port_;
    }

  private:
    ChildProcess *proc_ = nullptr;
    int port_ = 0;
};

} // namespace peers
