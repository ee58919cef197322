// Resolves host names concurrently and prints each one's IPv4 addresses and how long it took.
//
//   example_resolve [-s SERVER] [-t SECONDS] [-r RETRIES] NAME...
//
//   -s  name server, "a.b.c.d" or "a.b.c.d:port" (default: the first nameserver of
//       /etc/resolv.conf, else 127.0.0.1)
//   -t  seconds each query waits for its reply, 1 to 3600 (default 5)
//   -r  queries after the first one, 1 to 100 (default 2)
//
// A name in /etc/hosts is answered from there. One line per name, in the order the answers
// come: "NAME ADDRESS... (12.3 ms)", or "NAME failed: REASON (12.3 ms)". The exit status is 0
// when every name resolved, 1 otherwise.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <vornet/core/mgr.hpp>
#include <vornet/dns/message.hpp>
#include <vornet/dns/resolve.hpp>

#include "args.hpp"

namespace
{

struct lookup {
    const char *name;
    double started;
    bool done;
    bool ok;
};

const char *reason(int status)
{
    switch (status) {
    case VN_RESOLVE_NO_ANSWER:
        return "no answer";
    case VN_RESOLVE_RETRIES_EXHAUSTED:
        return "no reply";
    case VN_RESOLVE_TIMED_OUT:
        return "timed out";
    default:
        // The lookup's connection closed before any reply: the system refused to deliver
        // the query (no name server there), or the lookup was cancelled.
        return "no reply: the connection to the name server closed (is one listening there?)";
    }
}

// A name server as -s takes it: "a.b.c.d" or "a.b.c.d:port".
bool server_ok(const char *text)
{
    std::string s = text;
    size_t colon = s.find(':');
    in_addr addr;
    if (inet_pton(AF_INET, s.substr(0, colon).c_str(), &addr) != 1)
        return false;
    if (colon == std::string::npos)
        return true;
    std::string port = s.substr(colon + 1);
    char *end = nullptr;
    long n = port.empty() ? 0 : strtol(port.c_str(), &end, 10);
    return !port.empty() && *end == '\0' && n >= 1 && n <= 65535;
}

void print_result(lookup *l, const std::vector<in_addr> &addrs, const char *failure)
{
    double ms = (vn_time() - l->started) * 1000;
    std::string line = l->name;
    if (failure != nullptr) {
        line += std::string(" failed: ") + failure;
    } else {
        for (const in_addr &a : addrs) {
            char ip[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &a, ip, sizeof(ip));
            line += std::string(" ") + ip;
        }
    }
    printf("%s (%.1f ms)\n", line.c_str(), ms);
    l->done = true;
    l->ok = failure == nullptr;
}

void on_answer(vn_dns_message *msg, void *data, int status)
{
    auto *l = static_cast<lookup *>(data);
    in_addr addrs[VN_DNS_MAX_RECORDS];
    int n = msg != nullptr ? vn_dns_get_addresses(msg, addrs, VN_DNS_MAX_RECORDS) : 0;
    if (n == 0)
        print_result(l, {}, msg != nullptr ? "no address" : reason(status));
    else
        print_result(l, std::vector<in_addr>(addrs, addrs + n), nullptr);
}

int usage(const char *prog)
{
    fprintf(stderr, "usage: %s [-s SERVER] [-t SECONDS] [-r RETRIES] NAME...\n", prog);
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    vn_resolve_async_opts opts{};
    int opt;
    while ((opt = getopt(argc, argv, "s:t:r:")) != -1) {
        switch (opt) {
        case 's':
            if (!server_ok(optarg)) {
                fprintf(stderr,
                        "%s: -s %s: a name server is an IPv4 address, a.b.c.d or a.b.c.d:port\n",
                        argv[0], optarg);
                return 2;
            }
            opts.nameserver = optarg;
            break;
        case 't': {
            long secs = 0;
            if (!example::number_arg(argv[0], 't', optarg, 1, 3600, "a number of seconds", &secs))
                return 2;
            opts.timeout_secs = static_cast<int>(secs);
            break;
        }
        case 'r': {
            long retries = 0;
            // The resolver's options take 0 for its default: at least one retry here.
            if (!example::number_arg(argv[0], 'r', optarg, 1, 100, "a number of retries", &retries))
                return 2;
            opts.retry_limit = static_cast<int>(retries);
            break;
        }
        default:
            return usage(argv[0]);
        }
    }
    if (optind == argc)
        return usage(argv[0]);

    vn_mgr mgr;
    vn_mgr_init(&mgr, nullptr);
    std::vector<lookup> lookups;
    for (int i = optind; i < argc; i++)
        lookups.push_back(lookup{argv[i], vn_time(), false, false});
    for (lookup &l : lookups) {
        socket_address sa{};
        if (vn_resolve_from_hosts_file(l.name, &sa) == 0)
            print_result(&l, {sa.sin_addr}, nullptr);
        else if (vn_resolve_async_opt(&mgr, l.name, VN_DNS_A_RECORD, on_answer, &l, opts) != 0)
            print_result(&l, {}, "cannot start the lookup");
    }
    // Every lookup ends by itself: with its reply, or after its last query's time-out.
    auto pending = [&] {
        for (const lookup &l : lookups)
            if (!l.done)
                return true;
        return false;
    };
    while (pending())
        vn_mgr_poll(&mgr, 100);
    vn_mgr_free(&mgr);
    for (const lookup &l : lookups)
        if (!l.ok)
            return 1;
    return 0;
}
