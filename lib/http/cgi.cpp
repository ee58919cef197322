// Running a CGI script for a request and relaying its output: the header block becomes a
// status line, the rest streams to the client as fast as the client takes it, and the end of
// the script's output ends the response.
#include "http/cgi.hpp"

#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/conn.hpp"
#include "core/net.hpp"
#include "core/socketpair.hpp"
#include "http/handler.hpp"
#include "http/internal.hpp"
#include "http/response.hpp"
#include "http/serve.hpp"
#include "util/log.hpp"

namespace
{

// Output waiting for the client is bounded: the script's socket is read while fewer than
// kHoldBytes of its output wait in the server, and output moves to the client only while
// fewer than kSendBytes are queued there. A slow client thus stops the script's writes.
constexpr size_t kHoldBytes = 65536; // above the 8192 bytes a header block may take
constexpr size_t kSendBytes = 65536;

double s_timeout = 60.0;
double s_kill_grace = 5.0;

// What the server keeps about a running script, the proto_data of its connection.
struct cgi_state {
    pid_t pgid;        // the script's process group
    bool stdin_open;   // the request body is still being written to the script
    bool head_only;    // a HEAD request: the script's body is dropped
    bool body_dropped; // after the header block of a HEAD answer, or after "Bad headers"
};

void free_state(void *p)
{
    free(p);
}

cgi_state *state_of(vn_connection *cgi)
{
    return cgi->proto_data_destructor == free_state ? static_cast<cgi_state *>(cgi->proto_data)
                                                    : nullptr;
}

// Ends the script's standard input once the body has been written, so that a script that
// reads to the end of its input finishes.
void close_stdin_when_sent(vn_connection *cgi, cgi_state *st)
{
    if (st->stdin_open && cgi->send_mbuf.len == 0 && cgi->sock != -1) {
        shutdown(cgi->sock, SHUT_WR);
        st->stdin_open = false;
    }
}

void arm_timeout(vn_connection *cgi)
{
    vn_set_timer(cgi, s_timeout > 0 ? vn_time() + s_timeout : 0);
}

// Whether anything of a script's process group is still there.
bool group_alive(pid_t pgid)
{
    return pgid > 0 && (kill(-pgid, 0) == 0 || errno == EPERM);
}

// Scripts whose relay is over (their client left, or their time-out struck) but that may
// still run: each is let be until it ends by itself or its deadline passes. At the deadline
// it is sent SIGTERM, and SIGKILL after the grace period if it is still there (a script may
// ignore SIGTERM). Their connections are gone, so the HTTP handler's poll of a listener ticks
// this list (vn_cgi_tick).
struct orphan {
    pid_t pgid;
    double deadline; // 0: none (no time-out)
    bool terminating;
};
std::vector<orphan> s_orphans;

void adopt(pid_t pgid, double deadline, bool terminating)
{
    if (group_alive(pgid))
        s_orphans.push_back(orphan{pgid, deadline, terminating});
}

// The script's time-out struck: SIGTERM now, SIGKILL after the grace.
void end_script(cgi_state *st)
{
    if (st == nullptr || st->pgid <= 0)
        return;
    kill(-st->pgid, SIGTERM);
    adopt(st->pgid, vn_time() + (s_kill_grace > 0 ? s_kill_grace : 0), true);
    st->pgid = 0;
}

// Turns the header block at the front of the held output into the status line, or answers
// "Bad headers". Returns false while the block is incomplete.
bool read_head(vn_connection *cgi, cgi_state *st, vn_connection *nc)
{
    vn_cgi_head h = vn_cgi_read_head(cgi->recv_mbuf.buf, cgi->recv_mbuf.len);
    if (h.block_len == 0)
        return false;
    nc->flags &= ~VN_F_USER_1;
    if (h.block_len < 0) {
        VN_LOG(KT_LOG_DEBUG, ("%p bad CGI header block", static_cast<void *>(cgi)));
        // The error is a whole response with its own length: nothing of the script may
        // follow it, or the client would read it as another response.
        vn_http_send_error(nc, 500, "Bad headers");
        mbuf_clear(&cgi->recv_mbuf);
        if (st != nullptr)
            st->body_dropped = true;
        cgi->flags |= VN_F_CLOSE_IMMEDIATELY;
        return true;
    }
    vn_send(nc, h.line, static_cast<int>(strlen(h.line)));
    if (!h.has_date) {
        // Like every other answer of the server, this one carries the date, unless the script
        // gave its own (a second one would contradict it).
        char date[VN_HTTP_DATE_SIZE];
        http_current_date(date, sizeof(date));
        vn_printf(nc, "Date: %s\r\n", date);
    }
    if (st != nullptr && st->head_only) {
        vn_send_bytes(nc, cgi->recv_mbuf.buf, static_cast<size_t>(h.block_len));
        mbuf_clear(&cgi->recv_mbuf);
        st->body_dropped = true;
    }
    return true;
}

// Moves held output to the client as far as its send buffer has room (all of it when
// `all`), turning the header block into the status line first.
void pump(vn_connection *cgi, bool all)
{
    auto *nc = static_cast<vn_connection *>(cgi->user_data);
    cgi_state *st = state_of(cgi);
    if (nc == nullptr)
        return;
    if ((nc->flags & VN_F_USER_1) && !read_head(cgi, st, nc))
        return;
    if (st != nullptr && st->body_dropped) {
        mbuf_clear(&cgi->recv_mbuf);
        return;
    }
    size_t n = cgi->recv_mbuf.len;
    if (!all) {
        size_t room = nc->send_mbuf.len < kSendBytes ? kSendBytes - nc->send_mbuf.len : 0;
        n = n < room ? n : room;
    }
    if (n == 0)
        return;
    vn_send_bytes(nc, cgi->recv_mbuf.buf, n);
    mbuf_remove(&cgi->recv_mbuf, n);
}

// The script's output has ended, or the relay stops.
void on_cgi_close(vn_connection *cgi)
{
    auto *nc = static_cast<vn_connection *>(cgi->user_data);
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%p CLOSE", static_cast<void *>(cgi)));
    if (nc == nullptr)
        return; // the client went away first: the script finds its output closed
    // The script ended its output: whatever of it goes on is no longer this answer's.
    if (cgi_state *st = state_of(cgi))
        st->pgid = 0;
    pump(cgi, true);
    if (nc->flags & VN_F_USER_1) {
        // The output ended inside (or before) the header block: the client still gets an
        // answer (RFC 3875, section 6.1).
        nc->flags &= ~VN_F_USER_1;
        vn_http_send_error(nc, 500, "Bad headers");
    }
    if (vn_http_proto_data *pd = vn_http_peek_proto_data(nc))
        if (pd->cgi_conn == cgi)
            vn_http_free_proto_data_cgi(&pd->cgi_conn);
    nc->flags |= VN_F_SEND_AND_CLOSE;
}

// No output for the whole time-out while the client was ready for more.
void on_timeout(vn_connection *cgi, cgi_state *st)
{
    auto *nc = static_cast<vn_connection *>(cgi->user_data);
    if (nc->send_mbuf.len >= kSendBytes) {
        arm_timeout(cgi); // the client holds the script up, not the other way round
        return;
    }
    VN_LOG(KT_LOG_DEBUG, ("%p CGI script timed out", static_cast<void *>(cgi)));
    end_script(st);
    if (nc->flags & VN_F_USER_1) {
        nc->flags &= ~VN_F_USER_1;
        vn_http_send_error(nc, 504, "CGI time-out");
    }
    if (st != nullptr)
        st->body_dropped = true;
    cgi->flags |= VN_F_CLOSE_IMMEDIATELY;
}

} // namespace

void vn_cgi_set_timeout(double seconds)
{
    s_timeout = seconds;
}

void vn_cgi_set_kill_grace(double seconds)
{
    s_kill_grace = seconds;
}

void vn_http_free_proto_data_cgi(vn_connection **slot)
{
    if (vn_connection *cgi = *slot) {
        // The script goes on until it finds its output closed; its time-out still ends it
        // if it produces nothing.
        if (cgi_state *st = state_of(cgi); st != nullptr && st->pgid > 0) {
            adopt(st->pgid, s_timeout > 0 ? cgi->ev_timer_time : 0, false);
            st->pgid = 0;
        }
        cgi->flags |= VN_F_CLOSE_IMMEDIATELY;
        cgi->user_data = nullptr;
    }
    *slot = nullptr;
}

void vn_cgi_tick(double now)
{
    for (size_t i = 0; i < s_orphans.size();) {
        orphan &o = s_orphans[i];
        bool done = !group_alive(o.pgid);
        if (!done && o.deadline > 0 && now >= o.deadline) {
            if (o.terminating) {
                kill(-o.pgid, SIGKILL);
                done = true;
            } else {
                VN_LOG(KT_LOG_DEBUG, ("CGI script group %d timed out", static_cast<int>(o.pgid)));
                kill(-o.pgid, SIGTERM);
                o.terminating = true;
                o.deadline = now + (s_kill_grace > 0 ? s_kill_grace : 0);
            }
        }
        if (done) {
            s_orphans[i] = s_orphans.back();
            s_orphans.pop_back();
        } else {
            i++;
        }
    }
}

void vn_cgi_on_http_event(vn_connection *nc, int ev)
{
    vn_http_proto_data *pd = vn_http_peek_proto_data(nc);
    if (pd == nullptr || pd->cgi_conn == nullptr)
        return;
    if (ev == VN_EV_RECV) {
        // The answer ends with the connection, so nothing that arrives now can be answered;
        // it is dropped rather than held.
        mbuf_clear(&nc->recv_mbuf);
    }
    pump(pd->cgi_conn, false);
}

void vn_cgi_ev_handler(vn_connection *cgi, int ev, void *ev_data)
{
    (void)ev_data;
    cgi_state *st = state_of(cgi);
    if (ev == VN_EV_CLOSE) {
        on_cgi_close(cgi);
        return;
    }
    if (cgi->user_data == nullptr) {
        cgi->flags |= VN_F_CLOSE_IMMEDIATELY;
        return;
    }
    switch (ev) {
    case VN_EV_RECV:
        arm_timeout(cgi);
        pump(cgi, false);
        break;
    case VN_EV_SEND:
        if (st != nullptr)
            close_stdin_when_sent(cgi, st);
        break;
    case VN_EV_TIMER:
        on_timeout(cgi, st);
        break;
    default:
        break;
    }
}

void vn_handle_cgi(vn_connection *nc, const char *prog, const vn_str *path_info, http_message *hm,
                   const vn_serve_http_opts *opts)
{
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%p [%s]", static_cast<void *>(nc), prog));
    vn_http_proto_data *pd = vn_http_get_proto_data(nc);
    if (pd == nullptr || pd->cgi_conn != nullptr) {
        vn_http_send_error(nc, 500, "CGI failure");
        return;
    }

    vn_cgi_env_block blk;
    vn_prepare_cgi_environment(nc, prog, path_info, hm, opts, &blk);
    if (blk.overflow != VN_CGI_FULL_NONE) {
        // A script that misses some of its variables (QUERY_STRING, CONTENT_LENGTH, PATH)
        // would act on a request it was not sent.
        VN_LOG(KT_LOG_DEBUG, ("%p CGI environment too large", static_cast<void *>(nc)));
        vn_http_send_error(nc, blk.overflow == VN_CGI_FULL_HEADERS ? 431 : 414, nullptr);
        return;
    }

    char dir[4096];
    const char *program = prog;
    const char *slash = strrchr(prog, '/');
    if (slash == nullptr) {
        strcpy(dir, ".");
    } else {
        size_t n = static_cast<size_t>(slash - prog);
        if (n >= sizeof(dir))
            n = sizeof(dir) - 1;
        memcpy(dir, prog, n);
        dir[n] = '\0';
        if (n == 0)
            strcpy(dir, "/");
        program = slash + 1;
    }

    // A local socket pair: one system call, no port on which another local process could
    // connect before the script does, and no loopback TCP in between.
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
        nc->flags |= VN_F_CLOSE_IMMEDIATELY;
        return;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);

    auto *st = static_cast<cgi_state *>(calloc(1, sizeof(cgi_state)));
    int pid =
        st != nullptr ? vn_start_process(opts->cgi_interpreter, program, blk.vars, dir, sp[1]) : 0;
    vn_connection *cgi = pid != 0 ? vn_add_sock(nc->mgr, sp[0], vn_cgi_ev_handler) : nullptr;
    if (cgi == nullptr) {
        if (pid != 0)
            kill(-pid, SIGKILL);
        free(st);
        vn_socketpair_close(&sp[0]);
        vn_http_send_error(nc, 500, "CGI failure");
    } else {
        st->pgid = pid;
        st->stdin_open = true;
        st->head_only = vn_http_answering_head(nc) != 0;
        cgi->proto_data = st;
        cgi->proto_data_destructor = free_state;
        cgi->recv_mbuf_limit = kHoldBytes;
        cgi->user_data = nc;
        pd->cgi_conn = cgi;
        nc->flags |= VN_F_USER_1;
        if (hm->body.len > 0)
            vn_send_bytes(cgi, hm->body.p, hm->body.len);
        close_stdin_when_sent(cgi, st);
        arm_timeout(cgi);
        // The answer ends with the connection: nothing after this request can be answered.
        mbuf_clear(&nc->recv_mbuf);
    }
    vn_socketpair_close(&sp[1]);
}
