// The environment block of a CGI script: the CGI/1.1 variables of the request, a fixed set of
// the server's own variables, and one HTTP_ variable per request header, in a fixed-size block
// on the stack.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/net.hpp"
#include "http/cgi.hpp"
#include "http/internal.hpp"
#include "http/serve.hpp"

namespace
{

// Bytes of buf kept free for the final NUL and one spare.
constexpr int kReserve = 2;

int free_space(const vn_cgi_env_block *blk)
{
    return VN_CGI_ENV_SIZE - kReserve - blk->len;
}

// Keeps the n bytes just written at the free part of buf as the next variable when they fit.
void keep(vn_cgi_env_block *blk, int n, int part = VN_CGI_FULL_REQUEST)
{
    if (n > 0 && n + 1 < free_space(blk) && blk->nvars < VN_CGI_MAX_VARS) {
        char *at = blk->buf + blk->len;
        at[n] = '\0';
        blk->vars[blk->nvars++] = at;
        blk->len += n + 1;
    } else if (n != 0 && blk->overflow == VN_CGI_FULL_NONE) {
        blk->overflow = part;
    }
}

void finish(vn_cgi_env_block *blk)
{
    blk->vars[blk->nvars] = nullptr;
    blk->buf[blk->len] = '\0';
}

// The bytes a header name may hold (RFC 9110 token characters). An underscore is a token
// character but is refused too: "X_A" and "X-A" would both become HTTP_X_A, so a client could
// forge or pre-empt the variable of a header a proxy in front of the server has set.
bool env_safe_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (char ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  (c != '_' && c != '\0' && strchr("!#$%&'*+-.^`|~", c) != nullptr);
        if (!ok)
            return false;
    }
    return true;
}

// Appends to the free part of the block, never past its reserve; ok turns false when the text
// does not fit.
struct env_writer {
    char *at;
    int used;
    int room;
    bool ok;
    void add(std::string_view s)
    {
        if (!ok || s.size() >= static_cast<size_t>(room - used)) {
            ok = false;
            return;
        }
        memcpy(at + used, s.data(), s.size());
        used += static_cast<int>(s.size());
    }
};

// One variable for the header at slot i and every later header of the same name, their values
// joined as one (RFC 3875, section 4.1.18); cookies with "; ", the others with ", ".
void add_header_var(vn_cgi_env_block *blk, const http_message *hm, int i)
{
    std::string_view name = vn_http_sv(hm->header_names[i]);
    // httpoxy: HTTP_PROXY is read as the proxy setting by many HTTP clients a script may use.
    if (!env_safe_name(name) || vn_http_ieq(name, "Proxy"))
        return;
    for (int j = 0; j < i; j++)
        if (vn_http_ieq(vn_http_sv(hm->header_names[j]), name))
            return; // joined into the variable of its first occurrence
    const char *sep = vn_http_ieq(name, "Cookie") ? "; " : ", ";
    env_writer w{blk->buf + blk->len, 0, free_space(blk), true};
    w.add("HTTP_");
    w.add(name);
    w.add("=");
    w.add(vn_http_sv(hm->header_values[i]));
    for (int j = i + 1; j < VN_HTTP_MAX_HEADERS && hm->header_names[j].len != 0; j++) {
        if (vn_http_ieq(vn_http_sv(hm->header_names[j]), name)) {
            w.add(sep);
            w.add(vn_http_sv(hm->header_values[j]));
        }
    }
    if (!w.ok) {
        if (blk->overflow == VN_CGI_FULL_NONE)
            blk->overflow = VN_CGI_FULL_HEADERS;
        return;
    }
    // The name part is upper-cased with '-' as '_'; it is exactly the bytes before the '='.
    char *n = w.at + 5;
    for (size_t k = 0; k < name.size(); k++)
        n[k] = n[k] == '-'
                   ? '_'
                   : (n[k] >= 'a' && n[k] <= 'z' ? static_cast<char>(n[k] - 'a' + 'A') : n[k]);
    keep(blk, w.used, VN_CGI_FULL_HEADERS);
}

// path made absolute against the server's working directory into out, so that it still names
// the same file after the script has changed directory; path itself when that does not fit.
const char *absolute(const char *path, char *out, size_t out_size)
{
    if (path[0] == '/' || getcwd(out, out_size) == nullptr)
        return path;
    std::string_view rel = path;
    while (rel.starts_with("./"))
        rel.remove_prefix(2);
    if (rel == ".")
        rel = {};
    size_t used = strlen(out);
    if (rel.empty())
        return out;
    if (used + 1 + rel.size() >= out_size)
        return path;
    out[used] = '/';
    memcpy(out + used + 1, rel.data(), rel.size());
    out[used + 1 + rel.size()] = '\0';
    return out;
}

int str_len(vn_str s)
{
    return s.len > 0x7fffffff ? 0x7fffffff : static_cast<int>(s.len);
}

const char *str_ptr(vn_str s)
{
    return s.p != nullptr ? s.p : "";
}

} // namespace

char *vn_addenv(vn_cgi_env_block *blk, const char *fmt, ...)
{
    char *at = blk->buf + blk->len;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(at, static_cast<size_t>(free_space(blk)), fmt, ap);
    va_end(ap);
    keep(blk, n);
    return at;
}

void vn_addenv2(vn_cgi_env_block *blk, const char *name)
{
    if (const char *value = getenv(name))
        vn_addenv(blk, "%s=%s", name, value);
}

void vn_prepare_cgi_environment(vn_connection *nc, const char *prog, const vn_str *path_info,
                                const http_message *hm, const vn_serve_http_opts *opts,
                                vn_cgi_env_block *blk)
{
    blk->len = 0;
    blk->nvars = 0;
    blk->overflow = VN_CGI_FULL_NONE;
    blk->conn = nc;

    char addr[100];
    if (const char *name = getenv("SERVER_NAME")) {
        vn_addenv(blk, "SERVER_NAME=%s", name);
    } else {
        vn_conn_addr_to_str(nc, addr, sizeof(addr), VN_SOCK_STRINGIFY_IP | VN_SOCK_STRINGIFY_PORT);
        vn_addenv(blk, "SERVER_NAME=%s", addr);
    }
    char root_buf[4096];
    const char *root = absolute(opts->document_root != nullptr ? opts->document_root : ".",
                                root_buf, sizeof(root_buf));
    vn_addenv(blk, "SERVER_ROOT=%s", root);
    vn_addenv(blk, "DOCUMENT_ROOT=%s", root);
    vn_addenv(blk, "SERVER_SOFTWARE=%s/%s", "Vornet", "6.14");
    vn_addenv(blk, "GATEWAY_INTERFACE=CGI/1.1");
    vn_addenv(blk, "SERVER_PROTOCOL=HTTP/1.1");
    vn_addenv(blk, "REDIRECT_STATUS=200");
    vn_addenv(blk, "REQUEST_METHOD=%.*s", str_len(hm->method), str_ptr(hm->method));
    vn_addenv(blk, "REQUEST_URI=%.*s%s%.*s", str_len(hm->uri), str_ptr(hm->uri),
              hm->query_string.len > 0 ? "?" : "", str_len(hm->query_string),
              str_ptr(hm->query_string));
    vn_conn_addr_to_str(nc, addr, sizeof(addr), VN_SOCK_STRINGIFY_REMOTE | VN_SOCK_STRINGIFY_IP);
    vn_addenv(blk, "REMOTE_ADDR=%s", addr);
    vn_conn_addr_to_str(nc, addr, sizeof(addr), VN_SOCK_STRINGIFY_PORT);
    vn_addenv(blk, "SERVER_PORT=%s", addr);

    // SCRIPT_NAME is the URI without its path-info. A request for a directory ("/app/" with the
    // index script) names the script itself.
    size_t uri_len = hm->uri.len;
    size_t pi_len = path_info != nullptr ? path_info->len : 0;
    if (pi_len > uri_len)
        pi_len = uri_len; // a remainder that is not part of this URI: nothing is cut
    size_t script_len = uri_len - pi_len;
    if (script_len > 0 && hm->uri.p[script_len - 1] == '/') {
        const char *slash = strrchr(prog, '/');
        const char *base = slash != nullptr ? slash + 1 : prog;
        vn_addenv(blk, "SCRIPT_NAME=%.*s/%s", static_cast<int>(script_len - 1), hm->uri.p, base);
    } else {
        vn_addenv(blk, "SCRIPT_NAME=%.*s", static_cast<int>(script_len), str_ptr(hm->uri));
    }
    char prog_buf[4096];
    vn_addenv(blk, "SCRIPT_FILENAME=%s", absolute(prog, prog_buf, sizeof(prog_buf)));
    if (path_info != nullptr && path_info->len > 0) {
        vn_addenv(blk, "PATH_INFO=%.*s", str_len(*path_info), path_info->p);
        vn_addenv(blk, "PATH_TRANSLATED=%.*s", str_len(*path_info), path_info->p);
    }
    vn_addenv(blk, "HTTPS=off");

    http_message *m = const_cast<http_message *>(hm);
    if (vn_str *ct = vn_get_http_header(m, "Content-Type"))
        vn_addenv(blk, "CONTENT_TYPE=%.*s", str_len(*ct), str_ptr(*ct));
    // Always set, empty when there is no query (RFC 3875, section 4.1.7): scripts read it
    // without checking that it exists.
    vn_addenv(blk, "QUERY_STRING=%.*s", str_len(hm->query_string), str_ptr(hm->query_string));
    // A chunked body reaches the script decoded, so its length is the decoded length.
    vn_str *te = vn_get_http_header(m, "Transfer-Encoding");
    if (te != nullptr && vn_http_ieq(vn_http_sv(*te), "chunked"))
        vn_addenv(blk, "CONTENT_LENGTH=%lu", static_cast<unsigned long>(hm->body.len));
    else if (vn_str *cl = vn_get_http_header(m, "Content-Length"))
        vn_addenv(blk, "CONTENT_LENGTH=%.*s", str_len(*cl), str_ptr(*cl));

    for (const char *name :
         {"PATH", "TMP", "TEMP", "TMPDIR", "PERLLIB", "VORNET_CGI", "LD_LIBRARY_PATH"})
        vn_addenv2(blk, name);

    for (int i = 0; i < VN_HTTP_MAX_HEADERS && hm->header_names[i].len != 0; i++)
        add_header_var(blk, hm, i);

    finish(blk);
}
