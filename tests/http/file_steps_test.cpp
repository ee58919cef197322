// Served files in steps: the default file step of 4096 bytes, a chosen larger one, and
// sendfile(), with and without a file cache; with every choice, over real loopback sockets,
// files arrive whole and in order behind and before pipelined requests, to a slow reader too,
// and a file that shrinks while it is sent ends its connection without harming others.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../core/loop_helpers.hpp"
#include "core/conn.hpp"
#include "core/iface.hpp"
#include "core/mgr.hpp"
#include "core/net.hpp"
#include "http/handler.hpp"
#include "http/parse.hpp"
#include "http/serve.hpp"
#include "util/mbuf.hpp"

using namespace looptest;

namespace
{

// A folder of files with distinct bytes at every offset, removed afterwards.
struct Docs {
    std::string dir;
    Docs()
    {
        char tmpl[] = "vn-file-steps-XXXXXX";
        std::string d = (std::filesystem::temp_directory_path() / tmpl).string();
        dir = mkdtemp(d.data());
    }
    ~Docs()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string add(const std::string &name, size_t size)
    {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; i++)
            bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
        return bytes;
    }
};

vn_serve_http_opts g_opts;

void serve(vn_connection *nc, int ev, void *ev_data)
{
    if (ev == VN_EV_HTTP_REQUEST)
        vn_serve_http(nc, static_cast<http_message *>(ev_data), g_opts);
}

struct Choice {
    const char *name;
    size_t recv_step, send_step, file_step;
    int file_sendfile;
    size_t file_cache_entries;
};

const Choice kChoices[] = {
    {"defaults", 0, 0, 0, 0, 0},
    {"large steps", 65536, 65536, 65536, 0, 0},
    {"sendfile with the default steps", 0, 0, 0, 1, 0},
    {"large steps and sendfile", 65536, 65536, 65536, 1, 0},
    {"odd steps and sendfile", 1000, 3000, 7777, 1, 0},
    {"a file cache", 0, 0, 0, 0, 8},
    {"large steps, sendfile and a file cache", 65536, 65536, 65536, 1, 8},
};

vn_mgr_init_opts opts_of(const Choice &c)
{
    vn_mgr_init_opts o{};
    o.recv_step = c.recv_step;
    o.send_step = c.send_step;
    o.file_step = c.file_step;
    o.file_sendfile = c.file_sendfile;
    o.file_cache_entries = c.file_cache_entries;
    return o;
}

// One response's status line and body, split off the front of `in` (Content-Length framing);
// false while the response is incomplete.
bool take_response(std::string *in, std::string *status, std::string *body)
{
    size_t e = in->find("\r\n\r\n");
    if (e == std::string::npos)
        return false;
    std::string head = in->substr(0, e + 4);
    size_t cl = head.find("Content-Length: ");
    size_t n = cl == std::string::npos ? 0 : strtoul(head.c_str() + cl + 16, nullptr, 10);
    if (in->size() < e + 4 + n)
        return false;
    *status = head.substr(0, head.find("\r\n"));
    *body = in->substr(e + 4, n);
    in->erase(0, e + 4 + n);
    return true;
}

// A server on a manager with the chosen steps, serving a folder.
class FileSteps : public ::testing::TestWithParam<Choice>
{
  protected:
    void SetUp() override
    {
        vn_mgr_init_opt(&mgr, nullptr, opts_of(GetParam()));
        listener = vn_bind(&mgr, "127.0.0.1:0", serve);
        ASSERT_NE(listener, nullptr);
        vn_set_protocol_http_websocket(listener);
        port = port_of(listener);
        g_opts = vn_serve_http_opts{};
        g_opts.document_root = docs.dir.c_str();
    }
    void TearDown() override
    {
        vn_mgr_free(&mgr);
    }
    // Polls and reads at most `per_poll` bytes per poll until done(bytes) holds or the
    // stream ends; *closed tells whether the server closed.
    template <class Done>
    std::string read_slowly(int fd, Done done, size_t per_poll, bool *closed = nullptr)
    {
        std::string out;
        std::vector<char> buf(per_poll);
        bool open = true;
        for (int i = 0; i < 40000 && open && !done(out); i++) {
            vn_mgr_poll(&mgr, 0);
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n > 0)
                out.append(buf.data(), static_cast<size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                open = false;
            else
                usleep(100);
        }
        if (closed != nullptr)
            *closed = !open;
        return out;
    }
    int client(int rcvbuf = 0)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        socket_address sa = loopback(port);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        set_nonblock(fd);
        return fd;
    }
    void send_all(int fd, const std::string &s)
    {
        ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
    }

    Docs docs;
    vn_mgr mgr{};
    vn_connection *listener = nullptr;
    uint16_t port = 0;
};

// A large file between pipelined requests, a range of it and a small file, read at full speed
// and by a slow reader with a small receive buffer: every byte arrives, in request order.
TEST_P(FileSteps, PipelinedFilesArriveWholeAndInOrder)
{
    const std::string big = docs.add("big.bin", 3 * 1024 * 1024 + 12345);
    const std::string small = docs.add("small.txt", 1500);
    const std::string requests =
        "GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n"
        "GET /small.txt HTTP/1.1\r\nHost: h\r\n\r\n"
        "GET /big.bin HTTP/1.1\r\nHost: h\r\nRange: bytes=100000-2999999\r\n\r\n"
        "GET /small.txt HTTP/1.1\r\nHost: h\r\n\r\n";
    auto four_responses = [](const std::string &b) {
        std::string rest = b, status, body;
        int n = 0;
        while (take_response(&rest, &status, &body))
            n++;
        return n >= 4;
    };
    for (bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "slow reader" : "fast reader");
        int fd = client(slow ? 8192 : 0);
        send_all(fd, requests);
        bool closed = false;
        std::string in = read_slowly(fd, four_responses, slow ? 4096 : 1 << 20, &closed);
        std::string status, body;
        ASSERT_TRUE(take_response(&in, &status, &body));
        EXPECT_EQ(status, "HTTP/1.1 200 OK");
        EXPECT_TRUE(body == big) << body.size() << " bytes";
        ASSERT_TRUE(take_response(&in, &status, &body));
        EXPECT_EQ(body, small);
        ASSERT_TRUE(take_response(&in, &status, &body));
        EXPECT_EQ(status, "HTTP/1.1 206 Partial Content");
        EXPECT_TRUE(body == big.substr(100000, 2900000)) << body.size() << " bytes";
        ASSERT_TRUE(take_response(&in, &status, &body));
        EXPECT_EQ(body, small);
        EXPECT_EQ(in, "");
        EXPECT_FALSE(closed);
        close(fd);
    }
}

// A file cut short while it is sent: the connection ends before the announced length, and
// the server goes on serving.
TEST_P(FileSteps, AFileThatShrinksEndsItsConnection)
{
    const size_t size = 8 * 1024 * 1024;
    docs.add("shrinks.bin", size);
    docs.add("small.txt", 100);
    int fd = client(8192);
    send_all(fd, "GET /shrinks.bin HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string got = read_slowly(
        fd, [](const std::string &b) { return b.size() >= 200000; }, 4096);
    ASSERT_GE(got.size(), 200000u);
    ASSERT_EQ(truncate((docs.dir + "/shrinks.bin").c_str(), 1000), 0);
    bool closed = false;
    got += read_slowly(
        fd, [](const std::string &) { return false; }, 1 << 20, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(got.size(), size);
    close(fd);

    int other = client();
    send_all(other, "GET /small.txt HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string in = read_slowly(
        other,
        [](const std::string &b) {
            std::string rest = b, status, body;
            return take_response(&rest, &status, &body);
        },
        1 << 16);
    std::string status, body;
    ASSERT_TRUE(take_response(&in, &status, &body));
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    close(other);
}

INSTANTIATE_TEST_SUITE_P(Choices, FileSteps, ::testing::ValuesIn(kChoices),
                         [](const ::testing::TestParamInfo<Choice> &i) {
                             std::string n;
                             for (const char *p = i.param.name; *p != '\0'; p++)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// On the null interface, where nothing is ever sent, the send buffer shows the steps: the
// head and file bytes fill it to exactly one file step, and each later step adds exactly
// what the buffer lacks of one step. sendfile() is never used off the socket interface.
TEST(FileStepSizes, EachStepFillsTheSendBufferToOneStep)
{
    Docs docs;
    docs.add("f.bin", 300000);
    struct Case {
        size_t file_step;
        int file_sendfile;
        size_t want;
    } cases[] = {{0, 0, VN_HTTP_FILE_CHUNK}, {0, 1, 4096}, {65536, 0, 65536}, {65536, 1, 65536}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file_step);
        // Its own table: a main_iface would replace the built-in registry's entry.
        const vn_iface_vtable *tables[] = {&vn_null_iface_vtable};
        vn_mgr_init_opts mo{};
        mo.num_ifaces = 1;
        mo.ifaces = tables;
        mo.file_step = c.file_step;
        mo.file_sendfile = c.file_sendfile;
        vn_mgr mgr;
        vn_mgr_init_opt(&mgr, nullptr, mo);
        vn_connection *nc = vn_create_connection(
            &mgr, [](vn_connection *, int, void *) {}, vn_add_sock_opts{});
        vn_add_conn(&mgr, nc);
        std::string text = "GET /f.bin HTTP/1.1\r\nHost: h\r\n\r\n";
        http_message hm{};
        ASSERT_GT(vn_parse_http(text.data(), static_cast<int>(text.size()), &hm, 1), 0);
        std::string path = docs.dir + "/f.bin";
        vn_http_serve_file(nc, &hm, path.c_str(), vn_mk_str("application/octet-stream"), vn_str{});
        EXPECT_EQ(nc->send_mbuf.len, c.want);
        mbuf_remove(&nc->send_mbuf, 1000);
        vn_http_transfer_file_data(nc);
        EXPECT_EQ(nc->send_mbuf.len, c.want);
        mbuf_clear(&nc->send_mbuf);
        vn_http_transfer_file_data(nc);
        EXPECT_EQ(nc->send_mbuf.len, c.want);
        vn_mgr_free(&mgr);
    }
}

} // namespace
