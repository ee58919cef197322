// Authentication: the Digest check of a request against a passwords file, the 401 challenge,
// nonces, and the Basic and Digest "Authorization" headers a client sends.
#include "http/auth.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/conn.hpp"
#include "http/internal.hpp"
#include "http/response.hpp"
#include "http/uri.hpp"
#include "util/base64.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/md5.hpp"

namespace
{

// Nonces are the issuing second; they stay valid for less than this many seconds.
constexpr unsigned long nonce_lifetime = 3600;
// Passwords files are read in pieces of at most this many bytes minus one.
constexpr size_t passwords_line_size = 128;
// The composed name of a passwords file is cut to this many bytes minus one.
constexpr size_t passwords_path_size = 4096;

// One Digest parameter: an inline buffer, or a heap copy for values that do not fit.
template <size_t N> struct digest_param {
    char inline_buf[N];
    char *p = inline_buf;
    int len = 0;

    digest_param() = default;
    digest_param(const digest_param &) = delete;
    digest_param &operator=(const digest_param &) = delete;
    ~digest_param()
    {
        if (p != inline_buf)
            free(p);
    }
    // Fetches the parameter from the header value; false when absent or empty.
    bool fetch(vn_str *hdr, const char *name)
    {
        inline_buf[0] = '\0';
        len = vn_http_parse_header2(hdr, name, &p, N);
        return len > 0 && p != nullptr;
    }
    vn_str str() const
    {
        return vn_mk_str_n(p, (size_t)len);
    }
};

bool same(vn_str a, const char *b)
{
    size_t n = strlen(b);
    return a.len == n && (n == 0 || memcmp(a.p, b, n) == 0);
}

// Compares a received response with the expected 32 lower-case hex digits, ignoring the case
// of the received one, in time that depends only on the lengths.
bool response_matches(vn_str got, const char expected[33])
{
    if (got.len != 32)
        return false;
    unsigned int diff = 0;
    for (size_t i = 0; i < 32; i++) {
        unsigned int c = (unsigned char)got.p[i];
        // Fold A-Z to a-z without a data-dependent branch.
        unsigned int upper = ((c - 'A') & 0xffu) < 26u ? 1u : 0u;
        c |= upper << 5;
        diff |= c ^ (unsigned char)expected[i];
    }
    return diff == 0;
}

bool check_digest(http_message *hm, const char *domain, FILE *fp, bool *stale);

} // namespace

auth_verdict http_authorize(http_message *hm, vn_str path, const char *domain,
                            const char *passwords_file, unsigned int flags)
{
    auth_verdict v{true, false};
    if (domain != nullptr && passwords_file != nullptr) {
        char name[passwords_path_size];
        int n;
        if (flags & VN_AUTH_GLOBAL_FILE) {
            n = snprintf(name, sizeof(name), "%s", passwords_file);
        } else if (flags & VN_AUTH_DIRECTORY) {
            n = snprintf(name, sizeof(name), "%.*s%c%s", (int)path.len,
                         path.p != nullptr ? path.p : "", '/', passwords_file);
        } else {
            // The file beside the protected one: the path's text before its last "/".
            size_t dir_len = 0;
            for (size_t i = path.len; i > 0; i--) {
                if (path.p[i - 1] == '/') {
                    dir_len = i - 1;
                    break;
                }
            }
            n = snprintf(name, sizeof(name), "%.*s%c%s", (int)dir_len,
                         path.p != nullptr ? path.p : "", '/', passwords_file);
        }
        // The check fails closed: only a passwords file that is known not to exist lets a
        // request through, and only where the caller allows that. A name that had to be cut
        // could name some other, missing file; a file that exists but cannot be opened (no
        // descriptors left, no permission) protects what it would protect if it could.
        FILE *fp = n >= 0 && (size_t)n < sizeof(name) ? vn_fopen(name, "r") : nullptr;
        if (fp != nullptr) {
            v.authorized = check_digest(hm, domain, fp, &v.stale);
            fclose(fp);
        } else {
            int err = n >= 0 && (size_t)n < sizeof(name) ? errno : ENAMETOOLONG;
            bool missing = err == ENOENT || err == ENOTDIR;
            v.authorized = missing && (flags & VN_AUTH_MISSING_FILE_OK);
            if (!v.authorized)
                VN_LOG(KT_LOG_ERROR,
                       ("cannot open passwords file '%s': %s; refusing", name, strerror(err)));
        }
    }
    VN_LOG(KT_LOG_DEBUG, ("%.*s %s %x %d", (int)path.len, path.p != nullptr ? path.p : "",
                          passwords_file != nullptr ? passwords_file : "", flags, v.authorized));
    return v;
}

int vn_http_is_authorized(http_message *hm, vn_str path, const char *domain,
                          const char *passwords_file, unsigned int flags)
{
    return http_authorize(hm, path, domain, passwords_file, flags).authorized ? 1 : 0;
}

int vn_http_check_digest_auth(http_message *hm, const char *domain, FILE *fp)
{
    bool stale = false;
    return check_digest(hm, domain, fp, &stale) ? 1 : 0;
}

namespace
{

bool check_digest(http_message *hm, const char *domain, FILE *fp, bool *stale)
{
    *stale = false;
    if (hm == nullptr || fp == nullptr || domain == nullptr)
        return false;
    vn_str *hdr = vn_get_http_header(hm, "Authorization");
    if (hdr == nullptr)
        return 0;

    digest_param<50> username;
    digest_param<64> cnonce;
    digest_param<40> response;
    digest_param<200> uri;
    digest_param<20> qop;
    digest_param<20> nc;
    digest_param<16> nonce;
    // The first missing or empty parameter ends the check.
    if (!username.fetch(hdr, "username") || !cnonce.fetch(hdr, "cnonce") ||
        !response.fetch(hdr, "response") || !uri.fetch(hdr, "uri") || !qop.fetch(hdr, "qop") ||
        !nc.fetch(hdr, "nc") || !nonce.fetch(hdr, "nonce"))
        return false;

    // The digest covers the request target exactly as it appears in the request line; the
    // "uri" parameter only has to be present.
    bool matches = vn_check_digest_auth(hm->method, http_request_target(hm), username.str(),
                                        cnonce.str(), response.str(), qop.str(), nc.str(),
                                        nonce.str(), vn_mk_str(domain), fp) != 0;
    // Right credentials for a nonce that has expired: the client may retry with a fresh
    // nonce without asking its user again (RFC 7616, section 3.3).
    if (matches && !vn_check_nonce(nonce.p)) {
        *stale = true;
        return false;
    }
    return matches;
}

} // namespace

int vn_check_digest_auth(vn_str method, vn_str uri, vn_str username, vn_str cnonce, vn_str response,
                         vn_str qop, vn_str nc, vn_str nonce, vn_str auth_domain, FILE *fp)
{
    char line[passwords_line_size];
    char f_user[passwords_line_size], f_domain[passwords_line_size], f_ha1[passwords_line_size];
    while (fgets(line, sizeof(line), fp) != nullptr) {
        static_assert(passwords_line_size == 128, "the field widths below are one less");
        if (sscanf(line, "%127[^:]:%127[^:]:%127s", f_user, f_domain, f_ha1) != 3)
            continue;
        if (!same(username, f_user) || !same(auth_domain, f_domain))
            continue;
        // The first entry for this user and domain decides.
        char expected[33];
        vn_mkmd5resp(method.p, method.len, uri.p, uri.len, f_ha1, strlen(f_ha1), nonce.p, nonce.len,
                     nc.p, nc.len, cnonce.p, cnonce.len, qop.p, qop.len, expected);
        int ok = response_matches(response, expected) ? 1 : 0;
        // Neither the received nor the expected response goes to the log.
        VN_LOG(KT_LOG_DEBUG, ("%.*s %s %d", (int)username.len, username.p, f_domain, ok));
        return ok;
    }
    return 0;
}

int vn_check_nonce(const char *nonce)
{
    unsigned long issued = strtoul(nonce, nullptr, 16);
    unsigned long now = (unsigned long)vn_time();
    return now >= issued && now - issued < nonce_lifetime ? 1 : 0;
}

void vn_mkmd5resp(const char *method, size_t method_len, const char *uri, size_t uri_len,
                  const char *ha1, size_t ha1_len, const char *nonce, size_t nonce_len,
                  const char *nc, size_t nc_len, const char *cnonce, size_t cnonce_len,
                  const char *qop, size_t qop_len, char *resp)
{
    static const char colon[] = ":";
    const size_t one = 1;
    char ha2[33];
    kt_md5(ha2, method, method_len, colon, one, uri, uri_len, (const char *)nullptr);
    kt_md5(resp, ha1, ha1_len, colon, one, nonce, nonce_len, colon, one, nc, nc_len, colon, one,
           cnonce, cnonce_len, colon, one, qop, qop_len, colon, one, ha2, (size_t)32,
           (const char *)nullptr);
}

void vn_http_send_digest_challenge(vn_connection *c, const char *domain, bool close, bool stale)
{
    // This answer has no Server line.
    vn_http_send_status_and_date(c, 401);
    vn_printf(c,
              "WWW-Authenticate: Digest qop=\"auth\", realm=\"%s\", nonce=\"%lx\"%s\r\n"
              "Content-Length: 0\r\n",
              domain != nullptr ? domain : "", (unsigned long)vn_time(),
              stale ? ", stale=true" : "");
    vn_http_end_head(c, close);
}

void vn_http_send_digest_auth_request(vn_connection *c, const char *domain)
{
    vn_http_send_digest_challenge(c, domain, vn_http_answer_closes(c) != 0, false);
}

int vn_http_create_digest_auth_header(char *buf, size_t buf_len, const char *method,
                                      const char *uri, const char *auth_domain, const char *user,
                                      const char *passwd, const char *nonce)
{
    static const char colon[] = ":";
    const size_t one = 1;
    char cnonce[40], ha1[33], resp[33];
    snprintf(cnonce, sizeof(cnonce), "%lx", (unsigned long)vn_time());
    kt_md5(ha1, user, strlen(user), colon, one, auth_domain, strlen(auth_domain), colon, one,
           passwd, strlen(passwd), (const char *)nullptr);
    vn_mkmd5resp(method, strlen(method), uri, strlen(uri), ha1, 32, nonce, strlen(nonce), "1", 1,
                 cnonce, strlen(cnonce), "auth", 4, resp);
    return snprintf(buf, buf_len,
                    "Authorization: Digest username=\"%s\",realm=\"%s\",uri=\"%s\",qop=%s,nc=1,"
                    "cnonce=%s,nonce=%s,response=%s\r\n",
                    user, auth_domain, uri, "auth", cnonce, nonce, resp);
}

void vn_basic_auth_header(const vn_str user, const vn_str pass, mbuf *buf)
{
    static const char prefix[] = "Authorization: Basic ";
    mbuf_append(buf, prefix, sizeof(prefix) - 1);
    kt_base64_ctx ctx;
    kt_base64_init(&ctx, vn_mbuf_append_base64_putc, buf);
    kt_base64_update(&ctx, user.p, user.len);
    if (pass.len > 0) {
        kt_base64_update(&ctx, ":", 1);
        kt_base64_update(&ctx, pass.p, pass.len);
    }
    kt_base64_finish(&ctx);
    mbuf_append(buf, "\r\n", 2);
}

int vn_get_http_basic_auth(http_message *hm, char *user, size_t user_len, char *pass,
                           size_t pass_len)
{
    vn_str *hdr = vn_get_http_header(hm, "Authorization");
    if (hdr == nullptr)
        return -1;
    return vn_parse_http_basic_auth(hdr, user, user_len, pass, pass_len);
}

int vn_parse_http_basic_auth(vn_str *hdr, char *user, size_t user_len, char *pass, size_t pass_len)
{
    if (user == nullptr || pass == nullptr || user_len == 0 || pass_len == 0)
        return -1;
    if (vn_strncmp(*hdr, vn_mk_str("Basic "), 6) != 0)
        return -1;
    const char *src = hdr->p + 6;
    int src_len = (int)(hdr->len - 6);
    // Decoded text is never longer than the encoded text.
    char *decoded = static_cast<char *>(malloc(hdr->len + 1));
    if (decoded == nullptr)
        return -1;
    int dec_len = 0;
    kt_base64_decode(src, src_len, decoded, &dec_len);
    decoded[dec_len] = '\0';

    // The user name runs to the first ":" (at most user_len - 1 bytes; a longer one is cut and
    // the password is then not read); the password runs after it to a line end.
    std::string_view text(decoded, strlen(decoded));
    size_t u = 0;
    while (u < text.size() && u < user_len - 1 && text[u] != ':')
        u++;
    if (u == 0) {
        free(decoded);
        return -1;
    }
    memcpy(user, text.data(), u);
    user[u] = '\0';
    if (u < text.size() && text[u] == ':') {
        std::string_view rest = text.substr(u + 1);
        size_t n = 0;
        while (n < rest.size() && n < pass_len - 1 && rest[n] != '\n')
            n++;
        if (n > 0) {
            memcpy(pass, rest.data(), n);
            pass[n] = '\0';
        }
    }
    free(decoded);
    return 0;
}
