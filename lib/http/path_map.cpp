// The mapping of a request URI to a local path below the document root or a rewrite rule's
// target. It guards against path traversal: every segment goes through one checked loop.
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http/internal.hpp"
#include "http/response.hpp"
#include "http/serve_internal.hpp"
#include "util/file.hpp"
#include "util/file_cache.hpp"
#include "util/log.hpp"

namespace
{

// The root and start position chosen by the rewrite rules, or the document root.
void choose_root(http_message *hm, const vn_serve_http_opts *opts, vn_str *root, size_t *start)
{
    std::string_view uri = vn_http_sv(hm->uri);
    vn_str key, target;
    const char *rules = opts->rewrites;
    while ((rules = vn_next_comma_list_entry(rules, &key, &target)) != nullptr) {
        std::string_view k = vn_http_sv(key), t = vn_http_sv(target);
        // Rules that forward to another server are not mapping rules.
        if (serve_is_forwarding_target(t) || (!k.empty() && k[0] == '%'))
            continue;
        if (k.size() > 1 && k[0] == '@') {
            vn_str *host = vn_get_http_header(hm, "Host");
            if (host != nullptr && vn_http_ieq(vn_http_sv(*host), k.substr(1))) {
                *root = target;
                *start = 0;
                return;
            }
            continue;
        }
        size_t n = vn_match_prefix_n(key, hm->uri);
        if (n == 0)
            continue;
        if (n == uri.size() || uri[n] == '/') {
            *root = target;
            *start = n;
            return;
        }
        if (uri[n - 1] == '/') {
            // The pattern ended with a slash: the mapping starts on that slash.
            *root = target;
            *start = n - 1;
            return;
        }
    }
    *root = vn_mk_str(opts->document_root);
    *start = 0;
}

// Looks a path up as vn_stat does. With open_file set, the lookup opens the path instead (not
// blocking, so that a FIFO cannot stall the server) and reads the status from the descriptor,
// which is kept in *file when it is a regular file: serving it then needs no second lookup
// and sends exactly the file that was looked at. Where opening fails for a reason that a plain
// lookup would not share (no read permission, say), the plain lookup decides.
//
// With a file cache, the cache opens the path or gives the descriptor it keeps for it.
int lookup(const char *path, struct stat *st, bool open_file, opened_file *file,
           vn_file_cache *cache)
{
    if (open_file && cache != nullptr) {
        file_cache_hit hit;
        int r = file_cache_open(cache, path, &hit);
        if (r >= 0) {
            *st = hit.st;
            if (r == 1) {
                file->borrowed = hit.fd;
                file->bytes = hit.bytes;
            }
            return 0;
        }
        if (errno == ENOENT || errno == ENOTDIR)
            return -1;
    } else if (open_file) {
        unique_fd fd(vn_open(path, O_RDONLY | O_NONBLOCK, 0));
        if (fd) {
            if (fstat(fd.get(), st) == 0) {
                if (S_ISREG(st->st_mode))
                    file->owned = std::move(fd);
                return 0;
            }
        } else if (errno == ENOENT || errno == ENOTDIR) {
            return -1;
        }
    }
    return vn_stat(path, st);
}

// One walk down the URI: the path built so far, and the position in the URI.
struct walk_state {
    const vn_serve_http_opts *opts;
    const char *uri;
    size_t n;        // URI length
    char *buf;       // the path: the root, then "/" and a decoded segment per step
    size_t cap;      // bytes of buf
    size_t floor;    // ".." never cuts the path below this length (the root's)
    size_t len;      // path length
    size_t i;        // URI position of the next segment
    size_t appended; // URI position after the last segment appended
    size_t stop;     // where the remainder begins, once the walk is done
    bool hidden;     // a hidden name was appended

    void start_at(size_t first)
    {
        len = floor;
        buf[len] = '\0';
        i = appended = first;
        hidden = false;
    }
    // The remainder of a file found right after the segment that ended at URI position p:
    // from the slash before p when there is one.
    size_t remainder_at(size_t p) const
    {
        return p > 0 && uri[p - 1] == '/' ? p - 1 : p;
    }
};

enum class walk_end {
    DONE,          // the path and the remainder are set
    BAD_URI,       // the URI cannot name a file below the root
    NEEDS_LOOKUPS, // (walks without lookups) a segment whose meaning the lookups decide
};

// The one loop over the URI's segments: split at "/", decode, refuse what would change which
// file the path names (an escaped NUL or "/"), resolve dot segments without going below the
// root, note hidden names, append.
//
// With `looked_up`, every new path is looked up as long as all of them exist, and a regular
// file ends the walk: what follows in the URI is path information, left unread. Without, the
// walk looks nothing up and stops with NEEDS_LOOKUPS at anything a file on the way could
// change: a dot segment (".." must not climb out of such a file) or an escape that fails or
// decodes to NUL or "/" (an error only when no file comes before it).
walk_end walk(walk_state *w, mapping *looked_up)
{
    bool looking_up = looked_up != nullptr;
    bool path_changed = true;
    for (;;) {
        if (looking_up && path_changed) {
            path_changed = false;
            looked_up->have_st = vn_stat(w->buf, &looked_up->st) == 0;
            if (!looked_up->have_st) {
                looking_up = false; // nothing exists below a missing path
            } else if (S_ISREG(looked_up->st.st_mode)) {
                w->stop = w->remainder_at(w->i);
                return walk_end::DONE;
            }
        }
        if (w->i >= w->n) {
            w->stop = w->n;
            return walk_end::DONE;
        }
        const char *seg = w->uri + w->i;
        const char *slash = static_cast<const char *>(memchr(seg, '/', w->n - w->i));
        size_t seg_len = slash != nullptr ? static_cast<size_t>(slash - seg) : w->n - w->i;
        w->i += seg_len + (slash != nullptr ? 1 : 0);
        if (seg_len == 0)
            continue;

        char *dst = w->buf + w->len + 1;
        int dlen = vn_url_decode(seg, static_cast<int>(seg_len), dst,
                                 static_cast<int>(w->cap - w->len - 1), 0);
        if (dlen < 0)
            return looked_up != nullptr ? walk_end::BAD_URI : walk_end::NEEDS_LOOKUPS;
        std::string_view d(dst, static_cast<size_t>(dlen));
        if (d == "." || d == "..") {
            if (looked_up == nullptr)
                return walk_end::NEEDS_LOOKUPS;
            if (d == "..") {
                while (w->len > w->floor && w->buf[w->len - 1] != '/')
                    w->len--;
                if (w->len > w->floor)
                    w->len--; // the slash itself
                w->buf[w->len] = '\0';
                looked_up->have_st = false;
                path_changed = true;
            }
            continue;
        }
        if (d.find('\0') != std::string_view::npos || d.find('/') != std::string_view::npos)
            return looked_up != nullptr ? walk_end::BAD_URI : walk_end::NEEDS_LOOKUPS;
        if (vn_is_file_hidden(dst, w->opts, 0))
            w->hidden = true;
        w->buf[w->len] = '/';
        w->len += 1 + static_cast<size_t>(dlen);
        w->buf[w->len] = '\0';
        w->appended = w->i;
        if (looked_up != nullptr)
            looked_up->have_st = false; // the path grew past its last lookup
        path_changed = true;
    }
}

} // namespace

void free_mapped(mapping *m, const char *local)
{
    if (m->path != local)
        free(m->path);
    m->path = nullptr;
}

map_result map_uri(http_message *hm, const vn_serve_http_opts *opts, mapping *out, char *local,
                   size_t local_size, bool open_file, vn_file_cache *cache)
{
    out->path = nullptr;
    out->remainder = vn_mk_str_n(nullptr, 0);
    out->hidden = false;
    out->have_st = false;

    vn_str root;
    size_t start;
    choose_root(hm, opts, &root, &start);
    if (root.p == nullptr || root.len == 0)
        return map_result::NO_ROOT;

    walk_state w{};
    w.opts = opts;
    w.uri = hm->uri.p;
    w.n = hm->uri.len;
    // Every appended "/" + decoded segment is at most as long as its encoded form with the
    // slash in front of it, so root + URI + NUL always suffices; one byte more for the NUL
    // that decoding writes after its output.
    w.cap = root.len + w.n + 2;
    w.buf = w.cap <= local_size ? local : static_cast<char *>(malloc(w.cap));
    if (w.buf == nullptr)
        return map_result::BAD_URI;
    memcpy(w.buf, root.p, root.len);
    w.floor = root.len > 1 && root.p[root.len - 1] == '/' ? root.len - 1 : root.len;
    const size_t first = start + 1; // past the URI's "/"
    w.start_at(first);

    walk_end end = walk_end::DONE;
    w.stop = w.n;
    if (first <= w.n) {
        // The common case in one lookup: when no segment needs the per-prefix lookups and the
        // whole path exists, every prefix is a directory (nothing lies below a file), so
        // looking up each prefix in turn would find what this one lookup finds. Otherwise the
        // walk starts again with the lookups.
        bool fast = false;
        if (walk(&w, nullptr) == walk_end::DONE) {
            // A URI that ends in "/" names a directory, which is only looked up.
            bool open_it = open_file && w.n > 0 && w.uri[w.n - 1] != '/';
            if (lookup(w.buf, &out->st, open_it, &out->file, cache) == 0) {
                fast = true;
                out->have_st = true;
                out->hidden = w.hidden;
                w.stop = S_ISREG(out->st.st_mode) ? w.remainder_at(w.appended) : w.n;
            }
        }
        if (!fast) {
            w.start_at(first);
            end = walk(&w, out);
            out->hidden = w.hidden;
        }
    }

    bool ok = end == walk_end::DONE;
    if (ok) {
        out->path = w.buf;
        out->remainder = vn_mk_str_n(w.uri + w.stop, w.n - w.stop);
    } else {
        out->have_st = false;
        out->hidden = false;
        if (w.buf != local)
            free(w.buf);
    }
    VN_LOG(KT_LOG_DEBUG, ("'%.*s' -> '%s' + '%.*s'", static_cast<int>(hm->uri.len), hm->uri.p,
                          ok ? out->path : "", static_cast<int>(out->remainder.len),
                          out->remainder.p != nullptr ? out->remainder.p : ""));
    return ok ? map_result::OK : map_result::BAD_URI;
}

int vn_uri_to_local_path(http_message *hm, const vn_serve_http_opts *opts, char **local_path,
                         vn_str *remainder)
{
    mapping m;
    if (map_uri(hm, opts, &m, nullptr, 0, false, nullptr) != map_result::OK) {
        *local_path = nullptr;
        return 0;
    }
    *local_path = m.path;
    *remainder = m.remainder;
    return 1;
}
