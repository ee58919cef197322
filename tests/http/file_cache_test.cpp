// Served files kept open by the manager's file cache, over real loopback sockets: the same
// answers as without it for a table of requests, changes to a file seen at the next request,
// and a bounded number of descriptors that close once idle.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../core/loop_helpers.hpp"
#include "core/mgr.hpp"
#include "core/net.hpp"
#include "http/handler.hpp"
#include "http/serve.hpp"
#include "support/descriptors.hpp"
#include "support/temp_tree.hpp"

using namespace looptest;
using peers::open_descriptors;
using peers::TempTree;

namespace
{

std::string g_root;

void serve(vn_connection *nc, int ev, void *ev_data)
{
    if (ev == VN_EV_HTTP_REQUEST) {
        vn_serve_http_opts o{};
        o.document_root = g_root.c_str();
        vn_serve_http(nc, static_cast<http_message *>(ev_data), o);
    }
}

// A file server on 127.0.0.1 whose manager keeps `entries` files open (0: none).
struct Server {
    vn_mgr mgr{};
    uint16_t port = 0;
    explicit Server(size_t entries)
    {
        vn_mgr_init_opts mo{};
        mo.file_cache_entries = entries;
        vn_mgr_init_opt(&mgr, nullptr, mo);
        vn_connection *l = vn_bind(&mgr, "127.0.0.1:0", serve);
        EXPECT_NE(l, nullptr);
        if (l != nullptr) {
            vn_set_protocol_http_websocket(l);
            port = port_of(l);
        }
    }
    ~Server()
    {
        vn_mgr_free(&mgr);
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Sends the requests on one connection and reads until the server closes it (the last
    // request asks for that); the Date lines are blanked, as they follow the clock.
    std::string exchange(const std::string &requests)
    {
        int fd = tcp_client(port);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(send(fd, requests.data(), requests.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(requests.size()));
        std::string in;
        EXPECT_TRUE(read_until_closed(&mgr, fd, &in, 5000, 1)) << "the server did not close";
        close(fd);
        vn_mgr_poll(&mgr, 0); // the server's side closes too
        for (size_t p = 0; (p = in.find("\r\nDate: ", p)) != std::string::npos; p += 8)
            in.replace(p + 8, in.find("\r\n", p + 8) - (p + 8), "-");
        return in;
    }
};

std::string get(const std::string &uri, const std::string &headers = "")
{
    return "GET " + uri + " HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n";
}
std::string last(const std::string &request)
{
    return request.substr(0, request.size() - 2) + "Connection: close\r\n\r\n";
}

// Every request of the table, answered with and without the cache: the same bytes, in the
// same order, whether the cache has just opened the file, keeps it, or keeps its bytes too
// (files unchanged for a second).
TEST(FileCache, AnswersAsWithout)
{
    TempTree t("vn-file-cache-");
    g_root = t.str();
    std::string big(100000, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    t.file("small.txt", "0123456789abcdef");
    t.file("big.bin", big);
    t.file("d/index.html", "<p>index</p>");
    t.file("empty.txt", "");
    struct stat st;
    ASSERT_EQ(stat((t.str() + "/small.txt").c_str(), &st), 0);
    char etag[64];
    vn_http_construct_etag(etag, sizeof(etag), &st);
    std::string many;
    for (int i = 0; i < 30; i++)
        many +=
            get(i % 7 == 6 ? "/big.bin" : "/small.txt", i % 5 == 4 ? "Range: bytes=3-\r\n" : "");

    const std::vector<std::string> cases = {
        last(get("/small.txt")),
        last(get("/big.bin")),
        last(get("/small.txt", "Range: bytes=2-5\r\n")),
        last(get("/big.bin", "Range: bytes=100-70000\r\n")),
        last(get("/big.bin", "Range: bytes=99990-\r\n")),
        last(get("/small.txt", "Range: bytes=16-\r\n")),
        last(get("/small.txt", std::string("If-None-Match: ") + etag + "\r\n")),
        last(get("/small.txt", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n")),
        last("HEAD /small.txt HTTP/1.1\r\nHost: h\r\n\r\n"),
        last("HEAD /big.bin HTTP/1.1\r\nHost: h\r\n\r\n"),
        last(get("/empty.txt")),
        last(get("/d/")),
        last(get("/d")),
        last(get("/missing.txt")),
        "GET /small.txt HTTP/1.0\r\n\r\n",
        get("/small.txt") + get("/big.bin") + get("/small.txt", "Range: bytes=0-0\r\n") +
            "HEAD /small.txt HTTP/1.1\r\nHost: h\r\n\r\n" + get("/d/") + last(get("/small.txt")),
        many + last(get("/small.txt")),
    };
    std::vector<std::string> want;
    {
        Server plain(0);
        for (const std::string &c : cases)
            want.push_back(plain.exchange(c));
    }
    Server cached(16);
    for (const char *round : {"first", "again", "bytes kept"}) {
        SCOPED_TRACE(round);
        if (std::string(round) == "bytes kept")
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        for (size_t i = 0; i < cases.size(); i++) {
            SCOPED_TRACE(cases[i].substr(0, 60));
            std::string got = cached.exchange(cases[i]);
            EXPECT_EQ(got.size(), want[i].size());
            EXPECT_TRUE(got == want[i]) << got.substr(0, 400);
        }
    }
}

// A file replaced by rename, rewritten in place with the same size, or deleted between two
// requests: the second answer is the file as it is then.
TEST(FileCache, ChangesAreSeenAtTheNextRequest)
{
    struct Case {
        const char *what;
        void (*change)(const TempTree &t);
        const char *status;
        const char *body;
    } cases[] = {
        {"replaced by rename",
         [](const TempTree &t) {
             std::string tmp = t.file("tmp", "other text");
             ASSERT_EQ(rename(tmp.c_str(), (t.str() + "/f.txt").c_str()), 0);
         },
         "HTTP/1.1 200 OK", "other text"},
        {"rewritten in place",
         [](const TempTree &t) {
             FILE *f = fopen((t.str() + "/f.txt").c_str(), "r+");
             ASSERT_NE(f, nullptr);
             fputs("FIRST", f);
             fclose(f);
         },
         "HTTP/1.1 200 OK", "FIRST text"},
        {"deleted", [](const TempTree &t) { unlink((t.str() + "/f.txt").c_str()); },
         "HTTP/1.1 404 Not Found", "Not Found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree t("vn-file-cache-");
        g_root = t.str();
        t.file("f.txt", "first text");
        Server s(4);
        std::string a = s.exchange(last(get("/f.txt")));
        EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), "first text");
        c.change(t);
        std::string b = s.exchange(last(get("/f.txt")));
        EXPECT_EQ(b.substr(0, b.find("\r\n")), c.status);
        EXPECT_EQ(b.substr(b.find("\r\n\r\n") + 4), c.body);
    }
}

// With room for 4 files, 10 files asked for twice leave at most 4 open, and those close after
// a second without requests; without the cache, none stays open.
TEST(FileCache, DescriptorsStayBoundedAndCloseWhenIdle)
{
    TempTree t("vn-file-cache-");
    g_root = t.str();
    std::string requests;
    for (int i = 0; i < 10; i++) {
        t.file("f" + std::to_string(i) + ".txt", std::to_string(i));
        requests += get("/f" + std::to_string(i) + ".txt");
    }
    requests += last(requests.substr(0, requests.find("\r\n\r\n") + 4));
    for (size_t entries : {0, 4}) {
        SCOPED_TRACE(entries);
        Server s(entries);
        size_t before = open_descriptors();
        for (int round = 0; round < 2; round++) {
            std::string in = s.exchange(requests);
            EXPECT_EQ(in.substr(in.rfind("\r\n\r\n") + 4), "0");
            EXPECT_EQ(open_descriptors(), before + entries);
        }
        EXPECT_TRUE(poll_until(
            &s.mgr, [&] { return open_descriptors() == before; }, 300, 10));
    }
}

} // namespace
