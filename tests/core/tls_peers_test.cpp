// The TLS engine against TLS we did not write: as a client of `openssl s_server` (versions,
// SNI, ALPN, client certificates), as a server of `openssl s_client` (versions, SNI, ALPN,
// client certificates, resumption, refused versions and ciphers), and as a client of nginx
// over https, of the npm ws server over TLS and of mosquitto's TLS listener, each with a good
// certificate, an expired one, one for another host and a self-signed one.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/tls.hpp"
#include "core/tls_test_util.hpp"
#include "mqtt/peers.hpp"
#include "support/nginx_peer.hpp"
#include "support/test_certs.hpp"
#include "support/tls_peers.hpp"

namespace
{

using tlstest::certs;
using tlstest::ClientStream;

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class TlsPeersTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        signal(SIGPIPE, SIG_IGN); // as vn_mgr_init does
    }
};

// Our client against openssl's server.
TEST_F(TlsPeersTest, ClientOfOpensslServer)
{
    REQUIRE_TLS();
    const peers::TestCerts &c = certs();
    std::string server_cert = c.path("server.pem"), server_key = c.path("server.key");
    struct Case {
        const char *name;
        std::vector<std::string> server_args;
        const char *host;
        const char *alpn;    // what our client offers
        bool client_cert;    // our client has one
        const char *error;   // null: connected
        const char *version; // what was agreed
        const char *agreed;  // ALPN agreed
    };
    const std::string wrong = c.path("wrong-host.pem"), wrong_key = c.path("wrong-host.key");
    const Case cases[] = {
        {"TLS 1.2",
         {"-cert", server_cert, "-key", server_key, "-tls1_2"},
         "localhost",
         nullptr,
         false,
         nullptr,
         "TLSv1.2",
         ""},
        {"TLS 1.3",
         {"-cert", server_cert, "-key", server_key, "-tls1_3"},
         "localhost",
         nullptr,
         false,
         nullptr,
         "TLSv1.3",
         ""},
        {"TLS 1.0 only",
         {"-cert", server_cert, "-key", server_key, "-tls1", "-cipher", "DEFAULT@SECLEVEL=0"},
         "localhost",
         nullptr,
         false,
         "unsupported protocol version",
         nullptr,
         nullptr},
        // The server's first certificate names another host; the second, for the name sent as
        // SNI, is the right one.
        {"SNI picks the certificate",
         {"-cert", wrong, "-key", wrong_key, "-servername", "localhost", "-cert2", server_cert,
          "-key2", server_key},
         "localhost",
         nullptr,
         false,
         nullptr,
         "TLSv1.3",
         ""},
        {"no SNI for an address",
         {"-cert", wrong, "-key", wrong_key, "-servername", "localhost", "-cert2", server_cert,
          "-key2", server_key},
         "127.0.0.1",
         nullptr,
         false,
         "certificate verify failed: IP address mismatch",
         nullptr,
         nullptr},
        {"ALPN",
         {"-cert", server_cert, "-key", server_key, "-alpn", "http/1.1"},
         "localhost",
         "h2,http/1.1",
         false,
         nullptr,
         "TLSv1.3",
         "http/1.1"},
        {"client certificate asked and given",
         {"-cert", server_cert, "-key", server_key, "-Verify", "1", "-CAfile", c.path("ca.pem")},
         "localhost",
         nullptr,
         true,
         nullptr,
         "TLSv1.3",
         ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        peers::OpensslServer server(k.server_args);
        ASSERT_GT(server.port(), 0);
        vn_tls_opts o = tlstest::client_opts(c);
        o.alpn = k.alpn;
        if (k.client_cert) {
            o.cert_file = c.c_path("client.pem");
            o.key_file = c.c_path("client.key");
        }
        vn_tls_ctx *ctx = vn_tls_ctx_new(o);
        ASSERT_NE(ctx, nullptr);
        {
            ClientStream s(ctx, server.port(), k.host);
            if (k.error != nullptr) {
                EXPECT_FALSE(s.ok());
                EXPECT_EQ(s.error, k.error);
            } else {
                ASSERT_TRUE(s.ok()) << s.error;
                vn_tls_info info = s.info();
                EXPECT_STREQ(info.version, k.version);
                EXPECT_STREQ(info.alpn, k.agreed);
                EXPECT_STREQ(info.peer_subject, "CN=localhost");
                if (std::string(k.version) == "TLSv1.2") {
                    EXPECT_EQ(std::string(info.cipher).rfind("ECDHE-ECDSA-", 0), 0u) << info.cipher;
                }
                std::string reply = s.exchange("GET / HTTP/1.0\r\n\r\n", "</HTML>");
                EXPECT_EQ(reply.rfind("HTTP/1.0 200 ok", 0), 0u) << reply.substr(0, 200);
            }
        }
        vn_tls_ctx_free(ctx);
    }
}

// Serves one `openssl s_client` run on a listener with our server state: handshake, read a
// line, answer "pong", end the stream. Returns s_client's output; *info and *error get what
// our side saw.
std::string serve_s_client(vn_tls_ctx *ctx, const std::vector<std::string> &args, vn_tls_info *info,
                           std::string *error)
{
    int l = tlstest::listen_loopback();
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
    peers::OpensslClient client(ntohs(a.sin_port), args, "ping\n");
    pollfd p{l, POLLIN, 0};
    int fd = poll(&p, 1, 5000) == 1 ? accept(l, nullptr, nullptr) : -1;
    close(l);
    *error = "no connection";
    *info = vn_tls_info{};
    if (fd < 0)
        return client.finish();
    tlstest::set_nonblocking(fd);
    vn_tls *t = vn_tls_new(ctx, fd, nullptr, nullptr);
    tlstest::Side server{fd, t};
    auto end = tlstest::clock_type::now() + std::chrono::seconds(5);
    while ((server.result = vn_tls_handshake(t)) < VN_TLS_ERROR && tlstest::clock_type::now() < end)
        tlstest::wait_for(fd, server.result, 20);
    *error = vn_tls_error(t);
    if (server.result == VN_TLS_OK) {
        vn_tls_get_info(t, info);
        std::string got;
        tlstest::read_until(t, fd, &got, 5);
        if (got == "ping\n")
            tlstest::write_all(t, fd, "pong\n");
        vn_tls_shutdown(t);
        *error = vn_tls_error(t);
    }
    vn_tls_free(t);
    close(fd); // s_client goes once the connection has
    return client.finish();
}

// Our server against openssl's client.
TEST_F(TlsPeersTest, ServerOfOpensslClient)
{
    REQUIRE_TLS();
    const peers::TestCerts &c = certs();
    std::string ca = c.path("ca.pem");
    struct Case {
        const char *name;
        std::vector<std::string> client_args;
        int client_certs;                // what our server asks
        const char *error;               // of our server; null: the exchange went through
        std::vector<std::string> output; // what s_client printed
        const char *version, *sni, *alpn, *peer;
    };
    const Case cases[] = {
        {"TLS 1.2",
         {"-tls1_2", "-CAfile", ca, "-verify_return_error"},
         VN_TLS_CLIENT_CERT_NONE,
         nullptr,
         {"Protocol version: TLSv1.2", "Verification: OK", "pong"},
         "TLSv1.2",
         "",
         "",
         ""},
        {"TLS 1.3 with SNI",
         {"-tls1_3", "-CAfile", ca, "-verify_return_error", "-servername", "localhost",
          "-verify_hostname", "localhost"},
         VN_TLS_CLIENT_CERT_NONE,
         nullptr,
         {"Protocol version: TLSv1.3", "Verification: OK", "pong"},
         "TLSv1.3",
         "localhost",
         "",
         ""},
        {"ALPN",
         {"-CAfile", ca, "-alpn", "h2,http/1.1"},
         VN_TLS_CLIENT_CERT_NONE,
         nullptr,
         {"pong"},
         "TLSv1.3",
         "",
         "http/1.1",
         ""},
        {"client certificate",
         {"-CAfile", ca, "-cert", c.path("client.pem"), "-key", c.path("client.key")},
         VN_TLS_CLIENT_CERT_REQUIRED,
         nullptr,
         {"pong"},
         "TLSv1.3",
         "",
         "",
         "CN=Test Client"},
        {"TLS 1.0 only",
         {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"},
         VN_TLS_CLIENT_CERT_NONE,
         "unsupported protocol version",
         {},
         nullptr,
         nullptr,
         nullptr,
         nullptr},
        {"TLS 1.1 only",
         {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
         VN_TLS_CLIENT_CERT_NONE,
         "unsupported protocol version",
         {},
         nullptr,
         nullptr,
         nullptr,
         nullptr},
        {"a CBC cipher only",
         {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"},
         VN_TLS_CLIENT_CERT_NONE,
         "no cipher in common",
         {},
         nullptr,
         nullptr,
         nullptr,
         nullptr},
        {"an offer of h2 alone",
         {"-alpn", "h2"},
         VN_TLS_CLIENT_CERT_NONE,
         "tls: no application protocol",
         {},
         nullptr,
         nullptr,
         nullptr,
         nullptr},
    };
    vn_tls_opts so = tlstest::server_opts(c);
    so.alpn = "http/1.1";
    so.ca_file = c.c_path("ca.pem");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        vn_tls_opts o = so;
        o.client_certs = k.client_certs;
        vn_tls_ctx *ctx = vn_tls_ctx_new(o);
        ASSERT_NE(ctx, nullptr);
        vn_tls_info info;
        std::string error;
        std::string out = serve_s_client(ctx, k.client_args, &info, &error);
        if (k.error != nullptr) {
            EXPECT_EQ(error, k.error) << out;
            EXPECT_FALSE(contains(out, "pong"));
        } else {
            EXPECT_EQ(error, "") << out;
            for (const std::string &line : k.output)
                EXPECT_TRUE(contains(out, line)) << line << " not in:\n" << out;
            EXPECT_STREQ(info.version, k.version);
            EXPECT_STREQ(info.server_name, k.sni);
            EXPECT_STREQ(info.alpn, k.alpn);
            EXPECT_STREQ(info.peer_subject, k.peer);
        }
        vn_tls_ctx_free(ctx);
    }
}

// openssl's client resumes the session it kept from our server's ticket.
TEST_F(TlsPeersTest, OpensslClientResumesWithOurTicket)
{
    REQUIRE_TLS();
    peers::TempTree dir("vn-tls-sess-");
    std::string sess = dir.str() + "/session.pem";
    vn_tls_ctx *ctx = vn_tls_ctx_new(tlstest::server_opts(certs()));
    ASSERT_NE(ctx, nullptr);
    vn_tls_info info;
    std::string error;
    std::string first = serve_s_client(ctx, {"-sess_out", sess}, &info, &error);
    EXPECT_TRUE(contains(first, "pong")) << first;
    EXPECT_EQ(info.resumed, 0);
    std::string second = serve_s_client(ctx, {"-sess_in", sess}, &info, &error);
    EXPECT_TRUE(contains(second, "pong")) << second;
    EXPECT_EQ(info.resumed, 1) << second;
    vn_tls_ctx_free(ctx);
}

// The certificates every client test meets: refused unless told otherwise.
struct CertCase {
    const char *cert;
    const char *error; // of a verifying client; null: accepted
};
const CertCase kServerCerts[] = {
    {"server", nullptr},
    {"chain", nullptr},
    {"expired", "certificate verify failed: certificate has expired"},
    {"wrong-host", "certificate verify failed: hostname mismatch"},
    {"self-signed", "certificate verify failed: self-signed certificate"},
};

// Our client against nginx over https.
TEST_F(TlsPeersTest, ClientOfNginx)
{
    REQUIRE_TLS();
    for (const CertCase &k : kServerCerts) {
        SCOPED_TRACE(k.cert);
        peers::Nginx nginx(peers::nginx_tls_server(certs(), k.cert));
        nginx.file("index.html", "hello over https\n");
        ASSERT_TRUE(nginx.start());
        for (int no_verify : {0, 1}) {
            vn_tls_opts o = tlstest::client_opts(certs());
            o.no_verify = no_verify;
            o.alpn = "http/1.1";
            vn_tls_ctx *ctx = vn_tls_ctx_new(o);
            {
                ClientStream s(ctx, nginx.port(), "localhost");
                if (k.error != nullptr && !no_verify) {
                    EXPECT_FALSE(s.ok());
                    EXPECT_EQ(s.error, k.error);
                } else {
                    ASSERT_TRUE(s.ok()) << s.error;
                    EXPECT_STREQ(s.info().alpn, "http/1.1");
                    std::string reply =
                        s.exchange("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                                   "hello over https\n");
                    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply;
                    EXPECT_TRUE(contains(reply, "hello over https\n"));
                }
            }
            vn_tls_ctx_free(ctx);
        }
    }
}

// Our client against the npm ws server over TLS: the upgrade of a secure WebSocket.
TEST_F(TlsPeersTest, ClientOfWsServerOverTls)
{
    REQUIRE_TLS();
    for (const CertCase &k : kServerCerts) {
        SCOPED_TRACE(k.cert);
        peers::WssEchoServer server(certs(), k.cert);
        ASSERT_GT(server.port(), 0);
        vn_tls_ctx *ctx = vn_tls_ctx_new(tlstest::client_opts(certs()));
        {
            ClientStream s(ctx, server.port(), "localhost");
            if (k.error != nullptr) {
                EXPECT_FALSE(s.ok());
                EXPECT_EQ(s.error, k.error);
            } else {
                ASSERT_TRUE(s.ok()) << s.error;
                std::string reply =
                    s.exchange("GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                               "\r\n\r\n");
                EXPECT_EQ(reply.rfind("HTTP/1.1 101 Switching Protocols", 0), 0u) << reply;
                EXPECT_TRUE(contains(reply, "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="))
                    << reply;
            }
        }
        vn_tls_ctx_free(ctx);
    }
}

// Our client against mosquitto's TLS listener: an MQTT CONNECT answered by CONNACK, with and
// without the client certificate that the broker may ask for.
TEST_F(TlsPeersTest, ClientOfMosquittoOverTls)
{
    REQUIRE_TLS();
    // CONNECT, MQTT 3.1.1, clean session, keep-alive 60 s, an empty client id.
    const std::string connect("\x10\x0c\x00\x04MQTT\x04\x02\x00\x3c\x00\x00", 14);
    const std::string connack("\x20\x02\x00\x00", 4);
    for (bool require_cert : {false, true}) {
        SCOPED_TRACE(require_cert ? "the broker asks for a client certificate" : "no client cert");
        mqtttest::Mosquitto broker;
        broker.tls_listener(certs().path("server.pem"), certs().path("server.key"),
                            require_cert ? certs().path("ca.pem") : "");
        ASSERT_TRUE(broker.start());
        for (bool with_cert : {false, true}) {
            vn_tls_opts o = tlstest::client_opts(certs());
            if (with_cert) {
                o.cert_file = certs().c_path("client.pem");
                o.key_file = certs().c_path("client.key");
            }
            vn_tls_ctx *ctx = vn_tls_ctx_new(o);
            {
                ClientStream s(ctx, broker.port(), "127.0.0.1");
                std::string reply;
                if (s.ok())
                    reply = s.exchange(connect, connack);
                if (require_cert && !with_cert)
                    EXPECT_NE(reply, connack) << "let in without a certificate";
                else
                    EXPECT_EQ(reply, connack) << s.error;
            }
            vn_tls_ctx_free(ctx);
        }
    }
}

} // namespace
