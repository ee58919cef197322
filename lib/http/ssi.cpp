// Server-side include pages: the page is scanned and the whole document queued while the
// request is handled; include directives insert files (scanned again when they are pages
// themselves), call directives become VN_EV_SSI_CALL and VN_EV_SSI_CALL_CTX events, and every
// problem is reported in the document at the directive's place.
#include "http/ssi.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/conn.hpp"
#include "http/internal.hpp"
#include "http/response.hpp"
#include "http/serve.hpp"
#include "http/serve_internal.hpp"
#include "http/ssi_scan.hpp"
#include "util/file.hpp"
#include "util/log.hpp"

namespace
{

// Opens a regular file for reading. Anything else (a FIFO would block the server until a
// writer comes, a device such as /dev/zero never ends) is refused with *why set.
FILE *open_regular(const char *path, const char **why)
{
    *why = nullptr;
    unique_fd fd(vn_open(path, O_RDONLY | O_NONBLOCK, 0));
    if (!fd) {
        *why = strerror(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return nullptr;
    }
    FILE *fp = fdopen(fd.get(), "rb");
    if (fp == nullptr) {
        *why = strerror(errno);
        return nullptr;
    }
    fd.release(); // the stream owns the descriptor now
    return fp;
}

struct page {
    vn_connection *nc;
    http_message *hm;
    const char *path;
    int level;
    const vn_serve_http_opts *opts;
};

void on_text(void *ctx, const char *p, size_t n)
{
    vn_send_bytes(static_cast<page *>(ctx)->nc, p, n);
}

void on_directive(void *ctx, char *d, size_t n)
{
    auto *pg = static_cast<page *>(ctx);
    std::string_view dir(d, n);
    if (dir.starts_with("include")) {
        // The word and one separator; a directive of the bare word has no argument.
        char *args = d + (n > 8 ? 8 : n);
        vn_do_ssi_include(pg->nc, pg->hm, pg->path, args, pg->level, pg->opts);
    } else if (dir.starts_with("call")) {
        char *arg = d + (n > 5 ? 5 : n);
        vn_call(pg->nc, nullptr, pg->nc->user_data, VN_EV_SSI_CALL, arg);
        vn_ssi_call_ctx cctx;
        memset(&cctx, 0, sizeof(cctx));
        cctx.request = pg->hm;
        cctx.file = vn_mk_str(pg->path);
        cctx.arg = vn_mk_str(arg);
        vn_call(pg->nc, nullptr, pg->nc->user_data, VN_EV_SSI_CALL_CTX, &cctx);
    }
    // Any other directive produces nothing.
}

void on_tag_too_large(void *ctx)
{
    auto *pg = static_cast<page *>(ctx);
    vn_printf(pg->nc, "%s: SSI tag is too large", pg->path);
}

} // namespace

void vn_send_file_data(vn_connection *nc, FILE *fp)
{
    char buf[8192];
    size_t n;
    while ((n = vn_fread(buf, 1, sizeof(buf), fp)) > 0)
        vn_send_bytes(nc, buf, n);
}

void vn_send_ssi_file(vn_connection *nc, http_message *hm, const char *path, FILE *fp,
                      int include_level, const vn_serve_http_opts *opts)
{
    if (include_level > VN_SSI_MAX_INCLUDE_LEVEL) {
        vn_printf(nc, "SSI #include level is too deep (%s)", path);
        return;
    }
    page pg{nc, hm, path, include_level, opts};
    ssi_sink sink{&pg, on_text, on_directive, on_tag_too_large};
    ssi_scanner s;
    s.len = 0;
    s.in_tag = false;
    int c;
    while ((c = getc(fp)) != EOF)
        ssi_scan_byte(&s, static_cast<char>(c), sink);
    ssi_scan_end(&s, sink);
}

void vn_do_ssi_include(vn_connection *nc, http_message *hm, const char *ssi_path, char *args,
                       int include_level, const vn_serve_http_opts *opts)
{
    char name[VN_SSI_PATH_SIZE];
    ssi_include_form form = ssi_parse_include(args, name, sizeof(name));
    if (form == ssi_include_form::NONE) {
        vn_printf(nc, "Bad SSI #include: [%s]", args);
        return;
    }
    // SSI pages are trusted content of the site: the virtual form joins the document root and
    // the name as written, and the abspath form opens any path.
    std::string_view dir;
    const char *prefix = "";
    if (form == ssi_include_form::VIRTUAL) {
        prefix = opts->document_root != nullptr ? opts->document_root : ".";
        dir = "/";
    } else if (form == ssi_include_form::IN_DIR) {
        std::string_view p = ssi_path;
        size_t slash = p.rfind('/');
        dir = slash == std::string_view::npos ? std::string_view{} : p.substr(0, slash + 1);
    }
    char path[VN_SSI_PATH_SIZE];
    size_t plen = strlen(prefix), nlen = strlen(name);
    const char *why = nullptr;
    FILE *fp = nullptr;
    if (plen + dir.size() + nlen >= sizeof(path)) {
        // A cut path could name another file: the include fails instead.
        snprintf(path, sizeof(path), "%s", name);
        why = strerror(ENAMETOOLONG);
    } else {
        memcpy(path, prefix, plen);
        if (!dir.empty())
            memcpy(path + plen, dir.data(), dir.size());
        memcpy(path + plen + dir.size(), name, nlen + 1);
        fp = open_regular(path, &why);
    }
    if (fp == nullptr) {
        vn_printf(nc, "SSI include error: vn_fopen(%s): %s", path, why);
        return;
    }
    if (serve_pattern_match(opts->ssi_pattern, path) != 0)
        vn_send_ssi_file(nc, hm, path, fp, include_level + 1, opts);
    else
        vn_send_file_data(nc, fp);
    fclose(fp);
}

void vn_handle_ssi_request(vn_connection *nc, http_message *hm, const char *path,
                           const vn_serve_http_opts *opts)
{
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%p %s", static_cast<void *>(nc), path));
    const char *why = nullptr;
    FILE *fp = open_regular(path, &why);
    if (fp == nullptr) {
        vn_http_send_error(nc, 404, nullptr);
        return;
    }
    vn_str mime = vn_get_mime_type(path, "text/plain", opts);
    vn_send_response_line(nc, 200, opts->extra_headers);
    vn_printf(nc, "Content-Type: %.*s\r\nConnection: close\r\n\r\n", static_cast<int>(mime.len),
              mime.p);
    // A HEAD answer is the head alone: the page is not scanned, so no call event fires.
    if (!vn_http_answering_head(nc))
        vn_send_ssi_file(nc, hm, path, fp, 0, opts);
    fclose(fp);
    nc->flags |= VN_F_SEND_AND_CLOSE;
}
