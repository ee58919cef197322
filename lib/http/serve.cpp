// Static file serving: vn_serve_http (access list, forwarding, port redirects, the mapping)
// and the decision chain for a mapped path, with its small checks and answers.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/conn.hpp"
#include "core/net.hpp"
#include "http/auth.hpp"
#include "http/cgi.hpp"
#include "http/handler.hpp"
#include "http/internal.hpp"
#include "http/listing.hpp"
#include "http/proxy.hpp"
#include "http/response.hpp"
#include "http/serve_internal.hpp"
#include "http/uri.hpp"
#include "util/file.hpp"
#include "util/log.hpp"

namespace
{

bool method_is(const http_message *hm, const char *m)
{
    return vn_vcmp(&hm->method, m) == 0;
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

bool uri_has_control_bytes(vn_str uri)
{
    for (size_t i = 0; i < uri.len; i++) {
        unsigned char c = (unsigned char)uri.p[i];
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

// 301 to the directory's URI with a slash. The Location is a path on this server whatever the
// URI held: runs of "/" become one (the mapping skips empty segments, so the directory is the
// same) and "\\" is escaped, since a browser reads "//host" and "/\\host" as another host.
void send_directory_redirect(vn_connection *nc, vn_str uri, bool closes)
{
    mbuf loc{};
    bool ok = mbuf_append(&loc, "Location: /", 11) == 11;
    char last = '/';
    for (size_t i = 0; i < uri.len && ok; i++) {
        char ch = uri.p[i];
        if (ch == '\\')
            ok = mbuf_append(&loc, "%5C", 3) == 3;
        else if (ch != '/' || last != '/')
            ok = mbuf_append(&loc, &ch, 1) == 1;
        last = ch;
    }
    if (ok && last != '/')
        ok = mbuf_append(&loc, "/", 1) == 1;
    static constexpr char tail[] = "\r\nContent-Length: 0\r\n";
    if (ok)
        ok = mbuf_append(&loc, tail, sizeof(tail) - 1) == sizeof(tail) - 1;
    if (ok) {
        // This answer has no Server line.
        vn_http_send_status_and_date(nc, 301);
        vn_send_bytes(nc, loc.buf, loc.len);
        vn_http_end_head(nc, closes);
    } else {
        vn_http_send_error(nc, 500, nullptr);
    }
    mbuf_free(&loc);
}

// 304: the validators of the file and no body.
void send_not_modified(vn_connection *nc, http_message *hm, const struct stat *st,
                       const vn_serve_http_opts *opts)
{
    file_head head{};
    head.status = 304;
    head.extra_headers = vn_mk_str(opts->extra_headers);
    head.st = st;
    head.keep_alive = vn_http_keeps_alive(hm);
    queue_file_head(nc, head);
    if (!head.keep_alive)
        nc->flags |= VN_F_SEND_AND_CLOSE;
}

// The decision chain; known_st, when not null, is the status the mapping just looked up for
// path, which spares a second lookup of the same path, and file, when set, is path opened by
// that lookup: sending the file then takes it over.
void send_http_file(vn_connection *nc, char *path, const struct stat *known_st, opened_file file,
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
    bool is_cgi = serve_pattern_match(opts->cgi_file_pattern, target) != 0;
    bool hidden = vn_is_file_hidden(path, opts, 0) != 0;

    VN_LOG(KT_LOG_DEBUG, ("%p %.*s [%s] exists=%d is_dir=%d is_dav=%d is_cgi=%d index=%s",
                          (void *)nc, (int)hm->method.len, hm->method.p, path, exists, is_dir, 0,
                          is_cgi, index_file != nullptr ? index_file : ""));

    unsigned int dir_flag = is_dir ? (unsigned int)VN_AUTH_DIRECTORY : 0u;
    vn_str vpath = vn_mk_str(path);

    // A global passwords file that is named must be there: missing, it refuses. A missing
    // per-directory file only means that its directory is not protected.
    auto authorize = [&] {
        auth_verdict v = http_authorize(hm, vpath, opts->auth_realm, opts->global_passwords_file,
                                        VN_AUTH_GLOBAL_FILE | dir_flag);
        if (v.authorized)
            v = http_authorize(hm, vpath, opts->auth_realm, opts->per_dir_passwords_file,
                               VN_AUTH_MISSING_FILE_OK | dir_flag);
        return v;
    };
    bool closes = !vn_http_keeps_alive(hm);
    auth_verdict access{true, false};

    if (is_dir && (hm->uri.len == 0 || hm->uri.p[hm->uri.len - 1] != '/')) {
        send_directory_redirect(nc, hm->uri, closes);
    } else if (remainder != nullptr && remainder->len > 0 && !is_cgi) {
        vn_http_send_error(nc, 501, nullptr);
    } else if (access = authorize(), !access.authorized) {
        vn_http_send_digest_challenge(nc, opts->auth_realm, closes, access.stale);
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
    } else if (file && target == path && serve_pattern_match(opts->ssi_pattern, path) == 0) {
        serve_file(nc, hm, path, std::move(file), &st, vn_get_mime_type(path, "text/plain", opts),
                   vn_mk_str(opts->extra_headers));
    } else {
        vn_http_serve_file2(nc, target, hm, opts);
    }
    free(index_file);
}

} // namespace

size_t serve_pattern_match(const char *pattern, const char *text)
{
    if (pattern == nullptr)
        return 0;
    return vn_match_prefix(pattern, (int)strlen(pattern), text);
}

void vn_serve_http(vn_connection *nc, http_message *hm, vn_serve_http_opts opts)
{
    uint32_t peer = ntohl(nc->sa.sin_addr.s_addr);
    if (vn_check_ip_acl(opts.access_list, peer) != 1) {
        vn_http_send_error(nc, 403, nullptr);
        return;
    }
    if (vn_http_handle_forwarding(nc, hm, opts))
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
    switch (map_uri(hm, &opts, &m, path_buf, sizeof(path_buf), true,
                    nc->mgr != nullptr ? nc->mgr->file_cache : nullptr)) {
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
        // The Location is the rule's target and a path on it: only a request target that is
        // a path (an absolute-form one has become its path) can follow, or "@evil.example/"
        // after "http://good.example" would name another host.
        vn_str t = http_request_target(hm);
        std::string_view query;
        if (t.len == 0 || t.p[0] != '/') {
            if (hm->uri.len == 0 || hm->uri.p[0] != '/') {
                vn_http_send_error(nc, 400, nullptr);
                return 1;
            }
            t = hm->uri;
            query = vn_http_sv(hm->query_string);
        }
        vn_send_response_line(nc, 301, nullptr);
        vn_printf(nc, "Content-Length: 0\r\nLocation: %.*s%.*s%s%.*s\r\n", (int)target.len,
                  target.p != nullptr ? target.p : "", (int)t.len, t.p, query.empty() ? "" : "?",
                  (int)query.size(), query.data());
        vn_http_end_head(nc, !vn_http_keeps_alive(hm));
        return 1;
    }
    return 0;
}

void vn_send_http_file(vn_connection *nc, char *path, const vn_str *remainder, http_message *hm,
                       const vn_serve_http_opts *opts)
{
    send_http_file(nc, path, nullptr, opened_file(), remainder, hm, opts);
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
    if (pdpf != nullptr && pdpf[0] != '\0' && serve_pattern_match(pdpf, name) == strlen(pdpf))
        return 1;
    if (opts->hidden_file_pattern != nullptr &&
        serve_pattern_match(opts->hidden_file_pattern, name))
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
