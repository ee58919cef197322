// wsload: WebSocket load generator for chat relays.
//
// It opens N client connections to a chat relay, upgrades each to WebSocket with its own
// client-side framing (masked frames, RFC 6455), names every client "u<i>" with a '$'
// message, checks the name took effect with a private message to itself, and then lets K of
// the clients send M messages of S bytes each, either public (fanned out by the relay to the
// N-1 others) or private ('>' + 35-byte NUL-padded name field + text, to one other client).
// Every message carries its send time, so each delivered frame gives one latency sample.
//
// Flow control is a window per sender: a sender may have at most W messages whose delivery
// is not yet complete, so the relay is kept busy without its queues growing without bound and
// the latency figures measure the relay, not an ever-longer backlog.
//
// Work is spread over T threads, each with its own epoll set and its own share of the
// clients, so that the single-threaded relay and not the generator is the bottleneck. The
// generator's and (given --server-pid) the relay's CPU time over the run are reported.
//
// Output: one JSON line on standard output. Exit status 0 when every expected frame arrived,
// 1 when the run was cut short (time-out, closed connections), 2 on set-up errors.
//
// --duration D makes the senders send for D seconds instead of a fixed number of messages
// (--messages then caps them): relays of very different speed then each run for about the same
// time, long enough to measure, and the run ends once every message sent has been delivered.
//
// --mode idle connects and names the clients, waits --settle seconds and reports the relay's
// resident memory before and after (from /proc/<pid>/status), for the per-user cost.

#include "wsutil.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <string>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using vnbench::now_ns;

constexpr size_t kNameField = 35; // '>' + 35-byte target field, text from byte 36
constexpr size_t kTextOffset = 36;
constexpr size_t kStampLen = 29; // 'P'|'Q', 4 hex sender, 8 hex sequence, 16 hex time
// Clients per relay: a relay on select() holds fewer than 1024, one on epoll tens of
// thousands. Several relays (--ports, one chat spread over bridged servers) take that many
// each. The generator raises its own descriptor limit for them.
constexpr int kMaxClients = 20000;
// Bounds the --ports list. With kMaxClients per relay this allows 8 * 20000 = 160000 clients, so
// the longest name is "u159999", well inside the 35-byte name field.
constexpr int kMaxRelays = 8;
// Size limit handed to ws_parse: 16 MiB, far above the 1 MiB that parse_args allows for a message
// text.
constexpr uint64_t kMaxFrame = 1 << 24;
// At four bytes a sample this caps a thread's list at 16 MiB. Deliveries past the cap are still
// counted in record_delivery but add no latency sample.
constexpr size_t kMaxSamples = 4u << 20; // latency samples kept per thread

struct Options {
    std::string host = "127.0.0.1";
    int port = 8000;
    std::vector<int> ports; // --ports: client i connects to ports[i % ports.size()]
    int clients = 100;
    int senders = 10;
    int messages = 1000;
    int size = 64;
    int window = 16;
    int threads = 4;
    int connect_batch = 64;
    int server_pid = 0;
    double timeout = 60;
    double settle = 1.0;
    double duration = 0; // seconds of sending; 0: --messages per sender
    std::string mode = "public";
    std::string label;
};

// Moved forward by main alone. PH_RUN is skipped in idle mode and after a failed set-up, so
// workers must be ready to go from PH_CONNECT straight to PH_DONE.
enum Phase { PH_CONNECT = 0, PH_RUN = 1, PH_DONE = 2 };
// A client moves through these in order, from ST_IDLE to ST_SYNCED, and may drop to ST_CLOSED on
// the way. ST_OPEN means the upgrade was accepted and the name sent; ST_SYNCED means the private
// message to itself came back, and pump sends nothing for a client before that.
enum State { ST_IDLE, ST_CONNECTING, ST_HANDSHAKE, ST_OPEN, ST_SYNCED, ST_CLOSED };

// Owned by the vector in main and, once the threads run, used by the one worker it was dealt to.
// The epoll set keeps its address as event data, so it must not move while the worker lives.
struct Client {
    int fd = -1;
    int id = 0;
    State st = ST_IDLE;
    bool want_out = false;
    std::string in;  // bytes of an incomplete frame or response head
    std::string out; // bytes the socket did not take yet
    size_t out_off = 0;
    std::string key; // Sec-WebSocket-Key sent
    // Messages queued so far, which is also the sequence number of the next one. It counts against
    // the window as soon as the frame is in `out`, not when the socket takes it.
    uint32_t sent = 0;
    // A fragmented message: its stamp comes with the first fragment.
    bool frag = false;
    // Set when the first fragment began with a valid stamp. Without it the end of the fragmented
    // message is not counted as a delivery.
    bool frag_stamped = false;
    int frag_sender = 0;
    uint64_t frag_ts = 0;
};

struct alignas(64) Worker {
    int ep = -1;
    std::vector<Client *> clients;
    std::unique_ptr<std::atomic<uint64_t>[]> from; // frames received, per sender
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> last_rx{0};
    std::atomic<int> synced{0};
    std::atomic<int> errors{0};
    std::atomic<int> connect_failed{0};
    std::atomic<uint64_t> sent{0};         // messages its senders queued
    std::atomic<bool> sending_done{false}; // with --duration: its senders have stopped
    std::vector<uint32_t> lat;             // latency samples in ns, saturating
    uint64_t rng = 0;
    std::string err_text;
    std::thread th;
};

Options g_opt;
std::atomic<int> g_phase{PH_CONNECT};
std::atomic<uint64_t> g_send_until{0}; // with --duration: the clock (now_ns) when sending ends
std::vector<std::unique_ptr<Worker>> g_workers;
std::vector<sockaddr_in> g_addrs; // one per relay; client i goes to g_addrs[i % size]
std::atomic<int> g_stop_signal{0};

// Accepts lower-case digits only, the form put_hex writes; an upper-case digit gives -1 and makes
// the stamp invalid.
int8_t hexval(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return int8_t(c - '0');
    if (c >= 'a' && c <= 'f')
        return int8_t(c - 'a' + 10);
    return -1;
}

// Reads exactly n digits, most significant first. n must not exceed 16, or the high digits are
// shifted out of v. On false, v holds a partial value and must not be used.
bool parse_hex(const uint8_t *p, int n, uint64_t &v)
{
    v = 0;
    for (int i = 0; i < n; i++) {
        int8_t h = hexval(p[i]);
        if (h < 0)
            return false;
        v = v << 4 | uint64_t(h);
    }
    return true;
}

// Fills the field from the right with leading zeros and adds no terminator: 0x2a in 4 digits
// becomes "002a". Bits that do not fit in n digits are dropped, so callers must keep the value in
// range.
void put_hex(char *p, int n, uint64_t v)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = n - 1; i >= 0; i--) {
        p[i] = digits[v & 15];
        v >>= 4;
    }
}

void name_of(int id, char *buf, size_t n)
{
    snprintf(buf, n, "u%d", id);
}

// Changes the interest set of a descriptor that start_connect has already added; EPOLL_CTL_MOD
// fails for one that is not in the set. want_out mirrors what was asked for, so that flush can
// skip the system call when nothing changes.
void epoll_set(Worker &w, Client &c, bool out)
{
    epoll_event ev{};
    ev.events = EPOLLIN | (out ? uint32_t(EPOLLOUT) : 0u);
    ev.data.ptr = &c;
    epoll_ctl(w.ep, EPOLL_CTL_MOD, c.fd, &ev);
    c.want_out = out;
}

// Setting fd to -1 marks the client as dead for events still waiting in the same epoll batch. With
// `error` set, the loss is counted in `errors`, which makes main stop the run. Failures already
// counted in connect_failed pass false, and closings after PH_DONE are not counted.
void close_client(Worker &w, Client &c, bool error)
{
    if (c.fd >= 0) {
        epoll_ctl(w.ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
    }
    c.st = ST_CLOSED;
    if (error && g_phase.load(std::memory_order_relaxed) != PH_DONE)
        w.errors.fetch_add(1, std::memory_order_relaxed);
}

// Sends what is queued in c.out; keeps the rest and asks for EPOLLOUT when the socket is full.
void flush(Worker &w, Client &c)
{
    while (c.out_off < c.out.size()) {
        ssize_t n = send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.out_off += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!c.want_out)
                epoll_set(w, c, true);
            return;
        }
        // Any other result means the connection is lost. The client is closed here, so callers
        // must check its state or descriptor before using it again.
        close_client(w, c, true);
        return;
    }
    // All sent. EPOLLOUT has to be dropped now, because level-triggered epoll would otherwise
    // report the writable socket on every turn and keep the thread spinning.
    c.out.clear();
    c.out_off = 0;
    if (c.want_out)
        epoll_set(w, c, false);
}

// Appends one masked client frame carrying `payload`.
void queue_frame(Worker &w, Client &c, int opcode, const char *payload, size_t len)
{
    uint64_t r = vnbench::xorshift(w.rng);
    uint8_t mask[4] = {uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16), uint8_t(r >> 24)};
    vnbench::ws_put_header(c.out, opcode, len, mask);
    size_t at = c.out.size();
    c.out.append(payload, len);
    auto *p = reinterpret_cast<uint8_t *>(c.out.data() + at);
    for (size_t i = 0; i < len; i++)
        p[i] ^= mask[i & 3];
}

// The text of message `seq` from sender `id`: stamp, then filler up to `size` bytes.
void fill_text(char *p, size_t size, char kind, int id, uint32_t seq)
{
    // Offsets 0, 1, 5 and 13 hold the kind, sender, sequence and time. Sender 10, message 3,
    // public, starts "P000a00000003". `size` must be at least kStampLen, or the filler length
    // below wraps around; parse_args asks for 32 or more.
    p[0] = kind;
    put_hex(p + 1, 4, uint64_t(id));
    put_hex(p + 5, 8, seq);
    // The clock is read when the message is queued, so time spent waiting in the client's own
    // output buffer counts as latency.
    put_hex(p + 13, 16, now_ns());
    std::memset(p + kStampLen, 'x', size - kStampLen);
}

// Builds '>', the padded name and the text as one message. The field is cleared first so that the
// bytes after a short name are NUL: for client 7 it holds "u7" and 33 zero bytes.
void queue_private(Worker &w, Client &c, int target, const char *text, size_t len)
{
    std::string msg(kTextOffset + len, '\0');
    msg[0] = '>';
    char name[kNameField];
    std::memset(name, 0, sizeof name);
    name_of(target, name, sizeof name);
    std::memcpy(msg.data() + 1, name, kNameField);
    std::memcpy(msg.data() + kTextOffset, text, len);
    queue_frame(w, c, 1, msg.data(), msg.size());
}

void start_connect(Worker &w, Client &c)
{
    c.fd = vnbench::start_tcp_connect(g_addrs[size_t(c.id) % g_addrs.size()], 0, &w.err_text);
    if (c.fd < 0) {
        w.connect_failed.fetch_add(1);
        c.st = ST_CLOSED;
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.ptr = &c;
    epoll_ctl(w.ep, EPOLL_CTL_ADD, c.fd, &ev);
    c.want_out = true;
    c.st = ST_CONNECTING;
}

void on_connected(Worker &w, Client &c)
{
    if (int err = vnbench::connect_error(c.fd)) {
        w.err_text = std::string("connect: ") + strerror(err);
        w.connect_failed.fetch_add(1);
        close_client(w, c, false);
        return;
    }
    c.key = vnbench::ws_client_key(w.rng);
    c.out += vnbench::ws_upgrade_request(g_opt.host, g_opt.ports[size_t(c.id) % g_opt.ports.size()],
                                         c.key);
    c.st = ST_HANDSHAKE;
    epoll_set(w, c, false);
    flush(w, c);
}

void record_delivery(Worker &w, int sender, uint64_t ts, uint64_t now)
{
    // The sender comes from received bytes and is used as an index into `from`, which has one
    // entry per sender, so it must be checked first.
    if (sender < 0 || sender >= g_opt.senders)
        return;
    auto &f = w.from[size_t(sender)];
    // A load and a store are enough because this thread is the only writer of its counters; it
    // avoids the cost of an atomic read-modify-write on every frame.
    f.store(f.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    w.delivered.store(w.delivered.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    w.last_rx.store(now, std::memory_order_relaxed);
    if (w.lat.size() < kMaxSamples) {
        // A stamp that is not earlier than `now` counts as zero instead of wrapping to a huge
        // unsigned value.
        uint64_t d = now > ts ? now - ts : 0;
        w.lat.push_back(d > 0xffffffffu ? 0xffffffffu : uint32_t(d));
    }
}

// Reads sender and time from the start of a text. The sequence digits at offset 5 are skipped
// without a check, so lost or reordered messages show in the counts and not here. `sender` is
// written only on success.
bool read_stamp(const uint8_t *p, uint64_t len, int &sender, uint64_t &ts)
{
    if (len < kStampLen || (p[0] != 'P' && p[0] != 'Q'))
        return false;
    uint64_t s;
    if (!parse_hex(p + 1, 4, s) || !parse_hex(p + 13, 16, ts))
        return false;
    sender = int(s);
    return true;
}

// A stamped text is a delivery. The bare text "sync" is the client's private message to itself,
// which proves that the relay knows its name; the state test makes it count once per client. Any
// other text is ignored.
void on_message_text(Worker &w, Client &c, const uint8_t *p, uint64_t len, uint64_t now)
{
    int sender;
    uint64_t ts;
    if (read_stamp(p, len, sender, ts)) {
        record_delivery(w, sender, ts, now);
    } else if (len == 4 && std::memcmp(p, "sync", 4) == 0 && c.st == ST_OPEN) {
        c.st = ST_SYNCED;
        w.synced.fetch_add(1, std::memory_order_release);
    }
}

// Handles every complete frame in [p, p+n); returns the bytes consumed, or -1 on error.
ssize_t parse_frames(Worker &w, Client &c, const uint8_t *p, size_t n, uint64_t now)
{
    size_t used = 0;
    while (used < n) {
        vnbench::ws_frame f;
        int rc = vnbench::ws_parse(p + used, n - used, kMaxFrame, f);
        if (rc < 0)
            return -1;
        // The frame is incomplete. The bytes from `used` on are left to on_readable, which keeps
        // them for the next read.
        if (rc == 0)
            break;
        const uint8_t *pl = p + used + f.hlen;
        std::string unmasked;
        if (f.masked) { // servers must not mask; accept it anyway
            unmasked.assign(reinterpret_cast<const char *>(pl), f.len);
            for (size_t i = 0; i < f.len; i++)
                unmasked[i] = char(unmasked[i] ^ f.mask[i & 3]);
            pl = reinterpret_cast<const uint8_t *>(unmasked.data());
        }
        switch (f.opcode) {
        case 0: // continuation
            // A fragmented message counts as delivered when its last fragment is in, so its
            // latency covers the whole message. Middle fragments change nothing.
            if (c.frag && f.fin) {
                c.frag = false;
                if (c.frag_stamped)
                    record_delivery(w, c.frag_sender, c.frag_ts, now);
            }
            break;
        case 1:
        case 2:
            if (f.fin) {
                on_message_text(w, c, pl, f.len, now);
            } else {
                c.frag = true;
                // The stamp must lie whole in the first fragment, since later fragments are not
                // searched for it.
                c.frag_stamped = read_stamp(pl, f.len, c.frag_sender, c.frag_ts);
            }
            break;
        case 8:
            // A close frame is handled like a protocol error: the caller closes the client, and
            // before PH_DONE that ends the run.
            return -1;
        case 9:
            // Answers a ping with a pong that carries the same payload. It goes to c.out, not
            // c.in, so the buffer being parsed stays valid; on_readable flushes it afterwards.
            queue_frame(w, c, 10, reinterpret_cast<const char *>(pl), f.len);
            break;
        default:
            break;
        }
        used += f.hlen + f.len;
    }
    return ssize_t(used);
}

bool on_handshake(Worker &w, Client &c)
{
    int rc = vnbench::ws_take_upgrade_reply(c.in, c.key, &w.err_text);
    if (rc <= 0)
        return rc == 0;
    c.st = ST_OPEN;
    char msg[64];
    int n = snprintf(msg, sizeof msg, "$u%d", c.id);
    queue_frame(w, c, 1, msg, size_t(n));
    queue_private(w, c, c.id, "sync", 4);
    flush(w, c);
    return true;
}

void on_readable(Worker &w, Client &c, uint8_t *scratch, size_t scratch_len)
{
    // One read per event is enough, because the epoll set is level-triggered and reports remaining
    // data again on the next turn.
    ssize_t n = recv(c.fd, scratch, scratch_len, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        if (c.st == ST_HANDSHAKE)
            w.err_text = "connection closed during handshake";
        close_client(w, c, true);
        return;
    }
    // One arrival time serves all frames of this read, so parsing time does not add to the later
    // ones' latency.
    uint64_t now = now_ns();
    if (c.st == ST_HANDSHAKE) {
        c.in.append(reinterpret_cast<char *>(scratch), size_t(n));
        if (!on_handshake(w, c)) {
            w.connect_failed.fetch_add(1);
            close_client(w, c, false);
            return;
        }
        if (c.st == ST_HANDSHAKE || c.in.empty())
            return;
        // The new bytes are already in c.in. With n at zero, the append in the second branch below
        // adds nothing and the leftover is parsed once.
        n = 0; // fall through to parse what followed the head
    }
    ssize_t used;
    // With no leftover the frames are parsed straight from the read buffer, and only an incomplete
    // tail is copied. Otherwise the new bytes must be joined to the kept ones first.
    if (c.in.empty()) {
        used = parse_frames(w, c, scratch, size_t(n), now);
        if (used >= 0 && used < n)
            c.in.assign(reinterpret_cast<char *>(scratch) + used, size_t(n - used));
    } else {
        c.in.append(reinterpret_cast<char *>(scratch), size_t(n));
        used = parse_frames(w, c, reinterpret_cast<const uint8_t *>(c.in.data()), c.in.size(), now);
        if (used > 0)
            c.in.erase(0, size_t(used));
    }
    if (used < 0) {
        close_client(w, c, true);
        return;
    }
    if (!c.out.empty())
        flush(w, c);
}

// Whole messages' worth of frames delivered for one sender. With 100 clients a public message
// makes 99 frames, so 250 frames count as 2 messages. A slightly old counter gives too low a
// result, which can only hold the sender back, never overrun the window.
uint64_t done_of(int sender, uint64_t per_msg)
{
    uint64_t sum = 0;
    for (auto &w : g_workers)
        sum += w->from[size_t(sender)].load(std::memory_order_relaxed);
    return sum / per_msg;
}

// Sends as many of a sender's messages as its window allows, in one write.
void pump(Worker &w, Client &c, bool priv, uint64_t per_msg, std::string &text)
{
    if (c.st != ST_SYNCED || c.sent >= uint32_t(g_opt.messages))
        return;
    uint64_t done = done_of(c.id, per_msg);
    bool queued = false;
    while (c.sent < uint32_t(g_opt.messages) && c.sent < done + uint64_t(g_opt.window)) {
        if (priv) {
            int others = g_opt.clients - 1;
            int target = (c.id + 1 + int(c.sent % uint32_t(others))) % g_opt.clients;
            fill_text(text.data(), text.size(), 'Q', c.id, c.sent);
            queue_private(w, c, target, text.data(), text.size());
        } else {
            fill_text(text.data(), text.size(), 'P', c.id, c.sent);
            queue_frame(w, c, 1, text.data(), text.size());
        }
        c.sent++;
        w.sent.fetch_add(1, std::memory_order_relaxed);
        queued = true;
    }
    if (queued && !c.want_out)
        flush(w, c);
}

void worker_main(Worker *wp)
{
    Worker &w = *wp;
    const bool priv = g_opt.mode == "private";
    const uint64_t per_msg = priv ? 1 : uint64_t(g_opt.clients - 1);
    std::vector<uint8_t> scratch(1 << 18);
    std::string text(size_t(g_opt.size), 'x');
    std::vector<epoll_event> evs(512);
    std::vector<Client *> senders;
    for (Client *c : w.clients)
        if (c->id < g_opt.senders)
            senders.push_back(c);

    // Connects in batches: the relays accept a bounded number of connections per turn of
    // their loop, and a burst past their listen backlog would cost SYN retransmissions.
    const int batch = std::max(1, g_opt.connect_batch / int(g_workers.size()));
    size_t next = 0;
    int in_flight = 0;
    while (g_phase.load(std::memory_order_acquire) != PH_DONE) {
        while (next < w.clients.size() && in_flight < batch) {
            start_connect(w, *w.clients[next++]);
            in_flight++;
        }
        int phase = g_phase.load(std::memory_order_acquire);
        // With --duration, a worker that sees the time up sends no more and says so; what it
        // sent is then final.
        bool sending = phase == PH_RUN && !w.sending_done.load(std::memory_order_relaxed);
        if (sending && g_opt.duration > 0 && now_ns() >= g_send_until.load()) {
            w.sending_done.store(true, std::memory_order_release);
            sending = false;
        }
        bool pending = false;
        if (sending)
            for (Client *c : senders)
                if (c->sent < uint32_t(g_opt.messages))
                    pending = true;
        int n = epoll_wait(w.ep, evs.data(), int(evs.size()), pending ? 1 : 5);
        for (int i = 0; i < n; i++) {
            Client &c = *static_cast<Client *>(evs[size_t(i)].data.ptr);
            if (c.fd < 0)
                continue;
            uint32_t e = evs[size_t(i)].events;
            State before = c.st;
            if (c.st == ST_CONNECTING) {
                if (e & (EPOLLOUT | EPOLLERR | EPOLLHUP))
                    on_connected(w, c);
            } else {
                if (e & (EPOLLIN | EPOLLERR | EPOLLHUP))
                    on_readable(w, c, scratch.data(), scratch.size());
                if (c.fd >= 0 && (e & EPOLLOUT))
                    flush(w, c);
            }
            if ((before == ST_CONNECTING || before == ST_HANDSHAKE) &&
                (c.st == ST_OPEN || c.st == ST_SYNCED || c.st == ST_CLOSED))
                in_flight--;
        }
        if (sending)
            for (Client *c : senders)
                pump(w, *c, priv, per_msg, text);
    }
    for (Client *c : w.clients)
        if (c->fd >= 0)
            close_client(w, *c, false);
}

// A value of -1 means unknown: no process id was given or the /proc file could not be read. It is
// passed on to the output as -1.
struct ProcStat {
    double cpu_s = -1;
    long rss_kib = -1;
};

ProcStat proc_stat(int pid)
{
    ProcStat ps;
    if (pid <= 0)
        return ps;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    if (FILE *f = fopen(path, "r")) {
        char buf[1024];
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        // The command name stands in parentheses and may itself hold spaces or ')', so fields are
        // counted from the last ')'.
        if (char *p = strrchr(buf, ')')) {
            // Fields after the command: state(3) ... utime(14) stime(15).
            unsigned long long ut = 0, st = 0;
            // Skips the eleven fields 3 to 13. The two values are in clock ticks: at 100 ticks per
            // second, 200 + 50 gives 2.5 s.
            if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) ==
                2)
                ps.cpu_s = double(ut + st) / double(sysconf(_SC_CLK_TCK));
        }
    }
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    if (FILE *f = fopen(path, "r")) {
        char line[256];
        while (fgets(line, sizeof line, f))
            if (std::strncmp(line, "VmRSS:", 6) == 0)
                ps.rss_kib = atol(line + 6);
        fclose(f);
    }
    return ps;
}

// User and system time of the whole process, all threads together, so over a run it can exceed the
// wall time.
double self_cpu_s()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU time of one generator thread, so that the busiest thread can be set beside the relay's
// single core: the relay, not a generator thread, must be the one that runs out of CPU.
double thread_cpu_s(std::thread &th)
{
    // The thread must not have been joined yet, since its handle is used to find the clock. A
    // failure counts as 0.
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(th.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0)
        return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The order follows g_workers, so that two snapshots can be subtracted entry by entry.
std::vector<double> threads_cpu_s()
{
    std::vector<double> v;
    for (auto &w : g_workers)
        v.push_back(thread_cpu_s(w->th));
    return v;
}

void usage()
{
    fprintf(stderr,
            "usage: wsload [--host A] [--port P | --ports P1,P2,...] [--clients N] [--senders K]\n"
            "              [--messages M] [--size S] [--mode public|private|idle] [--window W]\n"
            "              [--threads T] [--timeout SEC] [--connect-batch B] [--server-pid PID]\n"
            "              [--settle SEC] [--duration SEC] [--label TEXT]\n"
            "  N <= %d clients per port (client i connects to port i mod the count); S >= %zu\n"
            "  bytes of text per message (private messages add the 36-byte name prefix);\n"
            "  prints one JSON line.\n",
            kMaxClients, kStampLen + 3);
}

bool parse_args(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help" || i + 1 >= argc)
            return false;
        const char *v = argv[++i];
        if (a == "--host")
            g_opt.host = v;
        else if (a == "--port")
            g_opt.port = atoi(v);
        else if (a == "--ports") {
            g_opt.ports.clear();
            for (const char *q = v; *q != '\0';) {
                g_opt.ports.push_back(atoi(q));
                q = std::strchr(q, ',');
                q = q != nullptr ? q + 1 : "";
            }
        } else if (a == "--clients")
            g_opt.clients = atoi(v);
        else if (a == "--senders")
            g_opt.senders = atoi(v);
        else if (a == "--messages")
            g_opt.messages = atoi(v);
        else if (a == "--size")
            g_opt.size = atoi(v);
        else if (a == "--mode")
            g_opt.mode = v;
        else if (a == "--window")
            g_opt.window = atoi(v);
        else if (a == "--threads")
            g_opt.threads = atoi(v);
        else if (a == "--timeout")
            g_opt.timeout = atof(v);
        else if (a == "--connect-batch")
            g_opt.connect_batch = atoi(v);
        else if (a == "--server-pid")
            g_opt.server_pid = atoi(v);
        else if (a == "--settle")
            g_opt.settle = atof(v);
        else if (a == "--duration")
            g_opt.duration = atof(v);
        else if (a == "--label")
            g_opt.label = v;
        else
            return false;
    }
    if (g_opt.mode != "public" && g_opt.mode != "private" && g_opt.mode != "idle")
        return false;
    if (g_opt.ports.empty())
        g_opt.ports.push_back(g_opt.port);
    if (g_opt.ports.size() > size_t(kMaxRelays))
        return false;
    for (int p : g_opt.ports)
        if (p <= 0 || p > 65535)
            return false;
    int max_clients = kMaxClients * int(g_opt.ports.size());
    if (g_opt.clients < 2 || g_opt.clients > max_clients || g_opt.messages < 0 ||
        g_opt.window < 1 || g_opt.threads < 1 || g_opt.timeout <= 0 || g_opt.duration < 0 ||
        g_opt.size < int(kStampLen + 3) || g_opt.size > (1 << 20))
        return false;
    if (g_opt.senders < 0 || g_opt.senders > g_opt.clients || g_opt.senders > 0xffff)
        return false;
    g_opt.threads = std::min(g_opt.threads, g_opt.clients);
    return true;
}

// Quotes and backslashes are escaped and control characters become spaces. The cast to unsigned
// keeps bytes of 0x80 and above from looking like control characters, so UTF-8 text passes
// unchanged.
std::string json_escape(const std::string &s)
{
    std::string o;
    for (char ch : s) {
        if (ch == '"' || ch == '\\') {
            o.push_back('\\');
            o.push_back(ch);
        } else if (uint8_t(ch) < 0x20) {
            o.push_back(' ');
        } else {
            o.push_back(ch);
        }
    }
    return o;
}

void on_signal(int sig)
{
    g_stop_signal.store(sig);
}

} // namespace

int main(int argc, char **argv)
{
    if (!parse_args(argc, argv)) {
        usage();
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    vnbench::raise_nofile(rlim_t(g_opt.clients) + 64);
    for (int p : g_opt.ports) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(p));
        if (inet_pton(AF_INET, g_opt.host.c_str(), &a.sin_addr) != 1) {
            fprintf(stderr, "wsload: bad IPv4 address %s\n", g_opt.host.c_str());
            return 2;
        }
        g_addrs.push_back(a);
    }

    ProcStat base = proc_stat(g_opt.server_pid);
    std::vector<Client> clients(size_t(g_opt.clients));
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != sizeof seed || seed == 0)
        seed = now_ns() | 1;
    for (int t = 0; t < g_opt.threads; t++) {
        auto w = std::make_unique<Worker>();
        w->ep = epoll_create1(EPOLL_CLOEXEC);
        w->from = std::make_unique<std::atomic<uint64_t>[]>(size_t(std::max(1, g_opt.senders)));
        w->rng = seed + 0x9E3779B97F4A7C15ull * uint64_t(t + 1);
        g_workers.push_back(std::move(w));
    }
    for (int i = 0; i < g_opt.clients; i++) {
        clients[size_t(i)].id = i;
        g_workers[size_t(i % g_opt.threads)]->clients.push_back(&clients[size_t(i)]);
    }
    for (auto &w : g_workers)
        w->lat.reserve(g_opt.mode == "idle" ? 0 : 1 << 16);

    uint64_t t_start = now_ns();
    for (auto &w : g_workers)
        w->th = std::thread(worker_main, w.get());

    auto sum = [](auto get) {
        uint64_t s = 0;
        for (auto &w : g_workers)
            s += uint64_t(get(*w));
        return s;
    };
    auto timed_out = [](uint64_t since) { return double(now_ns() - since) / 1e9 > g_opt.timeout; };

    // Phase 1: every client connected, upgraded, named, and its name confirmed.
    std::string error;
    while (true) {
        uint64_t synced = sum([](Worker &w) { return w.synced.load(); });
        if (synced == uint64_t(g_opt.clients))
            break;
        if (sum([](Worker &w) { return w.connect_failed.load(); }) > 0 ||
            sum([](Worker &w) { return w.errors.load(); }) > 0) {
            for (auto &w : g_workers)
                if (!w->err_text.empty())
                    error = w->err_text;
            if (error.empty())
                error = "connection lost while connecting";
            break;
        }
        if (timed_out(t_start) || g_stop_signal.load()) {
            error = "time-out while connecting (" + std::to_string(synced) + " of " +
                    std::to_string(g_opt.clients) + " ready)";
            break;
        }
        usleep(1000);
    }
    double connect_s = double(now_ns() - t_start) / 1e9;
    const bool setup_failed = !error.empty();

    uint64_t expected = 0;
    uint64_t t0 = now_ns(), t_end = t0;
    double cpu0 = self_cpu_s(), cpu1 = cpu0;
    std::vector<double> tcpu0 = threads_cpu_s(), tcpu1 = tcpu0;
    ProcStat s0 = proc_stat(g_opt.server_pid), s1 = s0;
    uint64_t delivered = 0;
    bool complete = false;
    if (error.empty() && g_opt.mode == "idle") {
        usleep(useconds_t(g_opt.settle * 1e6));
        s1 = proc_stat(g_opt.server_pid);
        complete = true;
    } else if (error.empty()) {
        const uint64_t per_msg = g_opt.mode == "private" ? 1 : uint64_t(g_opt.clients - 1);
        // With --duration the count is known once every worker has stopped sending.
        bool counted = g_opt.duration == 0;
        expected =
            counted ? uint64_t(g_opt.senders) * uint64_t(g_opt.messages) * per_msg : UINT64_MAX;
        t0 = now_ns();
        cpu0 = self_cpu_s();
        tcpu0 = threads_cpu_s();
        s0 = proc_stat(g_opt.server_pid);
        g_send_until.store(t0 + uint64_t(g_opt.duration * 1e9));
        g_phase.store(PH_RUN, std::memory_order_release);
        while (true) {
            if (!counted && sum([](Worker &w) {
                                return uint64_t(w.sending_done.load(std::memory_order_acquire));
                            }) == g_workers.size()) {
                counted = true;
                expected = sum([](Worker &w) { return w.sent.load(); }) * per_msg;
            }
            delivered = sum([](Worker &w) { return w.delivered.load(std::memory_order_acquire); });
            if (counted && delivered >= expected) {
                complete = true;
                break;
            }
            if (sum([](Worker &w) { return w.errors.load(); }) > 0) {
                error = "connection closed during the run";
                break;
            }
            if (timed_out(t0) || g_stop_signal.load()) {
                error = "time-out: " + std::to_string(delivered) + " of " +
                        (counted ? std::to_string(expected) : std::string("unknown")) + " frames";
                break;
            }
            usleep(500);
        }
        if (!counted)
            expected = 0;
        t_end = now_ns();
        if (complete) {
            uint64_t last = t0;
            for (auto &w : g_workers)
                last = std::max(last, w->last_rx.load());
            if (expected > 0)
                t_end = last;
        }
        cpu1 = self_cpu_s();
        tcpu1 = threads_cpu_s();
        s1 = proc_stat(g_opt.server_pid);
    }
    g_phase.store(PH_DONE, std::memory_order_release);
    for (auto &w : g_workers)
        w->th.join();
    delivered = sum([](Worker &w) { return w.delivered.load(); });

    std::vector<uint32_t> lat;
    for (auto &w : g_workers)
        lat.insert(lat.end(), w->lat.begin(), w->lat.end());
    auto pct = [&lat](double q) -> double {
        if (lat.empty())
            return -1;
        size_t k = std::min(lat.size() - 1, size_t(q * double(lat.size() - 1) + 0.5));
        std::nth_element(lat.begin(), lat.begin() + long(k), lat.end());
        return double(lat[k]) / 1000.0;
    };
    double p50 = pct(0.50), p99 = pct(0.99), pmax = pct(1.0);
    double wall = double(t_end - t0) / 1e9;
    double rate = wall > 0 ? double(delivered) / wall : 0;
    double gen_cpu = cpu1 - cpu0;
    double thread_max = 0;
    for (size_t i = 0; i < tcpu0.size() && i < tcpu1.size(); i++)
        thread_max = std::max(thread_max, tcpu1[i] - tcpu0[i]);
    double srv_cpu = s0.cpu_s >= 0 && s1.cpu_s >= 0 ? s1.cpu_s - s0.cpu_s : -1;
    long rss_before = base.rss_kib, rss_after = s1.rss_kib;
    double per_client = rss_before >= 0 && rss_after >= 0
                            ? double(rss_after - rss_before) * 1024.0 / g_opt.clients
                            : -1;

    printf("{\"tool\":\"wsload\",\"label\":\"%s\",\"mode\":\"%s\",\"clients\":%d,"
           "\"senders\":%d,\"messages\":%d,\"size\":%d,\"window\":%d,\"threads\":%d,"
           "\"expected\":%" PRIu64 ",\"delivered\":%" PRIu64 ",\"complete\":%s,"
           "\"connect_s\":%.3f,\"wall_s\":%.4f,\"msgs_per_s\":%.0f,\"p50_us\":%.1f,"
           "\"p99_us\":%.1f,\"max_us\":%.1f,\"gen_cpu_s\":%.3f,\"gen_cpu_share\":%.3f,"
           "\"gen_thread_max_share\":%.3f,\"duration_s\":%.3f,\"sent\":%" PRIu64 ","
           "\"server_cpu_s\":%.3f,\"server_cpu_share\":%.3f,\"rss_before_kib\":%ld,"
           "\"rss_after_kib\":%ld,\"rss_per_client_b\":%.0f,\"error\":\"%s\"}\n",
           json_escape(g_opt.label).c_str(), g_opt.mode.c_str(), g_opt.clients, g_opt.senders,
           g_opt.messages, g_opt.size, g_opt.window, g_opt.threads, expected, delivered,
           complete ? "true" : "false", connect_s, wall, rate, p50, p99, pmax, gen_cpu,
           wall > 0 ? gen_cpu / wall : 0, wall > 0 ? thread_max / wall : 0, g_opt.duration,
           sum([](Worker &w) { return w.sent.load(); }), srv_cpu,
           wall > 0 && srv_cpu >= 0 ? srv_cpu / wall : -1, rss_before, rss_after, per_client,
           json_escape(error).c_str());
    fflush(stdout);
    for (auto &w : g_workers)
        close(w->ep);
    if (setup_failed)
        return 2;
    return complete ? 0 : 1;
}
