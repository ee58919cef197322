// The server's reply to a WebSocket upgrade request and the accept value.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/parse.hpp"
#include "util/str.hpp"
#include "ws/handshake.hpp"
#include "ws_test_util.hpp"

using namespace wstest;

namespace
{

// Checks the upgrade reply at two levels: the accept value computed straight from a key, then the
// whole reply to a parsed request. For the second, each request is parsed, its key header is
// looked up, and both go to the handshake call, whose queued bytes are compared exactly. The parse
// has to come first, because the lookup and the handshake read the message it fills.
TEST(WsHandshake, AcceptValueOfTheRfcExample)
{
    // RFC 6455 section 1.3.
    const char *key = "dGhlIHNhbXBsZSBub25jZQ==";
    // The extra byte holds the terminating NUL that EXPECT_STREQ needs; the value itself is 28
    // characters, the base64 form of a 20-byte SHA-1 digest.
    char out[VN_WS_ACCEPT_LEN + 1];
    vn_ws_accept_value(key, strlen(key), out);
    EXPECT_STREQ(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

struct Case {
    const char *name;
    std::string request;
    std::string reply;
};

TEST(WsHandshake, Reply)
{
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\n";
    const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    // The last two requests carry no Upgrade or Connection header, and one is a POST, yet the
    // reply is still a 101: this step relies on the key it is handed and does not judge the
    // request. A protocol list comes back whole, ahead of the accept header.
    Case table[] = {
        {"plain",
         "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n",
         head + accept},
        {"protocol echoed",
         "GET /chat HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Protocol: chat, superchat\r\n\r\n",
         head + "Sec-WebSocket-Protocol: chat, superchat\r\n" + accept},
        {"post is upgraded like get",
         "POST /x HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", head + accept},
    };
    for (const auto &k : table) {
        SCOPED_TRACE(k.name);
        http_message hm{};
        // Asserts rather than expects, since the steps below would work on a message that was
        // never filled.
        ASSERT_GT(vn_parse_http(k.request.data(), static_cast<int>(k.request.size()), &hm, 1), 0);
        vn_str *key = vn_get_http_header(&hm, "Sec-WebSocket-Key");
        ASSERT_NE(key, nullptr);
        WsConn w;
        vn_ws_handshake(w.c, key, &hm);
        EXPECT_EQ(w.sent(), k.reply);
        EXPECT_FALSE(w.closing());
    }
}

} // namespace
