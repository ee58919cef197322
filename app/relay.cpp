// The chat's event handler: serves the page, and takes each message a user sends by its kind,
// relaying it to the local users and handing it to the bridge for the other servers.
#include "relay.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <vornet/core/conn.hpp>
#include <vornet/core/net.hpp>
#include <vornet/http/handler.hpp>
#include <vornet/http/parse.hpp>
#include <vornet/http/serve.hpp>
#include <vornet/ws/frame.hpp>

#include "bridge.hpp"
#include "delivery.hpp"
#include "message.hpp"
#include "names.hpp"

namespace
{

vn_serve_http_opts s_http_server_opts;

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

void on_message(vn_connection *nc, const websocket_message *wm)
{
    vn_str msg{reinterpret_cast<const char *>(wm->data), wm->size};
    // The library delivers only text messages that are UTF-8 (it fails a sender of any
    // other with close code 1007).
    bool is_text = (wm->flags & 0x0f) == VN_WEBSOCKET_OP_TEXT;
    chat_message_kind kind = chat_classify(msg, is_text);
    switch (kind) {
    case chat_message_kind::set_name:
        chat_names_set(nc, msg.p + 1, msg.len - 1);
        return;
    case chat_message_kind::to_name:
        unicast(nc, msg);
        break;
    case chat_message_kind::to_all:
        broadcast(nc, msg);
        break;
    case chat_message_kind::dropped:
        // No error reply: the sender stays, and nobody gets it.
        return;
    }
    chat_bridge_publish(kind, msg);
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

} // namespace

vn_connection *chat_listen(vn_mgr *mgr, const char *port)
{
    const char *err = nullptr;
    vn_bind_opts bo{};
    bo.error_string = &err;
    errno = 0;
    vn_connection *nc = vn_bind_opt(mgr, port, ev_handler, bo);
    if (nc == nullptr) {
        report_listen_failure(port, err, errno);
        return nullptr;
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
    return nc;
}

void broadcast(vn_connection *sender, vn_str msg)
{
    printf("(Broadcast) \t[%d]\n", static_cast<int>(msg.len));
    chat_batch_public(sender, msg);
}

void unicast(vn_connection *sender, vn_str msg)
{
    char target[VN_CHAT_NAME_MAX + 1];
    chat_private_name(msg, target);
    vn_str text = chat_private_text(msg);
    char shown[VN_CHAT_NAME_MAX + 1];
    printable_name(target, shown, sizeof(shown));
    printf("%s \t[%d]\n", shown, static_cast<int>(text.len));
    // Public messages batched before this one go first, as they were sent first.
    chat_flush_public(sender->mgr);
    chat_deliver_private(sender->mgr, target, text);
}
