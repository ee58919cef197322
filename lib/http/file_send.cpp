// Sending one file: opening it without blocking, resolving the range, queuing the head and
// starting the transfer that streams the rest as the send buffer drains.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/conn.hpp"
#include "core/net.hpp"
#include "http/handler.hpp"
#include "http/internal.hpp"
#include "http/response.hpp"
#include "http/serve_internal.hpp"
#include "http/ssi.hpp"
#include "util/file.hpp"
#include "util/log.hpp"

void serve_file(vn_connection *nc, http_message *hm, const char *path, unique_fd file,
                const struct stat *known_st, const vn_str mime_type, const vn_str extra_headers)
{
    VN_LOG(KT_LOG_DEBUG, ("%p [%s] %.*s", (void *)nc, path, (int)mime_type.len,
                          mime_type.p != nullptr ? mime_type.p : ""));

    // Opened without blocking (a FIFO must not stall the server) and checked on the open
    // descriptor, so the size and dates describe exactly the file that is sent.
    struct stat st;
    int code = 0;
    int fd = -1;
    if (file && known_st != nullptr) {
        fd = file.release();
        st = *known_st;
    } else if ((fd = vn_open(path, O_RDONLY | O_NONBLOCK, 0)) < 0) {
        int err = vn_get_errno();
        code = err == ENOENT ? 404 : err == EACCES ? 403 : 500;
    } else if (fstat(fd, &st) != 0) {
        code = 500;
    } else if (!S_ISREG(st.st_mode)) {
        code = S_ISDIR(st.st_mode) ? 500 : 403;
    }
    FILE *fp = nullptr;
    if (code == 0) {
        fp = fdopen(fd, "rb");
        if (fp == nullptr)
            code = 500;
    }
    vn_http_proto_data *pd = code == 0 ? vn_http_get_proto_data(nc) : nullptr;
    if (code == 0 && pd == nullptr)
        code = 500;
    if (code != 0) {
        if (fp != nullptr)
            fclose(fp);
        else if (fd >= 0)
            close(fd);
        vn_http_send_error(nc, code, "Open failed");
        return;
    }
    // The transfer reads in steps into its own buffer; a stream buffer would only add a copy
    // and an allocation per request.
    setvbuf(fp, nullptr, _IONBF, 0);

    byte_range range = resolve_range(hm, &st);
    if (range.status == 206 && fseeko(fp, (off_t)range.first, SEEK_SET) != 0) {
        fclose(fp);
        vn_http_send_error(nc, 500, "Seek failed");
        return;
    }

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
        fclose(fp);
        if (!head.keep_alive)
            nc->flags |= VN_F_SEND_AND_CLOSE;
        return;
    }

    // One transfer per connection: a previous one still running is ended here.
    vn_http_free_proto_data_file(&pd->file);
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
    serve_file(nc, hm, path, unique_fd(), nullptr, mime_type, extra_headers);
}
