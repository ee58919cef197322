// The asynchronous resolver against scripted servers on loopback: which datagrams count as
// the reply, replies without an answer, retransmission and the last time-out, the timer and
// cancelling, refused names and servers, where the server comes from, and connecting to a
// host by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/conn.hpp"
#include "core/net.hpp"
#include "dns/message.hpp"
#include "dns/resolve.hpp"
#include "dns/resolve_sockets.hpp"
#include "dns_test_util.hpp"

using namespace dnstest;

namespace
{

// Each test starts lookups on one event manager, then polls it in a loop that also lets the test
// read the scripted server's queries and choose what to send back. A result comes back through
// record, which fills an Outcome on the test's own stack, so that Outcome has to outlive its
// lookup. Tests that leave queries unanswered therefore call release before their locals go away.
// Replies are put together from wire bytes, echoing the id of the query received, which is why a
// test waits for the query before it can answer. The last part drives connections by host name and
// compares the events they log.
constexpr unsigned kA = 1, kCname = 5;

// The starting status of -1 differs from VN_RESOLVE_OK, so a callback that never ran cannot pass
// for success. The call count shows a second callback for the same lookup.
struct Outcome {
    int calls = 0;
    int status = -1;
    bool had_msg = false;
    std::vector<std::string> addrs;
    double at = 0;
};

// Addresses are copied out as text during the callback, because the tests look at them only after
// it has returned. A null message leaves the list empty.
void record(vn_dns_message *msg, void *data, int status)
{
    auto *o = static_cast<Outcome *>(data);
    o->calls++;
    o->status = status;
    o->had_msg = msg != nullptr;
    o->at = vn_time();
    if (msg != nullptr) {
        in_addr a[8];
        int n = vn_dns_get_addresses(msg, a, 8);
        for (int i = 0; i < n; i++)
            o->addrs.push_back(dotted(a[i]));
    }
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The other case of every ASCII letter.
std::string flip_case(std::string s)
{
    for (char &c : s)
        if (isalpha(static_cast<unsigned char>(c)))
            c = static_cast<char>(c ^ 0x20);
    return s;
}

// The dotted name of a query's first question, as it was asked (its letters in random case).
std::string asked_as(const std::string &query)
{
    vn_dns_message m;
    char name[256] = "";
    if (vn_parse_dns(query.data(), static_cast<int>(query.size()), &m) == 0 && m.question_count > 0)
        vn_dns_uncompress_name(&m, &m.questions[0].name, name, sizeof(name));
    return name;
}

// The same in small letters.
std::string asked_name(const std::string &query)
{
    return lower(asked_as(query));
}

class Resolver : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The manager is set up before the assertion because googletest runs TearDown even after a
        // fatal failure in SetUp, and TearDown frees it.
        vn_mgr_init(&mgr, nullptr);
        ASSERT_TRUE(server.ok());
    }
    void TearDown() override
    {
        vn_mgr_free(&mgr);
    }
    // Ends every lookup still running (their callbacks come now, while their outcomes live).
    void release()
    {
        vn_mgr_free(&mgr);
        // TearDown frees the manager again, so it has to be a freshly initialised one by then.
        vn_mgr_init(&mgr, nullptr);
    }
    // The options are a copy, so filling in the server does not change the caller's. Only a null
    // name server is replaced: an empty string goes to the resolver as it is, which the test of
    // refused servers relies on.
    int lookup(const char *name, Outcome *o, vn_resolve_async_opts opts = {})
    {
        if (opts.nameserver == nullptr)
            opts.nameserver = server.address();
        return vn_resolve_async_opt(&mgr, name, VN_DNS_A_RECORD, record, o, opts);
    }
    ResolverFiles files;
    ScriptedServer server;
    vn_mgr mgr;
};

TEST_F(Resolver, TakesOnlyTheQueriedServersAnswerToItsQuery)
{
    Outcome o;
    ASSERT_EQ(lookup("www.example.com", &o), 0);
    std::vector<ScriptedServer::Query> got;
    ASSERT_TRUE(poll_serving(
        &mgr, 2, [&] { return !got.empty(); },
        [&] {
            for (auto &q : server.take())
                got.push_back(q);
        }));
    const std::string q = got[0].bytes;
    EXPECT_EQ(hex(lower(q.substr(2))),
              hex(header(0, 0x0100, 1, 0).substr(2) + question(wname("www.example.com"), kA)));

    const std::string qs = question_of(q);
    auto reply = [&](unsigned flags, const std::string &questions, const std::string &answers,
                     unsigned an) { return reply_header(q, flags, 1, an) + questions + answers; };
    const std::string good_answers = answer(wname("evil.example"), kA, 1, 60, ipv4("6.6.6.6")) +
                                     answer(ptr(12), kCname, 1, 60, wname("web.example.net")) +
                                     answer(wname("web.example.net"), kA, 1, 60, ipv4("10.1.2.3"));
    // A perfect reply from anybody but the server never reaches the lookup.
    ScriptedServer other;
    other.reply(got[0], reply(0x8180, qs, answer(ptr(12), kA, 1, 60, ipv4("6.6.6.6")), 1));
    // Nor do the server's datagrams that do not answer this query.
    std::string wrong_id = reply(0x8180, qs, good_answers, 3);
    wrong_id[1] = static_cast<char>(wrong_id[1] ^ 1);
    server.reply(got[0], wrong_id);
    server.reply(got[0], reply(0x0100, qs, good_answers, 3)); // not a reply
    server.reply(got[0], reply(0x8180, question(wname("other.example"), kA), good_answers, 3));
    server.reply(got[0], reply(0x8180, question(wname("www.example.com"), 28), good_answers, 3));
    server.reply(got[0], reply(0x8980, qs, good_answers, 3)); // opcode 1
    server.reply(got[0], "junk");
    // The question in letters other than those asked in (DNS 0x20): a forger's guess.
    server.reply(got[0], reply(0x8180, flip_case(qs), good_answers, 3));
    server.reply(got[0], reply(0x8180, question(wname("www.example.com"), kA), good_answers, 3));
    server.reply(got[0], reply(0x8180, question(wname("WWW.EXAMPLE.COM"), kA), good_answers, 3));
    for (int i = 0; i < 20; i++)
        vn_mgr_poll(&mgr, 5);
    EXPECT_EQ(o.calls, 0);
    // The reply: the question as asked, an address of another owner, then the alias.
    server.reply(got[0], reply(0x8180, qs, good_answers, 3));
    ASSERT_TRUE(poll_serving(
        &mgr, 2, [&] { return o.calls > 0; }, [] {}));
    EXPECT_EQ(o.status, VN_RESOLVE_OK);
    EXPECT_EQ(o.addrs, std::vector<std::string>{"10.1.2.3"});
    // A reply after the end finds no lookup.
    server.reply(got[0], reply(0x8180, qs, good_answers, 3));
    for (int i = 0; i < 20; i++)
        vn_mgr_poll(&mgr, 5);
    EXPECT_EQ(o.calls, 1);
}

// The answer a test server gives a query: one address record under the question as asked.
std::string answer_with(const std::string &q, const char *address)
{
    return reply_header(q, 0x8180, 1, 1) + question_of(q) +
           answer(ptr(12), kA, 1, 60, ipv4(address));
}

// Many lookups at once share a few sockets; on each socket every lookup has an id of its own,
// and each reply reaches the lookup whose id and question it carries, whatever the order.
TEST_F(Resolver, LookupsShareSocketsAndAreToldApartById)
{
    constexpr int kLookups = 12;
    Outcome outcomes[kLookups];
    for (int i = 0; i < kLookups; i++)
        ASSERT_EQ(lookup(("host" + std::to_string(i) + ".example").c_str(), &outcomes[i]), 0);
    std::vector<ScriptedServer::Query> queries;
    ASSERT_TRUE(poll_serving(
        &mgr, 2, [&] { return queries.size() == kLookups; },
        [&] {
            for (auto &q : server.take())
                queries.push_back(q);
        }));
    std::map<uint16_t, std::vector<std::string>> ids_by_port;
    for (const auto &q : queries)
        ids_by_port[ntohs(q.from.sin_port)].push_back(q.bytes.substr(0, 2));
    EXPECT_LE(ids_by_port.size(), kSocketsPerServer);
    for (auto &p : ids_by_port) {
        std::vector<std::string> ids = p.second;
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "port " << p.first;
    }
    // Answered last to first: host<i> gets 10.0.0.<i>.
    for (auto it = queries.rbegin(); it != queries.rend(); ++it) {
        std::string name = asked_name(it->bytes);
        std::string address = "10.0.0." + name.substr(4, name.find('.') - 4);
        server.reply(*it, answer_with(it->bytes, address.c_str()));
    }
    ASSERT_TRUE(poll_serving(
        &mgr, 2,
        [&] {
            for (const auto &o : outcomes)
                if (o.calls == 0)
                    return false;
            return true;
        },
        [] {}));
    for (int i = 0; i < kLookups; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outcomes[i].status, VN_RESOLVE_OK);
        EXPECT_EQ(outcomes[i].addrs, std::vector<std::string>{"10.0.0." + std::to_string(i)});
    }
}

// Each lookup asks its name in letters of its own drawing, and only a reply that echoes them
// counts (the test above has one that echoes other letters).
TEST_F(Resolver, AsksInRandomLetterCase)
{
    const char *name = "abcdefghijklmnopqrstuvwxyz.example";
    std::vector<std::string> asked;
    Outcome o[4];
    for (auto &one : o)
        ASSERT_EQ(lookup(name, &one), 0);
    ASSERT_TRUE(poll_serving(
        &mgr, 2, [&] { return asked.size() == 4; },
        [&] {
            for (auto &q : server.take())
                asked.push_back(asked_as(q.bytes));
        }));
    std::sort(asked.begin(), asked.end());
    for (const auto &a : asked)
        EXPECT_EQ(lower(a), name);
    // 33 letters each: four equal drawings would come once in 2^99 runs.
    EXPECT_NE(asked.front(), asked.back());
    release();
}

// A socket takes a bounded number of lookups: the lookups after them go out from fresh
// sockets, and a retired socket closes once its lookups are over.
TEST_F(Resolver, SocketsAreReplacedAfterTheirShareOfLookups)
{
    const int total = static_cast<int>(kSocketsPerServer * kLookupsPerSocket + kSocketsPerServer);
    std::map<uint16_t, int> queries_by_port;
    std::vector<uint16_t> port_order;
    int done = 0;
    // In rounds of 64 lookups, each answered before the next round starts.
    for (int started = 0; started < total;) {
        std::vector<Outcome> round(std::min(64, total - started));
        for (auto &o : round) {
            ASSERT_EQ(lookup(("n" + std::to_string(started++) + ".example").c_str(), &o), 0);
        }
        ASSERT_TRUE(poll_serving(
            &mgr, 3,
            [&] {
                for (const auto &o : round)
                    if (o.calls == 0)
                        return false;
                return true;
            },
            [&] {
                for (auto &q : server.take()) {
                    uint16_t port = ntohs(q.from.sin_port);
                    if (queries_by_port[port]++ == 0)
                        port_order.push_back(port);
                    server.reply(q, answer_with(q.bytes, "10.9.9.9"));
                }
            }));
        for (const auto &o : round)
            done += o.status == VN_RESOLVE_OK;
    }
    EXPECT_EQ(done, total);
    EXPECT_EQ(port_order.size(), 2 * kSocketsPerServer);
    for (const auto &p : queries_by_port)
        EXPECT_LE(p.second, static_cast<int>(kLookupsPerSocket)) << "port " << p.first;
    // The first sockets have closed: only the fresh ones are left in the manager.
    for (int i = 0; i < 5; i++)
        vn_mgr_poll(&mgr, 1);
    int connections = 0;
    for (vn_connection *c = mgr.active_connections; c != nullptr; c = c->next)
        connections++;
    EXPECT_EQ(connections, static_cast<int>(kSocketsPerServer));
}

// The low four bits of the flags are the response code: 0x8183 carries 3 (no such name), 0x8182
// carries 2 (server failure) and 0x8185 carries 5 (refused). The other replies carry code 0 and
// fail for what they contain. All six must end with the same status and no message.
TEST_F(Resolver, RepliesWithoutAnAnswerEndTheLookup)
{
    // Each name gets its own kind of reply from the server.
    std::map<std::string, std::function<std::string(const std::string &)>> replies = {
        {"nx.example",
         [](const std::string &q) { return reply_header(q, 0x8183, 1, 0) + question_of(q); }},
        {"fail.example",
         [](const std::string &q) { return reply_header(q, 0x8182, 1, 0) + question_of(q); }},
        {"refused.example", [](const std::string &q) { return reply_header(q, 0x8185, 0, 0); }},
        {"cut.example",
         [](const std::string &q) {
             // The header announces one answer, but the record stops after its name and type, so
             // class, lifetime, length and data are missing.
             return reply_header(q, 0x8180, 1, 1) + question_of(q) + ptr(12) + u16(1);
         }},
        {"empty.example",
         [](const std::string &q) { return reply_header(q, 0x8180, 1, 0) + question_of(q); }},
        {"truncated.example", // TC set, and nothing listens on TCP
         [](const std::string &q) { return reply_header(q, 0x8380, 1, 0) + question_of(q); }},
    };
    // Each lookup keeps a pointer to its entry. A std::map does not move its elements when more
    // are added, so those pointers stay valid.
    std::map<std::string, Outcome> outcomes;
    for (const auto &r : replies)
        ASSERT_EQ(lookup(r.first.c_str(), &outcomes[r.first]), 0);
    auto all_done = [&] {
        for (const auto &o : outcomes)
            if (o.second.calls == 0)
                return false;
        return true;
    };
    ASSERT_TRUE(poll_serving(&mgr, 3, all_done, [&] {
        for (auto &q : server.take()) {
            auto it = replies.find(asked_name(q.bytes));
            if (it != replies.end())
                server.reply(q, it->second(q.bytes));
        }
    }));
    for (const auto &o : outcomes) {
        SCOPED_TRACE(o.first);
        EXPECT_EQ(o.second.calls, 1);
        EXPECT_FALSE(o.second.had_msg);
        EXPECT_EQ(o.second.status, VN_RESOLVE_NO_ANSWER);
    }
}

TEST_F(Resolver, RepeatsQueriesAndGivesTheLastItsFullTimeOut)
{
    vn_resolve_async_opts defaults{}; // a retry limit of 0 means 2
    defaults.timeout_secs = 1;
    vn_resolve_async_opts one_retry{};
    one_retry.timeout_secs = 1;
    one_retry.retry_limit = 1;
    Outcome three, two;
    double start = vn_time();
    ASSERT_EQ(lookup("three.example", &three, defaults), 0);
    ASSERT_EQ(lookup("two.example", &two, one_retry), 0);
    std::map<std::string, std::vector<std::pair<double, std::string>>> seen;
    // Queries are noted with their arrival time and id but not answered, so the lookups can end
    // only by running out of retries.
    ASSERT_TRUE(poll_serving(
        &mgr, 6, [&] { return three.calls > 0 && two.calls > 0; },
        [&] {
            for (auto &q : server.take())
                seen[asked_name(q.bytes)].push_back({vn_time(), q.bytes.substr(0, 2)});
        }));
    struct Want {
        const char *name;
        const Outcome &o;
        size_t queries;
    } wants[] = {{"three.example", three, 3}, {"two.example", two, 2}};
    for (const auto &w : wants) {
        SCOPED_TRACE(w.name);
        const auto &q = seen[w.name];
        ASSERT_EQ(q.size(), w.queries);
        EXPECT_LT(q[0].first - start, 0.5); // the first goes out at once
        for (size_t i = 1; i < q.size(); i++) {
            // The bound is a little under the one-second time-out because arrival is timed when
            // the test reads the query, not when it was sent.
            EXPECT_GE(q[i].first - q[i - 1].first, 0.9);
            EXPECT_EQ(q[i].second, q[0].second); // every query of a lookup has its id
        }
        EXPECT_EQ(w.o.calls, 1);
        EXPECT_EQ(w.o.status, VN_RESOLVE_RETRIES_EXHAUSTED);
        EXPECT_GE(w.o.at - q.back().first, 0.9); // the last query waited its time-out too
    }
}

// Three ways to end a lookup without a reply: a timer on its connection, a close flag on its
// connection, and freeing the manager.
TEST_F(Resolver, TimerCancelAndRelease)
{
    Outcome timed, cancelled, released;
    vn_connection *timed_conn = nullptr, *cancelled_conn = nullptr;
    vn_resolve_async_opts o{};
    o.conn_out = &timed_conn;
    ASSERT_EQ(lookup("timed.example", &timed, o), 0);
    // The same options are used again with another place for the connection. Both pointers are
    // checked before any polling, so they must be filled in by the time the lookup call returns.
    o.conn_out = &cancelled_conn;
    ASSERT_EQ(lookup("cancelled.example", &cancelled, o), 0);
    ASSERT_EQ(lookup("released.example", &released), 0);
    ASSERT_NE(timed_conn, nullptr);
    ASSERT_NE(cancelled_conn, nullptr);
    vn_set_timer(timed_conn, vn_time() + 0.2);
    cancelled_conn->flags |= VN_F_CLOSE_IMMEDIATELY;
    // Queries are taken and dropped, so no reply can end a lookup before its timer or close flag
    // does.
    ASSERT_TRUE(poll_serving(
        &mgr, 2, [&] { return timed.calls > 0 && cancelled.calls > 0; }, [&] { server.take(); }));
    EXPECT_EQ(timed.status, VN_RESOLVE_TIMED_OUT);
    EXPECT_FALSE(timed.had_msg);
    EXPECT_EQ(cancelled.status, VN_RESOLVE_OK); // nothing had failed: still 0, and no message
    EXPECT_FALSE(cancelled.had_msg);
    // Still pending here, which shows that the callback counted below comes from freeing the
    // manager.
    EXPECT_EQ(released.calls, 0);
    release();
    EXPECT_EQ(released.calls, 1);
    EXPECT_FALSE(released.had_msg);
}

TEST_F(Resolver, RefusesNamesAndServersItCannotUse)
{
    Outcome started, o;
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, the longest name accepted, and a final dot
    // does not count against it. Adding a "d" makes the last label 62 long, still allowed, but the
    // total 254, so that name is refused for its whole length alone.
    const std::string n253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                             std::string(63, 'c') + "." + std::string(61, 'd');
    ASSERT_EQ(lookup((n253 + ".").c_str(), &started), 0);
    // The others break different rules: far too long, an empty label, and a label of 64 characters
    // where 63 is the limit.
    for (const std::string &name : {n253 + "d", std::string(1500, 'x'), std::string("a..b"),
                                    std::string(64, 'x') + ".example"}) {
        SCOPED_TRACE(name.substr(0, 20));
        EXPECT_EQ(lookup(name.c_str(), &o), -1);
    }
    for (const char *ns : {"dns.example", "1.2.3", "1.2.3.4:0", "1.2.3.4:65535", "1.2.3.4:x",
                           "1.2.3.4:", "::1", "300.1.1.1", " 1.2.3.4", ""}) {
        SCOPED_TRACE(ns);
        vn_resolve_async_opts opts{};
        opts.nameserver = ns;
        EXPECT_EQ(lookup("www.example", &o, opts), -1);
        // The manager's setter must refuse the same texts as the lookup options do.
        EXPECT_EQ(vn_set_nameserver(&mgr, ns), -1);
    }
    EXPECT_EQ(vn_resolve_async(&mgr, "www.example", VN_DNS_A_RECORD, nullptr, nullptr), -1);
    // A refused lookup reports through its return value alone, and its callback must not run as
    // well.
    EXPECT_EQ(o.calls, 0);

    // The manager's setting takes addresses only; a refused text leaves it as it was.
    EXPECT_EQ(vn_set_nameserver(&mgr, "127.0.0.9:5353"), 0);
    EXPECT_EQ(vn_set_nameserver(&mgr, "resolver.example"), -1);
    EXPECT_STREQ(mgr.nameserver, "127.0.0.9:5353");
    EXPECT_EQ(vn_set_nameserver(&mgr, nullptr), 0);
    EXPECT_EQ(mgr.nameserver, nullptr);

    // A name given at initialisation is refused when a lookup would need it.
    vn_mgr named;
    vn_mgr_init_opts mo{};
    mo.nameserver = "localhost";
    vn_mgr_init_opt(&named, nullptr, mo);
    EXPECT_EQ(vn_resolve_async(&named, "www.example", VN_DNS_A_RECORD, record, &o), -1);
    vn_mgr_free(&named);
    // The one accepted lookup is still waiting, so it is ended while `started` exists.
    release();
    EXPECT_EQ(started.calls, 1);
}

TEST_F(Resolver, ServerFromOptionsThenManager)
{
    ScriptedServer by_manager;
    ASSERT_EQ(vn_set_nameserver(&mgr, by_manager.address()), 0);
    Outcome a, b;
    ASSERT_EQ(vn_resolve_async(&mgr, "manager.example", VN_DNS_A_RECORD, record, &a), 0);
    // The manager's server is set by now, so this also shows that the options win over it.
    ASSERT_EQ(lookup("options.example", &b), 0); // the options name `server`
    std::vector<std::string> at_manager, at_options;
    // The condition is never true, so polling lasts the full 0.3 seconds and a query sent to the
    // wrong server would be seen too.
    poll_serving(
        &mgr, 0.3, [] { return false; },
        [&] {
            for (auto &q : by_manager.take())
                at_manager.push_back(asked_name(q.bytes));
            for (auto &q : server.take())
                at_options.push_back(asked_name(q.bytes));
        });
    EXPECT_EQ(at_manager, std::vector<std::string>{"manager.example"});
    EXPECT_EQ(at_options, std::vector<std::string>{"options.example"});
    release();
}

TEST(ResolvConf, FirstIPv4NameServer)
{
    ResolverFiles files;
    struct Case {
        const char *text;
        const char *want; // null: -1
    } cases[] = {
        {"nameserver 10.0.0.1\nnameserver 10.0.0.2\n", "10.0.0.1"},
        {"nameserver ::1\nnameserver 192.168.1.1\n", "192.168.1.1"},
        {"# nameserver 1.1.1.1\nsearch example\nnameserver\t\t 127.0.0.53  # local\n",
         "127.0.0.53"},
        {" nameserver 1.1.1.1\n", nullptr},  // the keyword starts the line
        {"nameserver 300.1.1.1\n", nullptr}, // not an address
        {"nameserver 1.2.3.4x\n", nullptr},
        {"nameservers 1.2.3.4\n", nullptr},
        {"nameserver1.2.3.4\n", nullptr},
        {"options ndots:1\n", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        files.set_resolv(c.text);
        // The longest dotted address has 15 characters, 16 bytes with its terminator, so it fits
        // here.
        char buf[17] = "unchanged";
        int rc = vn_get_ip_address_of_nameserver(buf, sizeof(buf));
        if (c.want == nullptr) {
            EXPECT_EQ(rc, -1);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(buf, c.want);
        }
    }
    files.set_resolv("nameserver 255.255.255.255\n");
    char small[15];
    EXPECT_EQ(vn_get_ip_address_of_nameserver(small, sizeof(small)), -1); // never cut
    resolv_conf_path = "/nonexistent/resolv.conf";
    EXPECT_EQ(vn_get_ip_address_of_nameserver(small, sizeof(small)), -1);
}

// The system's name server is reached on port 53, so this needs the right to bind it there.
TEST_F(Resolver, SystemNameServerWhenNoneIsSet)
{
    ScriptedServer system_server("127.0.53.53", 53);
    if (!system_server.ok())
        GTEST_SKIP() << "cannot bind 127.0.53.53:53 (needs root): " << strerror(errno);
    // The IPv6 entry comes first and must be passed over for the IPv4 one.
    files.set_resolv("nameserver fe80::1\nnameserver 127.0.53.53\n");
    Outcome a, b;
    ASSERT_EQ(vn_resolve_async(&mgr, "system.example", VN_DNS_A_RECORD, record, &a), 0);
    // Set only after the first lookup has started, so that one had to use the system's server; the
    // second must prefer the manager's.
    ASSERT_EQ(vn_set_nameserver(&mgr, server.address()), 0);
    ASSERT_EQ(vn_resolve_async(&mgr, "manager.example", VN_DNS_A_RECORD, record, &b), 0);
    std::vector<std::string> at_system, at_manager;
    poll_serving(
        &mgr, 0.3, [] { return false; },
        [&] {
            for (auto &q : system_server.take())
                at_system.push_back(asked_name(q.bytes));
            for (auto &q : server.take())
                at_manager.push_back(asked_name(q.bytes));
        });
    EXPECT_EQ(at_system, std::vector<std::string>{"system.example"});
    EXPECT_EQ(at_manager, std::vector<std::string>{"manager.example"});
    release();
}

// --- Connecting to a host by name ------------------------------------------------------------

std::vector<std::string> g_events;
// Records the connect status with its event, 0 for success and -1 for failure. Events not listed
// are dropped so that whole sequences can be compared exactly.
void log_events(vn_connection *, int ev, void *ev_data)
{
    switch (ev) {
    case VN_EV_CONNECT:
        g_events.push_back("connect " + std::to_string(*static_cast<int *>(ev_data)));
        break;
    case VN_EV_TIMER:
        g_events.push_back("timer");
        break;
    case VN_EV_CLOSE:
        g_events.push_back("close");
        break;
    default:
        break;
    }
}

void ignore(vn_connection *, int, void *)
{
}

TEST_F(Resolver, ConnectByName)
{
    // Port 0 lets the system pick a free port, which is read back to build the addresses.
    vn_connection *listener = vn_bind(&mgr, "127.0.0.1:0", ignore);
    ASSERT_NE(listener, nullptr);
    const std::string port = std::to_string(port_of(listener));
    files.set_hosts("127.0.0.1 from-hosts.example\n");
    ASSERT_EQ(vn_set_nameserver(&mgr, server.address()), 0);
    // The events are listed in the order they must arrive. A failed lookup gives a failed connect
    // and then a close; a timer event reaches the handler before both.
    struct Case {
        const char *name;
        std::string address;
        double timer; // seconds from now, 0 for none
        std::vector<std::string> want;
    } cases[] = {
        {"hosts file first", "From-Hosts.example:" + port, 0, {"connect 0"}},
        {"answered by the server", "dns.example:" + port, 0, {"connect 0"}},
        {"final dot", "dns.example.:" + port, 0, {"connect 0"}},
        {"no address", "nx.example:" + port, 0, {"connect -1", "close"}},
        {"timed out", "silent.example:" + port, 0.2, {"timer", "connect -1", "close"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_events.clear();
        // Connecting returns a connection even for a name that will not resolve, and the failure
        // comes later as events.
        vn_connection *nc = vn_connect(&mgr, c.address.c_str(), log_events);
        ASSERT_NE(nc, nullptr);
        if (c.timer > 0)
            vn_set_timer(nc, vn_time() + c.timer);
        std::vector<std::string> asked;
        // Stops once as many events have arrived as the case expects; if they fall short, the
        // comparison below reports it.
        poll_serving(
            &mgr, 2, [&] { return g_events.size() >= c.want.size(); },
            [&] {
                for (auto &q : server.take()) {
                    std::string name = asked_name(q.bytes);
                    asked.push_back(name);
                    const std::string qs = question_of(q.bytes);
                    // Serves the final-dot case as well, because a name on the wire carries no
                    // trailing dot. silent.example matches neither branch and gets no reply,
                    // leaving its timer to end it.
                    if (name == "dns.example")
                        server.reply(q, reply_header(q.bytes, 0x8180, 1, 1) + qs +
                                            answer(ptr(12), kA, 1, 60, ipv4("127.0.0.1")));
                    else if (name == "nx.example")
                        server.reply(q, reply_header(q.bytes, 0x8183, 1, 0) + qs);
                }
            });
        EXPECT_EQ(g_events, c.want);
        if (std::string(c.name) == "hosts file first") {
            EXPECT_TRUE(asked.empty()); // no query for a name in the hosts file
        }
        // A connection that succeeded is still open. It is closed and its event awaited here, or
        // that "close" would land in the next case's list.
        if (g_events == std::vector<std::string>{"connect 0"}) {
            nc->flags |= VN_F_CLOSE_IMMEDIATELY;
            EXPECT_TRUE(poll_until(&mgr, [] { return g_events.back() == "close"; }));
        }
    }
}

} // namespace
