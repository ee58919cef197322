// The chat server: serves the page from "web", upgrades browsers to WebSocket and relays
// their messages, to everyone else or to the holders of one name.
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vornet/core/conn.hpp>
#include <vornet/core/iface.hpp>
#include <vornet/core/mgr.hpp>
#include <vornet/core/net.hpp>
#include <vornet/http/handler.hpp>
#include <vornet/http/parse.hpp>
#include <vornet/http/serve.hpp>
#include <vornet/util/str.hpp>
#include <vornet/util/utf8.hpp>
#include <vornet/ws/frame.hpp>

#include "bridge.hpp"
#include "delivery.hpp"
#include "limits.hpp"
#include "names.hpp"

namespace
{

// Where the text of a private message begins: '>' and the 35-byte name field.
constexpr size_t VN_CHAT_TEXT_OFFSET = 36;
static_assert(VN_CHAT_TEXT_OFFSET == 1 + VN_CHAT_NAME_MAX + 1);

// Standard output's buffer: the lines of one loop turn, written together at its end.
char s_stdout_buffer[64 * 1024];

const char *s_http_port = "8000";
// The network interface: epoll on Linux, which serves users past the 1024 descriptors of
// select(). VN_CHAT_IFACE=select goes back to select().
#if defined(__linux__)
const char *s_iface_name = "epoll";
#else
const char *s_iface_name = "select";
#endif
vn_serve_http_opts s_http_server_opts;
volatile sig_atomic_t s_signal_received = 0;

void signal_handler(int sig);

// One-shot disposition: the handler is reset on delivery, so it installs itself again.
void install_signal_handler(int sig)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = signal_handler;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void signal_handler(int sig)
{
    install_signal_handler(sig);
    s_signal_received = sig;
}

// Under fan-out every user's send buffer fills and drains each turn, and a drained buffer is
// released. By default the C library maps large buffers afresh and gives freed memory back
// to the system at once, so each turn pays for new pages and for copies into them. Keeping
// up to 16 MiB of freed memory for reuse removes that cost; the price is that the process
// stays that much larger after a burst.
void keep_freed_memory()
{
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
#endif
}

// The name for the log line: control bytes are shown as '?' so that a name cannot send
// terminal control sequences to the operator's console.
void printable_name(const char *name, char *out, size_t out_size)
{
    size_t i = 0;
    for (; name[i] != '\0' && i + 1 < out_size; i++) {
        unsigned char ch = static_cast<unsigned char>(name[i]);
        out[i] = (ch < 0x20 || ch == 0x7f) ? '?' : name[i];
    }
    out[i] = '\0';
}

void broadcast(vn_connection *sender, vn_str msg)
{
    printf("(Broadcast) \t[%d]\n", static_cast<int>(msg.len));
    chat_batch_public(sender, msg);
}

void unicast(vn_connection *sender, vn_str msg)
{
    char target[VN_CHAT_NAME_MAX + 1];
    chat_name_copy(target, msg.p + 1, msg.len - 1);
    vn_str text{msg.p + VN_CHAT_TEXT_OFFSET, msg.len - VN_CHAT_TEXT_OFFSET};
    char shown[VN_CHAT_NAME_MAX + 1];
    printable_name(target, shown, sizeof(shown));
    printf("%s \t[%d]\n", shown, static_cast<int>(text.len));
    // Public messages batched before this one go first, as they were sent first.
    chat_flush_public(sender->mgr);
    chat_deliver_private(sender->mgr, target, text);
}

void on_message(vn_connection *nc, const websocket_message *wm)
{
    vn_str msg{reinterpret_cast<const char *>(wm->data), wm->size};
    auto *bytes = reinterpret_cast<const unsigned char *>(msg.p);
    // The library delivers only text messages that are UTF-8 (it fails a sender of any
    // other with close code 1007).
    bool is_text = (wm->flags & 0x0f) == VN_WEBSOCKET_OP_TEXT;
    // An empty message has no first byte to classify: ignored.
    if (msg.len == 0)
        return;
    switch (msg.p[0]) {
    case '$':
        chat_names_set(nc, msg.p + 1, msg.len - 1);
        break;
    case '>':
        // Shorter than the name field: no text part; dropped.
        if (msg.len < VN_CHAT_TEXT_OFFSET)
            return;
        // Relayed frames are text frames: their payload must be UTF-8, or browsers would
        // drop the recipients' connections. Binary messages (and a private text cut in the
        // middle of a character) that are not are dropped; the sender stays.
        if (!kt_utf8_valid(bytes + VN_CHAT_TEXT_OFFSET, msg.len - VN_CHAT_TEXT_OFFSET))
            return;
        unicast(nc, msg);
        chat_bridge_publish(msg);
        break;
    default:
        if (!is_text && !kt_utf8_valid(bytes, msg.len))
            return;
        broadcast(nc, msg);
        chat_bridge_publish(msg);
        break;
    }
}

void ev_handler(vn_connection *nc, int ev, void *ev_data)
{
    switch (ev) {
    case VN_EV_ACCEPT: {
        // Chat frames are small and each one should leave at once: without this, a frame
        // queued behind an unacknowledged one waits for the peer's delayed ACK (~40 ms).
        int one = 1;
        setsockopt(nc->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        break;
    }
    case VN_EV_HTTP_REQUEST:
        vn_serve_http(nc, static_cast<http_message *>(ev_data), s_http_server_opts);
        break;
    case VN_EV_WEBSOCKET_FRAME:
        on_message(nc, static_cast<const websocket_message *>(ev_data));
        break;
    case VN_EV_CLOSE:
        // The batch names its senders: it goes out before one of them is freed.
        if (chat_batch_has_sender(nc))
            chat_flush_public(nc->mgr);
        chat_names_forget(nc);
        break;
    default:
        break;
    }
}

// The library's text says what failed; the system's error, when it gave one, says why.
void report_listen_failure(const char *port, const char *err, int why)
{
    const char *hint = "";
    if (why == EADDRINUSE)
        hint = " (another program listens there; VN_CHAT_PORT chooses another port)";
    else if (why == EACCES)
        hint = " (ports below 1024 need privileges; VN_CHAT_PORT chooses another port)";
    else if (err != nullptr && strcmp(err, "cannot parse address") == 0)
        hint = " (VN_CHAT_PORT takes a port or IP:PORT, such as 8001 or 127.0.0.1:0)";
    fprintf(stderr, "Cannot listen on port %s: %s%s%s%s\n", port,
            err != nullptr ? err : "failed to open listener", why != 0 ? ": " : "",
            why != 0 ? strerror(why) : "", hint);
}

// The page is served from "web" in the current folder. Without it the chat still relays
// (terminal clients and bridged servers need no page), but browsers would get a bare 404:
// the operator learns at start where the page was looked for.
void check_page_folder(const char *root)
{
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr)
        snprintf(cwd, sizeof(cwd), "the current folder");
    struct stat st;
    char index[PATH_MAX];
    snprintf(index, sizeof(index), "%s/index.html", root);
    if (stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr,
                "No chat page: there is no folder %s in %s, so browsers get 404 Not Found. Start "
                "the chat in the folder that holds %s/ (the project root, for a build tree).\n",
                root, cwd, root);
    } else if (stat(index, &st) != 0) {
        fprintf(stderr,
                "No chat page: %s/%s/index.html is missing, so browsers get 404 Not Found.\n", cwd,
                root);
    }
}

// Each user holds a descriptor: an interface without select()'s ceiling may have as many as
// the system lets the process open.
void raise_descriptor_limit()
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

} // namespace

int main()
{
    install_signal_handler(SIGTERM);
    install_signal_handler(SIGINT);
    // Standard output takes a line per relayed message: it is flushed at the end of every
    // loop turn (and at exit) instead of written once per line.
    setvbuf(stdout, s_stdout_buffer, _IOFBF, sizeof(s_stdout_buffer));
    setvbuf(stderr, nullptr, _IOLBF, 0);

    // Tests run several servers at once: they may choose the listening address, port 0
    // included, which takes a free port; the start line names the port actually bound.
    const char *port = getenv("VN_CHAT_PORT");
    if (port != nullptr && port[0] != '\0')
        s_http_port = port;

    keep_freed_memory();

    const char *iface_name = getenv("VN_CHAT_IFACE");
    if (iface_name == nullptr || iface_name[0] == '\0')
        iface_name = s_iface_name;
    const vn_iface_vtable *tables[1] = {vn_iface_vtable_by_name(iface_name)};
    if (tables[0] == nullptr || tables[0] == &vn_null_iface_vtable) {
#if defined(__linux__)
        const char *choices = "\"epoll\" (the default) or \"select\"";
#else
        const char *choices = "\"select\"";
#endif
        fprintf(stderr, "VN_CHAT_IFACE=%s: %s; choose %s\n", iface_name,
                tables[0] == nullptr ? "no such network interface" : "it does no networking",
                choices);
        return 1;
    }
    if (tables[0] != &vn_socket_iface_vtable)
        raise_descriptor_limit();

    // Public messages fan out to every user: with large send steps a user's queued frames
    // leave in one send() per turn instead of one per 1460 bytes.
    vn_mgr mgr;
    vn_mgr_init_opts mo{};
    mo.send_step = 64 * 1024;
    mo.num_ifaces = 1;
    mo.ifaces = tables;
    // What all users together can make the server hold is bounded too.
    if (!chat_limits_from_env(&mo))
        return 1;
    vn_mgr_init_opt(&mgr, nullptr, mo);
    const char *err = nullptr;
    vn_bind_opts bo{};
    bo.error_string = &err;
    errno = 0;
    vn_connection *nc = vn_bind_opt(&mgr, s_http_port, ev_handler, bo);
    if (nc == nullptr) {
        report_listen_failure(s_http_port, err, errno);
        vn_mgr_free(&mgr);
        return 1;
    }
    nc->recv_mbuf_limit = VN_CHAT_RECV_LIMIT; // accepted connections inherit it
    vn_set_protocol_http_websocket(nc);
    s_http_server_opts.document_root = "web";
    s_http_server_opts.directory_listing = "no";
    check_page_folder(s_http_server_opts.document_root);
    // The page's files keep their names from one version to the next: browsers may keep
    // them but must ask again before each use (a 304 when unchanged), so that a new page
    // reaches everybody at once and never meets an old script or style sheet.
    s_http_server_opts.extra_headers = "Cache-Control: no-cache";

    // With VN_CHAT_BRIDGE set, this server shares its users' messages with the other servers
    // on the same MQTT broker.
    chat_bridge_opts bridge{getenv("VN_CHAT_BRIDGE"), getenv("VN_CHAT_BRIDGE_ID"),
                            getenv("VN_CHAT_BRIDGE_USER"), getenv("VN_CHAT_BRIDGE_PASSWORD")};
    if (!chat_bridge_start(&mgr, bridge, broadcast, unicast)) {
        vn_mgr_free(&mgr);
        return 1;
    }
    char bound_port[8];
    vn_sock_addr_to_str(&nc->sa, bound_port, sizeof(bound_port), VN_SOCK_STRINGIFY_PORT);
    printf("Started on port %s\n", bound_port);
    fflush(stdout);
    while (s_signal_received == 0) {
        vn_mgr_poll(&mgr, 200);
        chat_flush_public(&mgr);
        chat_bridge_poll(&mgr);
        fflush(stdout);
    }
    chat_bridge_stop();
    vn_mgr_free(&mgr);
    return 0;
}
