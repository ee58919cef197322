// chatprobe: checks that a chat relay follows the chat's message conventions before it is
// measured, so that every relay in a benchmark does the same work.
//
// Four users connect and upgrade. They name and rename themselves ('$' + name, cut to 34
// bytes; a bare '$' clears the name), send public messages (anything that starts with
// neither '$' nor '>'; they must reach every other user unchanged and never the sender) and
// private ones ('>' + 35-byte NUL-padded name field + text; the text must reach every user of
// exactly that name, the sender included, and nobody else). The probe keeps its own model of
// the names and, after each step, compares what every user received with what the model
// says, as multisets of text frames.
//
// A step ends with a barrier: the step's sender sends a private message to its own name, and
// once it has come back every user sends one to its own name. A relay that queues a frame on
// a user queues it before that user's barrier message, so when every user has its own barrier
// message back, anything the step wrongly delivered has arrived too.
//
// usage: chatprobe --port P [--host A] [--timeout SEC]
// Prints "chatprobe: ok" and exits 0 when the relay follows the conventions, prints what
// differed and exits 1 when it does not, exits 2 when it cannot connect or upgrade.

#include "wsutil.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr size_t kNameMax = 34;
constexpr size_t kNameField = 35;
constexpr size_t kTextOffset = 36;
constexpr uint64_t kMaxFrame = 1 << 20;
constexpr int kUsers = 4;

struct User {
    int fd = -1;
    std::string in;                    // bytes of an incomplete frame
    std::string name;                  // the model's idea of this user's name
    std::vector<std::string> got;      // text frames received in the current step
    std::vector<std::string> expected; // what the model says the step delivers
};

std::string g_host = "127.0.0.1";
int g_port = 0;
double g_timeout = 5;
User g_users[kUsers];
uint32_t g_rng = 0x2545F491u;

[[noreturn]] void fail(int code, const std::string &why)
{
    fprintf(stderr, "chatprobe: %s\n", why.c_str());
    exit(code);
}

std::string printable(const std::string &s)
{
    std::string o;
    for (unsigned char ch : s) {
        if (ch >= 0x20 && ch < 0x7f) {
            o.push_back(char(ch));
        } else {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", ch);
            o += b;
        }
    }
    return o;
}

void send_all(int fd, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(1, std::string("send: ") + strerror(errno));
        off += size_t(n);
    }
}

// One masked client frame.
std::string client_frame(int opcode, const std::string &payload)
{
    g_rng = g_rng * 1664525u + 1013904223u;
    uint8_t mask[4] = {uint8_t(g_rng), uint8_t(g_rng >> 8), uint8_t(g_rng >> 16),
                       uint8_t(g_rng >> 24)};
    std::string out;
    vnbench::ws_put_header(out, opcode, payload.size(), mask);
    for (size_t i = 0; i < payload.size(); i++)
        out.push_back(char(uint8_t(payload[i]) ^ mask[i & 3]));
    return out;
}

// Reads what one user's socket has and files every complete frame; answers pings.
void read_user(User &u, int index)
{
    char buf[65536];
    ssize_t n = recv(u.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0)
        fail(1, "the relay closed the connection of user " + std::to_string(index));
    u.in.append(buf, size_t(n));
    size_t used = 0;
    while (true) {
        vnbench::ws_frame f;
        auto *p = reinterpret_cast<const uint8_t *>(u.in.data()) + used;
        int rc = vnbench::ws_parse(p, u.in.size() - used, kMaxFrame, f);
        if (rc < 0)
            fail(1, "a frame too long for user " + std::to_string(index));
        if (rc == 0)
            break;
        std::string payload(reinterpret_cast<const char *>(p + f.hlen), size_t(f.len));
        if (f.masked)
            fail(1, "the relay masked a frame to user " + std::to_string(index));
        if (f.opcode == 9) {
            send_all(u.fd, client_frame(10, payload));
        } else if (f.opcode == 8) {
            fail(1, "the relay sent a close frame to user " + std::to_string(index));
        } else if (f.opcode == 1 || f.opcode == 2) {
            if (!f.fin)
                fail(1, "a fragmented frame to user " + std::to_string(index));
            if (f.opcode != 1)
                fail(1, "a relayed message went out as a binary frame to user " +
                            std::to_string(index));
            u.got.push_back(std::move(payload));
        }
        used += f.hlen + size_t(f.len);
    }
    u.in.erase(0, used);
}

// Waits up to the time-out for `done` to become true, reading every socket meanwhile.
template <class Pred> bool wait_for(Pred done)
{
    uint64_t deadline = vnbench::now_ns() + uint64_t(g_timeout * 1e9);
    while (!done()) {
        uint64_t now = vnbench::now_ns();
        if (now >= deadline)
            return false;
        pollfd pf[kUsers];
        for (int i = 0; i < kUsers; i++)
            pf[i] = {g_users[i].fd, POLLIN, 0};
        int ms = int((deadline - now) / 1000000) + 1;
        if (poll(pf, kUsers, std::min(ms, 100)) < 0 && errno != EINTR)
            fail(2, std::string("poll: ") + strerror(errno));
        for (int i = 0; i < kUsers; i++)
            if (pf[i].revents)
                read_user(g_users[i], i);
    }
    return true;
}

void connect_user(User &u, int index)
{
    u.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(g_port));
    if (u.fd < 0 || inet_pton(AF_INET, g_host.c_str(), &sa.sin_addr) != 1 ||
        connect(u.fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0)
        fail(2,
             "cannot connect to " + g_host + ":" + std::to_string(g_port) + ": " + strerror(errno));
    int one = 1;
    setsockopt(u.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint8_t raw[16];
    for (auto &b : raw) {
        g_rng = g_rng * 1664525u + 1013904223u;
        b = uint8_t(g_rng >> 24);
    }
    std::string key = vnbench::base64(raw, sizeof raw);
    send_all(u.fd, "GET /chat HTTP/1.1\r\nHost: " + g_host + ":" + std::to_string(g_port) +
                       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                       key + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    uint64_t deadline = vnbench::now_ns() + uint64_t(g_timeout * 1e9);
    size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        pollfd pf{u.fd, POLLIN, 0};
        if (vnbench::now_ns() >= deadline || head.size() > 8192)
            fail(2, "no handshake reply for user " + std::to_string(index));
        poll(&pf, 1, 100);
        char buf[4096];
        ssize_t n = recv(u.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            fail(2, "the relay closed the connection during the handshake");
        if (n > 0)
            head.append(buf, size_t(n));
    }
    std::string_view h(head.data(), end + 2);
    if (h.compare(0, 12, "HTTP/1.1 101") != 0)
        fail(2, "handshake refused: " + std::string(h.substr(0, h.find('\r'))));
    if (vnbench::header_value(h, "Sec-WebSocket-Accept") != vnbench::ws_accept(key))
        fail(2, "wrong Sec-WebSocket-Accept");
    u.in = head.substr(end + 4);
}

// The name a '$' or '>' message carries from byte 1: at most 34 bytes, up to the first NUL.
std::string name_in(const std::string &msg)
{
    size_t n = 0;
    while (n < kNameMax && 1 + n < msg.size() && msg[1 + n] != '\0')
        n++;
    return msg.substr(1, n);
}

std::string private_to(const std::string &name, const std::string &text)
{
    std::string m(kTextOffset, '\0');
    m[0] = '>';
    m.replace(1, std::min(name.size(), kNameField), name.substr(0, kNameField));
    return m + text;
}

// What the conventions say a message from `sender` does: the model's names change, and
// every recipient's expected list gains its frame.
void model(int sender, const std::string &msg)
{
    if (msg[0] == '$') {
        g_users[sender].name = name_in(msg);
    } else if (msg[0] == '>') {
        std::string target = name_in(msg);
        for (auto &u : g_users)
            if (u.name == target)
                u.expected.push_back(msg.substr(kTextOffset));
    } else {
        for (int i = 0; i < kUsers; i++)
            if (i != sender)
                g_users[i].expected.push_back(msg);
    }
}

void say(int sender, const std::string &msg)
{
    model(sender, msg);
    send_all(g_users[sender].fd, client_frame(1, msg));
}

bool has(const User &u, const std::string &text)
{
    return std::find(u.got.begin(), u.got.end(), text) != u.got.end();
}

// True when every expected frame is among the received ones (as a multiset).
bool all_arrived(const User &u)
{
    std::vector<std::string> want = u.expected, got = u.got;
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    return std::includes(got.begin(), got.end(), want.begin(), want.end());
}

void step(int number, int sender, const std::string &msg, const char *what)
{
    say(sender, msg);
    std::string own = "barrier " + std::to_string(number) + " of " + std::to_string(sender);
    say(sender, private_to(g_users[sender].name, own));
    if (!wait_for([&] { return has(g_users[sender], own); }))
        fail(1, std::string(what) + ": user " + std::to_string(sender) +
                    " did not get its private message to its own name '" +
                    printable(g_users[sender].name) + "'");
    for (int i = 0; i < kUsers; i++)
        if (i != sender)
            say(i, private_to(g_users[i].name,
                              "barrier " + std::to_string(number) + " of " + std::to_string(i)));
    bool arrived = wait_for([] {
        for (auto &u : g_users)
            if (!all_arrived(u))
                return false;
        return true;
    });
    std::string diff;
    for (int i = 0; i < kUsers; i++) {
        auto &u = g_users[i];
        std::sort(u.expected.begin(), u.expected.end());
        std::sort(u.got.begin(), u.got.end());
        if (u.expected == u.got)
            continue;
        diff += "\n  user " + std::to_string(i) + " expected:";
        for (auto &t : u.expected)
            diff += " '" + printable(t) + "'";
        diff += "\n  user " + std::to_string(i) + " received:";
        for (auto &t : u.got)
            diff += " '" + printable(t) + "'";
    }
    if (!diff.empty() || !arrived)
        fail(1, std::string(what) + (arrived ? "" : " (time-out)") + ":" + diff);
    for (auto &u : g_users) {
        u.expected.clear();
        u.got.clear();
    }
}

bool parse_args(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--port")
            g_port = atoi(argv[i + 1]);
        else if (a == "--host")
            g_host = argv[i + 1];
        else if (a == "--timeout")
            g_timeout = atof(argv[i + 1]);
        else
            return false;
    }
    return argc % 2 == 1 && g_port > 0 && g_port <= 65535 && g_timeout > 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (!parse_args(argc, argv)) {
        fprintf(stderr, "usage: chatprobe --port P [--host A] [--timeout SEC]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < kUsers; i++)
        connect_user(g_users[i], i);

    const std::string long_name(40, 'n');
    int n = 0;
    step(++n, 0, "$zed", "naming");
    step(++n, 1, "$bob", "naming");
    step(++n, 2, "$bob", "a second user of one name");
    step(++n, 3, "$" + long_name, "a name of 40 bytes is cut to 34");
    step(++n, 3, "$", "a bare '$' clears the name");
    step(++n, 0, "$alice", "renaming");
    step(++n, 0, "hello, everyone", "a public message reaches all but the sender");
    step(++n, 3, private_to("bob", "to the bobs"), "a private message reaches every holder");
    step(++n, 1, private_to("bob", "to us bobs"), "a private message reaches its sender");
    step(++n, 1, private_to("zed", "stale"), "a private message to a name given up");
    step(++n, 0, private_to("Bob", "case"), "names are compared case-sensitively");
    step(++n, 2, private_to("", "to the unnamed"), "the empty name");
    step(++n, 2, "#tag: not a command", "a public message with any other first byte");
    for (auto &u : g_users)
        close(u.fd);
    printf("chatprobe: ok (%d steps)\n", n);
    return 0;
}
