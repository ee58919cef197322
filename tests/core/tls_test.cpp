// The TLS engine against itself: contexts made from good and bad options, two states over a
// loopback TCP pair (handshake, data both ways, writes that wait, reads of part of a record,
// the end of the stream), what a client refuses of a server and a server of a client, hostile
// bytes on the server's port, resumption, and the memory an idle connection keeps. In a build
// without TLS, every function fails with "ssl is disabled".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/tls.hpp"
#include "core/tls_test_util.hpp"
#include "support/test_certs.hpp"
#include "util/log.hpp"

namespace
{

using tlstest::certs;
using tlstest::Side;

vn_tls_ctx *make_ctx(vn_tls_opts o, std::string *error = nullptr)
{
    const char *err = nullptr;
    o.error_string = &err;
    vn_tls_ctx *ctx = vn_tls_ctx_new(o);
    if (error != nullptr)
        *error = err != nullptr ? err : "";
    return ctx;
}

// Two states over a loopback pair: the client on fds[0], the server on fds[1].
struct Pair {
    Side client, server;
    std::string client_new_error;

    Pair(vn_tls_ctx *client_ctx, vn_tls_ctx *server_ctx, const char *host = "localhost",
         int listener = -1)
    {
        int fds[2];
        if (!tlstest::loopback_pair(fds, listener))
            return;
        client.fd = fds[0];
        server.fd = fds[1];
        const char *err = nullptr;
        client.tls = vn_tls_new(client_ctx, client.fd, host, &err);
        if (client.tls == nullptr)
            client_new_error = err != nullptr ? err : "";
        server.tls = vn_tls_new(server_ctx, server.fd, nullptr, nullptr);
    }
    ~Pair()
    {
        vn_tls_free(client.tls);
        vn_tls_free(server.tls);
        for (int fd : {client.fd, server.fd})
            if (fd >= 0)
                close(fd);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;

    bool handshake()
    {
        if (client.tls == nullptr || server.tls == nullptr)
            return false;
        tlstest::handshake_both(&client, &server);
        return client.result == VN_TLS_OK && server.result == VN_TLS_OK;
    }
    vn_tls_info info(const Side &s) const
    {
        vn_tls_info i;
        vn_tls_get_info(s.tls, &i);
        return i;
    }
};

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + (i * 31 + i / 7) % 26);
    return s;
}

class TlsTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        signal(SIGPIPE, SIG_IGN); // as vn_mgr_init does
    }
};

TEST_F(TlsTest, WithoutTlsEveryFunctionSaysSslIsDisabled)
{
    if (vn_tls_available())
        GTEST_SKIP() << "built with TLS";
    std::string err;
    vn_tls_opts o{};
    o.server = 1;
    EXPECT_EQ(make_ctx(o, &err), nullptr);
    EXPECT_EQ(err, "ssl is disabled");
    EXPECT_EQ(make_ctx(vn_tls_opts{}, &err), nullptr);
    EXPECT_EQ(err, "ssl is disabled");
    const char *text = nullptr;
    EXPECT_EQ(vn_tls_new(nullptr, 0, "localhost", &text), nullptr);
    EXPECT_STREQ(text, "ssl is disabled");
    vn_tls_ctx_free(nullptr);
    vn_tls_free(nullptr);
}

// Each bad option, and what the context says of it; the good ones make a context.
TEST_F(TlsTest, ContextsFromOptions)
{
    REQUIRE_TLS();
    const peers::TestCerts &c = certs();
    std::string server_pem = c.pem("server.pem"), server_key = c.pem("server.key");
    std::string ca_pem = c.pem("ca.pem");
    struct Case {
        const char *name;
        vn_tls_opts opts;
        const char *error; // null: the context is made
    };
    auto server = [&](const char *cert, const char *key) {
        vn_tls_opts o{};
        o.server = 1;
        o.cert_file = cert != nullptr ? c.c_path(cert) : nullptr;
        o.key_file = key != nullptr ? c.c_path(key) : nullptr;
        return o;
    };
    std::vector<Case> cases;
    cases.push_back({"client with defaults", vn_tls_opts{}, nullptr});
    cases.push_back({"server", server("server.pem", "server.key"), nullptr});
    cases.push_back({"server with a chain", server("chain.pem", "chain.key"), nullptr});
    cases.push_back({"server without a certificate", server(nullptr, nullptr),
                     "a server needs a certificate and its key"});
    cases.push_back({"server without a key", server("server.pem", nullptr),
                     "a server needs a certificate and its key"});
    cases.push_back({"missing certificate file", server("nothing.pem", "server.key"),
                     "cannot read certificate"});
    cases.push_back(
        {"a key for a certificate", server("server.key", "server.key"), "cannot read certificate"});
    cases.push_back(
        {"a certificate for a key", server("server.pem", "server.pem"), "cannot read private key"});
    cases.push_back({"another certificate's key", server("server.pem", "client.key"),
                     "private key does not match certificate"});
    cases.push_back({"encrypted key without password", server("server.pem", "server-enc.key"),
                     "cannot decrypt private key"});
    Case wrong_pw{"encrypted key, wrong password", server("server.pem", "server-enc.key"),
                  "cannot decrypt private key"};
    wrong_pw.opts.key_password = "wrong";
    cases.push_back(wrong_pw);
    Case right_pw{"encrypted key, its password", server("server.pem", "server-enc.key"), nullptr};
    right_pw.opts.key_password = "test-password";
    cases.push_back(right_pw);
    Case in_memory{"certificate and key in memory", vn_tls_opts{}, nullptr};
    in_memory.opts.server = 1;
    in_memory.opts.cert_pem = server_pem.c_str();
    in_memory.opts.key_pem = server_key.c_str();
    cases.push_back(in_memory);
    Case bad_memory = in_memory;
    bad_memory.name = "garbage key in memory";
    bad_memory.opts.key_pem =
        "-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n";
    bad_memory.error = "cannot read private key";
    cases.push_back(bad_memory);
    Case client_cert{"client with a certificate", vn_tls_opts{}, nullptr};
    client_cert.opts.cert_file = c.c_path("client.pem");
    client_cert.opts.key_file = c.c_path("client.key");
    cases.push_back(client_cert);
    Case half{"client certificate without key", vn_tls_opts{}, "a certificate needs its key"};
    half.opts.cert_file = c.c_path("client.pem");
    cases.push_back(half);
    Case ca_missing{"missing CA file", vn_tls_opts{}, "cannot read CA certificates"};
    ca_missing.opts.ca_file = c.c_path("nothing.pem");
    cases.push_back(ca_missing);
    Case ca_garbage{"CA text without certificates", vn_tls_opts{}, "cannot read CA certificates"};
    ca_garbage.opts.ca_pem = "no certificates here\n";
    cases.push_back(ca_garbage);
    Case ca_memory{"CA in memory", vn_tls_opts{}, nullptr};
    ca_memory.opts.ca_pem = ca_pem.c_str();
    cases.push_back(ca_memory);
    Case ca_dir{"CA directory", vn_tls_opts{}, nullptr};
    ca_dir.opts.ca_dir = c.c_path("");
    cases.push_back(ca_dir);
    Case no_ca{"client certificates without a CA", server("server.pem", "server.key"),
               "client certificates need a CA"};
    no_ca.opts.client_certs = VN_TLS_CLIENT_CERT_REQUIRED;
    cases.push_back(no_ca);
    Case ciphers{"unknown ciphers", vn_tls_opts{}, "cannot parse cipher list"};
    ciphers.opts.ciphers = "NO-SUCH-CIPHER";
    cases.push_back(ciphers);
    Case suites{"unknown TLS 1.3 suites", vn_tls_opts{}, "cannot parse cipher list"};
    suites.opts.ciphersuites = "TLS_NO_SUCH_SUITE";
    cases.push_back(suites);
    Case alpn{"empty ALPN name", vn_tls_opts{}, "cannot parse alpn list"};
    alpn.opts.alpn = "h2,,http/1.1";
    cases.push_back(alpn);
    Case alpn_ok{"ALPN", vn_tls_opts{}, nullptr};
    alpn_ok.opts.alpn = "h2,http/1.1";
    cases.push_back(alpn_ok);
    Case old{"TLS 1.0", vn_tls_opts{}, "unknown tls version"};
    old.opts.min_version = 0x0301;
    cases.push_back(old);
    Case only13{"TLS 1.3 only", vn_tls_opts{}, nullptr};
    only13.opts.min_version = VN_TLS_1_3;
    cases.push_back(only13);

    for (const Case &k : cases) {
        std::string err = "(not set)";
        vn_tls_ctx *ctx = make_ctx(k.opts, &err);
        if (k.error == nullptr) {
            EXPECT_NE(ctx, nullptr) << k.name << ": " << err;
        } else {
            EXPECT_EQ(ctx, nullptr) << k.name;
            EXPECT_EQ(err, k.error) << k.name;
        }
        vn_tls_ctx_free(ctx);
    }
}

// Our own certificate past its end is taken (a client that does not verify may still talk),
// with an error line that says so.
TEST_F(TlsTest, AnExpiredCertificateOfOurOwnIsLogged)
{
    REQUIRE_TLS();
    FILE *log = tmpfile();
    ASSERT_NE(log, nullptr);
    kt_log_set_file(log);
    vn_tls_ctx *ctx = make_ctx(tlstest::server_opts(certs(), "expired"));
    kt_log_set_file(nullptr);
    EXPECT_NE(ctx, nullptr);
    vn_tls_ctx_free(ctx);
    rewind(log);
    char line[512];
    std::string text;
    while (fgets(line, sizeof(line), log) != nullptr)
        text += line;
    fclose(log);
    EXPECT_NE(text.find("expired.pem has expired"), std::string::npos) << text;
}

TEST_F(TlsTest, HandshakeDataBothWaysAndTheEndOfTheStream)
{
    REQUIRE_TLS();
    vn_tls_ctx *cc = make_ctx(tlstest::client_opts(certs()));
    vn_tls_ctx *sc = make_ctx(tlstest::server_opts(certs()));
    ASSERT_NE(cc, nullptr);
    ASSERT_NE(sc, nullptr);
    {
        Pair p(cc, sc);
        // The states keep their contexts: the caller's holds may go at once.
        vn_tls_ctx_free(cc);
        vn_tls_ctx_free(sc);
        ASSERT_TRUE(p.handshake())
            << vn_tls_error(p.client.tls) << " / " << vn_tls_error(p.server.tls);
        EXPECT_TRUE(vn_tls_established(p.client.tls));
        vn_tls_info ci = p.info(p.client), si = p.info(p.server);
        EXPECT_STREQ(ci.version, "TLSv1.3");
        EXPECT_EQ(ci.version_number, VN_TLS_1_3);
        EXPECT_STRNE(ci.cipher, "");
        EXPECT_STREQ(ci.cipher, si.cipher);
        EXPECT_STREQ(ci.peer_subject, "CN=localhost");
        EXPECT_STREQ(ci.peer_issuer, "CN=Vornet Test CA");
        EXPECT_EQ(ci.verify_result, 0);
        EXPECT_STREQ(ci.verify_text, "ok");
        EXPECT_STREQ(ci.server_name, "localhost");
        EXPECT_STREQ(si.server_name, "localhost"); // the SNI the client sent
        EXPECT_STREQ(si.peer_subject, "");         // no client certificate was asked for
        EXPECT_EQ(ci.resumed, 0);

        // 1 MB each way, written while read: writes wait for the socket and go on.
        std::string up = pattern(1 << 20), down = pattern((1 << 20) + 12345);
        std::string got_up, got_down;
        size_t up_off = 0, down_off = 0;
        auto end = tlstest::clock_type::now() + std::chrono::seconds(10);
        char buf[20000];
        while ((got_up.size() < up.size() || got_down.size() < down.size()) &&
               tlstest::clock_type::now() < end) {
            bool moved = false;
            if (up_off < up.size()) {
                int n = vn_tls_write(p.client.tls, up.data() + up_off, up.size() - up_off);
                ASSERT_NE(n, VN_TLS_ERROR) << vn_tls_error(p.client.tls);
                EXPECT_LE(n, 16384);
                if (n > 0) {
                    up_off += static_cast<size_t>(n);
                    moved = true;
                }
            }
            if (down_off < down.size()) {
                int n = vn_tls_write(p.server.tls, down.data() + down_off, down.size() - down_off);
                ASSERT_NE(n, VN_TLS_ERROR) << vn_tls_error(p.server.tls);
                if (n > 0) {
                    down_off += static_cast<size_t>(n);
                    moved = true;
                }
            }
            int n;
            while ((n = vn_tls_read(p.server.tls, buf, sizeof(buf))) > 0) {
                got_up.append(buf, static_cast<size_t>(n));
                moved = true;
            }
            ASSERT_NE(n, VN_TLS_ERROR) << vn_tls_error(p.server.tls);
            while ((n = vn_tls_read(p.client.tls, buf, sizeof(buf))) > 0) {
                got_down.append(buf, static_cast<size_t>(n));
                moved = true;
            }
            ASSERT_NE(n, VN_TLS_ERROR) << vn_tls_error(p.client.tls);
            if (!moved)
                tlstest::wait_for(p.server.fd, VN_TLS_WANT_READ, 10);
        }
        EXPECT_TRUE(got_up == up) << got_up.size() << " of " << up.size();
        EXPECT_TRUE(got_down == down) << got_down.size() << " of " << down.size();

        // The client ends its side; the server reads the end, then ends its own.
        EXPECT_EQ(vn_tls_shutdown(p.client.tls), VN_TLS_OK);
        std::string rest;
        EXPECT_EQ(tlstest::read_until(p.server.tls, p.server.fd, &rest, 1), 0);
        EXPECT_EQ(vn_tls_shutdown(p.server.tls), VN_TLS_OK);
        EXPECT_EQ(tlstest::read_until(p.client.tls, p.client.fd, &rest, 1), 0);
        EXPECT_EQ(rest, "");
    }
}

// A peer that closes the socket without close_notify may have been cut short: the read fails
// and says why.
TEST_F(TlsTest, AnEndWithoutCloseNotifyIsAnError)
{
    REQUIRE_TLS();
    vn_tls_ctx *cc = make_ctx(tlstest::client_opts(certs()));
    vn_tls_ctx *sc = make_ctx(tlstest::server_opts(certs()));
    Pair p(cc, sc);
    ASSERT_TRUE(p.handshake());
    ASSERT_TRUE(tlstest::write_all(p.server.tls, p.server.fd, "last words"));
    shutdown(p.server.fd, SHUT_WR);
    std::string got;
    EXPECT_EQ(tlstest::read_until(p.client.tls, p.client.fd, &got, 1000), VN_TLS_ERROR);
    EXPECT_EQ(got, "last words");
    EXPECT_STREQ(vn_tls_error(p.client.tls), "connection closed without close_notify");
    // A failed state says nothing more.
    EXPECT_EQ(vn_tls_write(p.client.tls, "x", 1), VN_TLS_ERROR);
    EXPECT_EQ(vn_tls_shutdown(p.client.tls), VN_TLS_OK);
    vn_tls_ctx_free(cc);
    vn_tls_ctx_free(sc);
}

// A record larger than a read stays partly in the state: pending says so while the socket has
// nothing more, and the reads that follow get the rest without the socket being readable.
TEST_F(TlsTest, PendingBytesOfAPartlyReadRecord)
{
    REQUIRE_TLS();
    vn_tls_ctx *cc = make_ctx(tlstest::client_opts(certs()));
    vn_tls_ctx *sc = make_ctx(tlstest::server_opts(certs()));
    Pair p(cc, sc);
    ASSERT_TRUE(p.handshake());
    std::string record = pattern(16000);
    ASSERT_EQ(vn_tls_write(p.server.tls, record.data(), record.size()), 16000);
    std::string got;
    char buf[1000];
    ASSERT_TRUE(tlstest::wait_for(p.client.fd, VN_TLS_WANT_READ, 2000));
    int n = VN_TLS_WANT_READ;
    for (int i = 0; i < 100 && n < 0; i++) {
        n = vn_tls_read(p.client.tls, buf, sizeof(buf));
        if (n < 0)
            tlstest::wait_for(p.client.fd, n, 20);
    }
    ASSERT_EQ(n, 1000);
    got.append(buf, 1000);
    EXPECT_TRUE(vn_tls_pending(p.client.tls));
    EXPECT_FALSE(tlstest::wait_for(p.client.fd, VN_TLS_WANT_READ, 0)) << "the socket is empty";
    while (vn_tls_pending(p.client.tls) && (n = vn_tls_read(p.client.tls, buf, sizeof(buf))) > 0)
        got.append(buf, static_cast<size_t>(n));
    EXPECT_TRUE(got == record) << got.size();
    EXPECT_FALSE(vn_tls_pending(p.client.tls));
    EXPECT_EQ(vn_tls_read(p.client.tls, buf, sizeof(buf)), VN_TLS_WANT_READ);
    EXPECT_EQ(vn_tls_want(p.client.tls), VN_TLS_WANT_READ);
    vn_tls_ctx_free(cc);
    vn_tls_ctx_free(sc);
}

// Pieces gathered into records; a write that waited is repeated with the same pieces followed
// by more, as a send queue that grew offers them, and every byte arrives once, in order.
TEST_F(TlsTest, GatheredWritesThatWaitAndGoOn)
{
    REQUIRE_TLS();
    vn_tls_ctx *cc = make_ctx(tlstest::client_opts(certs()));
    vn_tls_ctx *sc = make_ctx(tlstest::server_opts(certs()));
    Pair p(cc, sc);
    ASSERT_TRUE(p.handshake());
    int small = 32 * 1024; // the writer meets a full socket soon
    setsockopt(p.server.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));

    // The queue: pieces of many sizes; writes consume its front.
    std::vector<std::string> queue;
    std::string expected;
    for (int i = 0; i < 4000; i++) {
        queue.push_back(pattern(1 + (i * 37) % 700) + std::to_string(i));
        expected += queue.back();
    }
    size_t front = 0, front_off = 0, offered = 100; // pieces offered so far
    std::string got;
    int waits = 0;
    char buf[16384];
    auto end = tlstest::clock_type::now() + std::chrono::seconds(10);
    while (got.size() < expected.size() && tlstest::clock_type::now() < end) {
        if (front < queue.size()) {
            std::vector<iovec> iov;
            for (size_t i = front; i < offered && i < queue.size(); i++) {
                size_t skip = i == front ? front_off : 0;
                iov.push_back({const_cast<char *>(queue[i].data()) + skip, queue[i].size() - skip});
            }
            int n = vn_tls_writev(p.server.tls, iov.data(), static_cast<int>(iov.size()));
            ASSERT_NE(n, VN_TLS_ERROR) << vn_tls_error(p.server.tls);
            if (n == VN_TLS_WANT_WRITE) {
                waits++;
                offered += 30; // more is queued before the repetition
            }
            for (size_t left = n > 0 ? static_cast<size_t>(n) : 0; left > 0;) {
                size_t take = std::min(left, queue[front].size() - front_off);
                front_off += take;
                left -= take;
                if (front_off == queue[front].size()) {
                    front++;
                    front_off = 0;
                }
            }
            if (offered < front + 10)
                offered = front + 100;
        }
        // The reader starts once the writer has waited, then takes a little at a time.
        if (waits == 0 && front < queue.size())
            continue;
        int n = vn_tls_read(p.client.tls, buf, 3000);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
        else
            ASSERT_NE(n, VN_TLS_ERROR) << vn_tls_error(p.client.tls);
        if (n < 0)
            tlstest::wait_for(p.client.fd, n, 5);
    }
    EXPECT_GT(waits, 0) << "the socket never filled";
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size();
    vn_tls_ctx_free(cc);
    vn_tls_ctx_free(sc);
}

// What a verifying client refuses of a server, with the text it gives; a client that does not
// verify goes on and is told what it would have found.
TEST_F(TlsTest, WhatAClientRefusesOfAServer)
{
    REQUIRE_TLS();
    const peers::TestCerts &c = certs();
    struct Case {
        const char *server_cert; // base name of the server's certificate and key
        const char *host;        // the name the client checks
        const char *ca;          // the CA the client trusts
        int no_verify;
        const char *client_error; // null: the handshake succeeds
        long verify_result;       // what the client finds (also without verifying)
    };
    const Case cases[] = {
        {"server", "localhost", "ca.pem", 0, nullptr, 0},
        {"server", "127.0.0.1", "ca.pem", 0, nullptr, 0},
        {"server", "LOCALHOST", "ca.pem", 0, nullptr, 0},
        {"chain", "localhost", "ca.pem", 0, nullptr, 0},
        {"expired", "localhost", "ca.pem", 0, "certificate verify failed: certificate has expired",
         10},
        {"wrong-host", "localhost", "ca.pem", 0, "certificate verify failed: hostname mismatch",
         62},
        {"server", "127.0.0.2", "ca.pem", 0, "certificate verify failed: IP address mismatch", 64},
        {"server", "other.localhost", "ca.pem", 0, "certificate verify failed: hostname mismatch",
         62},
        {"self-signed", "localhost", "ca.pem", 0,
         "certificate verify failed: self-signed certificate", 18},
        {"server", "localhost", "other-ca.pem", 0,
         "certificate verify failed: unable to get local issuer certificate", 20},
        {"expired", "localhost", "ca.pem", 1, nullptr, 10},
        {"wrong-host", "localhost", "ca.pem", 1, nullptr, 62},
        {"self-signed", "localhost", "ca.pem", 1, nullptr, 18},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.server_cert) + " as " + k.host + " trusting " + k.ca +
                     (k.no_verify ? " without verifying" : ""));
        vn_tls_opts co{};
        co.ca_file = c.c_path(k.ca);
        co.no_verify = k.no_verify;
        vn_tls_ctx *cc = make_ctx(co);
        vn_tls_ctx *sc = make_ctx(tlstest::server_opts(c, k.server_cert));
        ASSERT_NE(cc, nullptr);
        ASSERT_NE(sc, nullptr);
        {
            Pair p(cc, sc, k.host);
            bool ok = p.handshake();
            if (k.client_error == nullptr) {
                EXPECT_TRUE(ok) << vn_tls_error(p.client.tls) << " / "
                                << vn_tls_error(p.server.tls);
                EXPECT_EQ(p.info(p.client).verify_result, k.verify_result);
            } else {
                EXPECT_EQ(p.client.result, VN_TLS_ERROR);
                EXPECT_STREQ(vn_tls_error(p.client.tls), k.client_error);
                // The client's alert tells the server why it was refused.
                EXPECT_EQ(p.server.result, VN_TLS_ERROR);
                EXPECT_EQ(std::string(vn_tls_error(p.server.tls)).rfind("the peer refused", 0), 0u)
                    << vn_tls_error(p.server.tls);
                vn_tls_info ci = p.info(p.client);
                EXPECT_EQ(ci.established, 0);
            }
        }
        vn_tls_ctx_free(cc);
        vn_tls_ctx_free(sc);
    }

    // Verifying needs a name to verify.
    vn_tls_ctx *cc = make_ctx(tlstest::client_opts(c));
    vn_tls_ctx *sc = make_ctx(tlstest::server_opts(c));
    {
        Pair p(cc, sc, nullptr);
        EXPECT_EQ(p.client.tls, nullptr);
        EXPECT_EQ(p.client_new_error, "a host name is needed to verify the peer");
    }
    vn_tls_ctx_free(cc);
    vn_tls_ctx_free(sc);
}

// Client certificates on a server that asks for them, optionally or as a requirement.
TEST_F(TlsTest, ClientCertificates)
{
    REQUIRE_TLS();
    const peers::TestCerts &c = certs();
    struct Case {
        int policy;
        const char *client_cert;  // base name, or null for none
        const char *server_error; // null: the client is let in
        const char *subject;      // what the server sees of the client
    };
    const Case cases[] = {
        {VN_TLS_CLIENT_CERT_REQUIRED, "client", nullptr, "CN=Test Client"},
        {VN_TLS_CLIENT_CERT_OPTIONAL, "client", nullptr, "CN=Test Client"},
        {VN_TLS_CLIENT_CERT_OPTIONAL, nullptr, nullptr, ""},
        {VN_TLS_CLIENT_CERT_NONE, "client", nullptr, ""},
        {VN_TLS_CLIENT_CERT_REQUIRED, nullptr, "tls: peer did not return a certificate", ""},
        {VN_TLS_CLIENT_CERT_OPTIONAL, "self-signed",
         "certificate verify failed: self-signed certificate", ""},
        {VN_TLS_CLIENT_CERT_REQUIRED, "server",
         "certificate verify failed: unsuitable certificate purpose", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string("policy ") + std::to_string(k.policy) + ", client " +
                     (k.client_cert != nullptr ? k.client_cert : "without certificate"));
        vn_tls_opts co = tlstest::client_opts(c);
        std::string cert, key;
        if (k.client_cert != nullptr) {
            co.cert_file = c.c_path(std::string(k.client_cert) + ".pem");
            co.key_file = c.c_path(std::string(k.client_cert) + ".key");
        }
        vn_tls_opts so = tlstest::server_opts(c);
        so.client_certs = k.policy;
        so.ca_file = c.c_path("ca.pem");
        vn_tls_ctx *cc = make_ctx(co);
        vn_tls_ctx *sc = make_ctx(so);
        ASSERT_NE(cc, nullptr);
        ASSERT_NE(sc, nullptr);
        {
            Pair p(cc, sc);
            p.handshake();
            if (k.server_error == nullptr) {
                EXPECT_EQ(p.server.result, VN_TLS_OK) << vn_tls_error(p.server.tls);
                EXPECT_EQ(p.client.result, VN_TLS_OK) << vn_tls_error(p.client.tls);
                EXPECT_STREQ(p.info(p.server).peer_subject, k.subject);
            } else {
                EXPECT_EQ(p.server.result, VN_TLS_ERROR);
                EXPECT_STREQ(vn_tls_error(p.server.tls), k.server_error);
                // Under TLS 1.3 the client may finish first; its next read learns the refusal.
                std::string got;
                if (p.client.result == VN_TLS_OK) {
                    EXPECT_EQ(tlstest::read_until(p.client.tls, p.client.fd, &got, 1),
                              VN_TLS_ERROR);
                }
                EXPECT_EQ(std::string(vn_tls_error(p.client.tls)).rfind("the peer refused", 0), 0u)
                    << vn_tls_error(p.client.tls);
            }
        }
        vn_tls_ctx_free(cc);
        vn_tls_ctx_free(sc);
    }
}

// The first flight of a client (its ClientHello), as the bytes on the wire.
std::string client_hello(vn_tls_ctx *cc)
{
    int fds[2];
    if (!tlstest::loopback_pair(fds))
        return "";
    vn_tls *t = vn_tls_new(cc, fds[0], "localhost", nullptr);
    vn_tls_handshake(t);
    std::string hello;
    char buf[4096];
    tlstest::wait_for(fds[1], VN_TLS_WANT_READ, 2000);
    ssize_t n;
    while ((n = read(fds[1], buf, sizeof(buf))) > 0)
        hello.append(buf, static_cast<size_t>(n));
    vn_tls_free(t);
    close(fds[0]);
    close(fds[1]);
    return hello;
}

// Bytes that are no TLS handshake, on a server's socket: refused with a text that says what
// came; half a handshake waits (the time-out is the caller's), and a peer that goes midway
// ends it.
TEST_F(TlsTest, HostileBytesOnTheServersPort)
{
    REQUIRE_TLS();
    vn_tls_ctx *cc = make_ctx(tlstest::client_opts(certs()));
    vn_tls_ctx *sc = make_ctx(tlstest::server_opts(certs()));
    std::string hello = client_hello(cc);
    ASSERT_GT(hello.size(), 100u);
    ASSERT_EQ(hello[0], '\x16'); // a handshake record

    struct Case {
        const char *name;
        std::string bytes;
        bool then_close;
        int result;        // of the server's handshake
        const char *error; // its text
    };
    const Case cases[] = {
        {"plain HTTP request", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", false, VN_TLS_ERROR,
         "plain HTTP request on a TLS port"},
        {"plain HTTP POST", "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, VN_TLS_ERROR,
         "plain HTTP request on a TLS port"},
        {"proxy request", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", false, VN_TLS_ERROR,
         "plain HTTP proxy request on a TLS port"},
        {"text", "hello there, are you a TLS server?\n", false, VN_TLS_ERROR,
         "not a TLS handshake"},
        {"an oversized record", std::string("\x16\x03\x01\xff\xff", 5) + std::string(64, 'x'),
         false, VN_TLS_ERROR, "not a TLS handshake"},
        {"zeros", std::string(64, '\0'), false, VN_TLS_ERROR, "not a TLS handshake"},
        {"half a ClientHello", hello.substr(0, hello.size() / 2), false, VN_TLS_WANT_READ, ""},
        {"half a ClientHello, then the end", hello.substr(0, hello.size() / 2), true, VN_TLS_ERROR,
         "connection closed during the handshake"},
        {"nothing, then the end", "", true, VN_TLS_ERROR, "connection closed during the handshake"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        int fds[2];
        ASSERT_TRUE(tlstest::loopback_pair(fds));
        ASSERT_EQ(write(fds[0], k.bytes.data(), k.bytes.size()),
                  static_cast<ssize_t>(k.bytes.size()));
        if (k.then_close)
            shutdown(fds[0], SHUT_WR);
        vn_tls *s = vn_tls_new(sc, fds[1], nullptr, nullptr);
        int r = VN_TLS_WANT_READ;
        for (int i = 0; i < 50 && r == VN_TLS_WANT_READ; i++) {
            r = vn_tls_handshake(s);
            if (r == VN_TLS_WANT_READ)
                tlstest::wait_for(fds[1], r, 10);
        }
        EXPECT_EQ(r, k.result);
        EXPECT_STREQ(vn_tls_error(s), k.error);
        EXPECT_FALSE(vn_tls_established(s));
        vn_tls_free(s);
        close(fds[0]);
        close(fds[1]);
    }
    vn_tls_ctx_free(cc);
    vn_tls_ctx_free(sc);
}

// A client context resumes with the ticket its last connection to the server got: each TLS
// 1.3 ticket once, each connection bringing the next, and only from connections that ended
// with their close_notify. Without tickets nothing is resumed.
TEST_F(TlsTest, ResumptionWithTickets)
{
    REQUIRE_TLS();
    for (int no_tickets : {0, 1}) {
        SCOPED_TRACE(no_tickets ? "without tickets" : "with tickets");
        vn_tls_opts co = tlstest::client_opts(certs());
        co.no_tickets = no_tickets;
        vn_tls_ctx *cc = make_ctx(co);
        vn_tls_ctx *sc = make_ctx(tlstest::server_opts(certs()));
        // One server port: the client keeps a session per host name and port.
        int listener = tlstest::listen_loopback();
        for (int round = 0; round < 3; round++) {
            Pair p(cc, sc, "localhost", listener);
            ASSERT_TRUE(p.handshake());
            EXPECT_EQ(p.info(p.client).resumed, !no_tickets && round > 0) << "round " << round;
            EXPECT_EQ(p.info(p.server).resumed, !no_tickets && round > 0) << "round " << round;
            // The ticket comes after the handshake: the client reads it with the first bytes.
            ASSERT_TRUE(tlstest::write_all(p.server.tls, p.server.fd, "hi"));
            std::string got;
            tlstest::read_until(p.client.tls, p.client.fd, &got, 2);
            EXPECT_EQ(got, "hi");
            // Only a connection that ended cleanly leaves a session to resume.
            EXPECT_EQ(vn_tls_shutdown(p.client.tls), VN_TLS_OK);
        }
        // One that did not leaves none; another port is another server.
        {
            Pair p(cc, sc, "localhost", listener);
            ASSERT_TRUE(p.handshake());
            ASSERT_TRUE(tlstest::write_all(p.server.tls, p.server.fd, "hi"));
            std::string got;
            tlstest::read_until(p.client.tls, p.client.fd, &got, 2);
        }
        {
            Pair p(cc, sc, "localhost", listener);
            ASSERT_TRUE(p.handshake());
            EXPECT_EQ(p.info(p.client).resumed, 0);
        }
        {
            Pair p(cc, sc);
            ASSERT_TRUE(p.handshake());
            EXPECT_EQ(p.info(p.client).resumed, 0);
        }
        close(listener);
        vn_tls_ctx_free(cc);
        vn_tls_ctx_free(sc);
    }
}

// ALPN: the server's first choice among the client's offers; no offer in common is refused.
TEST_F(TlsTest, ApplicationProtocols)
{
    REQUIRE_TLS();
    struct Case {
        const char *client, *server;
        const char *agreed; // null: refused
    };
    const Case cases[] = {
        {"h2,http/1.1", "http/1.1", "http/1.1"},
        {"http/1.1,h2", "h2,http/1.1", "h2"},
        {nullptr, "http/1.1", ""},
        {"http/1.1", nullptr, ""},
        {"h2", "http/1.1", nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.client != nullptr ? k.client : "-") + " to " +
                     (k.server != nullptr ? k.server : "-"));
        vn_tls_opts co = tlstest::client_opts(certs());
        co.alpn = k.client;
        vn_tls_opts so = tlstest::server_opts(certs());
        so.alpn = k.server;
        vn_tls_ctx *cc = make_ctx(co);
        vn_tls_ctx *sc = make_ctx(so);
        {
            Pair p(cc, sc);
            bool ok = p.handshake();
            if (k.agreed != nullptr) {
                ASSERT_TRUE(ok) << vn_tls_error(p.server.tls);
                EXPECT_STREQ(p.info(p.client).alpn, k.agreed);
                EXPECT_STREQ(p.info(p.server).alpn, k.agreed);
            } else {
                EXPECT_FALSE(ok);
                EXPECT_STREQ(vn_tls_error(p.server.tls), "tls: no application protocol");
            }
        }
        vn_tls_ctx_free(cc);
        vn_tls_ctx_free(sc);
    }
}

// Files go out through the kernel only with kernel TLS, which needs the kernel's "tls" upper
// layer; without it vn_tls_sendfile refuses and the caller reads and writes.
TEST_F(TlsTest, SendfileOnlyWithKernelTls)
{
    REQUIRE_TLS();
    std::ifstream ulp("/proc/sys/net/ipv4/tcp_available_ulp");
    std::string ulps((std::istreambuf_iterator<char>(ulp)), std::istreambuf_iterator<char>());
    bool kernel_has_tls = ulps.find("tls") != std::string::npos;
    vn_tls_ctx *cc = make_ctx(tlstest::client_opts(certs()));
    vn_tls_ctx *sc = make_ctx(tlstest::server_opts(certs()));
    Pair p(cc, sc);
    ASSERT_TRUE(p.handshake());
    vn_tls_info si = p.info(p.server);
    RecordProperty("ktls_send", si.ktls_send);
    printf("kernel TLS: ULPs \"%s\", send %d, receive %d\n",
           ulps.substr(0, ulps.find('\n')).c_str(), si.ktls_send, si.ktls_recv);
    if (!kernel_has_tls) {
        EXPECT_EQ(si.ktls_send, 0);
    }
    EXPECT_EQ(vn_tls_can_sendfile(p.server.tls), si.ktls_send);

    peers::TempTree dir("vn-tls-file-");
    std::string content = pattern(300000);
    std::string path = dir.file("f.bin", content);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    if (!vn_tls_can_sendfile(p.server.tls)) {
        EXPECT_EQ(vn_tls_sendfile(p.server.tls, fd, 0, content.size()), VN_TLS_ERROR);
        // The state is still good for writing.
        EXPECT_TRUE(tlstest::write_all(p.server.tls, p.server.fd, "fallback"));
        std::string got;
        tlstest::read_until(p.client.tls, p.client.fd, &got, 8);
        EXPECT_EQ(got, "fallback");
    } else {
        std::string got;
        off_t off = 0;
        auto end = tlstest::clock_type::now() + std::chrono::seconds(10);
        while (got.size() < content.size() && tlstest::clock_type::now() < end) {
            if (off < static_cast<off_t>(content.size())) {
                ssize_t n = vn_tls_sendfile(p.server.tls, fd, off, content.size() - off);
                ASSERT_NE(n, VN_TLS_ERROR) << vn_tls_error(p.server.tls);
                if (n > 0)
                    off += n;
            }
            tlstest::read_until(p.client.tls, p.client.fd, &got, content.size(), 0.02);
        }
        EXPECT_TRUE(got == content);
    }
    close(fd);
    vn_tls_ctx_free(cc);
    vn_tls_ctx_free(sc);
}

#if !defined(__SANITIZE_ADDRESS__)
// What an idle connection keeps once its buffers are empty, client and server apart: the heap
// grows by this much per state. A buffer for records kept (16 KB) would show.
TEST_F(TlsTest, MemoryOfAnIdleConnection)
{
    REQUIRE_TLS();
    vn_tls_ctx *cc = make_ctx(tlstest::client_opts(certs()));
    vn_tls_ctx *sc = make_ctx(tlstest::server_opts(certs()));
    constexpr int kPairs = 100;
    std::vector<Pair *> pairs;
    size_t before = mallinfo2().uordblks;
    for (int i = 0; i < kPairs; i++) {
        auto *p = new Pair(cc, sc);
        ASSERT_TRUE(p->handshake());
        ASSERT_TRUE(tlstest::write_all(p->server.tls, p->server.fd, "hello"));
        ASSERT_TRUE(tlstest::write_all(p->client.tls, p->client.fd, "hello"));
        std::string got;
        tlstest::read_until(p->client.tls, p->client.fd, &got, 5);
        tlstest::read_until(p->server.tls, p->server.fd, &got, 10);
        ASSERT_EQ(got, "hellohello");
        pairs.push_back(p);
    }
    size_t with_both = mallinfo2().uordblks;
    for (Pair *p : pairs) {
        vn_tls_free(p->client.tls);
        p->client.tls = nullptr;
    }
    // The client context's session cache (at most 64 sessions) goes with it; it counts to the
    // clients' side.
    vn_tls_ctx_free(cc);
    cc = nullptr;
    size_t servers_only = mallinfo2().uordblks;
    double client = static_cast<double>(with_both - servers_only) / kPairs;
    double server = static_cast<double>(servers_only - before) / kPairs;
    printf("heap per idle TLS state: client %.0f bytes, server %.0f bytes\n", client, server);
    RecordProperty("client_bytes", static_cast<int>(client));
    RecordProperty("server_bytes", static_cast<int>(server));
    EXPECT_LT(client, 28 * 1024);
    EXPECT_LT(server, 24 * 1024);
    for (Pair *p : pairs)
        delete p;
    vn_tls_ctx_free(cc);
    vn_tls_ctx_free(sc);
}
#endif

} // namespace
