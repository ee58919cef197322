// An HTTP client: fetches one URL and writes the response body to standard output.
//
//   example_http_get URL
//
// The status line goes to standard error. Exits with status 0 for a 2xx answer, 1 when the
// URL is refused, the server cannot be reached, the answer is not 2xx or nothing comes
// within 30 seconds.
#include <cstdio>
#include <cstring>

#include <vornet/core/mgr.hpp>
#include <vornet/core/net.hpp>
#include <vornet/http/client.hpp>
#include <vornet/http/parse.hpp>

namespace
{

int s_status = -1;           // exit status once decided
const char *s_url = nullptr; // for the messages
bool s_head_shown = false;   // the status line went to standard error

void show_head(const http_message *hm)
{
    if (s_head_shown)
        return;
    s_head_shown = true;
    fprintf(stderr, "%.*s %d %.*s\n", static_cast<int>(hm->protocol.len), hm->protocol.p,
            static_cast<int>(hm->status_code), static_cast<int>(hm->status_text.len),
            hm->status_text.p);
}

void on_event(vn_connection *c, int ev, void *ev_data)
{
    if (ev == VN_EV_CONNECT && *static_cast<int *>(ev_data) != 0) {
        int err = *static_cast<int *>(ev_data);
        char addr[32] = "";
        vn_sock_addr_to_str(&c->sa, addr, sizeof(addr),
                            VN_SOCK_STRINGIFY_IP | VN_SOCK_STRINGIFY_PORT);
        if (err < 0)
            fprintf(stderr, "cannot connect to %s: the host name could not be resolved\n", s_url);
        else
            fprintf(stderr, "cannot connect to %s (%s): %s\n", s_url, addr, strerror(err));
        s_status = 1;
    } else if (ev == VN_EV_HTTP_CHUNK) {
        // The body goes out as it arrives and leaves the receive buffer, so an answer of any
        // size takes no more memory than a few reads.
        auto *hm = static_cast<http_message *>(ev_data);
        show_head(hm);
        fwrite(hm->body.p, 1, hm->body.len, stdout);
        c->flags |= VN_F_DELETE_CHUNK;
    } else if (ev == VN_EV_HTTP_REPLY) {
        auto *hm = static_cast<http_message *>(ev_data);
        show_head(hm);
        fwrite(hm->body.p, 1, hm->body.len, stdout);
        s_status = hm->status_code >= 200 && hm->status_code < 300 ? 0 : 1;
        c->flags |= VN_F_CLOSE_IMMEDIATELY;
    } else if (ev == VN_EV_CLOSE && s_status < 0) {
        fprintf(stderr, "connection closed without an answer\n");
        s_status = 1;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || argv[1][0] == '-') {
        fprintf(stderr, "usage: %s URL   (such as http://127.0.0.1:8000/)\n", argv[0]);
        return 2;
    }
    s_url = argv[1];
    vn_mgr mgr;
    vn_mgr_init(&mgr, nullptr);
    const char *err = nullptr;
    vn_connect_opts opts{};
    opts.error_string = &err;
    if (vn_connect_http_opt(&mgr, on_event, opts, argv[1], nullptr, nullptr) == nullptr) {
        fprintf(stderr, "%s: %s (a URL looks like http://HOST[:PORT][/PATH])\n", argv[1],
                err != nullptr ? err : "unsupported scheme");
        vn_mgr_free(&mgr);
        return 1;
    }
    double deadline = vn_time() + 30;
    while (s_status < 0 && vn_time() < deadline)
        vn_mgr_poll(&mgr, 100);
    vn_mgr_free(&mgr);
    if (s_status < 0)
        fprintf(stderr, "no answer within 30 s\n");
    return s_status == 0 ? 0 : 1;
}
