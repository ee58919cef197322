// Resolves a list of distinct names against one name server, a fixed number of lookups in
// flight at any time, with Vornet's asynchronous resolver or with c-ares, and prints one JSON
// line: lookups per second over the wall time, and the latency of each lookup from its start
// to its answer (p50, p99).
//
//   resolve_bench vornet|c-ares SERVER_IP:PORT NAMES_FILE [IN_FLIGHT]
//
// NAMES_FILE holds one name per line; every name must resolve to an IPv4 address.
#include <ares.h>
#include <arpa/inet.h>
#include <sys/select.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/mgr.hpp"
#include "dns/message.hpp"
#include "dns/resolve.hpp"

namespace
{

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

// What every implementation shares: the names, the next one to start, the results.
struct Run {
    std::vector<std::string> names;
    // Index of the first name not yet started. The start functions take it and advance it, so no
    // name is looked up twice.
    size_t next = 0;
    // Counts failed lookups as well as answered ones. The poll loops end when it reaches the
    // number of names, so a lookup that ended without being counted here would keep them running.
    size_t done = 0;
    size_t failed = 0;
    // This and started are indexed like names and get their full size before the first lookup,
    // since answers can come in any order.
    std::vector<double> latency_ms;
    std::vector<clock_type::time_point> started;
};

// Context of one lookup, allocated when it starts and deleted by its completion callback. The
// index leads an answer back to its own start time and latency entry.
struct Slot {
    Run *run;
    size_t index;
};

// --- Vornet ---------------------------------------------------------------------------------

vn_mgr g_mgr;
const char *g_server;

void vornet_start(Run *run);

// Ends one lookup and starts the next from inside the callback, which keeps the number in flight
// steady without a separate scheduler. The run pointer is read first because the slot is deleted
// before the next start.
void vornet_done(vn_dns_message *msg, void *data, int)
{
    auto *slot = static_cast<Slot *>(data);
    Run *run = slot->run;
    in_addr a;
    if (msg == nullptr || vn_dns_get_addresses(msg, &a, 1) != 1)
        run->failed++;
    run->latency_ms[slot->index] = ms_since(run->started[slot->index]);
    run->done++;
    delete slot;
    vornet_start(run);
}

void vornet_start(Run *run)
{
    if (run->next >= run->names.size())
        return;
    size_t i = run->next++;
    vn_resolve_async_opts o{};
    o.nameserver = g_server;
    run->started[i] = clock_type::now();
    auto *slot = new Slot{run, i};
    // When the resolver refuses the lookup at once, the slot is freed here and the name counts as
    // both failed and done.
    if (vn_resolve_async_opt(&g_mgr, run->names[i].c_str(), VN_DNS_A_RECORD, vornet_done, slot,
                             o) != 0) {
        delete slot;
        run->failed++;
        run->done++;
    }
}

// Starts the first in_flight lookups; from then on each completion starts its successor. With more
// slots than names, the surplus calls find no name left and return.
void run_vornet(Run *run, size_t in_flight)
{
    vn_mgr_init(&g_mgr, nullptr);
    for (size_t i = 0; i < in_flight; i++)
        vornet_start(run);
    while (run->done < run->names.size())
        vn_mgr_poll(&g_mgr, 10);
    vn_mgr_free(&g_mgr);
}

// --- c-ares ---------------------------------------------------------------------------------

ares_channel g_channel;

void cares_start(Run *run);

void cares_done(void *data, int status, int, unsigned char *abuf, int alen)
{
    auto *slot = static_cast<Slot *>(data);
    Run *run = slot->run;
    ares_addrttl addrs[4];
    // In and out: the room in addrs on the way in, the number of addresses found on the way out.
    int n = 4;
    if (status != ARES_SUCCESS ||
        ares_parse_a_reply(abuf, alen, nullptr, addrs, &n) != ARES_SUCCESS || n < 1)
        run->failed++;
    run->latency_ms[slot->index] = ms_since(run->started[slot->index]);
    run->done++;
    delete slot;
    cares_start(run);
}

void cares_start(Run *run)
{
    if (run->next >= run->names.size())
        return;
    size_t i = run->next++;
    // Taken before the query, because c-ares may run the callback before ares_query returns, and
    // the callback reads this time.
    run->started[i] = clock_type::now();
    ares_query(g_channel, run->names[i].c_str(), 1 /* IN */, 1 /* A */, cares_done,
               new Slot{run, i});
}

bool run_cares(Run *run, size_t in_flight)
{
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS)
        return false;
    ares_options opts{};
    // Names are queried as written, with no search domain appended.
    opts.flags = ARES_FLAG_NOSEARCH;
    opts.timeout = 5000;
    opts.tries = 3;
    char lookups[] = "b"; // DNS only, as Vornet's resolver
    opts.lookups = lookups;
    // c-ares reads only the options named in this mask. ARES_OPT_TIMEOUTMS makes the timeout of
    // 5000 count in milliseconds.
    int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
    if (ares_init_options(&g_channel, &opts, mask) != ARES_SUCCESS ||
        ares_set_servers_ports_csv(g_channel, g_server) != ARES_SUCCESS)
        return false;
    for (size_t i = 0; i < in_flight; i++)
        cares_start(run);
    while (run->done < run->names.size()) {
        fd_set r, w;
        FD_ZERO(&r);
        FD_ZERO(&w);
        int nfds = ares_fds(g_channel, &r, &w);
        timeval max_wait{0, 10000}, tv;
        // Gives the shorter of 10 ms and the time until the next query times out, so retries are
        // not held up by the wait.
        timeval *wait = ares_timeout(g_channel, &max_wait, &tv);
        select(nfds, &r, &w, nullptr, wait);
        // Runs even when no descriptor became ready, since this call also handles queries whose
        // time is over.
        ares_process(g_channel, &r, &w);
    }
    ares_destroy(g_channel);
    ares_library_cleanup();
    return true;
}

// Takes the sample at the nearest rank. For 1000 samples and p = 0.99, 0.99 * 999 + 0.5 = 989.51,
// so index 989 of the sorted values. The vector is passed by value, so sorting leaves the caller's
// order alone.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s vornet|c-ares SERVER_IP:PORT NAMES_FILE [IN_FLIGHT]\n", argv[0]);
        return 2;
    }
    std::string impl = argv[1];
    g_server = argv[2];
    size_t in_flight = argc > 4 ? strtoul(argv[4], nullptr, 10) : 100;
    Run run;
    std::ifstream in(argv[3]);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            run.names.push_back(line);
    // Zero in flight, which strtoul also gives for text that is no number, would start nothing,
    // and the poll loop would never end.
    if (run.names.empty() || in_flight == 0) {
        fprintf(stderr, "%s: no names in %s\n", argv[0], argv[3]);
        return 2;
    }
    run.latency_ms.assign(run.names.size(), 0);
    run.started.resize(run.names.size());

    // The measured time includes setting up and freeing the resolver, not reading the names.
    auto t0 = clock_type::now();
    if (impl == "vornet") {
        run_vornet(&run, in_flight);
    } else if (impl == "c-ares") {
        if (!run_cares(&run, in_flight)) {
            fprintf(stderr, "%s: c-ares could not start\n", argv[0]);
            return 1;
        }
    } else {
        fprintf(stderr, "%s: unknown implementation %s\n", argv[0], impl.c_str());
        return 2;
    }
    double secs = ms_since(t0) / 1000;
    printf("{\"impl\": \"%s\", \"version\": \"%s\", \"lookups\": %zu, \"failed\": %zu, "
           "\"in_flight\": %zu, "
           "\"secs\": %.4f, \"lookups_per_s\": %.1f, \"p50_ms\": %.3f, \"p99_ms\": %.3f}\n",
           impl.c_str(), impl == "c-ares" ? ares_version(nullptr) : "", run.names.size(),
           run.failed, in_flight, secs, static_cast<double>(run.names.size()) / secs,
           percentile(run.latency_ms, 0.5), percentile(run.latency_ms, 0.99));
    // 0 only when every name resolved, 1 when a lookup failed or c-ares did not start, 2 for
    // unusable arguments.
    return run.failed == 0 ? 0 : 1;
}
