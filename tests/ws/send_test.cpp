// Sending WebSocket frames: header forms, FIN, masking on client connections, slices,
// formatted frames and close frames.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "support/allocation_hook.hpp"
#include "util/str.hpp"
#include "ws/frame.hpp"
#include "ws_test_util.hpp"

using namespace wstest;

namespace
{

// Sends frames through the public calls and takes the queued bytes apart again to check them. Most
// tests open a fresh connection, send, and compare what was queued, either with exact bytes or
// through a small parser that also undoes the masking. Client connections are checked for masking,
// and their output is also fed to a server connection to see it reassembled. The rest cover what a
// send does to the connection itself: the close flags, the outcome of a failed allocation and the
// time of last activity.
unsigned char byte(const std::string &s, size_t i)
{
    return static_cast<unsigned char>(s.at(i));
}

// Splits a frame the server queued: header byte, length code, announced length, payload.
struct Parsed {
    // The whole first byte is kept in h, FIN bit included, while code is the 7-bit length field
    // before any extended length is read into len.
    unsigned char h = 0, code = 0;
    bool masked = false;
    uint64_t len = 0;
    std::string key, payload;
};

// Expects exactly one frame: everything after the header is taken as payload and is not cut to
// len, so callers compare the two themselves. A header that is too short throws from at().
Parsed parse(const std::string &s)
{
    Parsed p;
    p.h = byte(s, 0);
    p.masked = byte(s, 1) & 0x80;
    p.code = byte(s, 1) & 0x7f;
    size_t i = 2;
    if (p.code < 126) {
        p.len = p.code;
    } else {
        // Code 126 announces a 2-byte length and 127 an 8-byte one, both big-endian. For 70000 the
        // last three bytes are 01 11 70, which accumulate as 1, then 273, then 70000.
        int n = p.code == 126 ? 2 : 8;
        for (int k = 0; k < n; k++)
            p.len = (p.len << 8) | byte(s, i++);
    }
    // The 4-byte key sits between the length and the payload, so it must be skipped before the
    // payload is taken.
    if (p.masked) {
        p.key = s.substr(i, 4);
        i += 4;
    }
    // Masking is an XOR with the key repeated every four bytes, so applying it again restores the
    // text; payload byte 5 uses key byte 1.
    p.payload = s.substr(i);
    if (p.masked)
        for (size_t k = 0; k < p.payload.size(); k++)
            p.payload[k] = static_cast<char>(p.payload[k] ^ p.key[k & 3]);
    return p;
}

TEST(WsSend, LengthCodes)
{
    struct {
        size_t len;
        unsigned char code;
        size_t header;
    } table[] = {
        {0, 0, 2},       {1, 1, 2},        {125, 125, 2},    {126, 126, 4},
        {65535, 126, 4}, {65536, 127, 10}, {70000, 127, 10},
    };
    for (const auto &t : table) {
        SCOPED_TRACE(t.len);
        WsConn w;
        std::string payload = pattern(t.len);
        vn_send_websocket_frame(w.c, VN_WEBSOCKET_OP_TEXT, payload.data(), payload.size());
        std::string s = w.sent();
        ASSERT_EQ(s.size(), t.header + t.len);
        Parsed p = parse(s);
        EXPECT_EQ(p.h, 0x81);
        EXPECT_FALSE(p.masked) << "a server connection never masks";
        EXPECT_EQ(p.code, t.code);
        EXPECT_EQ(p.len, t.len);
        EXPECT_TRUE(p.payload == payload);
        EXPECT_FALSE(w.closing());
        // A frame built once for many connections has the same header.
        unsigned char shared[VN_WS_SERVER_HEADER_MAX];
        size_t n = vn_ws_server_frame_header(shared, VN_WEBSOCKET_OP_TEXT, t.len);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(shared), n), s.substr(0, t.header));
    }
}

TEST(WsSend, FinAndOpcodes)
{
    struct {
        int op;
        unsigned char h;
    } table[] = {
        {VN_WEBSOCKET_OP_TEXT, 0x81},
        {VN_WEBSOCKET_OP_TEXT | VN_WEBSOCKET_DONT_FIN, 0x01},
        {VN_WEBSOCKET_OP_CONTINUE | VN_WEBSOCKET_DONT_FIN, 0x00},
        {VN_WEBSOCKET_OP_CONTINUE, 0x80},
        {VN_WEBSOCKET_OP_BINARY, 0x82},
        {VN_WEBSOCKET_OP_PING, 0x89},
        {VN_WEBSOCKET_OP_PONG, 0x8a},
    };
    for (const auto &t : table) {
        SCOPED_TRACE(t.op);
        WsConn w;
        vn_send_websocket_frame(w.c, t.op, "x", 1);
        EXPECT_EQ(byte(w.sent(), 0), t.h);
        unsigned char shared[VN_WS_SERVER_HEADER_MAX];
        EXPECT_EQ(vn_ws_server_frame_header(shared, t.op, 1), 2u);
        EXPECT_EQ(shared[0], t.h);
    }
}

TEST(WsSend, CloseOpcodeClosesAfterSending)
{
    WsConn a;
    vn_send_websocket_frame(a.c, VN_WEBSOCKET_OP_CLOSE, "", 0);
    EXPECT_EQ(a.sent(), hex("8800"));
    EXPECT_TRUE(a.c->flags & VN_F_SEND_AND_CLOSE);
    // Only the opcode 8 exactly: a non-final close is not a close request.
    WsConn b;
    vn_send_websocket_frame(b.c, VN_WEBSOCKET_OP_CLOSE | VN_WEBSOCKET_DONT_FIN, "", 0);
    EXPECT_FALSE(b.c->flags & VN_F_SEND_AND_CLOSE);
}

TEST(WsSend, ClientFramesAreMaskedWithFreshKeys)
{
    WsConn w(false);
    std::set<std::string> keys;
    for (int i = 0; i < 8; i++) {
        // Nothing drains the send buffer between rounds, so each new frame starts where the
        // previous ones ended.
        size_t before = w.c->send_mbuf.len;
        vn_send_websocket_frame(w.c, VN_WEBSOCKET_OP_TEXT, "hello", 5);
        std::string s = w.sent().substr(before);
        ASSERT_EQ(s.size(), 2u + 4u + 5u);
        Parsed p = parse(s);
        EXPECT_TRUE(p.masked);
        EXPECT_EQ(p.len, 5u);
        EXPECT_EQ(p.payload, "hello");
        keys.insert(p.key);
    }
    // Eight random 32-bit keys: a repetition would be a one in 10^8 event.
    EXPECT_EQ(keys.size(), 8u);
}

// Sends one message as two fragments from a client and expects a server to deliver it once. The
// halves need not be equal: a length of 1 splits into an empty first fragment and a single byte in
// the continuation.
TEST(WsSend, ClientFramesParseOnAServer)
{
    for (size_t len : {0, 1, 125, 126, 65535, 65536, 100000}) {
        SCOPED_TRACE(len);
        WsConn client(false), server(true);
        std::string payload = pattern(len);
        vn_send_websocket_frame(client.c, VN_WEBSOCKET_OP_BINARY | VN_WEBSOCKET_DONT_FIN,
                                payload.data(), payload.size() / 2);
        vn_send_websocket_frame(client.c, VN_WEBSOCKET_OP_CONTINUE,
                                payload.data() + payload.size() / 2,
                                payload.size() - payload.size() / 2);
        server.feed(client.sent());
        ASSERT_EQ(server.rec.events.size(), 1u);
        // The event shows 82, the binary opcode of the first fragment with FIN set, although
        // neither fragment had that first byte on the wire: they were 02 and 80.
        EXPECT_TRUE(server.rec.events[0] == "F82 " + payload);
        EXPECT_FALSE(server.closing());
    }
}

TEST(WsSend, Slices)
{
    for (bool server : {true, false}) {
        SCOPED_TRACE(server);
        WsConn w(server);
        // Empty slices, including one with a null pointer, add nothing: 2 + 0 + 3 + 0 gives the
        // announced 5. On a client the mask must run on across slices, so that "c", the third byte
        // overall, is masked with key byte 2 and not with byte 0 again.
        vn_str parts[] = {vn_mk_str("ab"), vn_mk_str(""), vn_mk_str("cde"), {nullptr, 0}};
        vn_send_websocket_framev(w.c, VN_WEBSOCKET_OP_TEXT, parts, 4);
        Parsed p = parse(w.sent());
        EXPECT_EQ(p.h, 0x81);
        EXPECT_EQ(p.masked, !server);
        EXPECT_EQ(p.len, 5u);
        EXPECT_EQ(p.payload, "abcde");
    }
    WsConn w;
    std::string big = pattern(70000);
    // Each slice alone would fit a 2-byte length, but the header has to announce the sum, 70000,
    // which takes code 127.
    vn_str parts[] = {{big.data(), 30000}, {big.data() + 30000, 40000}};
    vn_send_websocket_framev(w.c, VN_WEBSOCKET_OP_BINARY, parts, 2);
    Parsed p = parse(w.sent());
    EXPECT_EQ(p.code, 127);
    EXPECT_TRUE(p.payload == big);
}

TEST(WsSend, FormattedFrames)
{
    WsConn w;
    vn_printf_websocket_frame(w.c, VN_WEBSOCKET_OP_TEXT, "%d-%s", 42, "x");
    EXPECT_EQ(w.sent(), server_frame(0x81, "42-x"));
    // Longer than the stack buffer.
    WsConn l;
    std::string big = pattern(150);
    vn_printf_websocket_frame(l.c, VN_WEBSOCKET_OP_TEXT, "<%s>", big.c_str());
    EXPECT_EQ(l.sent(), server_frame(0x81, "<" + big + ">"));
    // An empty text sends nothing.
    WsConn e;
    vn_printf_websocket_frame(e.c, VN_WEBSOCKET_OP_TEXT, "%s", "");
    EXPECT_EQ(e.sent(), "");
}

TEST(WsSend, CloseFrames)
{
    // A length of SIZE_MAX or 0xffffffff means that the reason is NUL-terminated and is to be
    // measured. Any other length here is taken as given, so 2 sends only "by".
    struct {
        const char *name;
        const char *data;
        size_t len;
        std::string want;
    } table[] = {
        {"nul-terminated", "bye", SIZE_MAX, server_frame(0x88, "bye")},
        {"low 32 bits all ones", "bye", 0xffffffffu, server_frame(0x88, "bye")},
        {"explicit length", "bye", 2, server_frame(0x88, "by")},
        {"empty", nullptr, 0, hex("8800")},
        {"cut to a control frame", nullptr, 0, ""},
    };
    // Fills in the last row. A control frame carries at most 125 payload bytes, so a reason of 200
    // is cut to its first 125. The string has to outlive the loop because the row keeps only a
    // pointer to it.
    std::string long_reason = pattern(200);
    table[4].data = long_reason.c_str();
    table[4].len = SIZE_MAX;
    table[4].want = server_frame(0x88, long_reason.substr(0, 125));
    for (const auto &t : table) {
        SCOPED_TRACE(t.name);
        WsConn w;
        vn_ws_close(w.c, t.data, t.len);
        EXPECT_EQ(w.sent(), t.want);
        EXPECT_TRUE(w.c->flags & VN_F_SEND_AND_CLOSE);
    }
}

TEST(WsSend, RandomMaskVaries)
{
    std::set<uint32_t> seen;
    for (int i = 0; i < 1000; i++)
        seen.insert(vn_ws_random_mask());
    // Up to nine repeats are tolerated. With 1000 draws there are 499500 pairs over 2^32 values,
    // so even one repeat is expected in only about one run in ten thousand.
    EXPECT_GT(seen.size(), 990u);
}

TEST(WsSend, AFrameThatCannotBeQueuedClosesTheConnection)
{
    // The same rule as for every queued byte: half a frame must never go out.
    for (bool server : {true, false}) {
        SCOPED_TRACE(server);
        WsConn w(server);
        std::string payload = pattern(10000);
        {
            peers::AllocationHook no_large_blocks([](size_t n) { return n >= 4096; });
            vn_send_websocket_frame(w.c, VN_WEBSOCKET_OP_BINARY, payload.data(), payload.size());
        }
        EXPECT_TRUE(w.c->flags & VN_F_CLOSE_IMMEDIATELY);
    }
}

TEST(WsSend, SendRefreshesIoTime)
{
    WsConn w;
    // Starting from zero makes any refresh visible without depending on the clock's actual value.
    w.c->last_io_time = 0;
    vn_send_websocket_frame(w.c, VN_WEBSOCKET_OP_TEXT, "a", 1);
    EXPECT_GT(w.c->last_io_time, 0);
}

} // namespace
