#include "http/serve.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/conn.hpp"
#include "core/internal.hpp"
#include "core/net.hpp"
#include "http/auth.hpp"
#include "http/cgi.hpp"
#include "http/handler.hpp"
#include "http/listing.hpp"
#include "http/response.hpp"
#include "http/ssi.hpp"
#include "http/uri.hpp"
#include "util/file.hpp"
#include "util/log.hpp"

namespace
{

struct mime_entry {
    std::string_view ext;
    const char *type;
};

// Consulted in this order; a path matches a row when it ends in "." and the extension.
constexpr std::array<mime_entry, 47> builtin_mime_types = {{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"shtm", "text/html"},
    {"shtml", "text/html"},
    {"css", "text/css"},
    {"js", "application/x-javascript"},
    {"ico", "image/x-icon"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
    {"torrent", "application/x-bittorrent"},
    {"wav", "audio/x-wav"},
    {"mp3", "audio/x-mp3"},
    {"mid", "audio/mid"},
    {"m3u", "audio/x-mpegurl"},
    {"ogg", "application/ogg"},
    {"ram", "audio/x-pn-realaudio"},
    {"xml", "text/xml"},
    {"ttf", "application/x-font-ttf"},
    {"json", "application/json"},
    {"xslt", "application/xml"},
    {"xsl", "application/xml"},
    {"ra", "audio/x-pn-realaudio"},
    {"doc", "application/msword"},
    {"exe", "application/octet-stream"},
    {"zip", "application/x-zip-compressed"},
    {"xls", "application/excel"},
    {"tgz", "application/x-tar-gz"},
    {"tar", "application/x-tar"},
    {"gz", "application/x-gunzip"},
    {"arj", "application/x-arj-compressed"},
    {"rar", "application/x-rar-compressed"},
    {"rtf", "application/rtf"},
    {"pdf", "application/pdf"},
    {"swf", "application/x-shockwave-flash"},
    {"mpg", "video/mpeg"},
    {"webm", "video/webm"},
    {"mpeg", "video/mpeg"},
    {"mov", "video/quicktime"},
    {"mp4", "video/mp4"},
    {"m4v", "video/x-m4v"},
    {"asf", "video/x-ms-asf"},
    {"avi", "video/x-msvideo"},
    {"bmp", "image/bmp"},
}};

constexpr bool mime_table_is_lower_case()
{
    for (const auto &e : builtin_mime_types)
        for (char c : e.ext)
            if (c < 'a' && !(c >= '0' && c <= '9'))
                return false;
    return true;
}
static_assert(mime_table_is_lower_case(), "extensions are compared after folding to lower case");

constexpr bool mime_table_has_no_dots()
{
    for (const auto &e : builtin_mime_types)
        if (e.ext.empty() || e.ext.find('.') != std::string_view::npos)
            return false;
    return true;
}
static_assert(mime_table_has_no_dots(), "a table extension is the whole text after the last dot");
static_assert(builtin_mime_types[0].ext == "html" && builtin_mime_types[46].ext == "bmp");

constexpr std::array<const char *, 7> day_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char *, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Days of a common year before each month.
constexpr std::array<int, 12> days_before_month = {0,   31,  59,  90,  120, 151,
                                                   181, 212, 243, 273, 304, 334};
static_assert(days_before_month[11] + 31 == 365);

constexpr char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? (char)(c + ('a' - 'A')) : c;
}

bool equal_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

bool ends_with_nocase(std::string_view s, std::string_view suffix)
{
    return s.size() >= suffix.size() && equal_nocase(s.substr(s.size() - suffix.size()), suffix);
}

std::string_view sv(vn_str s)
{
    return s.p == nullptr ? std::string_view{} : std::string_view{s.p, s.len};
}

bool method_is(const http_message *hm, const char *m)
{
    return vn_vcmp(&hm->method, m) == 0;
}

bool starts_with(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

bool is_forwarding_target(std::string_view target)
{
    return starts_with(target, "http://") || starts_with(target, "https://");
}

// Fills the null fields of a copy of the options with their defaults.
void apply_defaults(vn_serve_http_opts *o)
{
    if (o->document_root == nullptr)
        o->document_root = ".";
    if (o->index_files == nullptr)
        o->index_files = "index.html,index.htm,index.shtml,index.cgi,index.php";
    // An empty per-directory file name would name the directory itself (and would make every
    // name "hidden"), so it takes the default as well.
    if (o->per_dir_passwords_file == nullptr || o->per_dir_passwords_file[0] == '\0')
        o->per_dir_passwords_file = ".htpasswd";
    if (o->directory_listing == nullptr)
        o->directory_listing = "yes";
    if (o->ssi_pattern == nullptr)
        o->ssi_pattern = "**.shtml$|**.shtm$";
    if (o->cgi_file_pattern == nullptr)
        o->cgi_file_pattern = "**.cgi$|**.php$";
}

size_t pattern_match(const char *pattern, const char *text)
{
    if (pattern == nullptr)
        return 0;
    return vn_match_prefix(pattern, (int)strlen(pattern), text);
}

// Decides keep-alive for a response to hm: the Connection header when present, else the
// protocol version.
bool wants_keep_alive(http_message *hm)
{
    vn_str *conn_hdr = vn_get_http_header(hm, "Connection");
    if (conn_hdr != nullptr)
        return vn_vcasecmp(conn_hdr, "keep-alive") == 0;
    return vn_vcmp(&hm->protocol, "HTTP/1.1") == 0;
}

enum class map_result { OK, BAD_URI, NO_ROOT };

struct mapping {
    char *path;       // owned by the caller on OK: the caller's buffer, or the heap
    vn_str remainder; // unmapped tail of the URI
    bool hidden;      // some component below the root is a hidden name
    bool have_st;     // st describes path (its last lookup found it)
    struct stat st;
    unique_fd file; // path opened for reading by its last lookup (a regular file), or none
};

// Looks a path up as vn_stat does. With open_file set, the lookup opens the path instead (not
// blocking, so that a FIFO cannot stall the server) and reads the status from the descriptor,
// which is kept in *file when it is a regular file: serving it then needs no second lookup
// and sends exactly the file that was looked at. Where opening fails for a reason that a plain
// lookup would not share (no read permission, say), the plain lookup decides.
int lookup(const char *path, struct stat *st, bool open_file, unique_fd *file)
{
    if (open_file) {
        unique_fd fd(vn_open(path, O_RDONLY | O_NONBLOCK, 0));
        if (fd) {
            if (fstat(fd.get(), st) == 0) {
                if (S_ISREG(st->st_mode))
                    *file = std::move(fd);
                return 0;
            }
        } else if (errno == ENOENT || errno == ENOTDIR) {
            return -1;
        }
    }
    return vn_stat(path, st);
}

// Frees a mapped path unless it lives in the caller's buffer.
void free_mapped(mapping *m, const char *local)
{
    if (m->path != local)
        free(m->path);
    m->path = nullptr;
}

// The root and start position chosen by the rewrite rules, or the document root.
bool choose_root(http_message *hm, const vn_serve_http_opts *opts, vn_str *root, size_t *start)
{
    std::string_view uri = sv(hm->uri);
    vn_str key, target;
    const char *rules = opts->rewrites;
    while ((rules = vn_next_comma_list_entry(rules, &key, &target)) != nullptr) {
        std::string_view k = sv(key), t = sv(target);
        // Rules that forward to another server are not mapping rules.
        if (is_forwarding_target(t) || (!k.empty() && k[0] == '%'))
            continue;
        if (k.size() > 1 && k[0] == '@') {
            vn_str *host = vn_get_http_header(hm, "Host");
            if (host != nullptr && equal_nocase(sv(*host), k.substr(1))) {
                *root = target;
                *start = 0;
                return true;
            }
            continue;
        }
        size_t n = vn_match_prefix_n(key, hm->uri);
        if (n == 0)
            continue;
        if (n == uri.size() || uri[n] == '/') {
            *root = target;
            *start = n;
            return true;
        }
        if (uri[n - 1] == '/') {
            // The pattern ended with a slash: the mapping starts on that slash.
            *root = target;
            *start = n - 1;
            return true;
        }
    }
    *root = vn_mk_str(opts->document_root);
    *start = 0;
    return true;
}

// Maps into local (local_size bytes) when the path fits, else into a heap block. With
// open_file set, a path that names a regular file may come back opened in out->file.
map_result map_uri(http_message *hm, const vn_serve_http_opts *opts, mapping *out, char *local,
                   size_t local_size, bool open_file)
{
    out->path = nullptr;
    out->remainder = vn_mk_str_n(nullptr, 0);
    out->hidden = false;
    out->have_st = false;

    vn_str root;
    size_t i;
    choose_root(hm, opts, &root, &i);
    if (root.p == nullptr || root.len == 0)
        return map_result::NO_ROOT;

    const char *uri = hm->uri.p;
    const size_t n = hm->uri.len;
    // Every appended "/" + decoded segment is at most as long as its encoded form with the
    // slash in front of it, so root + URI + NUL always suffices; one byte more for the NUL
    // that decoding writes after its output.
    const size_t cap = root.len + n + 2;
    char *buf = cap <= local_size ? local : static_cast<char *>(malloc(cap));
    if (buf == nullptr)
        return map_result::BAD_URI;
    size_t len = root.len;
    memcpy(buf, root.p, len);
    if (len > 1 && buf[len - 1] == '/')
        len--;
    buf[len] = '\0';
    // ".." never cuts below this point.
    const size_t floor = len;

    bool ok = true, looking_up = true;
    size_t stop = n;
    i++; // past the URI's "/"

    // The common case in one lookup: when no segment decodes to "." or "..", and the whole
    // path exists, every prefix is a directory (nothing lies below a file), so looking up
    // each prefix in turn would find what this one lookup finds.
    bool fast = false;
    if (i <= n) {
        size_t j = i, flen = len, last = i;
        bool plain = true, hidden = false;
        while (plain && j < n) {
            const char *seg = uri + j;
            const char *slash = static_cast<const char *>(memchr(seg, '/', n - j));
            size_t seg_len = slash != nullptr ? (size_t)(slash - seg) : n - j;
            j += seg_len + (slash != nullptr ? 1 : 0);
            if (seg_len == 0)
                continue;
            char *dst = buf + flen + 1;
            int dlen = vn_url_decode(seg, (int)seg_len, dst, (int)(cap - flen - 1), 0);
            std::string_view d(dst, dlen > 0 ? (size_t)dlen : 0);
            if (dlen < 0 || d == "." || d == ".." || d.find('\0') != std::string_view::npos ||
                d.find('/') != std::string_view::npos) {
                plain = false;
                break;
            }
            if (vn_is_file_hidden(dst, opts, 0))
                hidden = true;
            buf[flen] = '/';
            flen += 1 + (size_t)dlen;
            buf[flen] = '\0';
            last = j;
        }
        // A URI that ends in "/" names a directory, which is only looked up.
        bool open_it = open_file && n > 0 && uri[n - 1] != '/';
        if (plain && lookup(buf, &out->st, open_it, &out->file) == 0) {
            fast = true;
            out->have_st = true;
            out->hidden = hidden;
            len = flen;
            if (S_ISREG(out->st.st_mode))
                stop = uri[last - 1] == '/' ? last - 1 : last;
        } else {
            buf[len] = '\0';
        }
    }

    while (!fast && i <= n) {
        if (looking_up) {
            struct stat &st = out->st;
            out->have_st = false;
            if (vn_stat(buf, &st) != 0) {
                looking_up = false;
            } else if ((out->have_st = true), S_ISREG(st.st_mode)) {
                // A file: what follows in the URI is path information.
                stop = (i <= n && i > 0 && uri[i - 1] == '/') ? i - 1 : i;
                break;
            }
        }
        if (i >= n) {
            stop = n;
            break;
        }
        const char *seg = uri + i;
        const char *slash = static_cast<const char *>(memchr(seg, '/', n - i));
        size_t seg_len = slash != nullptr ? (size_t)(slash - seg) : n - i;
        i += seg_len + (slash != nullptr ? 1 : 0);
        if (seg_len == 0)
            continue;

        char *dst = buf + len + 1;
        int dlen = vn_url_decode(seg, (int)seg_len, dst, (int)(cap - len - 1), 0);
        if (dlen < 0) {
            ok = false;
            break;
        }
        std::string_view d(dst, (size_t)dlen);
        if (d == ".")
            continue;
        if (d == "..") {
            while (len > floor && buf[len - 1] != '/')
                len--;
            if (len > floor)
                len--; // the slash itself
            buf[len] = '\0';
            out->have_st = false;
            continue;
        }
        // An escaped NUL or "/" would change which file the path names.
        if (d.find('\0') != std::string_view::npos || d.find('/') != std::string_view::npos) {
            ok = false;
            break;
        }
        if (vn_is_file_hidden(dst, opts, 0))
            out->hidden = true;
        buf[len] = '/';
        len += 1 + (size_t)dlen;
        buf[len] = '\0';
        out->have_st = false; // the path grew past its last lookup
    }
    if (stop > n)
        stop = n;

    if (ok) {
        out->path = buf;
        out->remainder = vn_mk_str_n(uri + stop, n - stop);
    } else {
        out->have_st = false;
        if (buf != local)
            free(buf);
    }
    VN_LOG(KT_LOG_DEBUG,
           ("'%.*s' -> '%s' + '%.*s'", (int)hm->uri.len, hm->uri.p, ok ? out->path : "",
            (int)out->remainder.len, out->remainder.p != nullptr ? out->remainder.p : ""));
    return ok ? map_result::OK : map_result::BAD_URI;
}

bool uri_has_control_bytes(vn_str uri)
{
    for (size_t i = 0; i < uri.len; i++) {
        unsigned char c = (unsigned char)uri.p[i];
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

// While reverse proxying is not available, requests for a forwarding rule get a clear answer
// instead of being mapped to local files.
bool refuse_forwarding(vn_connection *nc, http_message *hm, const vn_serve_http_opts *opts)
{
    vn_str key, target;
    const char *rules = opts->rewrites;
    while ((rules = vn_next_comma_list_entry(rules, &key, &target)) != nullptr) {
        if (!is_forwarding_target(sv(target)) || key.len == 0)
            continue;
        if (hm->uri.len >= key.len && memcmp(hm->uri.p, key.p, key.len) == 0) {
            vn_http_send_error(nc, 500, "Reverse proxy is not built yet");
            return true;
        }
    }
    return false;
}

// Copies a NUL-terminated text into buf (buf_len bytes), cut to fit.
void copy_text(char *buf, size_t buf_len, const char *text)
{
    if (buf_len == 0)
        return;
    size_t n = strnlen(text, buf_len - 1);
    memcpy(buf, text, n);
    buf[n] = '\0';
}

// The current time as an HTTP date, formatted once per second.
void current_date(char *buf, size_t buf_len)
{
    thread_local time_t cached_second = -1;
    thread_local char cached[50];
    time_t now = (time_t)vn_time();
    if (now != cached_second) {
        vn_gmt_time_string(cached, sizeof(cached), &now);
        cached_second = now;
    }
    copy_text(buf, buf_len, cached);
}

// A file's modification time as an HTTP date; the text of the last time asked for is kept,
// since the same few files are asked for again and again.
void modification_date(char *buf, size_t buf_len, time_t mtime)
{
    thread_local time_t cached_time = 0;
    thread_local char cached[50] = "";
    if (mtime != cached_time || cached[0] == '\0') {
        vn_gmt_time_string(cached, sizeof(cached), &mtime);
        cached_time = mtime;
    }
    copy_text(buf, buf_len, cached);
}

// Puts pieces one after the other into a fixed buffer; ok turns false once one did not fit.
struct head_writer {
    char *p;
    char *end;
    bool ok = true;
    void put(std::string_view s)
    {
        if (!ok || (size_t)(end - p) < s.size()) {
            ok = false;
            return;
        }
        memcpy(p, s.data(), s.size());
        p += s.size();
    }
    void put_int(int64_t v)
    {
        char digits[24];
        auto r = std::to_chars(digits, digits + sizeof(digits), v);
        put(std::string_view(digits, (size_t)(r.ptr - digits)));
    }
};

// 304: the validators of the file and no body (RFC 9110, 15.4.5).
void send_not_modified(vn_connection *nc, http_message *hm, const struct stat *st,
                       const vn_serve_http_opts *opts)
{
    char date[50], mod[50], etag[50];
    bool keep_alive = wants_keep_alive(hm);
    current_date(date, sizeof(date));
    vn_gmt_time_string(mod, sizeof(mod), &st->st_mtime);
    vn_http_construct_etag(etag, sizeof(etag), st);
    vn_send_response_line_s(nc, 304, vn_mk_str(opts->extra_headers));
    vn_printf(nc, "Date: %s\r\nLast-Modified: %s\r\nEtag: %s\r\nConnection: %s\r\n\r\n", date, mod,
              etag, keep_alive ? "keep-alive" : "close");
    if (!keep_alive)
        nc->flags |= VN_F_SEND_AND_CLOSE;
}

void send_http_file(vn_connection *nc, char *path, const struct stat *known_st, unique_fd file,
                    const vn_str *remainder, http_message *hm, const vn_serve_http_opts *opts);
void serve_file(vn_connection *nc, http_message *hm, const char *path, unique_fd file,
                const struct stat *known_st, const vn_str mime_type, const vn_str extra_headers);

} // namespace

void vn_serve_http(vn_connection *nc, http_message *hm, vn_serve_http_opts opts)
{
    uint32_t peer = ntohl(nc->sa.sin_addr.s_addr);
    if (vn_check_ip_acl(opts.access_list, peer) != 1) {
        vn_http_send_error(nc, 403, nullptr);
        return;
    }
    if (refuse_forwarding(nc, hm, &opts))
        return;
    if (vn_http_send_port_based_redirect(nc, hm, &opts))
        return;

    apply_defaults(&opts);
    if (opts.document_root[0] == '\0') {
        VN_LOG(KT_LOG_ERROR, ("%p the document root is empty; refusing to serve", (void *)nc));
        vn_http_send_error(nc, 500, "Server configuration error");
        return;
    }

    // The URI is normalised into a copy: the request line itself stays as the client sent
    // it, which Digest authentication hashes. A bare CR in the target would end up in the
    // Location of a redirect, so it is refused with the malformed ones.
    char local[256];
    vn_str original = hm->uri;
    char *nbuf = original.len <= sizeof(local) ? local : static_cast<char *>(malloc(original.len));
    vn_str normalised = {nbuf, 0};
    if (nbuf == nullptr || uri_has_control_bytes(original) ||
        !vn_normalize_uri_path(&original, &normalised)) {
        if (nbuf != local)
            free(nbuf);
        vn_http_send_error(nc, 400, nullptr);
        return;
    }
    hm->uri = normalised;

    // Most paths fit on the stack, which saves an allocation per request.
    char path_buf[512];
    mapping m;
    switch (map_uri(hm, &opts, &m, path_buf, sizeof(path_buf), true)) {
    case map_result::OK:
        if (m.hidden)
            vn_http_send_error(nc, 404, nullptr);
        else
            send_http_file(nc, m.path, m.have_st ? &m.st : nullptr, std::move(m.file), &m.remainder,
                           hm, &opts);
        free_mapped(&m, path_buf);
        break;
    case map_result::NO_ROOT:
        VN_LOG(KT_LOG_ERROR, ("%p a rewrite rule for '%.*s' has an empty target", (void *)nc,
                              (int)hm->uri.len, hm->uri.p));
        vn_http_send_error(nc, 500, "Server configuration error");
        break;
    case map_result::BAD_URI:
        vn_http_send_error(nc, 404, nullptr);
        break;
    }
    hm->uri = original;
    if (nbuf != local)
        free(nbuf);
}

int vn_uri_to_local_path(http_message *hm, const vn_serve_http_opts *opts, char **local_path,
                         vn_str *remainder)
{
    mapping m;
    if (map_uri(hm, opts, &m, nullptr, 0, false) != map_result::OK) {
        *local_path = nullptr;
        return 0;
    }
    *local_path = m.path;
    *remainder = m.remainder;
    return 1;
}

int vn_http_send_port_based_redirect(vn_connection *nc, http_message *hm,
                                     const vn_serve_http_opts *opts)
{
    if (opts->rewrites == nullptr)
        return 0;
    char key_text[20];
    key_text[0] = '%';
    vn_conn_addr_to_str(nc, key_text + 1, sizeof(key_text) - 1, VN_SOCK_STRINGIFY_PORT);
    vn_str key, target;
    const char *rules = opts->rewrites;
    while ((rules = vn_next_comma_list_entry(rules, &key, &target)) != nullptr) {
        if (vn_vcmp(&key, key_text) != 0)
            continue;
        vn_str t = http_request_target(hm);
        vn_send_response_line(nc, 301, nullptr);
        vn_printf(nc, "Content-Length: 0\r\nLocation: %.*s%.*s\r\n\r\n", (int)target.len,
                  target.p != nullptr ? target.p : "", (int)t.len, t.p != nullptr ? t.p : "");
        return 1;
    }
    return 0;
}

void vn_send_http_file(vn_connection *nc, char *path, const vn_str *remainder, http_message *hm,
                       const vn_serve_http_opts *opts)
{
    send_http_file(nc, path, nullptr, unique_fd(), remainder, hm, opts);
}

namespace
{

// The decision chain; known_st, when not null, is the status the mapping just looked up for
// path, which spares a second lookup of the same path, and file, when set, is path opened by
// that lookup: sending the file then takes it over.
void send_http_file(vn_connection *nc, char *path, const struct stat *known_st, unique_fd file,
                    const vn_str *remainder, http_message *hm, const vn_serve_http_opts *opts)
{
    struct stat st;
    char *index_file = nullptr;
    bool exists = known_st != nullptr || vn_stat(path, &st) == 0;
    if (known_st != nullptr)
        st = *known_st;
    bool is_dir = exists && S_ISDIR(st.st_mode);
    if (is_dir)
        vn_find_index_file(path, opts->index_files, &index_file, &st);
    const char *target = index_file != nullptr ? index_file : path;
    bool is_cgi = pattern_match(opts->cgi_file_pattern, target) != 0;
    bool hidden = vn_is_file_hidden(path, opts, 0) != 0;

    VN_LOG(KT_LOG_DEBUG, ("%p %.*s [%s] exists=%d is_dir=%d is_dav=%d is_cgi=%d index=%s",
                          (void *)nc, (int)hm->method.len, hm->method.p, path, exists, is_dir, 0,
                          is_cgi, index_file != nullptr ? index_file : ""));

    unsigned int dir_flag = is_dir ? (unsigned int)VN_AUTH_DIRECTORY : 0u;
    vn_str vpath = vn_mk_str(path);

    if (is_dir && (hm->uri.len == 0 || hm->uri.p[hm->uri.len - 1] != '/')) {
        vn_printf(nc, "HTTP/1.1 301 Moved\r\nLocation: %.*s/\r\nContent-Length: 0\r\n\r\n",
                  (int)hm->uri.len, hm->uri.p);
    } else if (remainder != nullptr && remainder->len > 0 && !is_cgi) {
        vn_http_send_error(nc, 501, nullptr);
    } else if (!vn_http_is_authorized(hm, vpath, opts->auth_realm, opts->global_passwords_file,
                                      VN_AUTH_GLOBAL_FILE | VN_AUTH_MISSING_FILE_OK | dir_flag) ||
               !vn_http_is_authorized(hm, vpath, opts->auth_realm, opts->per_dir_passwords_file,
                                      VN_AUTH_MISSING_FILE_OK | dir_flag)) {
        vn_http_send_digest_auth_request(nc, opts->auth_realm);
    } else if (is_cgi && exists && !hidden) {
        // Only scripts that exist and are not hidden run; anything else is a plain 404 below.
        vn_handle_cgi(nc, target, remainder, hm, opts);
    } else if (hidden || (!exists && !vn_is_creation_request(hm))) {
        vn_http_send_error(nc, 404, nullptr);
    } else if (method_is(hm, "OPTIONS")) {
        vn_http_send_options(nc, opts);
    } else if (is_dir && index_file == nullptr) {
        if (opts->directory_listing != nullptr && strcmp(opts->directory_listing, "yes") == 0)
            vn_send_directory_listing(nc, path, hm, opts);
        else
            vn_http_send_error(nc, 403, nullptr);
    } else if (exists && vn_is_not_modified(hm, &st)) {
        send_not_modified(nc, hm, &st, opts);
    } else if (file && target == path && pattern_match(opts->ssi_pattern, path) == 0) {
        serve_file(nc, hm, path, std::move(file), &st, vn_get_mime_type(path, "text/plain", opts),
                   vn_mk_str(opts->extra_headers));
    } else {
        vn_http_serve_file2(nc, target, hm, opts);
    }
    free(index_file);
}

} // namespace

void vn_http_serve_file2(vn_connection *nc, const char *path, http_message *hm,
                         const vn_serve_http_opts *opts)
{
    if (pattern_match(opts->ssi_pattern, path) != 0) {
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

namespace
{

// Sends the file at path, or, when file is set, that descriptor of it whose status is known_st.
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

    int64_t size = (int64_t)st.st_size;
    int64_t len = size;
    int status = 200;
    char range_line[100] = "";
    vn_str *range_hdr = vn_get_http_header(hm, "Range");
    int64_t r1 = 0, r2 = 0;
    int n = 0;
    if (range_hdr != nullptr && (n = vn_http_parse_range_header(range_hdr, &r1, &r2)) > 0 &&
        r1 >= 0 && r2 >= 0) {
        if (n == 1)
            r2 = size - 1;
        if (r1 > r2 || r2 >= size) {
            status = 416;
            len = 0;
            snprintf(range_line, sizeof(range_line), "Content-Range: bytes */%" PRId64 "\r\n",
                     size);
        } else {
            status = 206;
            len = r2 - r1 + 1;
            snprintf(range_line, sizeof(range_line),
                     "Content-Range: bytes %" PRId64 "-%" PRId64 "/%" PRId64 "\r\n", r1, r2, size);
            if (fseeko(fp, (off_t)r1, SEEK_SET) != 0) {
                fclose(fp);
                vn_http_send_error(nc, 500, "Seek failed");
                return;
            }
        }
    }

    bool keep_alive = wants_keep_alive(hm);
    char etag[50], now_text[50], mod_text[50];
    vn_http_construct_etag(etag, sizeof(etag), &st);
    current_date(now_text, sizeof(now_text));
    modification_date(mod_text, sizeof(mod_text), st.st_mtime);

    // The status line and the head are put together on the stack and queued at once: the
    // head outgrows the formatter's small buffer, and a heap block per response is what this
    // spares. Extra headers or a MIME type too long for it take the formatter.
    static constexpr const char head_fmt[] =
        "Date: %s\r\nLast-Modified: %s\r\nAccept-Ranges: bytes\r\nContent-Type: %.*s\r\n"
        "Connection: %s\r\nContent-Length: %" PRId64 "\r\n%sEtag: %s\r\n\r\n";
    char head[512];
    head_writer w{head, head + sizeof(head)};
    if (extra_headers.len == 0) {
        w.put("HTTP/1.1 ");
        w.put_int(status);
        w.put(" ");
        w.put(vn_status_message(status));
        w.put("\r\nServer: ");
        w.put(vn_version_header);
        w.put("\r\nDate: ");
        w.put(now_text);
        w.put("\r\nLast-Modified: ");
        w.put(mod_text);
        w.put("\r\nAccept-Ranges: bytes\r\nContent-Type: ");
        if (mime_type.p != nullptr)
            w.put(std::string_view(mime_type.p, mime_type.len));
        w.put("\r\nConnection: ");
        w.put(keep_alive ? "keep-alive" : "close");
        w.put("\r\nContent-Length: ");
        w.put_int(len);
        w.put("\r\n");
        w.put(range_line);
        w.put("Etag: ");
        w.put(etag);
        w.put("\r\n\r\n");
    }
    if (extra_headers.len == 0 && w.ok) {
        vn_send(nc, head, (int)(w.p - head));
    } else {
        vn_send_response_line_s(nc, status, extra_headers);
        vn_printf(nc, head_fmt, now_text, mod_text, (int)mime_type.len,
                  mime_type.p != nullptr ? mime_type.p : "", keep_alive ? "keep-alive" : "close",
                  len, range_line, etag);
    }

    if (method_is(hm, "HEAD") || len == 0) {
        // A response to HEAD is the head alone (RFC 9110, 9.3.2); a body would be read by a
        // keep-alive client as the start of the next response. Nothing to stream either for
        // an empty file or an unsatisfiable range.
        fclose(fp);
        if (!keep_alive)
            nc->flags |= VN_F_SEND_AND_CLOSE;
        return;
    }

    // One transfer per connection: a previous one still running is ended here.
    vn_http_free_proto_data_file(&pd->file);
    pd->file.fp = fp;
    pd->file.total_len = len;
    pd->file.sent_len = 0;
    pd->file.keep_alive = keep_alive ? 1 : 0;
    pd->file.kind = VN_HTTP_FILE_SEND;
    vn_http_transfer_file_data(nc);
}

} // namespace

vn_str vn_get_mime_type(const char *path, const char *default_mime_type,
                        const vn_serve_http_opts *opts)
{
    std::string_view p = path != nullptr ? std::string_view{path} : std::string_view{};
    vn_str ext, type;
    const char *list = opts != nullptr ? opts->extra_mime_types : nullptr;
    while ((list = vn_next_comma_list_entry(list, &ext, &type)) != nullptr) {
        std::string_view e = sv(ext);
        if (p.size() > e.size() && ends_with_nocase(p, e))
            return type;
    }
    // No extension in the table holds a ".", so a row can only match the text after the
    // path's last ".": rows of another length are not compared at all.
    size_t dot = p.rfind('.');
    if (dot != std::string_view::npos) {
        std::string_view tail = p.substr(dot + 1);
        for (const auto &row : builtin_mime_types) {
            if (row.ext.size() == tail.size() && equal_nocase(tail, row.ext))
                return vn_mk_str(row.type);
        }
    }
    return vn_mk_str(default_mime_type);
}

void vn_find_index_file(const char *path, const char *list, char **index_file, struct stat *st)
{
    *index_file = nullptr;
    char *buf = nullptr;
    size_t buf_size = 0;
    size_t path_len = strlen(path);
    vn_str name;
    while ((list = vn_next_comma_list_entry(list, &name, nullptr)) != nullptr) {
        size_t need = path_len + 1 + name.len + 1;
        if (need > buf_size) {
            char *nb = static_cast<char *>(realloc(buf, need));
            if (nb == nullptr)
                break;
            buf = nb;
            buf_size = need;
        }
        snprintf(buf, buf_size, "%s%c%.*s", path, '/', (int)name.len, name.p);
        struct stat ist;
        if (vn_stat(buf, &ist) == 0 && S_ISREG(ist.st_mode)) {
            *st = ist;
            *index_file = buf;
            break;
        }
    }
    if (*index_file == nullptr)
        free(buf);
    VN_LOG(KT_LOG_DEBUG, ("[%s] [%s]", path, *index_file != nullptr ? *index_file : ""));
}

int vn_is_file_hidden(const char *path, const vn_serve_http_opts *opts, int exclude_specials)
{
    const char *slash = strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    if (exclude_specials && (strcmp(name, ".") == 0 || strcmp(name, "..") == 0))
        return 1;
    const char *pdpf = opts->per_dir_passwords_file;
    if (pdpf != nullptr && pdpf[0] != '\0' && pattern_match(pdpf, name) == strlen(pdpf))
        return 1;
    if (opts->hidden_file_pattern != nullptr && pattern_match(opts->hidden_file_pattern, name))
        return 1;
    return 0;
}

int vn_is_creation_request(const http_message *hm)
{
    return method_is(hm, "PUT") || method_is(hm, "MKCOL");
}

void vn_http_send_options(vn_connection *nc, const vn_serve_http_opts *opts)
{
    vn_send_response_line(nc, 200, opts->extra_headers);
    vn_printf(nc, "%s", "Allow: GET, POST, HEAD, CONNECT, OPTIONS\r\n\r\n");
    nc->flags |= VN_F_SEND_AND_CLOSE;
}

int vn_is_not_modified(http_message *hm, const struct stat *st)
{
    vn_str *inm = vn_get_http_header(hm, "If-None-Match");
    if (inm != nullptr) {
        char etag[64];
        vn_http_construct_etag(etag, sizeof(etag), st);
        return vn_vcasecmp(inm, etag) == 0;
    }
    vn_str *ims = vn_get_http_header(hm, "If-Modified-Since");
    if (ims != nullptr) {
        // Dates are short; a longer value cannot be one of the accepted layouts anyway.
        char text[64];
        size_t n = ims->len < sizeof(text) - 1 ? ims->len : sizeof(text) - 1;
        memcpy(text, ims->p, n);
        text[n] = '\0';
        time_t t = vn_parse_date_string(text);
        return t != 0 && st->st_mtime <= t;
    }
    return 0;
}

void vn_http_construct_etag(char *buf, size_t buf_len, const struct stat *st)
{
    snprintf(buf, buf_len, "\"%lx.%" PRId64 "\"", (unsigned long)st->st_mtime,
             (int64_t)st->st_size);
}

void vn_gmt_time_string(char *buf, size_t buf_len, const time_t *t)
{
    // Formatted by hand so that the day and month names stay English whatever the locale.
    struct tm tm;
    if (buf_len == 0)
        return;
    if (gmtime_r(t, &tm) == nullptr) {
        buf[0] = '\0';
        return;
    }
    snprintf(buf, buf_len, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[(size_t)tm.tm_wday],
             tm.tm_mday, month_names[(size_t)tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
}

int vn_get_month_index(const char *s)
{
    for (size_t i = 0; i < month_names.size(); i++)
        if (strcmp(s, month_names[i]) == 0)
            return (int)i;
    return -1;
}

int vn_num_leap_years(int year)
{
    return year / 4 - year / 100 + year / 400;
}

time_t vn_parse_date_string(const char *datetime)
{
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    char month_str[4] = "";
    if (sscanf(datetime, "%d/%3s/%d %d:%d:%d", &day, month_str, &year, &hour, &minute, &second) !=
            6 &&
        sscanf(datetime, "%d %3s %d %d:%d:%d", &day, month_str, &year, &hour, &minute, &second) !=
            6 &&
        sscanf(datetime, "%*3s, %d %3s %d %d:%d:%d", &day, month_str, &year, &hour, &minute,
               &second) != 6 &&
        sscanf(datetime, "%d-%3s-%d %d:%d:%d", &day, month_str, &year, &hour, &minute, &second) !=
            6)
        return 0;
    int month = vn_get_month_index(month_str);
    if (month < 0 || year <= 1970)
        return 0;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int64_t days = (int64_t)(year - 1970) * 365 +
                   (vn_num_leap_years(year - 1) - vn_num_leap_years(1969)) +
                   days_before_month[(size_t)month] + (month > 1 && leap ? 1 : 0) + day - 1;
    int64_t secs = days * 86400 + (int64_t)hour * 3600 + (int64_t)minute * 60 + second;
    return (time_t)secs;
}

int vn_http_parse_range_header(const vn_str *header, int64_t *a, int64_t *b)
{
    // The value is copied to get a NUL-terminated text; short values (all real ones) stay on
    // the stack.
    char local[128];
    char *text = local;
    if (header->len >= sizeof(local)) {
        text = static_cast<char *>(malloc(header->len + 1));
        if (text == nullptr)
            return 0;
    }
    memcpy(text, header->p, header->len);
    text[header->len] = '\0';
    long first = 0, last = 0;
    int n = sscanf(text, "bytes=%ld-%ld", &first, &last);
    if (text != local)
        free(text);
    if (n >= 1)
        *a = first;
    if (n >= 2)
        *b = last;
    return n < 0 ? 0 : n;
}
