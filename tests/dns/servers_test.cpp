// The resolver against real DNS servers on loopback, each started by the test with its own
// configuration: dnsmasq for addresses, alias chains, missing and refused names, a server
// failure passed on from its upstream, many lookups at once and connecting by name; nsd for a
// reply too large for a datagram.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/conn.hpp"
#include "core/net.hpp"
#include "dns/message.hpp"
#include "dns/resolve.hpp"
#include "dns_test_util.hpp"

using namespace dnstest;

namespace
{

struct Outcome {
    int calls = 0;
    int status = -1;
    std::vector<std::string> addrs;
};

void record(vn_dns_message *msg, void *data, int status)
{
    auto *o = static_cast<Outcome *>(data);
    o->calls++;
    o->status = status;
    if (msg != nullptr) {
        in_addr a[VN_DNS_MAX_RECORDS];
        int n = vn_dns_get_addresses(msg, a, VN_DNS_MAX_RECORDS);
        for (int i = 0; i < n; i++)
            o->addrs.push_back(dotted(a[i]));
    }
}

// A server process on 127.0.0.1 with a port of its own, started from a configuration the
// test writes; tries a few ports in case another process takes the one chosen first.
class ServerPeer
{
  public:
    template <class Argv> bool start(Argv make_argv)
    {
        for (int attempt = 0; attempt < 3 && proc_ == nullptr; attempt++) {
            port_ = free_port();
            auto p = std::make_unique<Process>(make_argv(port_), files.write("server.log", ""));
            if (wait_for_tcp(port_, 5) && p->running())
                proc_ = std::move(p);
        }
        address_ = "127.0.0.1:" + std::to_string(port_);
        return proc_ != nullptr;
    }
    const char *address() const
    {
        return address_.c_str();
    }
    ResolverFiles files; // the resolver's files, and the server's files beside them

  private:
    std::unique_ptr<Process> proc_;
    uint16_t port_ = 0;
    std::string address_;
};

class Dnsmasq : public ::testing::Test
{
  protected:
    static constexpr int kManyNames = 200;
    void SetUp() override
    {
        std::string hosts = "127.0.0.10 alpha.test\n"
                            "127.0.0.1 listen.test\n"
                            "127.0.0.21 multi.test\n127.0.0.22 multi.test\n127.0.0.23 multi.test\n";
        for (int i = 0; i < kManyNames; i++)
            hosts += "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + " n" +
                     std::to_string(i) + ".test\n";
        std::string hosts_path = server.files.write("dnsmasq.hosts", hosts);
        std::string conf_path = server.files.write("dnsmasq.conf", "");
        bool root = geteuid() == 0;
        ASSERT_TRUE(server.start([&](uint16_t port) {
            // No system files and no upstream but the test's own for fail.test: only what this
            // test configures is answered.
            std::string conf = "port=" + std::to_string(port) +
                               "\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\n"
                               "no-hosts\nno-poll\nlocal=/test/\naddn-hosts=" +
                               hosts_path +
                               "\nhost-record=target.test,127.0.0.11\n"
                               "cname=chain1.test,chain2.test\ncname=chain2.test,target.test\n"
                               "server=/fail.test/127.0.0.1#" +
                               std::to_string(upstream.port()) + "\n" + (root ? "user=root\n" : "");
            server.files.write("dnsmasq.conf", conf);
            return std::vector<std::string>{"dnsmasq", "-k", "--conf-file=" + conf_path};
        })) << "dnsmasq did not start";
        vn_mgr_init(&mgr, nullptr);
    }
    void TearDown() override
    {
        vn_mgr_free(&mgr);
    }
    // Answers every query dnsmasq forwards for names under fail.test with a server failure.
    void serve_upstream()
    {
        for (auto &q : upstream.take()) {
            // The question alone: dnsmasq may add an EDNS record after it.
            size_t end = 12;
            while (end < q.bytes.size() && q.bytes[end] != 0)
                end += 1 + static_cast<unsigned char>(q.bytes[end]);
            forwarded++;
            upstream.reply(q,
                           reply_header(q.bytes, 0x8182, 1, 0) + q.bytes.substr(12, end + 5 - 12));
        }
    }
    ScriptedServer upstream;
    int forwarded = 0;
    ServerPeer server;
    vn_mgr mgr;
};

TEST_F(Dnsmasq, Lookups)
{
    struct Want {
        int status;
        std::vector<std::string> addrs;
    };
    std::map<std::string, Want> wants = {
        {"alpha.test", {VN_RESOLVE_OK, {"127.0.0.10"}}},
        {"ALPHA.Test.", {VN_RESOLVE_OK, {"127.0.0.10"}}},
        {"chain1.test", {VN_RESOLVE_OK, {"127.0.0.11"}}},
        {"nosuch.test", {VN_RESOLVE_NO_ANSWER, {}}},     // NXDOMAIN
        {"outside.example", {VN_RESOLVE_NO_ANSWER, {}}}, // REFUSED: no upstream
        {"down.fail.test", {VN_RESOLVE_NO_ANSWER, {}}},  // SERVFAIL from its upstream
    };
    for (int i = 0; i < kManyNames; i++)
        wants["n" + std::to_string(i) + ".test"] = {
            VN_RESOLVE_OK, {"10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)}};
    std::map<std::string, Outcome> got;
    vn_resolve_async_opts o{};
    o.nameserver = server.address();
    for (const auto &w : wants)
        ASSERT_EQ(
            vn_resolve_async_opt(&mgr, w.first.c_str(), VN_DNS_A_RECORD, record, &got[w.first], o),
            0);
    Outcome multi;
    ASSERT_EQ(vn_resolve_async_opt(&mgr, "multi.test", VN_DNS_A_RECORD, record, &multi, o), 0);
    auto all_done = [&] {
        for (const auto &g : got)
            if (g.second.calls == 0)
                return false;
        return multi.calls > 0;
    };
    // Well before a second query would go out: each reply ends its lookup.
    ASSERT_TRUE(poll_serving(&mgr, 4, all_done, [&] { serve_upstream(); }));
    EXPECT_GT(forwarded, 0);
    for (const auto &w : wants) {
        SCOPED_TRACE(w.first);
        EXPECT_EQ(got[w.first].calls, 1);
        EXPECT_EQ(got[w.first].status, w.second.status);
        EXPECT_EQ(got[w.first].addrs, w.second.addrs);
    }
    std::sort(multi.addrs.begin(), multi.addrs.end());
    EXPECT_EQ(multi.addrs, (std::vector<std::string>{"127.0.0.21", "127.0.0.22", "127.0.0.23"}));
}

std::vector<std::string> g_events;
void log_events(vn_connection *, int ev, void *ev_data)
{
    if (ev == VN_EV_CONNECT)
        g_events.push_back("connect " + std::to_string(*static_cast<int *>(ev_data)));
    else if (ev == VN_EV_CLOSE)
        g_events.push_back("close");
}

int g_accepted = 0;
void count_accepts(vn_connection *, int ev, void *)
{
    if (ev == VN_EV_ACCEPT)
        g_accepted++;
}

TEST_F(Dnsmasq, ConnectByName)
{
    vn_connection *listener = vn_bind(&mgr, "127.0.0.1:0", count_accepts);
    ASSERT_NE(listener, nullptr);
    g_events.clear();
    g_accepted = 0;
    vn_connect_opts co{};
    co.nameserver = server.address();
    std::string by_name = "listen.test:" + std::to_string(port_of(listener));
    ASSERT_NE(vn_connect_opt(&mgr, by_name.c_str(), log_events, co), nullptr);
    std::string missing = "nosuch.test:" + std::to_string(port_of(listener));
    ASSERT_NE(vn_connect_opt(&mgr, missing.c_str(), log_events, co), nullptr);
    ASSERT_TRUE(poll_until(
        &mgr, [] { return g_accepted == 1 && g_events.size() == 3; }, 1000));
    std::sort(g_events.begin(), g_events.end());
    EXPECT_EQ(g_events, (std::vector<std::string>{"close", "connect -1", "connect 0"}));
}

TEST(Nsd, TruncatedReplyIsAskedAgainOverTcp)
{
    ServerPeer server;
    std::string zone = "$ORIGIN test.\n$TTL 60\n"
                       "@ IN SOA ns.test. admin.test. 1 3600 600 86400 60\n"
                       "@ IN NS ns.test.\nns IN A 127.0.0.1\nsmall IN A 10.9.9.9\n";
    // 40 addresses take more than the 512 bytes of a datagram without EDNS.
    for (int i = 1; i <= 40; i++)
        zone += "big IN A 10.0.0." + std::to_string(i) + "\n";
    std::string zone_path = server.files.write("test.zone", zone);
    std::string dir = zone_path.substr(0, zone_path.rfind('/'));
    std::string conf_path = server.files.write("nsd.conf", "");
    ASSERT_TRUE(server.start([&](uint16_t port) {
        server.files.write("nsd.conf",
                           "server:\n  ip-address: 127.0.0.1\n  port: " + std::to_string(port) +
                               "\n  username: \"\"\n  chroot: \"\"\n  database: \"\"\n"
                               "  zonelistfile: \"" +
                               dir +
                               "/zone.list\"\n"
                               "  xfrdfile: \"" +
                               dir +
                               "/xfrd.state\"\n"
                               "  pidfile: \"" +
                               dir +
                               "/nsd.pid\"\n"
                               "  xfrdir: \"" +
                               dir +
                               "\"\n  server-count: 1\n"
                               "remote-control:\n  control-enable: no\n"
                               "zone:\n  name: test\n  zonefile: \"" +
                               zone_path + "\"\n");
        return std::vector<std::string>{"nsd", "-d", "-c", conf_path};
    })) << "nsd did not start";

    vn_mgr mgr;
    vn_mgr_init(&mgr, nullptr);
    vn_resolve_async_opts o{};
    o.nameserver = server.address();
    Outcome big, small;
    ASSERT_EQ(vn_resolve_async_opt(&mgr, "big.test", VN_DNS_A_RECORD, record, &big, o), 0);
    ASSERT_EQ(vn_resolve_async_opt(&mgr, "small.test", VN_DNS_A_RECORD, record, &small, o), 0);
    EXPECT_TRUE(poll_until(
        &mgr, [&] { return big.calls > 0 && small.calls > 0; }, 1000));
    EXPECT_EQ(small.status, VN_RESOLVE_OK);
    EXPECT_EQ(small.addrs, std::vector<std::string>{"10.9.9.9"});
    EXPECT_EQ(big.status, VN_RESOLVE_OK);
    // More than a datagram of 512 bytes can carry: the answer came over TCP. A parsed message
    // holds the first 32 of the 40 records.
    ASSERT_EQ(big.addrs.size(), 32u);
    EXPECT_EQ(big.addrs.front(), "10.0.0.1");
    vn_mgr_free(&mgr);
}

} // namespace
