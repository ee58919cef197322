// Traffic dump records: the header line of each event with a mark, the hex dump after it,
// the destinations, and the records of a live connection in order.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/conn.hpp"
#include "core/dump.hpp"
#include "core/mgr.hpp"
#include "core/net.hpp"
#include "loop_helpers.hpp"

using namespace looptest;

namespace
{

// Has to print the pointer just as the dump does, because the tests compare the two as text.
std::string pointer_text(const void *p)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Sends received bytes back on the same connection, so one message yields a receive record and
// then a send record.
void echo(vn_connection *nc, int ev, void *)
{
    if (ev == VN_EV_RECV)
        vn_forward(nc, nc);
}

class Dump : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The process id and test name keep parallel runs and tests apart. A leftover file is
        // removed because records are appended and old ones would be read as new.
        path = std::filesystem::temp_directory_path() /
               ("vn_dump_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove(path);
        path_text = path.string();
        vn_mgr_init(&mgr, nullptr);
    }
    void TearDown() override
    {
        // The manager goes first: freeing it can still close connections and write records, which
        // would bring back a file removed earlier.
        vn_mgr_free(&mgr);
        std::filesystem::remove(path);
    }
    // A UDP connection record for 10.0.0.2:5000 without a socket: its local address is
    // 0.0.0.0:0 and its peer address is its own sa.
    vn_connection *udp_record()
    {
        // The connection is not linked into the manager, so each test that asks for one must
        // destroy it.
        vn_connection *nc = vn_create_connection(&mgr, echo, vn_add_sock_opts{});
        nc->flags |= VN_F_UDP;
        nc->sa.sin_family = AF_INET;
        nc->sa.sin_port = htons(5000);
        inet_pton(AF_INET, "10.0.0.2", &nc->sa.sin_addr);
        return nc;
    }
    std::filesystem::path path;
    // A member rather than a local because mgr.hexdump_file points into it, and the manager lives
    // until TearDown.
    std::string path_text;
    vn_mgr mgr;
};

TEST_F(Dump, OneRecordPerMarkedEvent)
{
    vn_connection *nc = udp_record();
    const std::string p = pointer_text(nc);
    struct Case {
        int ev;
        const char *mark; // null: no record
        std::string bytes;
    } cases[] = {
        {VN_EV_RECV, "<-", "abc"},
        {VN_EV_SEND, "->", "Hello, world! 0123456789"},
        {VN_EV_ACCEPT, "<A", ""},
        {VN_EV_CONNECT, "C>", ""},
        {VN_EV_CLOSE, "XX", ""},
        {VN_EV_POLL, nullptr, ""},
        {VN_EV_TIMER, nullptr, ""},
        {VN_EV_HTTP_REQUEST, nullptr, "x"},
        {VN_EV_WEBSOCKET_FRAME, nullptr, "x"},
        {VN_EV_MQTT_PUBLISH, nullptr, "x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ev);
        std::filesystem::remove(path);
        // The record carries whole seconds. Readings before and after the call, truncated the same
        // way, bracket its time even when a second passes in between.
        unsigned long t0 = (unsigned long)vn_time();
        vn_hexdump_connection(nc, path_text.c_str(), c.bytes.empty() ? nullptr : c.bytes.data(),
                              (int)c.bytes.size(), c.ev);
        unsigned long t1 = (unsigned long)vn_time();
        // An event without a mark may leave no file at all, which counts as empty text here.
        std::string text = std::filesystem::exists(path) ? read_file(path) : "";
        if (c.mark == nullptr) {
            EXPECT_EQ(text, "");
            continue;
        }
        unsigned long secs = 0;
        char rest[256] = "";
        // The width 255 leaves room for the terminator in rest. The set [^\n] keeps the spaces, so
        // the remainder of the header line arrives as one string without its newline.
        ASSERT_EQ(sscanf(text.c_str(), "%lu %255[^\n]", &secs, rest), 2);
        EXPECT_GE(secs, t0);
        EXPECT_LE(secs, t1);
        std::string header = std::string(rest) + "\n";
        EXPECT_EQ(header, p + " 0.0.0.0:0 " + c.mark + " 10.0.0.2:5000 " +
                              std::to_string(c.bytes.size()) + "\n");
        std::string dump = text.substr(text.find('\n') + 1);
        // Each byte takes three columns and a line has room for 16. With 3 bytes, 13 are missing,
        // and 13 * 3 = 39 spaces keep the text column in place.
        if (c.bytes == "abc") {
            EXPECT_EQ(dump, "0000  61 62 63" + std::string(39, ' ') + "  abc\n");
        } else if (!c.bytes.empty()) {
            // The 24 bytes split into 16 and 8. The second line starts at offset 16, written 0010
            // in hex, and its 8 missing bytes need 8 * 3 = 24 spaces.
            EXPECT_EQ(dump,
                      "0000  48 65 6c 6c 6f 2c 20 77 6f 72 6c 64 21 20 30 31  Hello, world! 01\n"
                      "0010  32 33 34 35 36 37 38 39" +
                          std::string(24, ' ') + "  23456789\n");
        } else {
            EXPECT_EQ(dump, "");
        }
    }
    vn_destroy_conn(nc, 1);
}

TEST_F(Dump, RecordsAppendAndAnUnopenableFileSkipsOnlyThatRecord)
{
    vn_connection *nc = udp_record();
    vn_hexdump_connection(nc, path_text.c_str(), nullptr, 0, VN_EV_ACCEPT);
    // A directory cannot be opened for appending: the record is lost, nothing else happens.
    std::string dir = path.parent_path().string();
    // Placed between two good records to show that the failed open affects neither what was
    // written before nor what comes after.
    vn_hexdump_connection(nc, dir.c_str(), "zz", 2, VN_EV_RECV);
    vn_hexdump_connection(nc, path_text.c_str(), nullptr, 0, VN_EV_CLOSE);
    auto lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" <A "), std::string::npos);
    EXPECT_NE(lines[1].find(" XX "), std::string::npos);
    vn_destroy_conn(nc, 1);
}

TEST_F(Dump, DashWritesToStandardOutput)
{
    vn_connection *nc = udp_record();
    ::testing::internal::CaptureStdout();
    vn_hexdump_connection(nc, "-", "abc", 3, VN_EV_RECV);
    std::string out = ::testing::internal::GetCapturedStdout();
    auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" <- 10.0.0.2:5000 3"), std::string::npos);
    // 4 digits, 2 spaces and 3 bytes of three columns make 15 characters, which stops short of the
    // padding.
    EXPECT_EQ(lines[1].substr(0, 15), "0000  61 62 63 ");
    vn_destroy_conn(nc, 1);
}

TEST_F(Dump, LiveConnectionInOrder)
{
    // Set before the listener exists, so the records start with the first accept.
    mgr.hexdump_file = path_text.c_str();
    vn_connection *listener = vn_bind(&mgr, "127.0.0.1:0", echo);
    ASSERT_NE(listener, nullptr);
    int fd = tcp_client(port_of(listener));
    // New connections go to the head of the list, so a head other than the listener is the
    // accepted connection.
    ASSERT_TRUE(poll_until(&mgr, [&] { return mgr.active_connections != listener; }));
    vn_connection *nc = mgr.active_connections;
    const std::string p = pointer_text(nc);
    socket_address client{};
    socklen_t len = sizeof(client);
    // The system picks the client's port; it is read back here because the records name it as the
    // peer.
    getsockname(fd, reinterpret_cast<sockaddr *>(&client), &len);
    const std::string server = "127.0.0.1:" + std::to_string(port_of(listener));
    const std::string peer = "127.0.0.1:" + std::to_string(ntohs(client.sin_port));

    // Events without a mark never produce records, even when dispatched.
    double due = 1;
    vn_call(nc, nullptr, nc->user_data, VN_EV_TIMER, &due);
    vn_call(nc, nullptr, nc->user_data, VN_EV_HTTP_REQUEST, nullptr);

    ASSERT_EQ(send(fd, "hello", 5, 0), 5);
    EXPECT_EQ(read_n(&mgr, fd, 5), "hello");
    close(fd);
    int closes = 0;
    ASSERT_TRUE(poll_until(&mgr, [&] {
        // The whole file is read again on each pass, so the count restarts; otherwise one close
        // record would be counted repeatedly.
        closes = 0;
        for (const auto &l : lines_of(read_file(path)))
            if (l.find(" XX ") != std::string::npos)
                closes++;
        return closes == 1;
    }));

    std::vector<std::string> records;
    // Keeps the records of this connection and strips the time and pointer, which differ between
    // runs. Hex lines carry no pointer and are recognised by their 0000 offset. The listener's own
    // header lines drop out because their pointer differs.
    for (const auto &l : lines_of(read_file(path))) {
        size_t sp = l.find(' ');
        if (sp != std::string::npos && l.compare(sp + 1, p.size() + 1, p + " ") == 0)
            records.push_back(l.substr(sp + 1 + p.size() + 1));
        else if (l.rfind("0000 ", 0) == 0)
            records.push_back(l);
    }
    // Five bytes leave 11 of 16 places empty, hence 11 * 3 = 33 spaces. The order also matters:
    // accept, receive, the echoed send, then the close.
    std::vector<std::string> expected = {
        server + " <A " + peer + " 0",
        server + " <- " + peer + " 5",
        "0000  68 65 6c 6c 6f" + std::string(33, ' ') + "  hello",
        server + " -> " + peer + " 5",
        "0000  68 65 6c 6c 6f" + std::string(33, ' ') + "  hello",
        // At the close the socket is already gone, so both addresses read as zero.
        "0.0.0.0:0 XX 0.0.0.0:0 0",
    };
    EXPECT_EQ(records, expected);
}

} // namespace
