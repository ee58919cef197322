// The chat relay on libwebsockets (its C API), as a benchmark peer, written the way the
// library's documentation shows fan-out: one service thread on the library's own poll()
// loop, a queue of frames per connection, and one lws_write() of the next queued frame each
// time the library calls the connection back as writeable. A relayed message is copied
// once, with the LWS_PRE bytes of headroom the library writes the frame header into, and is
// shared by all its recipients.
//
// Same message conventions as the chat server: '$' + name sets the sender's name (at most 34
// bytes, up to the first NUL); '>' + 35-byte name field + text sends the text (from byte 36)
// to every user of that name, the sender included; anything else goes unchanged to every
// other user. Relayed frames are text frames. One line per relayed message goes to standard
// output, as the chat server writes it. A connection that has shown no input for 5 seconds
// is pinged by the library's idle policy.
//
// usage: lws_chat PORT   (listens on 127.0.0.1; stops on SIGINT or SIGTERM)

#include <libwebsockets.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace
{

constexpr size_t kNameMax = 34;
constexpr size_t kTextOffset = 36;
constexpr size_t kMaxMessage = 16u << 20;

// One relayed frame, shared by its recipients; freed by the last one that wrote it.
struct Frame {
    unsigned refs;
    size_t len;
    unsigned char bytes[1]; // LWS_PRE bytes of headroom, then the payload
};

Frame *new_frame(const char *p, size_t n)
{
    auto *f = static_cast<Frame *>(malloc(sizeof(Frame) + LWS_PRE + n));
    if (!f)
        return nullptr;
    f->refs = 0;
    f->len = n;
    memcpy(f->bytes + LWS_PRE, p, n);
    return f;
}

void unref(Frame *f)
{
    if (--f->refs == 0)
        free(f);
}

struct User {
    lws *wsi = nullptr;
    size_t index = 0;       // place in g_users
    std::string in;         // the message being received, across fragments
    std::vector<Frame *> q; // frames to write, from q[head]
    size_t head = 0;
    char name[kNameMax + 1] = {};
};

// What the library keeps per connection: the user lives on the heap so that its C++ members
// are constructed and destroyed by this program.
struct Session {
    User *user;
};

std::vector<User *> g_users;
lws_context *g_context = nullptr;
volatile sig_atomic_t g_stop = 0;

void queue(User *u, Frame *f)
{
    f->refs++;
    u->q.push_back(f);
}

void drop_queue(User *u)
{
    for (size_t i = u->head; i < u->q.size(); i++)
        unref(u->q[i]);
    u->q.clear();
    u->head = 0;
}

void name_at(const char *p, size_t n, char *out)
{
    size_t k = 0;
    while (k < kNameMax && k < n && p[k] != '\0') {
        out[k] = p[k];
        k++;
    }
    out[k] = '\0';
}

// Classifies one complete message and queues its frames.
int relay(User *sender, const std::string &msg)
{
    if (msg.empty())
        return 0;
    if (msg[0] == '$') {
        name_at(msg.data() + 1, msg.size() - 1, sender->name);
        return 0;
    }
    if (msg[0] == '>') {
        if (msg.size() < kTextOffset)
            return 0;
        char target[kNameMax + 1];
        name_at(msg.data() + 1, msg.size() - 1, target);
        Frame *f = new_frame(msg.data() + kTextOffset, msg.size() - kTextOffset);
        if (!f)
            return -1;
        printf("%s \t[%d]\n", target, int(f->len));
        f->refs = 1; // held while queueing
        for (User *u : g_users)
            if (strcmp(u->name, target) == 0) {
                queue(u, f);
                lws_callback_on_writable(u->wsi);
            }
        unref(f);
        return 0;
    }
    Frame *f = new_frame(msg.data(), msg.size());
    if (!f)
        return -1;
    printf("(Broadcast) \t[%d]\n", int(f->len));
    f->refs = 1;
    for (User *u : g_users)
        if (u != sender)
            queue(u, f);
    unref(f);
    lws_callback_on_writable_all_protocol(g_context, lws_get_protocol(sender->wsi));
    return 0;
}

int on_event(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len)
{
    auto *s = static_cast<Session *>(user);
    switch (reason) {
    case LWS_CALLBACK_ESTABLISHED: {
        auto *u = new (std::nothrow) User;
        if (!u)
            return -1;
        u->wsi = wsi;
        u->index = g_users.size();
        g_users.push_back(u);
        s->user = u;
        return 0;
    }
    case LWS_CALLBACK_CLOSED: {
        User *u = s ? s->user : nullptr;
        if (!u)
            return 0;
        g_users[u->index] = g_users.back();
        g_users[u->index]->index = u->index;
        g_users.pop_back();
        drop_queue(u);
        delete u;
        s->user = nullptr;
        return 0;
    }
    case LWS_CALLBACK_RECEIVE: {
        User *u = s->user;
        lws_validity_confirmed(wsi);
        if (u->in.size() + len > kMaxMessage)
            return -1;
        u->in.append(static_cast<const char *>(in), len);
        if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0)
            return 0;
        int rc = relay(u, u->in);
        u->in.clear();
        return rc;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE: {
        User *u = s->user;
        if (!u || u->head == u->q.size())
            return 0;
        Frame *f = u->q[u->head++];
        int want = int(f->len);
        int n = lws_write(wsi, f->bytes + LWS_PRE, f->len, LWS_WRITE_TEXT);
        unref(f);
        if (n < want)
            return -1;
        if (u->head == u->q.size()) {
            u->q.clear();
            u->head = 0;
        } else {
            lws_callback_on_writable(wsi);
        }
        return 0;
    }
    default:
        return lws_callback_http_dummy(wsi, reason, user, in, len);
    }
}

void on_signal(int)
{
    g_stop = 1;
    if (g_context)
        lws_cancel_service(g_context);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || atoi(argv[1]) <= 0 || atoi(argv[1]) > 65535) {
        fprintf(stderr, "usage: lws_chat PORT\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    lws_set_log_level(LLL_ERR | LLL_WARN, nullptr);

    // A client that names no subprotocol is bound to the first one.
    static const lws_protocols protocols[] = {
        {"chat", on_event, sizeof(Session), 0, 0, nullptr, 0},
        {nullptr, nullptr, 0, 0, 0, nullptr, 0},
    };
    // Ping after 5 s without input; a peer that answers no ping for an hour is dropped.
    static const lws_retry_bo_t idle = {nullptr, 0, 0, 5, 3600, 0};

    lws_context_creation_info info;
    memset(&info, 0, sizeof info);
    info.port = atoi(argv[1]);
    info.iface = "127.0.0.1";
    info.protocols = protocols;
    info.retry_and_idle_policy = &idle;
    info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
    info.gid = gid_t(-1);
    info.uid = uid_t(-1);
    g_context = lws_create_context(&info);
    if (!g_context) {
        fprintf(stderr, "lws_chat: cannot listen on %s\n", argv[1]);
        return 1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    printf("listening on %s\n", argv[1]);
    while (!g_stop && lws_service(g_context, 0) >= 0) {
    }
    lws_context_destroy(g_context);
    return 0;
}
