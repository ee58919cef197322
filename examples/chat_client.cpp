// A terminal client of the chat server: joins with a name, prints every message that arrives
// and sends every line typed. A line "/msg NAME text" goes to the users called NAME only.
//
//   example_chat_client NAME [URL]      (URL defaults to ws://127.0.0.1:8000/)
//
// Ends at the end of input or when the server goes away.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <vornet/core/mgr.hpp>
#include <vornet/http/parse.hpp>
#include <vornet/ws/client.hpp>
#include <vornet/ws/frame.hpp>

namespace
{

// A private message: ">", the target name NUL-padded to its fixed field, the text.
constexpr size_t NAME_FIELD = 35;

bool s_done = false;

void send_text(vn_connection *c, const std::string &text)
{
    vn_send_websocket_frame(c, VN_WEBSOCKET_OP_TEXT, text.data(), text.size());
}

void on_event(vn_connection *c, int ev, void *ev_data)
{
    (void)c;
    if (ev == VN_EV_CONNECT && *static_cast<int *>(ev_data) != 0) {
        fprintf(stderr, "cannot connect\n");
    } else if (ev == VN_EV_WEBSOCKET_HANDSHAKE_DONE) {
        int status = static_cast<http_message *>(ev_data)->status_code;
        if (status == 101)
            fprintf(stderr, "joined; type a message, or /msg NAME text\n");
        else
            fprintf(stderr, "the server refused the chat (%d)\n", status);
    } else if (ev == VN_EV_WEBSOCKET_FRAME) {
        auto *wm = static_cast<websocket_message *>(ev_data);
        printf("%.*s\n", static_cast<int>(wm->size), reinterpret_cast<const char *>(wm->data));
        fflush(stdout);
    } else if (ev == VN_EV_CLOSE) {
        s_done = true;
    }
}

// One typed line as the chat's message.
std::string message_of(const std::string &line)
{
    if (line.rfind("/msg ", 0) != 0)
        return line;
    size_t name_end = line.find(' ', 5);
    std::string name =
        line.substr(5, name_end == std::string::npos ? std::string::npos : name_end - 5);
    std::string text = name_end == std::string::npos ? "" : line.substr(name_end + 1);
    name.resize(NAME_FIELD, '\0');
    return ">" + name + text;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s NAME [URL]\n", argv[0]);
        return 1;
    }
    const char *url = argc == 3 ? argv[2] : "ws://127.0.0.1:8000/";
    vn_mgr mgr;
    vn_mgr_init(&mgr, nullptr);
    const char *err = nullptr;
    vn_connect_opts opts{};
    opts.error_string = &err;
    vn_connection *c = vn_connect_ws_opt(&mgr, on_event, opts, url, nullptr, nullptr);
    if (c == nullptr) {
        fprintf(stderr, "%s: %s\n", url, err != nullptr ? err : "unsupported scheme");
        vn_mgr_free(&mgr);
        return 1;
    }
    // The name first: it waits for the server's reply like every frame sent before it.
    send_text(c, std::string("$") + argv[1]);
    std::string pending;
    bool input_open = true;
    while (!s_done) {
        vn_mgr_poll(&mgr, input_open ? 20 : 100);
        if (!input_open)
            continue;
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 0) != 1)
            continue;
        char buf[4096];
        ssize_t n = read(0, buf, sizeof(buf));
        if (n <= 0) {
            input_open = false;
            vn_ws_close(c, "", 0);
            continue;
        }
        pending.append(buf, static_cast<size_t>(n));
        for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (!line.empty())
                send_text(c, message_of(line));
        }
    }
    vn_mgr_free(&mgr);
    return 0;
}
