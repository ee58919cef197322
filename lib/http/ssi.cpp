// Server-side include pages: the page is scanned as the connection drains, a bounded amount
// per step, like a file; include directives insert files (scanned again when they are pages
// themselves), call directives become VN_EV_SSI_CALL and VN_EV_SSI_CALL_CTX events, and every
// problem, the bounds of one page's work among them, is reported in the document at its place.
#include "http/ssi.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/conn.hpp"
#include "http/handler.hpp"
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

// Output is produced while fewer than this many bytes wait to be sent, and one step reads at
// most kStepBytes of files, so a page never piles up in memory and a page that makes little
// output cannot hold the loop either.
constexpr size_t kSendRoom = 4 * VN_HTTP_FILE_CHUNK;
constexpr size_t kStepBytes = 16 * VN_HTTP_FILE_CHUNK;

// One open file of the document: a page being scanned, or a file copied as it is.
struct level {
    FILE *fp = nullptr;
    std::string path;
    int depth = 0;     // include level of a page
    bool scan = false; // a page, run through the scanner
    char in[VN_HTTP_FILE_CHUNK];
    size_t in_len = 0, in_pos = 0;
    ssi_scanner scanner;
    ~level()
    {
        if (fp != nullptr)
            fclose(fp);
    }
};

} // namespace

struct vn_ssi_page {
    vn_connection *nc;
    // The request, as a copy of its head: the receive buffer it arrived in moves on.
    std::string head;
    http_message request;
    // What the includes need of the options, kept beyond the call that passed them.
    std::string document_root, ssi_pattern;
    vn_serve_http_opts opts;
    std::vector<std::unique_ptr<level>> levels; // the innermost last
    int includes = 0;
    uint64_t bytes = 0;
    bool running = false; // a step is under way (a call event can come back here)
};

namespace
{

vn_ssi_page *page_of(vn_connection *nc, http_message *hm, const vn_serve_http_opts *opts)
{
    vn_http_proto_data *pd = vn_http_get_proto_data(nc);
    if (pd == nullptr)
        return nullptr;
    if (pd->ssi != nullptr)
        return pd->ssi;
    auto *pg = new (std::nothrow) vn_ssi_page{};
    if (pg == nullptr)
        return nullptr;
    pg->nc = nc;
    if (hm != nullptr && hm->message.p != nullptr && hm->body.p >= hm->message.p)
        pg->head.assign(hm->message.p, static_cast<size_t>(hm->body.p - hm->message.p));
    if (vn_parse_http(pg->head.data(), static_cast<int>(pg->head.size()), &pg->request, 1) <= 0)
        pg->request = http_message{};
    pg->request.body = vn_str{nullptr, 0};
    if (opts != nullptr) {
        pg->opts = *opts;
        pg->document_root = opts->document_root != nullptr ? opts->document_root : ".";
        pg->ssi_pattern = opts->ssi_pattern != nullptr ? opts->ssi_pattern : "";
    }
    pg->opts.document_root = pg->document_root.c_str();
    pg->opts.ssi_pattern = pg->ssi_pattern.c_str();
    pd->ssi = pg;
    return pg;
}

void push(vn_ssi_page *pg, FILE *fp, const char *path, int depth, bool scan)
{
    auto lv = std::unique_ptr<level>(new (std::nothrow) level);
    if (lv == nullptr) {
        fclose(fp);
        return;
    }
    lv->fp = fp;
    lv->path = path;
    lv->depth = depth;
    lv->scan = scan;
    lv->scanner.len = 0;
    lv->scanner.in_tag = false;
    pg->levels.push_back(std::move(lv));
}

// What the scanner of one level reports to.
struct scan_ctx {
    vn_ssi_page *pg;
    level *lv;
};

void on_text(void *ctx, const char *p, size_t n)
{
    vn_send_bytes(static_cast<scan_ctx *>(ctx)->pg->nc, p, n);
}

void on_directive(void *ctx, char *d, size_t n)
{
    auto *sc = static_cast<scan_ctx *>(ctx);
    vn_ssi_page *pg = sc->pg;
    std::string_view dir(d, n);
    if (dir.starts_with("include")) {
        // The word and one separator; a directive of the bare word has no argument.
        char *args = d + (n > 8 ? 8 : n);
        vn_do_ssi_include(pg->nc, &pg->request, sc->lv->path.c_str(), args, sc->lv->depth,
                          &pg->opts);
    } else if (dir.starts_with("call")) {
        char *arg = d + (n > 5 ? 5 : n);
        vn_call(pg->nc, nullptr, pg->nc->user_data, VN_EV_SSI_CALL, arg);
        vn_ssi_call_ctx cctx;
        memset(&cctx, 0, sizeof(cctx));
        cctx.request = &pg->request;
        cctx.file = vn_mk_str(sc->lv->path.c_str());
        cctx.arg = vn_mk_str(arg);
        vn_call(pg->nc, nullptr, pg->nc->user_data, VN_EV_SSI_CALL_CTX, &cctx);
    }
    // Any other directive produces nothing.
}

void on_tag_too_large(void *ctx)
{
    auto *sc = static_cast<scan_ctx *>(ctx);
    vn_printf(sc->pg->nc, "%s: SSI tag is too large", sc->lv->path.c_str());
}

// The innermost file is done: a page passes on what its scanner still holds.
void pop(vn_ssi_page *pg)
{
    level *lv = pg->levels.back().get();
    if (lv->scan) {
        scan_ctx sc{pg, lv};
        ssi_scan_end(&lv->scanner, ssi_sink{&sc, on_text, on_directive, on_tag_too_large});
    }
    pg->levels.pop_back();
}

constexpr uint64_t CLOSING = VN_F_SEND_AND_CLOSE | VN_F_CLOSE_IMMEDIATELY;

// Runs the innermost file on until the send buffer is full enough, the step's budget is
// spent, or the document is complete. Returns false once nothing more is to come.
bool run(vn_ssi_page *pg)
{
    vn_connection *nc = pg->nc;
    size_t budget = kStepBytes;
    while (!pg->levels.empty() && budget > 0 && nc->send_mbuf.len < kSendRoom &&
           !(nc->flags & VN_F_CLOSE_IMMEDIATELY)) {
        level *lv = pg->levels.back().get();
        if (lv->in_pos == lv->in_len) {
            if (pg->bytes >= VN_SSI_MAX_PAGE_BYTES) {
                // The rest of the document is cut off; the reader sees where and why.
                vn_printf(nc, "SSI page is too large (%s)", lv->path.c_str());
                pg->levels.clear();
                return false;
            }
            uint64_t left = VN_SSI_MAX_PAGE_BYTES - pg->bytes;
            size_t want = left < sizeof(lv->in) ? static_cast<size_t>(left) : sizeof(lv->in);
            lv->in_len = vn_fread(lv->in, 1, want, lv->fp);
            lv->in_pos = 0;
            if (lv->in_len == 0) {
                pop(pg);
                continue;
            }
            pg->bytes += lv->in_len;
            budget -= lv->in_len < budget ? lv->in_len : budget;
        }
        if (!lv->scan) {
            vn_send_bytes(nc, lv->in + lv->in_pos, lv->in_len - lv->in_pos);
            lv->in_pos = lv->in_len;
            continue;
        }
        // An include adds a level: the new innermost file goes first.
        scan_ctx sc{pg, lv};
        ssi_sink sink{&sc, on_text, on_directive, on_tag_too_large};
        size_t depth = pg->levels.size();
        while (lv->in_pos < lv->in_len && pg->levels.size() == depth && !(nc->flags & CLOSING))
            ssi_scan_byte(&lv->scanner, lv->in[lv->in_pos++], sink);
        if (nc->flags & CLOSING)
            return false; // the application ended the answer in a call
    }
    return !pg->levels.empty() && !(nc->flags & VN_F_CLOSE_IMMEDIATELY);
}

} // namespace

void vn_ssi_page_free(vn_ssi_page **page)
{
    delete *page;
    *page = nullptr;
}

void vn_ssi_transfer_step(vn_connection *nc)
{
    vn_http_proto_data *pd = vn_http_peek_proto_data(nc);
    vn_ssi_page *pg = pd != nullptr ? pd->ssi : nullptr;
    if (pg == nullptr || pg->running)
        return;
    pg->running = true;
    bool more = run(pg);
    // A call event may have ended the connection's HTTP state: look again.
    pd = vn_http_peek_proto_data(nc);
    if (pd == nullptr || pd->ssi != pg)
        return;
    pg->running = false;
    if (!more) {
        vn_ssi_page_free(&pd->ssi);
        // The answer has no length: its end is the close.
        nc->flags |= VN_F_SEND_AND_CLOSE;
    }
}

void vn_send_file_data(vn_connection *nc, FILE *fp)
{
    vn_ssi_page *pg = page_of(nc, nullptr, nullptr);
    if (pg == nullptr) {
        fclose(fp);
        return;
    }
    push(pg, fp, "", 0, false);
}

void vn_send_ssi_file(vn_connection *nc, http_message *hm, const char *path, FILE *fp,
                      int include_level, const vn_serve_http_opts *opts)
{
    vn_ssi_page *pg = page_of(nc, hm, opts);
    if (pg == nullptr || include_level > VN_SSI_MAX_INCLUDE_LEVEL) {
        if (pg != nullptr)
            vn_printf(nc, "SSI #include level is too deep (%s)", path);
        fclose(fp);
        return;
    }
    push(pg, fp, path, include_level, true);
}

void vn_do_ssi_include(vn_connection *nc, http_message *hm, const char *ssi_path, char *args,
                       int include_level, const vn_serve_http_opts *opts)
{
    vn_ssi_page *pg = page_of(nc, hm, opts);
    if (pg == nullptr)
        return;
    char name[VN_SSI_PATH_SIZE];
    ssi_include_form form = ssi_parse_include(args, name, sizeof(name));
    if (form == ssi_include_form::NONE) {
        vn_printf(nc, "Bad SSI #include: [%s]", args);
        return;
    }
    if (++pg->includes > VN_SSI_MAX_INCLUDES) {
        // One page may not make the server open files without end (a page that includes
        // itself several times would open them by the million).
        vn_printf(nc, "SSI #include count is too high (%s)", name);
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
        push(pg, fp, path, include_level + 1, false);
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
    if (vn_http_answering_head(nc)) {
        fclose(fp);
        nc->flags |= VN_F_SEND_AND_CLOSE;
        return;
    }
    vn_send_ssi_file(nc, hm, path, fp, 0, opts);
    if (vn_http_proto_data *pd = vn_http_peek_proto_data(nc); pd == nullptr || pd->ssi == nullptr)
        nc->flags |= VN_F_CLOSE_IMMEDIATELY; // no memory for the page
    else
        vn_ssi_transfer_step(nc);
}
