// Sending one file: opening it without blocking, resolving the range, queuing the head, and
// the transfer that streams the rest as the send buffer drains (or, when chosen, with
// sendfile() while nothing else is queued).
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "core/conn.hpp"
#include "core/iface.hpp"
#include "core/internal.hpp"
#include "core/net.hpp"
#include "http/handler.hpp"
#include "http/internal.hpp"
#include "http/response.hpp"
#include "http/serve_internal.hpp"
#include "http/ssi.hpp"
#include "util/file.hpp"
#include "util/file_cache.hpp"
#include "util/log.hpp"

namespace
{

// Most file steps moved by sendfile() in one transfer step, in as few calls as the socket
// allows: a connection whose socket takes everything still leaves the loop after this much,
// so that others get their turn.
constexpr size_t kMaxSendfileSteps = 16;
constexpr int kMaxSendfileCalls = 16;

int64_t bytes_left(const vn_http_file_transfer *f)
{
    return f->total_len > f->sent_len ? f->total_len - f->sent_len : 0;
}

// The file gave fewer bytes than the head announced (it shrank, or reading failed): the peer
// would wait for the missing bytes forever, so the connection ends instead.
void end_early(vn_connection *c, vn_http_file_transfer *f)
{
    VN_LOG(KT_LOG_DEBUG, ("%p file ended after %d of %d bytes", static_cast<void *>(c),
                          static_cast<int>(f->sent_len), static_cast<int>(f->total_len)));
    c->flags |= VN_F_SEND_AND_CLOSE;
    vn_http_free_proto_data_file(f);
}

// sendfile() is used only where it cannot hide anything: on a TCP socket of the socket
// interface or the epoll interface, which sends the same way (another interface moves bytes
// its own way), without a traffic dump, which would
// miss the bytes. It writes only while nothing is queued, so nothing is reordered.
bool may_send_directly(const vn_connection *c)
{
    const vn_mgr *m = c->mgr;
    return m->file_sendfile != 0 && m->hexdump_file == nullptr && c->sock >= 0 &&
           !(c->flags & (VN_F_UDP | VN_F_CLOSE_IMMEDIATELY)) && c->iface != nullptr &&
           (c->iface->vtable == &vn_socket_iface_vtable ||
            c->iface->vtable == &vn_default_iface_vtable ||
            c->iface->vtable == &vn_epoll_iface_vtable);
}

// Moves file bytes from the file to the socket while the socket takes all it is given. The
// stream is unbuffered, so the descriptor's offset is the stream's position and a later read
// step goes on where this stopped. Returns false when the file ended early.
bool send_directly(vn_connection *c, vn_http_file_transfer *f, size_t step)
{
    int fd = fileno(f->fp);
    size_t budget = step <= SIZE_MAX / kMaxSendfileSteps ? step * kMaxSendfileSteps : SIZE_MAX;
    for (int i = 0; i < kMaxSendfileCalls && budget > 0 && bytes_left(f) > 0; i++) {
        int64_t left = bytes_left(f);
        size_t want = static_cast<uint64_t>(left) < budget ? static_cast<size_t>(left) : budget;
        ssize_t n = sendfile(c->sock, fd, nullptr, want);
        if (n < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == EINVAL ||
                err == ENOSYS)
                return true; // the socket is full, or the file needs the read step
            VN_LOG(KT_LOG_DEBUG, ("%p sendfile failed: %d", static_cast<void *>(c), err));
            c->flags |= VN_F_CLOSE_IMMEDIATELY; // as a failed send does
            return true;
        }
        if (n == 0)
            return false;
        f->sent_len += n;
        budget -= static_cast<size_t>(n);
        c->last_io_time = vn_now_secs();
        VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%p sent %d (total %d)", static_cast<void *>(c),
                                      static_cast<int>(n), static_cast<int>(f->sent_len)));
        if (static_cast<size_t>(n) < want)
            return true; // the socket is full
    }
    return true;
}

// Queues the file's next bytes while the send buffer holds fewer than one step. Steps up to
// VN_HTTP_FILE_CHUNK go through a buffer on the stack; larger ones are read straight into
// the send buffer. Returns false when the file ended early or memory ran out.
bool queue_step(vn_connection *c, vn_http_file_transfer *f, size_t step)
{
    size_t room = c->send_mbuf.len < step ? step - c->send_mbuf.len : 0;
    int64_t left = bytes_left(f);
    if (static_cast<uint64_t>(left) < room)
        room = static_cast<size_t>(left);
    if (room == 0)
        return true;
    size_t n = 0;
    if (room <= VN_HTTP_FILE_CHUNK) {
        char buf[VN_HTTP_FILE_CHUNK];
        n = vn_fread(buf, 1, room, f->fp);
        if (n > 0)
            vn_send(c, buf, static_cast<int>(n));
    } else {
        mbuf *out = &c->send_mbuf;
        if (mbuf_reserve(out, room) == 0) {
            // As vn_send does without memory: nothing more may reach the peer.
            VN_LOG(KT_LOG_ERROR, ("%p cannot queue %d file bytes", static_cast<void *>(c),
                                  static_cast<int>(room)));
            c->flags |= VN_F_CLOSE_IMMEDIATELY;
            vn_http_free_proto_data_file(f);
            return false;
        }
        n = vn_fread(out->buf + out->len, 1, room, f->fp);
        out->len += n;
        c->last_io_time = vn_now_secs();
    }
    if (n == 0) {
        end_early(c, f);
        return false;
    }
    f->sent_len += static_cast<int64_t>(n);
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%p sent %d (total %d)", static_cast<void *>(c),
                                  static_cast<int>(n), static_cast<int>(f->sent_len)));
    return true;
}

// The room the first transfer step would have for the body: the file step less what is
// queued, and at most VN_HTTP_FILE_CHUNK.
size_t whole_body_room(const vn_connection *c)
{
    size_t step = c->mgr->file_step != 0 ? c->mgr->file_step : VN_HTTP_FILE_CHUNK;
    size_t room = c->send_mbuf.len < step ? step - c->send_mbuf.len : 0;
    return room < VN_HTTP_FILE_CHUNK ? room : VN_HTTP_FILE_CHUNK;
}

// A body that fits in that room is read at once with pread() (or copied from the bytes the
// file cache keeps) and queued behind its head, as that step would queue it, without a
// stream and a transfer. Returns false when it does not fit.
bool send_whole_body(vn_connection *c, const opened_file &file, int64_t first, int64_t length)
{
    if (length <= 0 || static_cast<uint64_t>(length) > whole_body_room(c))
        return false;
    size_t want = static_cast<size_t>(length);
    if (file.bytes != nullptr) {
        // The range was resolved against the status the bytes belong to.
        vn_send(c, file.bytes + first, static_cast<int>(want));
        VN_LOG(KT_LOG_DEBUG, ("%p done, %d bytes", static_cast<void *>(c), static_cast<int>(want)));
        return true;
    }
    char buf[VN_HTTP_FILE_CHUNK];
    ssize_t n = pread(file.fd(), buf, want, static_cast<off_t>(first));
    if (n > 0)
        vn_send(c, buf, static_cast<int>(n));
    if (n < 0 || static_cast<size_t>(n) < want) {
        // Shrunk or failed since its size was read: as a transfer that ends early.
        VN_LOG(KT_LOG_DEBUG, ("%p file ended after %d of %d bytes", static_cast<void *>(c),
                              static_cast<int>(n > 0 ? n : 0), static_cast<int>(length)));
        c->flags |= VN_F_SEND_AND_CLOSE;
        return true;
    }
    VN_LOG(KT_LOG_DEBUG, ("%p done, %d bytes", static_cast<void *>(c), static_cast<int>(n)));
    return true;
}

// Whether the answer to hm from a file of status st will stream its body: it has one, and it
// is larger than the room of the first step even before the head is queued.
bool body_streams(const vn_connection *c, http_message *hm, const struct stat *st)
{
    if (vn_http_sv(hm->method) == "HEAD")
        return false;
    byte_range range = resolve_range(hm, st);
    return range.length > 0 && static_cast<uint64_t>(range.length) > whole_body_room(c);
}

vn_file_cache *cache_of(const vn_connection *c)
{
    return c->mgr != nullptr ? c->mgr->file_cache : nullptr;
}

// open() for an answer, not blocking (a FIFO must not stall the server); short of
// descriptors, the files the manager keeps open are given back and the open is tried again.
int open_for_answer(const vn_connection *c, const char *path)
{
    return file_cache_open_path(cache_of(c), path);
}

// The status of an answer whose file could not be opened (errno err), or is no regular file.
int open_error_status(int err)
{
    return err == ENOENT ? 404 : err == EACCES ? 403 : 500;
}
int not_regular_status(const struct stat &st)
{
    return S_ISDIR(st.st_mode) ? 500 : 403;
}

// The file to answer with and its status *st: the one the lookup opened (known_st describes
// it), the file cache's, or the path opened here. The cache's descriptor serves only bodies
// read at once: for a body that streams the path is opened as usual. Opening does not block
// (a FIFO must not stall the server), and the status comes from the open descriptor, so the
// size and dates describe exactly the file that is sent. Returns 0, or the error status.
int take_file(vn_connection *nc, http_message *hm, const char *path, const struct stat *known_st,
              opened_file *file, struct stat *st)
{
    if (*file && known_st != nullptr) {
        *st = *known_st;
    } else if (vn_file_cache *cache = cache_of(nc); cache != nullptr) {
        *file = opened_file();
        file_cache_hit hit;
        int r = file_cache_open(cache, path, &hit);
        if (r < 0)
            return open_error_status(errno);
        if (r == 0)
            return not_regular_status(hit.st);
        file->borrowed = hit.fd;
        file->bytes = hit.bytes;
        *st = hit.st;
    } else {
        *file = opened_file();
    }
    if (file->borrowed >= 0 && body_streams(nc, hm, st))
        *file = opened_file();
    if (*file)
        return 0;
    file->owned = unique_fd(open_for_answer(nc, path));
    if (!file->owned)
        return open_error_status(vn_get_errno());
    if (fstat(file->owned.get(), st) != 0)
        return 500;
    return S_ISREG(st->st_mode) ? 0 : not_regular_status(*st);
}

// A descriptor of its own for streaming the file whose head, made from st, is queued: the
// path opened again, provided it is still that file with that size and modification time;
// -1 otherwise (it changed during this loop turn).
int reopen_same(const vn_connection *c, const char *path, const struct stat &st)
{
    unique_fd fd(open_for_answer(c, path));
    struct stat now;
    if (!fd || fstat(fd.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino ||
        now.st_size != st.st_size || now.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != st.st_mtim.tv_nsec)
        return -1;
    return fd.release();
}

} // namespace

void vn_http_transfer_file_data(vn_connection *c)
{
    vn_http_proto_data *pd = vn_http_peek_proto_data(c);
    if (pd == nullptr || pd->file.fp == nullptr)
        return;
    vn_http_file_transfer *f = &pd->file;
    if (pd->msg_flags & VN_HTTP_MSG_HEAD) {
        f->sent_len = f->total_len; // the head announced the length; no body follows
    } else {
        size_t step = c->mgr->file_step != 0 ? c->mgr->file_step : VN_HTTP_FILE_CHUNK;
        bool queue = true;
        if (may_send_directly(c)) {
            if (vn_send_queued(c) == 0) { // shared pieces count: nothing may be overtaken
                if (!send_directly(c, f, step)) {
                    end_early(c, f);
                    return;
                }
                if (c->flags & VN_F_CLOSE_IMMEDIATELY) {
                    vn_http_free_proto_data_file(f);
                    return;
                }
                // What is left waits for the socket: one queued step keeps writability
                // watched, and the VN_EV_SEND that empties the buffer brings the next
                // direct sends.
            } else {
                // The buffer drains first; a rest of at most one step (a small file behind
                // its head) goes out with it.
                queue = static_cast<uint64_t>(bytes_left(f)) <= step;
            }
        }
        if (queue && !queue_step(c, f, step))
            return;
    }
    if (f->sent_len >= f->total_len) {
        VN_LOG(KT_LOG_DEBUG,
               ("%p done, %d bytes", static_cast<void *>(c), static_cast<int>(f->sent_len)));
        if (f->keep_alive == 0)
            c->flags |= VN_F_SEND_AND_CLOSE;
        vn_http_free_proto_data_file(f);
    }
}

void serve_file(vn_connection *nc, http_message *hm, const char *path, opened_file file,
                const struct stat *known_st, const vn_str mime_type, const vn_str extra_headers)
{
    VN_LOG(KT_LOG_DEBUG, ("%p [%s] %.*s", (void *)nc, path, (int)mime_type.len,
                          mime_type.p != nullptr ? mime_type.p : ""));

    struct stat st;
    int code = take_file(nc, hm, path, known_st, &file, &st);
    vn_http_proto_data *pd = code == 0 ? vn_http_get_proto_data(nc) : nullptr;
    if (code == 0 && pd == nullptr)
        code = 500;
    if (code != 0) {
        vn_http_send_error(nc, code, "Open failed");
        return;
    }

    byte_range range = resolve_range(hm, &st);
    file_head head{};
    head.status = range.status;
    head.extra_headers = extra_headers;
    head.st = &st;
    head.keep_alive = vn_http_keeps_alive(hm);
    head.mime_type = mime_type;
    head.length = range.length;
    head.range_first = range.first;
    head.range_last = range.last;
    queue_file_head(nc, head);

    if (vn_http_sv(hm->method) == "HEAD" || range.length == 0) {
        // A response to HEAD is the head alone (RFC 9110, 9.3.2); a body would be read by a
        // keep-alive client as the start of the next response. Nothing to stream either for
        // an empty file or an unsatisfiable range.
        if (!head.keep_alive)
            nc->flags |= VN_F_SEND_AND_CLOSE;
        return;
    }

    // One transfer per connection: a previous one still running is ended here.
    vn_http_free_proto_data_file(&pd->file);
    if (send_whole_body(nc, file, range.first, range.length)) {
        if (!head.keep_alive)
            nc->flags |= VN_F_SEND_AND_CLOSE;
        return;
    }
    // The stream needs a descriptor of its own. The cache's one only reaches here when the
    // head left too little room for the body (the check above could not count the head).
    unique_fd own = file.owned ? std::move(file.owned) : unique_fd(reopen_same(nc, path, st));
    if (!own) {
        // As a file that ends early: the head goes out, and the connection ends after it.
        VN_LOG(KT_LOG_DEBUG, ("%p %s changed while it was being answered", (void *)nc, path));
        nc->flags |= VN_F_SEND_AND_CLOSE;
        return;
    }
    // The transfer reads in steps into its own buffer; a stream buffer would only add a copy
    // and an allocation per request.
    FILE *fp = fdopen(own.get(), "rb");
    if (fp == nullptr || fseeko(fp, (off_t)range.first, SEEK_SET) != 0) {
        // The head is queued already: without the body, nothing more may reach the peer.
        VN_LOG(KT_LOG_ERROR, ("%p cannot stream %s", (void *)nc, path));
        if (fp != nullptr) {
            own.release();
            fclose(fp);
        }
        nc->flags |= VN_F_CLOSE_IMMEDIATELY;
        return;
    }
    own.release();
    setvbuf(fp, nullptr, _IONBF, 0);
    pd->file.fp = fp;
    pd->file.total_len = range.length;
    pd->file.sent_len = 0;
    pd->file.keep_alive = head.keep_alive ? 1 : 0;
    pd->file.kind = VN_HTTP_FILE_SEND;
    vn_http_transfer_file_data(nc);
}

void vn_http_serve_file2(vn_connection *nc, const char *path, http_message *hm,
                         const vn_serve_http_opts *opts)
{
    if (serve_pattern_match(opts->ssi_pattern, path) != 0) {
        vn_handle_ssi_request(nc, hm, path, opts);
        return;
    }
    vn_http_serve_file(nc, hm, path, vn_get_mime_type(path, "text/plain", opts),
                       vn_mk_str(opts->extra_headers));
}

void vn_http_serve_file(vn_connection *nc, http_message *hm, const char *path,
                        const vn_str mime_type, const vn_str extra_headers)
{
    serve_file(nc, hm, path, opened_file(), nullptr, mime_type, extra_headers);
}
