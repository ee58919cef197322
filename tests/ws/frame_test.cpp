// Receiving WebSocket frames: unmasking, reassembly, automatic replies and every protocol
// error, fed all at once, byte by byte and split at every position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ws/frame.hpp"
#include "ws/internal.hpp"
#include "ws_test_util.hpp"

using namespace wstest;

namespace
{

// Feeds frame bytes straight to a WebSocket connection and checks the events the application sees,
// the bytes queued in reply and whether the connection is closing. One table of rows runs three
// ways, whole, byte by byte and cut in two, and the outcome must be the same each time, because a
// socket may hand over a frame in any pieces. cases builds the table, run plays a row on a fresh
// connection and expect compares the result. The remaining tests look at what a row cannot show,
// such as buffer lengths, the reassembly counter, idle pings and masking.
const std::string kFragmentedControl = "fragmented control frames are illegal";
// The reason texts travel in the close frame and are compared byte for byte, so rewording one in
// the frame code fails the rows that use it.
const std::string kNonContinuation = "non-continuation in the middle of a fragmented message";
const std::string kOverflow = "overflowed message";
const std::string kOrphan = "continuation without a fragmented message";
const std::string kNotUtf8 = "text message is not UTF-8";

// The role of the connection under test, not of the peer that sends: SERVER takes masked frames,
// CLIENT unmasked ones.
enum Side { SERVER, CLIENT };

// One row of the table. The expected values hold however the input is cut, so a row must not
// depend on how many bytes arrive together.
struct Case {
    const char *name;
    std::string in;
    uint64_t flags;                  // extra connection flags (VN_F_WEBSOCKET_NO_DEFRAG)
    // The limit counts the frame header too. In the row at the limit, 992 payload bytes follow a
    // masked header of 8 (2, then 2 of length and 4 of mask), which makes exactly 1000 and passes.
    size_t limit;                    // receive limit, 0 for none
    // Each entry is F for a data frame or C for a control frame, the first header byte in hex, a
    // space and the payload. A reassembled message shows its first opcode with the final bit set,
    // so fragments 01 and 80 arrive as one F81.
    std::vector<std::string> events; // frames the application receives, in order
    std::string sent;                // what the connection queues in reply, unmasked
    // True after a protocol error, and also after a valid close that was echoed.
    bool closing;                    // whether the connection ends up closing
    Side side = SERVER;              // a client connection takes unmasked frames
};

// The close frame that fails a connection.
std::string fails(unsigned code, const std::string &reason)
{
    // Written unmasked for both sides, because run removes the mask from what a client sends
    // before the comparison.
    return close_code(code, reason);
}

// Builds the whole table anew on each call and returns it by value; the range loops in the tests
// keep that temporary alive until they end.
std::vector<Case> cases()
{
    // With this flag each fragment reaches the application by itself, with its own header byte,
    // and nothing is joined.
    const uint64_t ND = VN_F_WEBSOCKET_NO_DEFRAG;
    // 256 needs the 16-bit length form, and 65536 is the smallest size that needs the 64-bit one.
    const std::string p256 = pattern(256), p64k = pattern(65536);
    // A close payload is a two-byte code, high byte first, and then the reason: 0x03e8 is 1000.
    const std::string close1000 = hex("03e8") + "bye";
    // Five letters in 11 bytes: the second takes three bytes, the others two.
    const std::string kosme = "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5"; // κόσμε
    std::string kosme_bytes;
    // One byte for each fragment: 0x01 opens the text, 0x00 continues it and 0x80 ends it. This
    // cuts inside all five letters, so the UTF-8 check has to carry an unfinished character from
    // one fragment to the next.
    for (size_t i = 0; i < kosme.size(); i++)
        kosme_bytes += frame(i == 0                  ? 0x01
                             : i + 1 == kosme.size() ? 0x80
                                                     : 0x00,
                             kosme.substr(i, 1));
    // An empty opening fragment, 2000 of one byte and an empty last one. A pong follows at i = 0,
    // 100, up to 1900, which makes 20 of them.
    std::string tiny_fragments = frame(0x02, "");
    for (int i = 0; i < 2000; i++)
        tiny_fragments += frame(0x00, std::string(1, static_cast<char>('a' + i % 26))) +
                          (i % 100 == 0 ? frame(0x8a, "") : "");
    tiny_fragments += frame(0x80, "");
    std::string tiny_payload;
    for (int i = 0; i < 2000; i++)
        tiny_payload += static_cast<char>('a' + i % 26);
    // Control frames are delivered as they arrive, while the message waits for its last fragment,
    // so the 20 pongs come before the one event with all 2000 bytes.
    std::vector<std::string> tiny_pongs(20, "C8a ");
    tiny_pongs.push_back("F82 " + tiny_payload);
    // In a row that fails, events lists what was delivered before the error. When fragments are
    // joined, the start of a bad message is never seen; with no defrag the earlier fragments have
    // already gone out, so "F01 ok" stays in the list although the next fragment is invalid. The
    // close codes are tried on both sides of the allowed ranges: 1000 and 3000 are echoed, while
    // 999, 1005 and 5000 fail the connection with 1002.
    std::vector<Case> v = {
        // RFC 6455 section 5.7 examples: unmasked ones as a server sends them to a client.
        {"rfc unmasked text", hex("810548656c6c6f"), 0, 0, {"F81 Hello"}, "", false, CLIENT},
        {"rfc masked text", hex("818537fa213d7f9f4d5158"), 0, 0, {"F81 Hello"}, "", false},
        {"rfc fragments", hex("010348656c80026c6f"), 0, 0, {"F81 Hello"}, "", false, CLIENT},
        {"rfc fragments no defrag",
         hex("010348656c80026c6f"),
         ND,
         0,
         {"F01 Hel", "F80 lo"},
         "",
         false,
         CLIENT},
        {"rfc ping",
         hex("890548656c6c6f"),
         0,
         0,
         {"C89 Hello"},
         hex("8a0548656c6c6f"),
         false,
         CLIENT},
        {"rfc masked pong", hex("8a8537fa213d7f9f4d5158"), 0, 0, {"C8a Hello"}, "", false},
        {"rfc 256 bytes", hex("827e0100") + p256, 0, 0, {"F82 " + p256}, "", false, CLIENT},
        {"rfc 64 KiB",
         hex("827f0000000000010000") + p64k,
         0,
         0,
         {"F82 " + p64k},
         "",
         false,
         CLIENT},
        // Length codes at their edges.
        {"len 0", frame(0x81, ""), 0, 0, {"F81 "}, "", false},
        {"len 125", frame(0x81, pattern(125)), 0, 0, {"F81 " + pattern(125)}, "", false},
        {"len 126", frame(0x81, pattern(126)), 0, 0, {"F81 " + pattern(126)}, "", false},
        {"len 65535", frame(0x82, pattern(65535)), 0, 0, {"F82 " + pattern(65535)}, "", false},
        {"len 65536", frame(0x82, pattern(65536)), 0, 0, {"F82 " + pattern(65536)}, "", false},
        {"two frames", frame(0x81, "a") + frame(0x82, "bc"), 0, 0, {"F81 a", "F82 bc"}, "", false},
        {"16-bit form for a short length",
         frame(0x81, "abc", true, FORM16),
         0,
         0,
         {"F81 abc"},
         "",
         false},
        {"64-bit form for a short length",
         frame(0x81, pattern(200), true, FORM64),
         0,
         0,
         {"F81 " + pattern(200)},
         "",
         false},
        // Reassembly.
        {"three fragments",
         frame(0x01, "abc") + frame(0x00, "def") + frame(0x80, "ghi"),
         0,
         0,
         {"F81 abcdefghi"},
         "",
         false},
        {"three fragments no defrag",
         frame(0x01, "abc") + frame(0x00, "def") + frame(0x80, "ghi"),
         ND,
         0,
         {"F01 abc", "F00 def", "F80 ghi"},
         "",
         false},
        {"binary fragments",
         frame(0x02, pattern(300)) + frame(0x80, pattern(70000)),
         0,
         0,
         {"F82 " + pattern(300) + pattern(70000)},
         "",
         false},
        {"empty fragments",
         frame(0x01, "") + frame(0x00, "") + frame(0x80, "x"),
         0,
         0,
         {"F81 x"},
         "",
         false},
        {"ping between fragments",
         frame(0x01, "ab") + frame(0x89, "p") + frame(0x80, "cd"),
         0,
         0,
         {"C89 p", "F81 abcd"},
         hex("8a0170"),
         false},
        {"pong between fragments no defrag",
         frame(0x01, "ab") + frame(0x8a, "q") + frame(0x80, "cd"),
         ND,
         0,
         {"F01 ab", "C8a q", "F80 cd"},
         "",
         false},
        {"close between fragments",
         frame(0x01, "ab") + frame(0x88, close1000) + frame(0x80, "cd"),
         0,
         0,
         {"C88 " + close1000},
         server_frame(0x88, close1000),
         true},
        {"ping between fragments no defrag",
         frame(0x01, "ab") + frame(0x89, "p") + frame(0x80, "cd"),
         ND,
         0,
         {"F01 ab", "C89 p", "F80 cd"},
         hex("8a0170"),
         false},
        {"masked fragments of 126 and 65536 bytes",
         frame(0x01, pattern(126)) + frame(0x00, pattern(65535)) + frame(0x80, pattern(65536)),
         0,
         0,
         {"F81 " + pattern(126) + pattern(65535) + pattern(65536)},
         "",
         false},
        {"2000 one-byte fragments with pongs between", tiny_fragments, 0, 0, tiny_pongs, "", false},
        {"new message after first fragment no defrag",
         frame(0x01, "a") + frame(0x81, "b"),
         ND,
         0,
         {"F01 a", "F81 b"},
         "",
         false},
        {"message after message",
         frame(0x01, "a") + frame(0x80, "b") + frame(0x81, "c"),
         0,
         0,
         {"F81 ab", "F81 c"},
         "",
         false},
        // Close handling: a valid close is echoed, nothing after it is read.
        {"close echoed",
         frame(0x88, close1000),
         0,
         0,
         {"C88 " + close1000},
         server_frame(0x88, close1000),
         true},
        {"empty close echoed", frame(0x88, ""), 0, 0, {"C88 "}, hex("8800"), true},
        {"close code 3000 echoed",
         frame(0x88, hex("0bb8")),
         0,
         0,
         {"C88 " + hex("0bb8")},
         server_frame(0x88, hex("0bb8")),
         true},
        {"nothing after close",
         frame(0x88, "") + frame(0x89, "p") + frame(0x81, "x"),
         0,
         0,
         {"C88 "},
         hex("8800"),
         true},
        {"close with one byte",
         frame(0x88, "x"),
         0,
         0,
         {},
         fails(1002, "close frame with a one-byte payload"),
         true},
        {"close code 1005",
         frame(0x88, hex("03ed")),
         0,
         0,
         {},
         fails(1002, "invalid close code"),
         true},
        {"close code 999",
         frame(0x88, hex("03e7")),
         0,
         0,
         {},
         fails(1002, "invalid close code"),
         true},
        {"close code 5000",
         frame(0x88, hex("1388")),
         0,
         0,
         {},
         fails(1002, "invalid close code"),
         true},
        {"close reason not UTF-8",
         frame(0x88, hex("03e8") + "\xff"),
         0,
         0,
         {},
         fails(1007, "close reason is not UTF-8"),
         true},
        // Text must be UTF-8; binary data is not looked at.
        {"text not UTF-8", frame(0x81, "ok\xc0\xaf"), 0, 0, {}, fails(1007, kNotUtf8), true},
        {"text ends inside a character",
         frame(0x81, "\xce"),
         0,
         0,
         {},
         fails(1007, kNotUtf8),
         true},
        {"binary not UTF-8", frame(0x82, "\xff\xfe"), 0, 0, {"F82 \xff\xfe"}, "", false},
        {"characters split over fragments", kosme_bytes, 0, 0, {"F81 " + kosme}, "", false},
        {"fragment that can no longer become valid",
         frame(0x01, "ok") + frame(0x00, "\xed\xa0"),
         0,
         0,
         {},
         fails(1007, kNotUtf8),
         true},
        {"last fragment ends inside a character",
         frame(0x01, "ok") + frame(0x80, "\xe1\xbd"),
         0,
         0,
         {},
         fails(1007, kNotUtf8),
         true},
        {"first fragment that cannot become valid no defrag",
         frame(0x01, "\xf5"),
         ND,
         0,
         {},
         fails(1007, kNotUtf8),
         true},
        {"split character no defrag",
         frame(0x01, "\xce") + frame(0x80, "\xba"),
         ND,
         0,
         {"F01 \xce", "F80 \xba"},
         "",
         false},
        {"character split over three fragments no defrag",
         frame(0x01, "\xf0") + frame(0x00, "\x9f\x98") + frame(0x80, "\x80!"),
         ND,
         0,
         {"F01 \xf0", "F00 \x9f\x98", "F80 \x80!"},
         "",
         false},
        {"invalid continuation no defrag",
         frame(0x01, "ok") + frame(0x80, "\xff"),
         ND,
         0,
         {"F01 ok"},
         fails(1007, kNotUtf8),
         true},
        {"overlong form across fragments no defrag",
         frame(0x01, "a\xe0") + frame(0x80, "\x80\x80"),
         ND,
         0,
         {"F01 a\xe0"},
         fails(1007, kNotUtf8),
         true},
        {"last fragment ends inside a character no defrag",
         frame(0x01, "ok") + frame(0x00, "\xe1") + frame(0x80, "\xbd"),
         ND,
         0,
         {"F01 ok", "F00 \xe1"},
         fails(1007, kNotUtf8),
         true},
        {"a new text message after one split in a character no defrag",
         frame(0x81, "a") + frame(0x01, "\xce") + frame(0x80, "\xba") + frame(0x81, "\xce\xba"),
         ND,
         0,
         {"F81 a", "F01 \xce", "F80 \xba", "F81 \xce\xba"},
         "",
         false},
        {"binary continuations are not text no defrag",
         frame(0x02, "\xff") + frame(0x80, "\xfe"),
         ND,
         0,
         {"F02 \xff", "F80 \xfe"},
         "",
         false},
        {"a ping between text fragments no defrag",
         frame(0x01, "\xce") + frame(0x89, "p") + frame(0x80, "\xba"),
         ND,
         0,
         {"F01 \xce", "C89 p", "F80 \xba"},
         server_frame(0x8a, "p"),
         false},
        // Protocol errors: a status code and the reason go back; nothing of the frame is
        // delivered, and nothing after it is read.
        {"reserved bit 1",
         frame(0xc1, "x"),
         0,
         0,
         {},
         fails(1002, "reserved bits set without an extension"),
         true},
        {"reserved bit 3 on a ping",
         frame(0x99, ""),
         0,
         0,
         {},
         fails(1002, "reserved bits set without an extension"),
         true},
        {"reserved opcode 3", frame(0x83, "x"), 0, 0, {}, fails(1002, "reserved opcode"), true},
        {"reserved opcode 15 no defrag",
         frame(0x8f, ""),
         ND,
         0,
         {},
         fails(1002, "reserved opcode"),
         true},
        {"frames before an error are delivered",
         frame(0x81, "a") + frame(0x8b, ""),
         0,
         0,
         {"F81 a"},
         fails(1002, "reserved opcode"),
         true},
        {"unmasked frame from a client",
         frame(0x81, "x", false),
         0,
         0,
         {},
         fails(1002, "unmasked frame from a client"),
         true},
        {"masked frame from a server",
         frame(0x81, "x"),
         0,
         0,
         {},
         fails(1002, "masked frame from a server"),
         true,
         CLIENT},
        {"ping without fin", frame(0x09, ""), 0, 0, {}, fails(1002, kFragmentedControl), true},
        {"close without fin no defrag",
         frame(0x08, ""),
         ND,
         0,
         {},
         fails(1002, kFragmentedControl),
         true},
        {"text inside a message",
         frame(0x01, "a") + frame(0x81, "b"),
         0,
         0,
         {},
         fails(1002, kNonContinuation),
         true},
        {"first fragment inside a message",
         frame(0x01, "a") + frame(0x02, "b"),
         0,
         0,
         {},
         fails(1002, kNonContinuation),
         true},
        {"continuation without a message", frame(0x80, "x"), 0, 0, {}, fails(1002, kOrphan), true},
        {"continuation without a message no defrag", frame(0x80, "x"), ND, 0, {"F80 x"}, "", false},
        {"64-bit length overflow",
         hex("82ffffffffffffffffff") + "abcd",
         0,
         0,
         {},
         fails(1002, kOverflow),
         true},
        {"64-bit length with top bit",
         hex("827f8000000000000000"),
         0,
         0,
         {},
         fails(1002, kOverflow),
         true,
         CLIENT},
        {"control frame of 126 bytes",
         frame(0x89, pattern(126)),
         0,
         0,
         {},
         fails(1002, "control frame payload too long"),
         true},
        // Receive limit: a frame that can never fit fails at once (1009).
        {"frame over the limit",
         frame(0x81, "", true, SHORTEST, 2000),
         0,
         1000,
         {},
         fails(1009, "message too big"),
         true},
        {"frame at the limit",
         frame(0x81, pattern(992)),
         0,
         1000,
         {"F81 " + pattern(992)},
         "",
         false},
        {"message over the limit",
         frame(0x01, pattern(600)) + frame(0x80, pattern(600)),
         0,
         1000,
         {},
         fails(1009, "message too big"),
         true},
        {"huge announced length with a limit",
         hex("82ff7fffffffffffffff") + "abcd",
         0,
         1000,
         {},
         fails(1009, "message too big"),
         true},
        {"1 TiB announced without a limit",
         frame(0x82, "", true, FORM64, 1ull << 40),
         0,
         0,
         {},
         fails(1009, "message too big"),
         true},
    };
    return v;
}

// What one run leaves behind, in the same form as the expected fields of Case.
struct Result {
    std::vector<std::string> events;
    std::string sent;
    bool closing;
};

// Plays one row on a connection of its own, so that no reassembly state or closing flag passes
// from one way of cutting to the next.
Result run(const Case &k, const std::vector<std::string> &pieces)
{
    WsConn w(k.side == SERVER, k.flags);
    // A row without a limit leaves the field alone, and the frame code then applies its default
    // bound. That is why 1 TiB announced without a limit still fails with 1009.
    if (k.limit)
        w.c->recv_mbuf_limit = k.limit;
    // The pieces go on being fed after the connection has started to close, so late bytes must
    // neither raise an event nor add a reply.
    for (const auto &p : pieces)
        w.feed(p);
    // A client masks what it sends; the expectation is written unmasked.
    return {w.rec.events, unmask_all(w.sent(), k.side == CLIENT), w.closing()};
}

// Compares a run with its row; how names the way the input was cut, for the failure message. A
// failed ASSERT leaves only this function, so the remaining cuts and rows still run.
void expect(const Case &k, const Result &r, const std::string &how)
{
    SCOPED_TRACE(how);
    // Must stop on a difference in count, because the loop below uses the same index in both
    // lists.
    ASSERT_EQ(r.events.size(), k.events.size());
    for (size_t i = 0; i < r.events.size(); i++) {
        // Compare sizes first so that a mismatch of 64 KiB payloads stays readable.
        ASSERT_EQ(r.events[i].size(), k.events[i].size()) << "event " << i;
        // Compared as a bool, which keeps the payloads themselves out of the failure message.
        EXPECT_TRUE(r.events[i] == k.events[i]) << "event " << i;
    }
    EXPECT_EQ(r.sent, k.sent);
    EXPECT_EQ(r.closing, k.closing);
}

TEST(WsFrame, AllAtOnce)
{
    for (const auto &k : cases()) {
        SCOPED_TRACE(k.name);
        // With the whole input present, one feed has to work through several frames, and must stop
        // by itself at a close or an error even though more bytes are waiting.
        expect(k, run(k, {k.in}), "all at once");
    }
}

TEST(WsFrame, ByteByByte)
{
    for (const auto &k : cases()) {
        SCOPED_TRACE(k.name);
        // Each header, mask and payload is seen unfinished at each of its lengths, and none of
        // these states may raise an event or an error too early.
        std::vector<std::string> bytes;
        for (char ch : k.in)
            bytes.emplace_back(1, ch);
        expect(k, run(k, bytes), "byte by byte");
    }
}

TEST(WsFrame, SplitAtEveryPosition)
{
    for (const auto &k : cases()) {
        SCOPED_TRACE(k.name);
        // Long inputs are split near their frame boundaries and at a stride.
        size_t n = k.in.size();
        // Runs from 1 to n - 1, so neither piece is empty.
        for (size_t i = 1; i < n; i++) {
            // Keeps the test fast: over 2048 bytes, only the first 20 cuts, the last 20 and the
            // multiples of 4093 are tried. The masked 65536-byte frame is 65550 bytes long, so it
            // gets cuts 1 to 20, 16 multiples up to 65488, and 65530 to 65549: 56 in place of
            // 65549.
            if (n > 2048 && i > 20 && i < n - 20 && i % 4093 != 0)
                continue;
            expect(k, run(k, {k.in.substr(0, i), k.in.substr(i)}), "split at " + std::to_string(i));
        }
    }
}

TEST(WsFrame, OneByteWaits)
{
    WsConn w;
    // Only the first header byte; without the length byte the size of the frame cannot be known.
    w.feed(hex("81"));
    EXPECT_TRUE(w.rec.events.empty());
    EXPECT_EQ(w.c->recv_mbuf.len, 1u);
    // A return of 0 means that no whole frame is there yet. The byte must stay in the buffer, so
    // that asking again does no harm.
    EXPECT_EQ(vn_deliver_websocket_data(w.c), 0);
    EXPECT_EQ(w.c->recv_mbuf.len, 1u);
    EXPECT_FALSE(w.closing());
}

TEST(WsFrame, DeliverConsumesOneFrameAtATime)
{
    WsConn w;
    std::string two = frame(0x81, "a") + frame(0x81, "bc");
    // Put into the buffer directly and not through feed, so that no receive event takes the frames
    // before the calls below do.
    mbuf_append(&w.c->recv_mbuf, two.data(), two.size());
    // Returns 1 for one frame taken and leaves the second in the buffer, so a caller has to repeat
    // the call until it gets 0.
    EXPECT_EQ(vn_deliver_websocket_data(w.c), 1);
    EXPECT_EQ(w.rec.events, std::vector<std::string>{"F81 a"});
    EXPECT_EQ(vn_deliver_websocket_data(w.c), 1);
    EXPECT_EQ(vn_deliver_websocket_data(w.c), 0);
    EXPECT_EQ(w.rec.events.size(), 2u);
    EXPECT_EQ(w.c->recv_mbuf.len, 0u);
}

TEST(WsFrame, ReassemblyStateCountsTheMessageBytes)
{
    WsConn w;
    w.feed(frame(0x01, "abc"));
    // Points at the live counter of the connection, so the checks after each later feed read the
    // new value through the same pointer.
    uint64_t *st = vn_ws_get_proto_data(w.c);
    ASSERT_NE(st, nullptr);
    // The first fragment's header byte and its payload, with the header gone.
    EXPECT_EQ(*st, 4u);
    EXPECT_EQ(std::string(w.c->recv_mbuf.buf, w.c->recv_mbuf.len), hex("01") + "abc");
    w.feed(frame(0x00, "de") + frame(0x89, ""));
    // The continuation adds its two payload bytes but no header byte, 4 + 2 = 6, and the ping that
    // came after it changes neither the counter nor the gathered bytes.
    EXPECT_EQ(*st, 6u);
    EXPECT_EQ(std::string(w.c->recv_mbuf.buf, w.c->recv_mbuf.len), hex("01") + "abcde");
    w.feed(frame(0x80, "f"));
    // Back to 0 once the message is delivered, which is the state in which no message is being
    // gathered.
    EXPECT_EQ(*st, 0u);
    EXPECT_EQ(w.c->recv_mbuf.len, 0u);
    // The ping was delivered at once, so it comes ahead of the message that had started before it.
    EXPECT_EQ(w.rec.events, (std::vector<std::string>{"C89 ", "F81 abcdef"}));
}

TEST(WsFrame, LargeOutputBacklogHoldsFramesUntilItDrains)
{
    // A peer that pings without reading its pongs: with 1 MiB of output waiting, frames stay
    // in the receive buffer, and they are taken up, in order, once the output has drained.
    WsConn w;
    // 1048576 bytes, exactly the mark at which incoming frames are held back.
    std::string backlog(1 << 20, 'x');
    mbuf_append(&w.c->send_mbuf, backlog.data(), backlog.size());
    std::string in = frame(0x89, "p1") + frame(0x81, "a") + frame(0x89, "p2");
    w.feed(in);
    EXPECT_TRUE(w.rec.events.empty());
    EXPECT_EQ(w.c->send_mbuf.len, backlog.size());
    // Even the plain text frame in the middle waits, since passing it over the held ping would
    // change the order of events.
    EXPECT_EQ(w.c->recv_mbuf.len, in.size());
    int sent = 1;
    // A send event makes the connection look at the held frames again. This one finds all 1048576
    // bytes still queued, so nothing may move yet.
    vn_call(w.c, nullptr, w.c->user_data, VN_EV_SEND, &sent);
    EXPECT_TRUE(w.rec.events.empty()) << "still at the mark";
    // Leaves 1044480 bytes, just under the mark; the next send event then takes up all three
    // frames without any new input.
    mbuf_remove(&w.c->send_mbuf, 4096);
    vn_call(w.c, nullptr, w.c->user_data, VN_EV_SEND, &sent);
    EXPECT_EQ(w.rec.events, (std::vector<std::string>{"C89 p1", "F81 a", "C89 p2"}));
    // The pongs stand behind what is left of the backlog, in the order of their pings; the text
    // frame adds no reply.
    EXPECT_EQ(w.sent().substr(backlog.size() - 4096),
              server_frame(0x8a, "p1") + server_frame(0x8a, "p2"));
    EXPECT_EQ(w.c->recv_mbuf.len, 0u);
    EXPECT_FALSE(w.closing());
}

TEST(WsFrame, AConnectionWithoutALimitTakesTheDefaultBound)
{
    WsConn w;
    w.feed(frame(0x81, "a"));
    // After the first frame the bound can be read on the connection itself, in the field where an
    // application would set its own.
    EXPECT_EQ(w.c->recv_mbuf_limit, VN_WS_DEFAULT_RECV_LIMIT);
    WsConn own;
    own.c->recv_mbuf_limit = VN_WS_DEFAULT_RECV_LIMIT * 4; // raised
    own.feed(frame(0x81, "a"));
    // A limit chosen by the application is kept, even one above the default.
    EXPECT_EQ(own.c->recv_mbuf_limit, VN_WS_DEFAULT_RECV_LIMIT * 4);
    EXPECT_EQ(own.rec.events, std::vector<std::string>{"F81 a"});
}

TEST(WsFrame, CloseEchoIsQueuedBeforeTheEvent)
{
    WsConn w;
    w.feed(frame(0x88, hex("03e8")));
    // The echo is in the output before the handler runs, so whatever a handler queues at the close
    // event lands behind it.
    EXPECT_TRUE(w.rec.close_echo_queued);
    // The connection may close only after its output, the echo included, has been sent.
    EXPECT_TRUE(w.c->flags & VN_F_SEND_AND_CLOSE);
}

TEST(WsFrame, EveryEventReachesTheApplicationFirst)
{
    WsConn w;
    w.feed(frame(0x81, "a"));
    // The application sees the raw receive event as well as the frame made from it.
    EXPECT_EQ(w.rec.recv_events, 1);
    // With now equal to last_io_time the connection has not been idle, so this poll is no reason
    // for a ping.
    int64_t now = w.c->last_io_time;
    vn_call(w.c, nullptr, w.c->user_data, VN_EV_POLL, &now);
    EXPECT_EQ(w.rec.events.size(), 1u);
}

TEST(WsFrame, IdlePing)
{
    WsConn w;
    auto now = static_cast<int64_t>(vn_time());
    w.c->last_io_time = now - 5;
    vn_call(w.c, nullptr, w.c->user_data, VN_EV_POLL, &now);
    EXPECT_EQ(w.sent(), "") << "5 seconds is not more than 5";
    // Six is the first whole number of seconds past the limit of 5.
    w.c->last_io_time = now - 6;
    vn_call(w.c, nullptr, w.c->user_data, VN_EV_POLL, &now);
    // A ping with an empty payload, and no mask since this is the server side.
    EXPECT_EQ(w.sent(), hex("8900"));
    // The ping refreshed last_io_time: the next poll of the same second sends nothing.
    vn_call(w.c, nullptr, w.c->user_data, VN_EV_POLL, &now);
    // sent() returns all the output queued so far, so an equal value means that no second ping was
    // added.
    EXPECT_EQ(w.sent(), hex("8900"));
}

TEST(WsFrame, NoIdlePingWhenClosingOrNotUpgraded)
{
    WsConn a;
    a.c->flags |= VN_F_SEND_AND_CLOSE;
    // 100 seconds idle is far beyond the 5 that bring a ping, so only the closing flag can hold it
    // back.
    int64_t now = a.c->last_io_time + 100;
    vn_call(a.c, nullptr, a.c->user_data, VN_EV_POLL, &now);
    EXPECT_EQ(a.sent(), "");
    WsConn b;
    // Without this flag the connection has not been upgraded, and a ping would land in the middle
    // of the HTTP exchange.
    b.c->flags &= ~VN_F_IS_WEBSOCKET;
    vn_call(b.c, nullptr, b.c->user_data, VN_EV_POLL, &now);
    EXPECT_EQ(b.sent(), "");
}

TEST(WsFrame, ClientRepliesAreMasked)
{
    // false makes this the client side, whose frames must carry a mask.
    WsConn w(false);
    w.feed(server_frame(0x89, "ping"));
    std::string s = w.sent();
    // Two bytes of header, four of mask and four of payload.
    ASSERT_EQ(s.size(), 2u + 4u + 4u);
    EXPECT_EQ(static_cast<unsigned char>(s[0]), 0x8a);
    // The top bit says that the payload is masked; the low seven bits hold the length, 4.
    EXPECT_EQ(static_cast<unsigned char>(s[1]), 0x84);
    std::string payload;
    // The mask is in bytes 2 to 5 and the payload in 6 to 9; payload byte i is combined with mask
    // byte i mod 4, and doing XOR again gives the text back.
    for (size_t i = 0; i < 4; i++)
        payload.push_back(static_cast<char>(s[6 + i] ^ s[2 + (i & 3)]));
    EXPECT_EQ(payload, "ping");
}

TEST(WsFrame, Predicates)
{
    struct P {
        // The first byte of a frame: the top bit marks the final fragment, the low four bits are
        // the opcode.
        unsigned char b;
        // A ping without its final bit, 0x09, counts as all three. A continuation such as 0x80 is
        // a fragment but not a first one, and the reserved opcode in 0x8b is not a control frame.
        int fragment, first, control;
    } table[] = {
        {0x81, 0, 0, 0}, {0x01, 1, 1, 0}, {0x00, 1, 0, 0}, {0x80, 1, 0, 0}, {0x89, 0, 0, 1},
        {0x09, 1, 1, 1}, {0x8a, 0, 0, 1}, {0x88, 0, 0, 1}, {0x8b, 0, 0, 0}, {0x82, 0, 0, 0},
    };
    for (const auto &p : table) {
        SCOPED_TRACE(p.b);
        // The predicates may give any nonzero value for true, so both sides are turned into bools
        // before they are compared.
        EXPECT_EQ(vn_is_ws_fragment(p.b) != 0, p.fragment != 0);
        EXPECT_EQ(vn_is_ws_first_fragment(p.b) != 0, p.first != 0);
        EXPECT_EQ(vn_is_ws_control_frame(p.b) != 0, p.control != 0);
    }
}

} // namespace
