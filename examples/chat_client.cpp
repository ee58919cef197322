// A terminal client of the chat server that speaks what the chat page speaks: it chooses a
// name, announces itself, answers roll calls, seals what it sends and shows what others send
// the way the page does.
//
//   example_chat_client NAME [URL]      (URL defaults to ws://127.0.0.1:8000/)
//
// A line typed goes to everyone; "/msg NAME text" to the users called NAME only; "/name NEW"
// changes the name; "/who" lists who is here; "/quit" (or the end of input) leaves; "//text"
// sends "/text"; "/help" lists these.
//
// The page's conventions inside chat messages:
//   public          "owl: text"           (a zero-width space first if it would start with $
//                                          or >, which the server would take)
//   private         ">owl → fox: text"    after the server's 36-byte head
//   announcement    ZWSP "$owl", ZWSP "$owl → owlet" for a rename
// each followed by a seal: U+2063, "vn1", " i=SESSION t=MILLISECONDS", then " q=NONCE" for a
// roll call (every page answers privately), " a=NONCE" for the answer, " bye" on leaving, and
// from pages " k=KEY s=SIGNATURE". This client has no key: what it sends is unsigned, and the
// pages show it as unverified. It cannot check signatures either, so it never calls a name
// verified; it marks what it can tell: a name used with another key than the one it first
// saw for it, or without one, and a text that claims to be private but came to everyone.
//
// Exits with 0 when the user leaves, 1 when the chat cannot be reached, refuses, does not
// answer as a chat server does, or goes away.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <vornet/core/mgr.hpp>
#include <vornet/core/net.hpp>
#include <vornet/http/parse.hpp>
#include <vornet/util/base64.hpp>
#include <vornet/util/utf8.hpp>
#include <vornet/ws/client.hpp>
#include <vornet/ws/frame.hpp>

namespace
{

constexpr size_t NAME_MAX = 34;   // bytes of a name
constexpr size_t NAME_FIELD = 35; // bytes of the target field of a private message
const std::string ZWSP = "\xE2\x80\x8B";
const std::string SEP = "\xE2\x81\xA3"; // U+2063, before the seal
const std::string ARROW = " \xE2\x86\x92 ";
constexpr double HEARTBEAT_SECS = 60;  // announced this often
constexpr double GONE_SECS = 180;      // a page silent for this long has left
constexpr double PROBE_SECS = 3;       // a chat server answers within this time
constexpr double CONNECT_SECS = 10;    // and takes the connection within this time
constexpr int ANSWERS_PER_MINUTE = 30; // roll calls answered at most
constexpr size_t TRACKED_MAX = 1000;   // pages and names kept at most

volatile sig_atomic_t s_stop = 0;

void on_signal(int)
{
    s_stop = 1;
}

// ---- names and text ------------------------------------------------------------------------

// The length of the UTF-8 character at s[i], or 0 when there is none.
size_t char_len(const std::string &s, size_t i)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    return i + n <= s.size() ? n : 0;
}

uint32_t code_point(const std::string &s, size_t i, size_t n)
{
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
    if (n == 1)
        return b(0);
    if (n == 2)
        return (b(0) & 0x1f) << 6 | (b(1) & 0x3f);
    if (n == 3)
        return (b(0) & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f);
    return (b(0) & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 | (b(3) & 0x3f);
}

// Control characters, and the invisible ones that would make a name look like another one or
// reorder a line on a terminal.
bool is_hidden(uint32_t cp)
{
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0xad ||
           (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2060 && cp <= 0x2069) || cp == 0xfeff;
}

// Why a name cannot be used, or nullptr: the page's rules (at most 34 bytes of UTF-8, no
// ":", "→", control or invisible characters, no space at either end).
const char *name_problem(const std::string &name)
{
    if (name.empty())
        return "a name cannot be empty";
    if (name.size() > NAME_MAX)
        return "a name has at most 34 bytes";
    if (!kt_utf8_valid(reinterpret_cast<const unsigned char *>(name.data()), name.size()))
        return "a name must be UTF-8 text";
    if (name[0] == ' ' || name.back() == ' ')
        return "a name cannot start or end with a space";
    for (size_t i = 0; i < name.size();) {
        size_t n = char_len(name, i);
        uint32_t cp = code_point(name, i, n);
        if (cp == ':' || cp == 0x2192)
            return "a name cannot contain \":\" or \"\xE2\x86\x92\"";
        if (is_hidden(cp))
            return "a name cannot contain control or invisible characters";
        i += n;
    }
    return nullptr;
}

// A name as the page reads one in a received text, where it may end with a space.
bool is_name(const std::string &s)
{
    if (s.empty() || s[0] == ' ')
        return false;
    size_t end = s.find_last_not_of(' ');
    return s.size() <= NAME_MAX && name_problem(s.substr(0, end + 1)) == nullptr;
}

// Received text for the terminal: control and invisible characters become "?", so that no
// text can move the cursor, change colours or reorder what is shown; lines after the first
// are indented under the first.
std::string printable(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t n = char_len(text, i);
        if (n == 0) {
            out += '?';
            i++;
            continue;
        }
        uint32_t cp = code_point(text, i, n);
        if (cp == '\n')
            out += "\n      ";
        else if (cp == '\t')
            out += '\t';
        else if (is_hidden(cp))
            out += '?';
        else
            out.append(text, i, n);
        i += n;
    }
    return out;
}

std::string base64url(const unsigned char *bytes, int n)
{
    char buf[64];
    kt_base64_encode(bytes, n, buf);
    std::string s = buf;
    for (char &c : s)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    s.erase(s.find_last_not_of('=') + 1);
    return s;
}

std::string random_id(int bytes)
{
    std::random_device rd;
    unsigned char b[16];
    for (int i = 0; i < bytes; i++)
        b[i] = static_cast<unsigned char>(rd());
    return base64url(b, bytes);
}

bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// ---- what arrives ------------------------------------------------------------------------

struct Seal {
    bool present = false;
    std::string i, t, k, q, a;
    bool bye = false;
};

bool token_ok(const std::string &v, size_t min, size_t max, bool digits)
{
    if (v.size() < min || v.size() > max)
        return false;
    return std::all_of(v.begin(), v.end(), [&](char c) {
        return digits ? (c >= '0' && c <= '9')
                      : (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
    });
}

// Splits the seal off a received text; a seal with a malformed field is none.
Seal unseal(const std::string &raw, std::string *body)
{
    Seal seal;
    *body = raw;
    size_t at = raw.rfind(SEP);
    if (at == std::string::npos)
        return seal;
    std::vector<std::string> parts;
    for (size_t p = at + SEP.size();;) {
        size_t sp = raw.find(' ', p);
        parts.push_back(raw.substr(p, sp == std::string::npos ? std::string::npos : sp - p));
        if (sp == std::string::npos)
            break;
        p = sp + 1;
    }
    if (parts[0] != "vn1")
        return seal;
    Seal s;
    for (size_t n = 1; n < parts.size(); n++) {
        const std::string &f = parts[n];
        size_t eq = f.find('=');
        std::string key = f.substr(0, eq), value = eq == std::string::npos ? "" : f.substr(eq + 1);
        bool ok = true;
        if (key == "bye")
            s.bye = true;
        else if (key == "i")
            ok = token_ok(s.i = value, 8, 22, false);
        else if (key == "t")
            ok = token_ok(s.t = value, 1, 15, true);
        else if (key == "k")
            ok = token_ok(s.k = value, 87, 87, false);
        else if (key == "s")
            ok = token_ok(value, 86, 86, false);
        else if (key == "q")
            ok = token_ok(s.q = value, 1, 22, false);
        else if (key == "a")
            ok = token_ok(s.a = value, 1, 22, false);
        if (!ok)
            return seal;
    }
    if (s.i.empty() || s.t.empty())
        return seal;
    s.present = true;
    *body = raw.substr(0, at);
    return s;
}

// "a" or "a → b" into its names; false when it is neither.
bool split_names(const std::string &s, std::string *first, std::string *second)
{
    size_t arrow = s.find(ARROW);
    *first = s.substr(0, arrow);
    *second = arrow == std::string::npos ? "" : s.substr(arrow + ARROW.size());
    return is_name(*first) && (arrow == std::string::npos || is_name(*second));
}

// ---- the chat ------------------------------------------------------------------------------

struct Presence {
    std::string name;
    std::string key;
    double last;
};

struct Chat {
    vn_connection *conn = nullptr;
    std::string url;
    std::string me;
    std::string session = random_id(8);
    long long last_t = 0;
    bool upgraded = false;
    bool joined = false;
    std::string probe;   // sent privately to my own name: back means a chat server
    double deadline = 0; // to be upgraded, then to get the probe back
    double next_heartbeat = 0;
    double next_sweep = 0;
    std::vector<double> answers;
    std::map<std::string, Presence> here;    // session -> page
    std::map<std::string, std::string> keys; // name -> the first key seen for it
    int exit_status = -1;
};

Chat s_chat;

void send_text(const std::string &text)
{
    vn_send_websocket_frame(s_chat.conn, VN_WEBSOCKET_OP_TEXT, text.data(), text.size());
}

std::string sealed(const std::string &text, const std::string &fields = "")
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    long long now = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    s_chat.last_t = std::max(now, s_chat.last_t + 1);
    return text + SEP + "vn1 i=" + s_chat.session + " t=" + std::to_string(s_chat.last_t) + fields;
}

std::string private_wire(const std::string &to, const std::string &body)
{
    std::string field = to;
    field.resize(NAME_FIELD, '\0');
    return ">" + field + body;
}

std::string guarded(const std::string &text)
{
    return text[0] == '$' || text[0] == '>' ? ZWSP + text : text;
}

void announce(const std::string &names, const std::string &fields = "")
{
    send_text(sealed(ZWSP + "$" + names, fields));
}

void line(const std::string &text)
{
    time_t now = time(nullptr);
    char stamp[8];
    strftime(stamp, sizeof(stamp), "%H:%M", localtime(&now));
    printf("%s %s\n", stamp, text.c_str());
    fflush(stdout);
}

// What the key a text claims says about its name, as a mark, or "".
std::string key_mark(const std::string &name, const std::string &key)
{
    auto it = s_chat.keys.find(name);
    if (it == s_chat.keys.end()) {
        if (!key.empty() && s_chat.keys.size() < TRACKED_MAX)
            s_chat.keys[name] = key;
        return "";
    }
    return it->second == key ? "" : "not the " + name + " seen before";
}

// A page is its session and the key it claims, as the page counts them; a client without
// seals is one per name.
std::string session_of(const Seal &seal, const std::string &name)
{
    return seal.i.empty() ? "~" + name : seal.i + " " + seal.k;
}

// A page is here; the one heard from longest ago is forgotten when too many are.
void remember(const std::string &sid, const std::string &name, const std::string &key)
{
    auto &here = s_chat.here;
    if (here.count(sid) == 0 && here.size() >= TRACKED_MAX) {
        auto oldest = std::min_element(here.begin(), here.end(), [](const auto &a, const auto &b) {
            return a.second.last < b.second.last;
        });
        here.erase(oldest);
    }
    here[sid] = {name, key, vn_time()};
}

bool is_here(const std::string &name)
{
    for (const auto &[sid, p] : s_chat.here)
        if (p.name == name)
            return true;
    return false;
}

void depart(const std::string &sid, const char *how)
{
    auto it = s_chat.here.find(sid);
    if (it == s_chat.here.end())
        return;
    std::string name = it->second.name;
    s_chat.here.erase(it);
    if (!is_here(name) && name != s_chat.me)
        line("* " + printable(name) + how);
}

void answer_roll_call(const std::string &asker, const std::string &nonce)
{
    double now = vn_time();
    auto &a = s_chat.answers;
    a.erase(std::remove_if(a.begin(), a.end(), [&](double t) { return now - t >= 60; }), a.end());
    if (static_cast<int>(a.size()) >= ANSWERS_PER_MINUTE)
        return;
    a.push_back(now);
    send_text(private_wire(asker, sealed(ZWSP + "$" + s_chat.me, " a=" + nonce)));
}

void on_announcement(const std::string &names, const Seal &seal)
{
    std::string name, from;
    if (names.empty()) {
        // The roll call of a page without a name: answered privately to the empty name.
        if (!seal.q.empty())
            answer_roll_call("", seal.q);
        return;
    }
    if (!split_names(names, &from, &name))
        return;
    if (name.empty())
        std::swap(name, from);
    if (!seal.q.empty() && seal.i != s_chat.session)
        answer_roll_call(name, seal.q);
    std::string sid = session_of(seal, name);
    if (seal.bye) {
        depart(sid, " left");
        return;
    }
    std::string mark = key_mark(name, seal.k);
    if (name == s_chat.me) {
        if (seal.i != s_chat.session && s_chat.here.count(sid) == 0)
            line("* someone else is here as " + printable(name) + " too");
        remember(sid, name, seal.k);
        return;
    }
    bool known = s_chat.here.count(sid) != 0;
    bool was_here = is_here(name);
    remember(sid, name, seal.k);
    std::string suffix = mark.empty() ? "" : " (" + printable(mark) + ")";
    if (!from.empty())
        line("* " + printable(from) + " is now " + printable(name) + suffix);
    else if (!known && seal.a.empty() && (!was_here || !mark.empty()))
        line("* " + printable(name) + " joined" + suffix);
}

void on_text(const std::string &raw)
{
    if (!s_chat.joined && raw == s_chat.probe) {
        s_chat.joined = true;
        fprintf(stderr, "joined %s as %s; type a message, or /help\n", s_chat.url.c_str(),
                s_chat.me.c_str());
        return;
    }
    if (!s_chat.joined && raw == "$" + s_chat.me) {
        fprintf(stderr, "%s sends back what it is sent: it is not a chat server\n",
                s_chat.url.c_str());
        s_chat.exit_status = 1;
        return;
    }
    if (raw == s_chat.probe)
        return;
    std::string body;
    Seal seal = unseal(raw, &body);
    if (starts_with(body, ZWSP + "$")) {
        on_announcement(body.substr(ZWSP.size() + 1), seal);
        return;
    }
    bool is_private = raw[0] == '>' || raw[0] == '$';
    std::string t = raw[0] == '>'             ? body.substr(1)
                    : starts_with(body, ZWSP) ? body.substr(ZWSP.size())
                                              : body;
    std::string from, to, text = t;
    size_t colon = t.find(": ");
    if (colon != std::string::npos && t.find(':') == colon &&
        split_names(t.substr(0, colon), &from, &to))
        text = t.substr(colon + 2);
    else
        from.clear(), to.clear();
    if (!seal.present)
        text = from.empty() ? raw : text;
    if (from.empty()) {
        line(std::string("(no name)") + (is_private ? " [private]" : "") + ": " + printable(text));
        return;
    }
    if (seal.present && from != s_chat.me) {
        auto it = s_chat.here.find(session_of(seal, from));
        if (it != s_chat.here.end())
            it->second.last = vn_time();
    }
    std::vector<std::string> marks;
    if (is_private)
        marks.push_back("private");
    std::string km = key_mark(from, seal.k);
    if (from == s_chat.me)
        marks.push_back("not you: same name");
    else if (!km.empty())
        marks.push_back(km);
    if (!is_private && !to.empty())
        marks.push_back("says private to " + (to == s_chat.me ? std::string("you") : to) +
                        ", but was sent to everyone");
    else if (is_private && !to.empty() && to != s_chat.me)
        marks.push_back("addressed to " + to + ", but came to you");
    std::string shown = printable(from);
    if (!marks.empty()) {
        shown += " [";
        for (size_t i = 0; i < marks.size(); i++)
            shown += (i ? "; " : "") + printable(marks[i]);
        shown += "]";
    }
    line(shown + ": " + printable(text));
}

void on_event(vn_connection *c, int ev, void *ev_data)
{
    if (ev == VN_EV_CONNECT && *static_cast<int *>(ev_data) != 0) {
        int err = *static_cast<int *>(ev_data);
        char addr[32] = "";
        vn_sock_addr_to_str(&c->sa, addr, sizeof(addr),
                            VN_SOCK_STRINGIFY_IP | VN_SOCK_STRINGIFY_PORT);
        if (err < 0)
            fprintf(stderr, "cannot connect to %s: the host name could not be resolved\n",
                    s_chat.url.c_str());
        else
            fprintf(stderr, "cannot connect to %s (%s): %s\n", s_chat.url.c_str(), addr,
                    strerror(err));
        s_chat.exit_status = 1;
    } else if (ev == VN_EV_WEBSOCKET_HANDSHAKE_DONE) {
        int status = static_cast<http_message *>(ev_data)->status_code;
        if (status != 101) {
            fprintf(stderr, "%s refused the chat: HTTP status %d instead of a WebSocket upgrade\n",
                    s_chat.url.c_str(), status);
            s_chat.exit_status = 1;
            return;
        }
        s_chat.upgraded = true;
        s_chat.deadline = vn_time() + PROBE_SECS;
    } else if (ev == VN_EV_WEBSOCKET_FRAME) {
        auto *wm = static_cast<websocket_message *>(ev_data);
        on_text(std::string(reinterpret_cast<const char *>(wm->data), wm->size));
    } else if (ev == VN_EV_CLOSE) {
        if (s_chat.exit_status < 0) {
            if (s_chat.joined)
                fprintf(stderr, "the chat server closed the connection\n");
            else if (s_chat.upgraded)
                fprintf(stderr, "%s closed the connection before answering as a chat server\n",
                        s_chat.url.c_str());
            else
                fprintf(stderr, "%s closed the connection before the upgrade\n",
                        s_chat.url.c_str());
            s_chat.exit_status = 1;
        }
        s_chat.conn = nullptr;
    }
}

// ---- what is typed -------------------------------------------------------------------------

void help()
{
    fprintf(stderr, "  text            to everyone\n"
                    "  /msg NAME text  to the users called NAME only\n"
                    "  /name NEW       change your name\n"
                    "  /who            who is here\n"
                    "  /quit           leave (so does the end of input)\n"
                    "  //text          sends \"/text\"\n");
}

// Handles one typed line; false when the user leaves.
bool on_line(std::string typed)
{
    if (!typed.empty() && typed.back() == '\r')
        typed.pop_back();
    if (typed.empty())
        return true;
    if (!kt_utf8_valid(reinterpret_cast<const unsigned char *>(typed.data()), typed.size())) {
        fprintf(stderr, "not sent: the line is not UTF-8 text\n");
        return true;
    }
    if (typed[0] != '/' || starts_with(typed, "//")) {
        std::string text = typed[0] == '/' ? typed.substr(1) : typed;
        send_text(sealed(guarded(s_chat.me + ": " + text)));
        return true;
    }
    size_t sp = typed.find(' ');
    std::string cmd = typed.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : typed.substr(sp + 1);
    if (cmd == "/quit")
        return false;
    if (cmd == "/help") {
        help();
    } else if (cmd == "/who") {
        std::set<std::string> names;
        for (const auto &[sid, p] : s_chat.here)
            if (p.name != s_chat.me)
                names.insert(printable(p.name));
        std::string list;
        for (const std::string &n : names)
            list += (list.empty() ? "" : ", ") + n;
        fprintf(stderr, "here: %s\n", list.empty() ? "nobody else" : list.c_str());
    } else if (cmd == "/name") {
        const char *problem = name_problem(rest);
        if (problem != nullptr) {
            fprintf(stderr, "usage: /name NEW (%s)\n", problem);
        } else if (rest != s_chat.me) {
            send_text("$" + rest);
            announce(s_chat.me + ARROW + rest);
            s_chat.me = rest;
        }
    } else if (cmd == "/msg") {
        size_t end = rest.find(' ');
        std::string to = rest.substr(0, end);
        std::string text = end == std::string::npos ? "" : rest.substr(end + 1);
        const char *problem = to.empty() ? "no name" : name_problem(to);
        if (problem != nullptr || text.empty())
            fprintf(stderr, "usage: /msg NAME text (%s)\n",
                    problem != nullptr ? problem : "no text");
        else
            send_text(private_wire(to, sealed(">" + s_chat.me + ARROW + to + ": " + text)));
    } else {
        fprintf(stderr, "unknown command %s: /help lists them (//text sends \"/text\")\n",
                cmd.c_str());
    }
    return true;
}

void on_tick(double now)
{
    if (!s_chat.joined && now > s_chat.deadline) {
        if (s_chat.upgraded)
            fprintf(
                stderr,
                "%s took the connection but does not answer as a chat server: nothing came back "
                "within %.0f s\n",
                s_chat.url.c_str(), PROBE_SECS);
        else
            fprintf(stderr, "no answer from %s within %.0f s\n", s_chat.url.c_str(), CONNECT_SECS);
        s_chat.exit_status = 1;
    }
    if (s_chat.joined && now >= s_chat.next_heartbeat) {
        announce(s_chat.me);
        s_chat.next_heartbeat = now + HEARTBEAT_SECS;
    }
    if (now >= s_chat.next_sweep) {
        std::vector<std::string> gone;
        for (const auto &[sid, p] : s_chat.here)
            if (p.last < now - GONE_SECS)
                gone.push_back(sid);
        for (const std::string &sid : gone)
            depart(sid, " seems to have left: no sign for over 3 minutes");
        s_chat.next_sweep = now + 15;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3 || argv[1][0] == '-') {
        fprintf(stderr, "usage: %s NAME [URL]   (URL defaults to ws://127.0.0.1:8000/)\n", argv[0]);
        return 2;
    }
    const char *problem = name_problem(argv[1]);
    if (problem != nullptr) {
        fprintf(stderr, "%s: cannot use the name \"%s\": %s\n", argv[0], argv[1], problem);
        return 2;
    }
    s_chat.me = argv[1];
    s_chat.url = argc == 3 ? argv[2] : "ws://127.0.0.1:8000/";
    vn_mgr mgr;
    vn_mgr_init(&mgr, nullptr);
    const char *err = nullptr;
    vn_connect_opts opts{};
    opts.error_string = &err;
    s_chat.conn = vn_connect_ws_opt(&mgr, on_event, opts, s_chat.url.c_str(), nullptr, nullptr);
    if (s_chat.conn == nullptr) {
        fprintf(stderr, "%s: %s: %s (a chat URL looks like ws://127.0.0.1:8000/)\n", argv[0],
                s_chat.url.c_str(), err != nullptr ? err : "unsupported scheme");
        vn_mgr_free(&mgr);
        return 2;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    s_chat.deadline = vn_time() + CONNECT_SECS;
    s_chat.next_heartbeat = vn_time() + HEARTBEAT_SECS;
    fprintf(stderr, "This client cannot check signatures: names it shows are as claimed.\n");

    // Queued before the server's reply, these go once the upgrade is done: the name, a
    // private text to that name (a chat server sends it back), and the roll call.
    send_text("$" + s_chat.me);
    s_chat.probe = sealed(ZWSP + "$" + s_chat.me);
    send_text(private_wire(s_chat.me, s_chat.probe));
    announce(s_chat.me, " q=" + random_id(6));

    // Leaves on a signal, or on /quit or the end of input once the server has answered, so
    // that piped lines go out and a server that is no chat server is still reported.
    std::string pending;
    bool input_open = true;
    while (s_chat.exit_status < 0 && s_stop == 0 && (input_open || !s_chat.joined)) {
        vn_mgr_poll(&mgr, input_open ? 20 : 100);
        on_tick(vn_time());
        if (!input_open || s_chat.conn == nullptr)
            continue;
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 0) != 1)
            continue;
        char buf[4096];
        ssize_t n = read(0, buf, sizeof(buf));
        if (n <= 0) {
            input_open = false;
            on_line(pending);
            continue;
        }
        pending.append(buf, static_cast<size_t>(n));
        for (size_t eol; input_open && (eol = pending.find('\n')) != std::string::npos;) {
            std::string typed = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            input_open = on_line(typed);
        }
    }
    if (s_chat.exit_status < 0 && s_chat.conn != nullptr) {
        // Leaving: the others learn it at once. The close waits for what is queued.
        announce(s_chat.me, " bye");
        vn_ws_close(s_chat.conn, "", 0);
        double until = vn_time() + 2;
        while (s_chat.conn != nullptr && vn_time() < until)
            vn_mgr_poll(&mgr, 50);
        s_chat.exit_status = 0;
    }
    vn_mgr_free(&mgr);
    return s_chat.exit_status < 0 ? 0 : s_chat.exit_status;
}
