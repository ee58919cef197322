// Directory listings: the HTML page, one row per visible entry, sent as a chunked body.
#include "http/listing.hpp"

#include <dirent.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/conn.hpp"
#include "http/handler.hpp"
#include "http/internal.hpp"
#include "http/response.hpp"
#include "http/serve.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/url.hpp"

namespace
{

// The two pieces of the sorting script, inserted one after the other into the head.
constexpr const char sort_script_head[] =
    "<script>function srt(tb, sc, so, d) {var tr = Array.prototype.slice.call(tb.rows, 0),tr "
    "= tr.sort(function (a, b) { var c1 = a.cells[sc], c2 = b.cells[sc],n1 = c1.getAttribute("
    "'name'), n2 = c2.getAttribute('name'), t1 = a.cells[2].getAttribute('name'), t2 = b.cell"
    "s[2].getAttribute('name'); return so * (t1 < 0 && t2 >= 0 ? -1 : t2 < 0 && t1 >= 0 ? 1 :"
    " n1 ? parseInt(n2) - parseInt(n1) : c1.textContent.trim().localeCompare(c2.textContent.t"
    "rim())); });";
constexpr const char sort_script_tail[] =
    "for (var i = 0; i < tr.length; i++) tb.appendChild(tr[i]); if (!d) window.location.hash "
    "= ('sc=' + sc + '&so=' + so); };window.onload = function() {var tb = document.getElement"
    "ById('tb');var m = /sc=([012]).so=(1|-1)/.exec(window.location.hash) || [0, 2, 1];var sc"
    " = m[1], so = m[2]; document.onclick = function(ev) { var c = ev.target.rel; if (c) {if "
    "(c == sc) so *= -1; srt(tb, c, so); sc = c; ev.preventDefault();}};srt(tb, sc, so, true)"
    ";}</script>";

// Longest "dir/name" looked up while scanning.
constexpr size_t max_entry_path = 4096;
// A name escaped for the page: names are at most 255 bytes, and escaping "<" quadruples it.
constexpr size_t max_escaped_name = 4096;

// Units of the size column.
constexpr int64_t kib = 1024;
constexpr int64_t mib = 1024 * kib;
constexpr int64_t gib = 1024 * mib;

bool is_head_request(const http_message *hm)
{
    return vn_vcmp(&hm->method, "HEAD") == 0;
}

} // namespace

void vn_escape(const char *src, char *dst, size_t dst_len)
{
    if (dst_len == 0)
        return;
    // Room for one more "&lt;" and the NUL is kept at every step.
    size_t limit = dst_len > 5 ? dst_len - 5 : 0;
    size_t j = 0;
    for (; *src != '\0' && j < limit; src++) {
        if (*src == '<') {
            memcpy(dst + j, "&lt;", 4);
            j += 4;
        } else {
            dst[j++] = *src;
        }
    }
    dst[j] = '\0';
}

void vn_send_directory_listing(vn_connection *nc, const char *dir, http_message *hm,
                               const vn_serve_http_opts *opts)
{
    // The page is sent as it is built, and the connection closes after it. An HTTP/1.0 client
    // cannot read chunked framing (RFC 9112, section 6.1): its body simply ends at the close.
    bool chunked = vn_vcmp(&hm->protocol, "HTTP/1.1") == 0;
    vn_send_response_line(nc, 200, opts->extra_headers);
    if (chunked)
        vn_printf(nc, "%s: %s\r\n", "Transfer-Encoding", "chunked");
    vn_printf(nc, "%s: %s\r\n%s\r\n", "Content-Type", "text/html; charset=utf-8",
              "Connection: close\r\n");
    nc->flags |= VN_F_SEND_AND_CLOSE;
    // A response to HEAD is the head alone.
    if (is_head_request(hm))
        return;
    vn_http_proto_data *pd = chunked ? nullptr : vn_http_get_proto_data(nc);
    if (!chunked && pd == nullptr) {
        nc->flags |= VN_F_CLOSE_IMMEDIATELY;
        return;
    }
    if (pd != nullptr)
        pd->msg_flags |= VN_HTTP_MSG_PLAIN_BODY;

    // The URI as NUL-terminated text, then escaped; every "<" grows by three bytes.
    size_t ulen = hm->uri.len;
    size_t esc_size = ulen * 4 + 6;
    char *raw = static_cast<char *>(malloc(ulen + 1 + esc_size));
    if (raw == nullptr) {
        nc->flags |= VN_F_CLOSE_IMMEDIATELY;
        return;
    }
    char *esc = raw + ulen + 1;
    if (ulen > 0)
        memcpy(raw, hm->uri.p, ulen);
    raw[ulen] = '\0';
    vn_escape(raw, esc, esc_size);
    int elen = (int)strlen(esc);
    vn_printf_http_chunk(
        nc,
        "<html><head><title>Index of %.*s</title>%s%s<style>th,td {text-align: left; "
        "padding-right: 1em; font-family: monospace; }</style></head>\n<body><h1>Index of "
        "%.*s</h1>\n<table cellpadding=0><thead><tr><th><a href=# rel=0>Name</a></th><th><a "
        "href=# rel=1>Modified</a></th><th><a href=# rel=2>Size</a></th></tr><tr><td "
        "colspan=3><hr></td></tr>\n</thead>\n<tbody id=tb>",
        elen, esc, sort_script_head, sort_script_tail, elen, esc);
    free(raw);

    vn_scan_directory(nc, dir, opts, vn_print_dir_entry);

    vn_printf_http_chunk(nc,
                         "</tbody><tr><td colspan=3><hr></td></tr>\n</table>\n<address>%s</"
                         "address>\n</body></html>",
                         vn_version_header);
    if (pd != nullptr)
        pd->msg_flags &= ~VN_HTTP_MSG_PLAIN_BODY;
    else
        vn_send_http_chunk(nc, "", 0);
}

void vn_scan_directory(vn_connection *nc, const char *dir, const vn_serve_http_opts *opts,
                       void (*func)(vn_connection *nc, const char *name, struct stat *st))
{
    VN_LOG(KT_LOG_DEBUG, ("%p [%s]", (void *)nc, dir));
    DIR *dirp = opendir(dir);
    if (dirp == nullptr) {
        VN_LOG(KT_LOG_DEBUG, ("%p opendir(%s) -> %d", (void *)nc, dir, errno));
        return;
    }
    char path[max_entry_path + 1];
    struct dirent *dp;
    while ((dp = readdir(dirp)) != nullptr) {
        if (vn_is_file_hidden(dp->d_name, opts, 1))
            continue;
        int n = snprintf(path, sizeof(path), "%s/%s", dir, dp->d_name);
        // A path that had to be cut would name some other file.
        if (n < 0 || (size_t)n > max_entry_path)
            continue;
        struct stat st;
        if (vn_stat(path, &st) == 0)
            func(nc, dp->d_name, &st);
    }
    closedir(dirp);
}

void vn_print_dir_entry(vn_connection *nc, const char *name, struct stat *st)
{
    bool is_dir = S_ISDIR(st->st_mode);
    const char *slash = is_dir ? "/" : "";
    char size[64];
    if (is_dir) {
        snprintf(size, sizeof(size), "%s", "[DIRECTORY]");
    } else {
        int64_t s = (int64_t)st->st_size;
        if (s < kib)
            snprintf(size, sizeof(size), "%d", (int)s);
        else if (s < mib)
            snprintf(size, sizeof(size), "%.1fk", (double)s / kib);
        else if (s < gib)
            snprintf(size, sizeof(size), "%.1fM", (double)s / mib);
        else
            snprintf(size, sizeof(size), "%.1fG", (double)s / gib);
    }
    char mod[64] = "";
    struct tm tm;
    if (localtime_r(&st->st_mtime, &tm) != nullptr)
        strftime(mod, sizeof(mod), "%d-%b-%Y %H:%M", &tm);
    char escaped[max_escaped_name];
    vn_escape(name, escaped, sizeof(escaped));
    vn_str href = vn_url_encode(vn_mk_str(name));
    if (href.p == nullptr)
        return;
    vn_printf_http_chunk(nc,
                         "<tr><td><a href=\"%s%s\">%s%s</a></td><td>%s</td><td "
                         "name=%ld>%s</td></tr>\n",
                         href.p, slash, escaped, slash, mod, is_dir ? -1L : (long)st->st_size,
                         size);
    free(const_cast<char *>(href.p));
}
