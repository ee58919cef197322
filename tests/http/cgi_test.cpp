// CGI scripts run by the file server over real loopback connections: the environment a script
// sees, request bodies on its input, how its header block becomes the status line, scripts
// that fail in every way, a large output to a client that does not read, a client that leaves,
// pipelined requests and the time-out. Scripts are sh, perl and Debian's python3, their
// interpreter lines written when the test runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/conn.hpp"
#include "core/net.hpp"
#include "http/cgi.hpp"
#include "http/handler.hpp"
#include "http/parse.hpp"
#include "http/serve.hpp"
#include "support/temp_tree.hpp"

namespace fs = std::filesystem;

namespace
{

// The first program of that name on PATH whose path does not contain `avoid` (the python3
// first on PATH may be a version manager's shim without the system's modules).
std::string find_program(const std::string &name, const std::string &avoid = "")
{
    const char *path = getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        fs::path p = fs::path(dir) / name;
        if ((avoid.empty() || p.string().find(avoid) == std::string::npos) &&
            access(p.c_str(), X_OK) == 0)
            return p.string();
    }
    return "";
}

struct Interpreters {
    std::string sh = find_program("sh");
    std::string perl = find_program("perl");
    std::string python = find_program("python3", "pyenv");
};

const Interpreters &interp()
{
    static Interpreters i;
    return i;
}

vn_serve_http_opts g_opts;

void serve_handler(vn_connection *nc, int ev, void *ev_data)
{
    if (ev == VN_EV_HTTP_REQUEST)
        vn_serve_http(nc, static_cast<http_message *>(ev_data), g_opts);
}

struct Response {
    std::string raw, head, body;
    bool closed = false; // the server ended the connection
    std::string status() const
    {
        return head.substr(0, head.find("\r\n"));
    }
    bool has(const std::string &line) const
    {
        return ("\r\n" + head).find("\r\n" + line + "\r\n") != std::string::npos;
    }
};

class Cgi : public ::testing::Test
{
  protected:
    vn_mgr mgr{};
    vn_connection *listener = nullptr;
    uint16_t port = 0;
    peers::TempTree tree{"vn-cgi-"};
    fs::path root = tree.root;
    std::string root_s = tree.str();

    void SetUp() override
    {
        g_opts = vn_serve_http_opts{};
        g_opts.document_root = root_s.c_str();
        vn_mgr_init(&mgr, nullptr);
        listener = vn_bind(&mgr, "127.0.0.1:0", serve_handler);
        ASSERT_NE(listener, nullptr);
        vn_set_protocol_http_websocket(listener);
        port = ntohs(listener->sa.sin_port);
        vn_cgi_set_timeout(60);
    }
    void TearDown() override
    {
        vn_mgr_free(&mgr);
        vn_cgi_set_timeout(60);
    }

    // An executable script at rel run by `interpreter`, with the body text after its first
    // line.
    void script(const std::string &rel, const std::string &interpreter, const std::string &text)
    {
        std::string p = tree.file(rel, "#!" + interpreter + "\n" + text);
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }

    int connect_client()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        return fd;
    }

    // Polls the manager while reading fd until the server closes it or `seconds` pass.
    bool read_until_close(int fd, std::string *out, double seconds = 20)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        char buf[65536];
        while (std::chrono::steady_clock::now() < end) {
            vn_mgr_poll(&mgr, 2);
            for (;;) {
                ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
                if (n == 0)
                    return true;
                if (n < 0)
                    break;
                out->append(buf, static_cast<size_t>(n));
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return true; // reset: the server is gone as well
        }
        return false;
    }

    Response fetch(const std::string &request, double seconds = 20)
    {
        int fd = connect_client();
        EXPECT_EQ(send(fd, request.data(), request.size(), 0),
                  static_cast<ssize_t>(request.size()));
        Response r;
        r.closed = read_until_close(fd, &r.raw, seconds);
        close(fd);
        size_t end = r.raw.find("\r\n\r\n");
        r.head = end == std::string::npos ? r.raw : r.raw.substr(0, end + 2);
        r.body = end == std::string::npos ? "" : r.raw.substr(end + 4);
        return r;
    }

    Response get(const std::string &target, const std::string &headers = "")
    {
        return fetch("GET " + target + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n");
    }

    // The variables an env-printing script reported, one NAME=value per line.
    static std::map<std::string, std::string> vars_of(const std::string &body)
    {
        std::map<std::string, std::string> vars;
        std::stringstream lines(body);
        std::string line;
        while (std::getline(lines, line)) {
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                vars[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return vars;
    }
};

bool process_gone(pid_t pid, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

pid_t read_pid(const fs::path &p, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream in(p);
        pid_t pid = 0;
        if (in >> pid && pid > 0)
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// The response with the value of the Date line after its status line reading "<now>" when it
// is the current time (a date of the script's own stays as it is).
std::string date_as_now(std::string raw)
{
    size_t at = raw.find("\r\nDate: ");
    if (at == std::string::npos || at != raw.find("\r\n"))
        return raw;
    at += 8;
    size_t end = raw.find("\r\n", at);
    time_t t = vn_parse_date_string(raw.substr(at, end - at).c_str());
    if (std::abs(static_cast<double>(t - time(nullptr))) <= 2)
        raw.replace(at, end - at, "<now>");
    return raw;
}

const char *kEnvScript = "printf 'Content-Type: text/plain\\r\\n\\r\\n'\nenv\n";

TEST_F(Cgi, EnvironmentOfTheRequest)
{
    script("cgi-bin/t.cgi", interp().sh, kEnvScript);
    script("app/index.cgi", interp().sh, kEnvScript);
    const std::string file = root_s + "/cgi-bin/t.cgi";
    const std::string p = std::to_string(port);
    struct Case {
        std::string target, headers;
        std::map<std::string, std::string> want;
        std::vector<std::string> absent;
    } cases[] = {
        {"/cgi-bin/t.cgi/a/b?x=1",
         "X-Forwarded-For: 10.1.2.3\r\n",
         {{"SCRIPT_NAME", "/cgi-bin/t.cgi"},
          {"PATH_INFO", "/a/b"},
          {"PATH_TRANSLATED", "/a/b"},
          {"QUERY_STRING", "x=1"},
          {"REQUEST_URI", "/cgi-bin/t.cgi/a/b?x=1"},
          {"HTTP_X_FORWARDED_FOR", "10.1.2.3"},
          {"SCRIPT_FILENAME", file},
          {"DOCUMENT_ROOT", root_s},
          {"SERVER_ROOT", root_s},
          {"SERVER_SOFTWARE", "Vornet/6.14"},
          {"GATEWAY_INTERFACE", "CGI/1.1"},
          {"SERVER_PROTOCOL", "HTTP/1.1"},
          {"REDIRECT_STATUS", "200"},
          {"REQUEST_METHOD", "GET"},
          {"REMOTE_ADDR", "127.0.0.1"},
          {"SERVER_PORT", p},
          {"SERVER_NAME", "127.0.0.1:" + p},
          {"HTTPS", "off"},
          {"HTTP_HOST", "t"}},
         {"CONTENT_LENGTH", "CONTENT_TYPE"}},
        {"/app/", "", {{"SCRIPT_NAME", "/app/index.cgi"}, {"QUERY_STRING", ""}}, {"PATH_INFO"}},
        // httpoxy: a Proxy header never becomes the proxy setting of the script's clients.
        // A name with '_' could pose as the variable of another header; repeated headers
        // become one variable.
        {"/cgi-bin/t.cgi",
         "Proxy: http://evil.example\r\nX_Real_Ip: 6.6.6.6\r\nX-Real-Ip: 1.1.1.1\r\n"
         "Accept: a\r\nAccept: b\r\nCookie: c=1\r\nCookie: d=2\r\n",
         {{"HTTP_X_REAL_IP", "1.1.1.1"},
          {"HTTP_ACCEPT", "a, b"},
          {"HTTP_COOKIE", "c=1; d=2"},
          {"QUERY_STRING", ""}},
         {"HTTP_PROXY"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target + " " + c.headers);
        Response r = get(c.target, c.headers);
        ASSERT_EQ(r.status(), "HTTP/1.1 200 OK") << r.raw;
        auto vars = vars_of(r.body);
        for (const auto &[name, value] : c.want)
            EXPECT_EQ(vars.count(name) ? vars[name] : "<unset>", value) << name;
        for (const auto &name : c.absent)
            EXPECT_EQ(vars.count(name), 0u) << name;
    }
}

// A relative document root still gives the script absolute paths after it changed directory.
TEST_F(Cgi, RelativeRootGivesAbsolutePaths)
{
    script("cgi-bin/t.cgi", interp().sh, kEnvScript);
    fs::path saved = fs::current_path();
    fs::current_path(root.parent_path());
    std::string rel = root.filename().string();
    g_opts.document_root = rel.c_str();
    Response r = get("/cgi-bin/t.cgi");
    fs::current_path(saved);
    auto vars = vars_of(r.body);
    EXPECT_EQ(vars["DOCUMENT_ROOT"], root_s);
    EXPECT_EQ(vars["SCRIPT_FILENAME"], root_s + "/cgi-bin/t.cgi");
}

// The body reaches the script on its input: exactly this message's bytes, with
// CONTENT_LENGTH giving their number, then the end of input.
TEST_F(Cgi, RequestBodies)
{
    ASSERT_FALSE(interp().perl.empty());
    ASSERT_FALSE(interp().python.empty());
    script("cgi-bin/len.cgi", interp().perl,
           "read(STDIN, my $b, $ENV{CONTENT_LENGTH});\n"
           "print \"Content-Type: text/plain\\r\\n\\r\\n$ENV{CONTENT_LENGTH}:$b\";\n");
    script("cgi-bin/eof.cgi", interp().python,
           "import sys\nb = sys.stdin.buffer.read()\n"
           "sys.stdout.buffer.write(b'Content-Type: text/plain\\r\\n\\r\\n' + b)\n");
    std::string big(100000, 'z');
    struct Case {
        std::string request, body;
    } cases[] = {
        {"POST /cgi-bin/len.cgi HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", "5:hello"},
        {"POST /cgi-bin/len.cgi HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
         "7:abcdefg"},
        // The next request on the connection is not part of the body.
        {"POST /cgi-bin/eof.cgi HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nxyz"
         "GET /cgi-bin/len.cgi HTTP/1.1\r\nHost: t\r\n\r\n",
         "xyz"},
        {"POST /cgi-bin/eof.cgi HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + big, big},
        {"GET /cgi-bin/eof.cgi HTTP/1.1\r\nHost: t\r\n\r\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request.substr(0, 80));
        Response r = fetch(c.request);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.status(), "HTTP/1.1 200 OK");
        EXPECT_EQ(r.body, c.body);
    }
}

// How the header block a script prints becomes the response.
TEST_F(Cgi, HeaderBlock)
{
    struct Case {
        const char *name;
        const char *output; // printf format of the script
        std::string method;
        std::string want; // the whole response
    } cases[] = {
        {"loc.cgi", "Location: /x\\r\\n\\r\\n", "GET",
         "HTTP/1.1 302 Moved\r\nDate: <now>\r\nLocation: /x\r\n\r\n"},
        {"both.cgi", "Status: 404 Not Here\\r\\nLocation: /y\\r\\n\\r\\n", "GET",
         "HTTP/1.1 302 Moved\r\nDate: <now>\r\nStatus: 404 Not Here\r\nLocation: /y\r\n\r\n"},
        {"st.cgi", "Status: 404 Gone Away\\r\\n\\r\\nnope", "GET",
         "HTTP/1.1 404 Gone Away\r\nDate: <now>\r\nStatus: 404 Gone Away\r\n\r\nnope"},
        {"bare.cgi", "Status: 404\\r\\n\\r\\n", "GET",
         "HTTP/1.1 404 Not Found\r\nDate: <now>\r\nStatus: 404\r\n\r\n"},
        {"ct.cgi", "Content-Type: text/plain\\r\\n\\r\\nbody", "GET",
         "HTTP/1.1 200 OK\r\nDate: <now>\r\nContent-Type: text/plain\r\n\r\nbody"},
        {"lf.cgi", "Content-Type: text/plain\\n\\nbody", "GET",
         "HTTP/1.1 200 OK\r\nDate: <now>\r\nContent-Type: text/plain\n\nbody"},
        {"head.cgi", "Content-Type: text/plain\\r\\n\\r\\nbody", "HEAD",
         "HTTP/1.1 200 OK\r\nDate: <now>\r\nContent-Type: text/plain\r\n\r\n"},
        {"date.cgi", "Date: Sun, 06 Nov 1994 08:49:37 GMT\\r\\n\\r\\nold", "GET",
         "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\nold"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        script(std::string("cgi-bin/") + c.name, interp().sh,
               std::string("printf '") + c.output + "'\n");
        Response r = fetch(c.method + " /cgi-bin/" + c.name + " HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(date_as_now(r.raw), c.want);
    }
}

// Output that is no header block gets a 500 and nothing of the script after it.
TEST_F(Cgi, BadHeaderBlocks)
{
    struct Case {
        const char *name;
        std::string text; // the script after its interpreter line
    } cases[] = {
        {"none.cgi", "printf 'no header block, then the end'\n"},
        {"silent.cgi", "exit 0\n"},
        {"ctl.cgi", "printf 'X-A: \\001\\r\\n\\r\\nbody'\n"},
        {"status.cgi", "printf 'Status: abc\\r\\n\\r\\nbody'\n"},
        {"long.cgi", "i=0; while [ $i -lt 2000 ]; do printf 'X-Long: 0123456789\\r\\n'; "
                     "i=$((i+1)); done; printf '\\r\\nbody'\n"},
        // Never ends its header block, and never stops printing: still one bounded answer.
        {"endless.cgi", "while :; do printf 'X-More: 0123456789\\r\\n' || exit; done\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        script(std::string("cgi-bin/") + c.name, interp().sh, c.text);
        Response r = get(std::string("/cgi-bin/") + c.name);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.status(), "HTTP/1.1 500 Internal Server Error");
        EXPECT_TRUE(r.has("Content-Length: 11")) << r.head;
        EXPECT_EQ(r.body, "Bad headers"); // and nothing of the script after it
    }
}

// The script starts clean: none of the server's other descriptors (here one opened without
// close-on-exec, as an application might), SIGPIPE and SIGCHLD back at their defaults, no
// blocked signals, a process group of its own, and its input and output one local socket of a
// pair (no loopback TCP, whose listener another process could have connected to first).
TEST_F(Cgi, ChildStartsClean)
{
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    script("cgi-bin/fds.cgi", interp().sh,
           "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
           "[ -e /proc/$$/fd/" +
               std::to_string(leaked) +
               " ] && echo inherited\n"
               "grep -E 'SigIgn|SigBlk' /proc/$$/status\n"
               "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ] && echo own-group\n"
               "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
               "[ \"$in\" = \"$out\" ] && echo same-socket\n"
               "ino=$(echo \"$in\" | tr -dc 0-9)\n"
               "awk -v i=\"$ino\" '$7 == i { found = 1 } END { if (found) print \"unix\" }' "
               "/proc/net/unix\n");
    Response r = get("/cgi-bin/fds.cgi");
    close(leaked);
    EXPECT_EQ(r.body.find("inherited"), std::string::npos);
    for (const char *want : {"own-group", "same-socket", "unix"})
        EXPECT_NE(r.body.find(want), std::string::npos) << want << " in " << r.body;
    auto mask = [&](const char *field) {
        size_t at = r.body.find(field);
        EXPECT_NE(at, std::string::npos) << r.body;
        return at == std::string::npos ? ~0ull : std::stoull(r.body.substr(at + 7), nullptr, 16);
    };
    unsigned long long ignored = mask("SigIgn:");
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(ignored & (1ull << (SIGCHLD - 1)), 0u);
    EXPECT_EQ(mask("SigBlk:"), 0u);
}

// A program that cannot run: the answer names the interpreter, the program and why.
TEST_F(Cgi, MissingInterpreter)
{
    script("cgi-bin/t.cgi", interp().sh, kEnvScript);
    script("cgi-bin/bad.cgi", "/nonexistent/interpreter", "whatever\n");
    struct Case {
        const char *interpreter, *target, *body;
    } cases[] = {
        {"/nonexistent/perl", "/cgi-bin/t.cgi",
         "500 Server Error: /nonexistent/perl t.cgi: No such file or directory"},
        {nullptr, "/cgi-bin/bad.cgi", "500 Server Error: bad.cgi: No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        g_opts.cgi_interpreter = c.interpreter;
        Response r = get(c.target);
        EXPECT_EQ(r.status(), "HTTP/1.1 500 Internal Server Error");
        EXPECT_EQ(r.body, c.body);
    }
}

// 50 MB to a client that first reads nothing and then reads: the server holds a bounded part
// of the output at any time, and everything arrives.
TEST_F(Cgi, LargeOutputToASlowClient)
{
    constexpr size_t kTotal = 50u << 20;
    script("cgi-bin/big.cgi", interp().sh,
           "printf 'Content-Type: application/octet-stream\\r\\n\\r\\n'\n"
           "head -c " +
               std::to_string(kTotal) + " /dev/zero\n");
    int fd = connect_client();
    std::string req = "GET /cgi-bin/big.cgi HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    size_t most_held = 0;
    auto held = [&] {
        size_t n = 0;
        for (vn_connection *c = mgr.active_connections; c != nullptr; c = c->next)
            n += c->send_mbuf.len + c->recv_mbuf.len;
        return n;
    };
    // Not reading for a while: the script is stopped by the full buffers.
    for (int i = 0; i < 300; i++) {
        vn_mgr_poll(&mgr, 2);
        most_held = std::max(most_held, held());
    }
    EXPECT_LT(most_held, 512u * 1024);
    size_t got = 0;
    bool closed = false;
    char buf[65536];
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!closed && std::chrono::steady_clock::now() < end) {
        vn_mgr_poll(&mgr, 1);
        most_held = std::max(most_held, held());
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) {
                closed = n == 0;
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, std::string("HTTP/1.1 200 OK\r\nDate: Tue, 22 Dec 2026 13:00:00 GMT\r\n"
                               "Content-Type: application/octet-stream\r\n\r\n")
                           .size() +
                       kTotal);
    EXPECT_LT(most_held, 512u * 1024);
}

// A client that leaves while its script still prints: the script ends (it is not signalled,
// it finds its output closed), and the server serves the next client.
TEST_F(Cgi, ClientLeavesMidResponse)
{
    fs::path pidfile = root / "pid";
    script("cgi-bin/loop.cgi", interp().sh,
           "echo $$ > " + pidfile.string() +
               "\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
               "while :; do echo line; sleep 0.01; done\n");
    script("cgi-bin/t.cgi", interp().sh, kEnvScript);
    int fd = connect_client();
    std::string req = "GET /cgi-bin/loop.cgi HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    std::string got;
    for (int i = 0; i < 2000 && got.find("line\nline\n") == std::string::npos; i++) {
        vn_mgr_poll(&mgr, 2);
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(got.find("line\nline\n"), std::string::npos);
    pid_t pid = read_pid(pidfile, 5);
    ASSERT_GT(pid, 0);
    close(fd);
    for (int i = 0; i < 50; i++)
        vn_mgr_poll(&mgr, 2);
    EXPECT_TRUE(process_gone(pid, 5));
    EXPECT_EQ(get("/cgi-bin/t.cgi").status(), "HTTP/1.1 200 OK");
}

// Two requests for scripts in one write: the first is answered whole and alone, and the
// second never starts its script (the answer ends with the connection).
TEST_F(Cgi, PipelinedScripts)
{
    fs::path mark = root / "second-ran";
    script("cgi-bin/a.cgi", interp().sh,
           "printf 'Content-Type: text/plain\\r\\n\\r\\n'; sleep 0.2; printf first\n");
    script("cgi-bin/b.cgi", interp().sh,
           "touch " + mark.string() + "; printf 'Content-Type: text/plain\\r\\n\\r\\nsecond'\n");
    Response r = fetch("GET /cgi-bin/a.cgi HTTP/1.1\r\nHost: t\r\n\r\n"
                       "GET /cgi-bin/b.cgi HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(date_as_now(r.raw),
              "HTTP/1.1 200 OK\r\nDate: <now>\r\nContent-Type: text/plain\r\n\r\nfirst");
    EXPECT_FALSE(fs::exists(mark));
}

// A script that goes silent: after the time-out the client gets an answer (504 before the
// header block, the end of the response after it) and the script is stopped.
TEST_F(Cgi, SilentScriptTimesOut)
{
    vn_cgi_set_timeout(0.3);
    fs::path pidfile = root / "pid";
    struct Case {
        const char *name, *before_sleep;
        std::string want_prefix;
    } cases[] = {
        {"quiet.cgi", "", "HTTP/1.1 504 Gateway Timeout\r\n"},
        {"half.cgi", "printf 'Content-Type: text/plain\\r\\n\\r\\npart'\n",
         "HTTP/1.1 200 OK\r\nDate: <now>\r\nContent-Type: text/plain\r\n\r\npart"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(pidfile);
        script(std::string("cgi-bin/") + c.name, interp().sh,
               "echo $$ > " + pidfile.string() + "\n" + c.before_sleep + "sleep 30\n");
        auto start = std::chrono::steady_clock::now();
        Response r = get(std::string("/cgi-bin/") + c.name);
        EXPECT_TRUE(r.closed);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(date_as_now(r.raw).substr(0, c.want_prefix.size()), c.want_prefix);
        pid_t pid = read_pid(pidfile, 2);
        EXPECT_TRUE(pid > 0 && process_gone(pid, 5));
    }
}

// Whatever ends a script ends it: a script whose client has left and that ignores SIGTERM is
// still ended by its time-out, with SIGKILL after the grace.
TEST_F(Cgi, TimeOutEndsAScriptThatIgnoresTerm)
{
    vn_cgi_set_timeout(0.3);
    vn_cgi_set_kill_grace(0.3);
    fs::path pidfile = root / "pid";
    // The ignored SIGTERM is inherited by sleep too.
    script("cgi-bin/stubborn.cgi", interp().sh,
           "trap '' TERM\necho $$ > " + pidfile.string() + "\nsleep 30\n");
    for (bool client_stays : {true, false}) {
        SCOPED_TRACE(client_stays ? "client stays" : "client leaves");
        fs::remove(pidfile);
        int fd = connect_client();
        std::string req = "GET /cgi-bin/stubborn.cgi HTTP/1.1\r\nHost: t\r\n\r\n";
        ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
        pid_t pid = 0;
        for (int i = 0; i < 1000 && pid <= 0; i++) {
            vn_mgr_poll(&mgr, 2);
            pid = read_pid(pidfile, 0.001);
        }
        ASSERT_GT(pid, 0);
        std::string got;
        if (client_stays) {
            EXPECT_TRUE(read_until_close(fd, &got, 5));
            EXPECT_EQ(got.substr(0, 24), "HTTP/1.1 504 Gateway Tim");
        }
        close(fd);
        // Neither the SIGTERM of the time-out nor the client's leaving ends it: the SIGKILL
        // after the grace does.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end && !process_gone(pid, 0.001))
            vn_mgr_poll(&mgr, 5);
        EXPECT_TRUE(process_gone(pid, 0.001));
    }
}

// A script whose client leaves after sending the whole request is not signalled: its work
// (here storing the upload) completes.
TEST_F(Cgi, ScriptOutlivesItsClient)
{
    fs::path got = root / "got", stored = root / "stored";
    script("cgi-bin/store.cgi", interp().sh,
           "head -c \"$CONTENT_LENGTH\" > " + (root / "upload").string() + "\ntouch " +
               got.string() + "\nsleep 0.3\nmv " + (root / "upload").string() + " " +
               stored.string() + "\nprintf 'Content-Type: text/plain\\r\\n\\r\\nok'\n");
    int fd = connect_client();
    std::string req = "POST /cgi-bin/store.cgi HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\n"
                      "upload";
    ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    for (int i = 0; i < 2000 && !fs::exists(got); i++)
        vn_mgr_poll(&mgr, 2);
    ASSERT_TRUE(fs::exists(got));
    close(fd);
    for (int i = 0; i < 400 && !fs::exists(stored); i++)
        vn_mgr_poll(&mgr, 5);
    ASSERT_TRUE(fs::exists(stored));
    std::ifstream in(stored);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "upload");
}

// A request whose variables do not all fit in the environment block is refused, and the
// script never runs: it would act on a request without its QUERY_STRING, CONTENT_LENGTH or
// headers.
TEST_F(Cgi, RequestTooLargeForTheEnvironment)
{
    fs::path mark = root / "ran";
    script("cgi-bin/t.cgi", interp().sh,
           "touch " + mark.string() + "\nprintf 'Content-Type: text/plain\\r\\n\\r\\nran'\n");
    std::string headers;
    for (int i = 0; i < 25; i++)
        headers += "X-Big-" + std::to_string(i) + ": " + std::string(300, 'h') + "\r\n";
    struct Case {
        const char *name;
        std::string target, headers, status;
    } cases[] = {
        {"long path-info and query",
         "/cgi-bin/t.cgi/" + std::string(2500, 'p') + "?" + std::string(3000, 'q'), "",
         "HTTP/1.1 414 URI Too Long"},
        {"large headers", "/cgi-bin/t.cgi?a=1", headers,
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"fits", "/cgi-bin/t.cgi/" + std::string(500, 'p') + "?" + std::string(500, 'q'), "",
         "HTTP/1.1 200 OK"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(mark);
        Response r = get(c.target, c.headers);
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(fs::exists(mark), c.status == "HTTP/1.1 200 OK");
    }
}

// ---- The environment block on its own ----------------------------------------------------

struct Block {
    vn_mgr mgr{};
    vn_connection *nc = nullptr;
    std::string text;
    http_message hm{};
    vn_cgi_env_block blk;
    explicit Block(std::string request, const char *path_info = nullptr) : text(std::move(request))
    {
        vn_mgr_init(&mgr, nullptr);
        nc = vn_create_connection(
            &mgr, [](vn_connection *, int, void *) {}, vn_add_sock_opts{});
        EXPECT_GT(vn_parse_http(text.data(), static_cast<int>(text.size()), &hm, 1), 0);
        vn_serve_http_opts o{};
        o.document_root = "/srv";
        memset(&blk, 0x55, sizeof(blk));
        vn_str pi = vn_mk_str(path_info);
        vn_prepare_cgi_environment(nc, "/srv/t.cgi", path_info != nullptr ? &pi : nullptr, &hm, &o,
                                   &blk);
    }
    ~Block()
    {
        vn_destroy_conn(nc, 0);
        vn_mgr_free(&mgr);
    }
};

std::string var(const vn_cgi_env_block &blk, const std::string &name)
{
    for (int i = 0; i < blk.nvars; i++)
        if (std::string_view(blk.vars[i]).starts_with(name + "="))
            return blk.vars[i] + name.size() + 1;
    return "<unset>";
}

// SCRIPT_NAME is the URI without the path-info, even for a path-info that is not part of the
// URI at all.
TEST(CgiEnvBlock, ScriptName)
{
    struct Case {
        const char *uri, *path_info, *want;
    } cases[] = {
        {"/cgi-bin/t.cgi/a/b", "/a/b", "/cgi-bin/t.cgi"},
        {"/app/", nullptr, "/app/t.cgi"},
        {"/t.cgi", "/a/much/longer/path/info", ""},
        {"/x", "/x", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        Block b(std::string("GET ") + c.uri + " HTTP/1.1\r\n\r\n", c.path_info);
        EXPECT_EQ(var(b.blk, "SCRIPT_NAME"), c.want);
    }
}

// However many and however large the headers, the block keeps its bounds, every stored
// variable is a NUL-terminated NAME=value inside it, and the list ends with a null pointer.
TEST(CgiEnvBlock, Bounds)
{
    // Every variable the server may pass on is set, so that headers fill the slots.
    const char *passed[] = {"TMP", "TEMP", "TMPDIR", "PERLLIB", "VORNET_CGI", "LD_LIBRARY_PATH"};
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char *name : passed) {
        if (const char *v = getenv(name))
            saved.emplace_back(name, v);
        else
            setenv(name, "x", 1);
    }
    auto many = [](int n, size_t value_len, const std::string &extra = "") {
        std::string r = "GET /t.cgi HTTP/1.1\r\n" + extra;
        for (int i = 0; i < n; i++)
            r += "X-H" + std::to_string(i) + ": " + std::string(value_len, 'v') + "\r\n";
        return r + "\r\n";
    };
    struct Case {
        std::string request;
        bool full; // the block has no room for every header
    } cases[] = {
        {many(5, 10), false},
        // One variable more than the 62 slots.
        {many(37, 1, "Content-Type: a\r\nContent-Length: 0\r\n"), true},
        {many(38, 300), true},     // more text than the 8192 bytes
        {many(3, 8100), true},     // single variables larger than the space left
        {many(1, 8180 - 28), true} // a value just below the block size
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request.size());
        Block b(c.request);
        ASSERT_LE(b.blk.nvars, VN_CGI_MAX_VARS);
        ASSERT_LE(b.blk.len, VN_CGI_ENV_SIZE - 2);
        EXPECT_EQ(b.blk.vars[b.blk.nvars], nullptr);
        int headers = 0;
        for (int i = 0; i < b.blk.nvars; i++) {
            const char *v = b.blk.vars[i];
            ASSERT_GE(v, b.blk.buf);
            ASSERT_LT(v + strlen(v), b.blk.buf + b.blk.len);
            EXPECT_NE(strchr(v, '='), nullptr);
            headers += strncmp(v, "HTTP_X_H", 8) == 0;
        }
        int sent = 0;
        for (int i = 0; i < VN_HTTP_MAX_HEADERS && b.hm.header_names[i].len != 0; i++)
            sent += strncmp(b.hm.header_names[i].p, "X-H", 3) == 0;
        if (c.full)
            EXPECT_LT(headers, sent);
        else
            EXPECT_EQ(headers, sent);
        EXPECT_EQ(b.blk.overflow, c.full ? VN_CGI_FULL_HEADERS : VN_CGI_FULL_NONE);
    }
    for (const char *name : passed)
        unsetenv(name);
    for (const auto &[name, value] : saved)
        setenv(name.c_str(), value.c_str(), 1);
}

} // namespace
