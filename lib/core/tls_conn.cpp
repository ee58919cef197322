// The TLS state of one connection: OpenSSL's SSL on the connection's socket, the steps a poll
// loop drives (handshake, read, write, shutdown) with their results told apart as done, wait
// for readability, wait for writability or failed, and the texts of failures.
#if defined(VN_TLS_OPENSSL)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/internal.hpp"
#include "core/tls_internal.hpp"
#include "util/log.hpp"

namespace
{

// The largest plain-text record: gathered pieces fill at most one.
constexpr size_t kRecordBytes = 16384;

bool is_ip_literal(const char *host)
{
    unsigned char addr[sizeof(in6_addr)];
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

// The server's identity for the session cache: the name checked and the port.
char *session_key_of(int sock, const char *host)
{
    sockaddr_storage sa{};
    socklen_t len = sizeof(sa);
    unsigned port = 0;
    if (getpeername(sock, reinterpret_cast<sockaddr *>(&sa), &len) == 0) {
        if (sa.ss_family == AF_INET)
            port = ntohs(reinterpret_cast<sockaddr_in *>(&sa)->sin_port);
        else if (sa.ss_family == AF_INET6)
            port = ntohs(reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_port);
    }
    size_t n = strlen(host) + 8;
    auto *key = static_cast<char *>(malloc(n));
    if (key != nullptr)
        snprintf(key, n, "%s:%u", host, port);
    return key;
}

// The client's checks of the server: its name in SNI (a DNS name, without a final dot) and in
// the certificate (a DNS name, or an address).
bool name_server(SSL *ssl, const char *host)
{
    if (is_ip_literal(host))
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    char name[256];
    size_t len = strlen(host);
    if (len >= sizeof(name))
        return false;
    memcpy(name, host, len + 1);
    if (len > 1 && name[len - 1] == '.')
        name[len - 1] = '\0';
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(ssl, name) == 1 && SSL_set1_host(ssl, name) == 1;
}

void set_text(vn_tls *t, const char *a, const char *b = nullptr)
{
    snprintf(t->error, sizeof(t->error), "%s%s%s", a, b != nullptr ? ": " : "",
             b != nullptr ? b : "");
}

// The text of a protocol failure, from the reason OpenSSL gives. The common ones get a text
// that says what happened in the peer's terms; others keep OpenSSL's.
void describe_ssl_failure(vn_tls *t, unsigned long e)
{
    int reason = ERR_GET_REASON(e);
    if (ERR_GET_LIB(e) != ERR_LIB_SSL) {
        const char *r = ERR_reason_error_string(e);
        set_text(t, "tls", r != nullptr ? r : "internal error");
        return;
    }
    switch (reason) {
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
        set_text(t, "certificate verify failed",
                 X509_verify_cert_error_string(SSL_get_verify_result(t->ssl)));
        return;
    case SSL_R_HTTP_REQUEST:
        set_text(t, "plain HTTP request on a TLS port");
        return;
    case SSL_R_HTTPS_PROXY_REQUEST:
        set_text(t, "plain HTTP proxy request on a TLS port");
        return;
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_ENCRYPTED_LENGTH_TOO_LONG:
        set_text(t, t->established ? "malformed TLS record" : "not a TLS handshake");
        return;
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        set_text(t, "unsupported protocol version");
        return;
    case SSL_R_NO_SHARED_CIPHER:
        set_text(t, "no cipher in common");
        return;
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        set_text(t, t->established ? "connection closed without close_notify"
                                   : "connection closed during the handshake");
        return;
    default:
        break;
    }
    const char *r = ERR_reason_error_string(e);
    if (reason >= SSL_AD_REASON_OFFSET && r != nullptr) {
        // An alert the peer sent ("sslv3 alert bad certificate", "tlsv1 alert unknown ca").
        set_text(t, "the peer refused", r);
        return;
    }
    set_text(t, "tls", r != nullptr ? r : "protocol error");
}

// The result of a step that did not succeed: a WANT code, 0 after the peer's close_notify (a
// read), or VN_TLS_ERROR with the state failed and its text set. The thread's error queue is
// left empty for the next connection.
int step_failed(vn_tls *t, int ret, int saved_errno)
{
    int err = SSL_get_error(t->ssl, ret);
    switch (err) {
    case SSL_ERROR_WANT_READ:
        ERR_clear_error();
        t->want = VN_TLS_WANT_READ;
        return VN_TLS_WANT_READ;
    case SSL_ERROR_WANT_WRITE:
        ERR_clear_error();
        t->want = VN_TLS_WANT_WRITE;
        return VN_TLS_WANT_WRITE;
    case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        t->want = 0;
        if (t->established)
            return 0;
        set_text(t, "connection closed during the handshake");
        break;
    case SSL_ERROR_SYSCALL:
        if (unsigned long e = ERR_peek_last_error(); e != 0)
            describe_ssl_failure(t, e);
        else if (saved_errno != 0)
            set_text(t, "tls", strerror(saved_errno));
        else
            set_text(t, t->established ? "connection closed without close_notify"
                                       : "connection closed during the handshake");
        break;
    case SSL_ERROR_SSL:
        describe_ssl_failure(t, ERR_peek_last_error());
        break;
    default:
        set_text(t, "tls", "unexpected result");
        break;
    }
    ERR_clear_error();
    t->want = 0;
    t->failed = true;
    return VN_TLS_ERROR;
}

// Runs one OpenSSL step with a clean error queue and errno, so that what it leaves describes
// this step alone.
template <class F> int run_step(vn_tls *t, F step)
{
    if (t->failed)
        return VN_TLS_ERROR;
    ERR_clear_error();
    errno = 0;
    int ret = step();
    int saved = errno;
    if (ret > 0) {
        t->want = 0;
        return ret;
    }
    return step_failed(t, ret, saved);
}

// The buffers for records go back while nothing is in them. OpenSSL's release mode gives back
// a buffer that its own step emptied, but not one that another step only made ready: the
// handshake's last read leaves a write buffer, and so does a read of a TLS 1.3 ticket. An
// idle connection would keep 16 KB for nothing. `mid_record` says the step may have stopped
// inside a record (a read that waits): OpenSSL before 3.0.14 could free a buffer that still
// held part of one (CVE-2024-4741), so there it is left to the next step.
void give_back_buffers(vn_tls *t, bool mid_record)
{
#if OPENSSL_VERSION_NUMBER < 0x300000e0L
    if (mid_record)
        return;
#else
    (void)mid_record;
#endif
    if (!t->failed)
        SSL_free_buffers(t->ssl); // refuses while a buffer holds bytes
}

void note_established(vn_tls *t)
{
    if (t->established || !SSL_is_init_finished(t->ssl))
        return;
    t->established = true;
    give_back_buffers(t, false); // the handshake ends with a whole message
    VN_LOG(KT_LOG_DEBUG,
           ("%p tls %s %s%s ktls send %d", static_cast<void *>(t), SSL_get_version(t->ssl),
            SSL_get_cipher_name(t->ssl), SSL_session_reused(t->ssl) ? " resumed" : "",
            BIO_get_ktls_send(SSL_get_wbio(t->ssl)) ? 1 : 0));
}

void copy_name(X509_NAME *name, char *dst, size_t len)
{
    dst[0] = '\0';
    if (name == nullptr)
        return;
    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr)
        return;
    if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) >= 0) {
        int n = BIO_read(bio, dst, static_cast<int>(len - 1));
        dst[n > 0 ? n : 0] = '\0';
    }
    BIO_free(bio);
}

void copy_text(char *dst, size_t len, const char *src, size_t src_len)
{
    if (src == nullptr)
        src_len = 0;
    if (src_len >= len)
        src_len = len - 1;
    if (src_len > 0)
        memcpy(dst, src, src_len);
    dst[src_len] = '\0';
}

} // namespace

vn_tls *vn_tls_new(vn_tls_ctx *ctx, int sock, const char *host, const char **error_string)
{
    if (ctx == nullptr || sock < 0) {
        set_error(error_string, "failed to create tls state");
        return nullptr;
    }
    bool verifies = !ctx->server && SSL_CTX_get_verify_mode(ctx->ssl_ctx) != SSL_VERIFY_NONE;
    if (verifies && (host == nullptr || *host == '\0')) {
        set_error(error_string, "a host name is needed to verify the peer");
        return nullptr;
    }
    auto *t = static_cast<vn_tls *>(calloc(1, sizeof(vn_tls)));
    if (t == nullptr) {
        set_error(error_string, "failed to create tls state");
        return nullptr;
    }
    ERR_clear_error();
    t->ssl = SSL_new(ctx->ssl_ctx);
    t->ctx = ctx;
    ctx->refs++;
    bool ok = t->ssl != nullptr && SSL_set_fd(t->ssl, sock) == 1;
    if (ok) {
        SSL_set_app_data(t->ssl, t);
        if (ctx->server) {
            SSL_set_accept_state(t->ssl);
        } else {
            SSL_set_connect_state(t->ssl);
            if (host != nullptr && *host != '\0') {
                ok = name_server(t->ssl, host);
                if (ok && ctx->keep_sessions) {
                    t->session_key = session_key_of(sock, host);
                    tls_resume_session(t);
                }
            }
        }
    }
    ERR_clear_error();
    if (!ok) {
        vn_tls_free(t);
        set_error(error_string, "failed to create tls state");
        return nullptr;
    }
    return t;
}

void vn_tls_free(vn_tls *tls)
{
    if (tls == nullptr)
        return;
    if (tls->ssl != nullptr)
        SSL_free(tls->ssl); // the socket BIO does not close the descriptor
    free(tls->session_key);
    if (tls->ctx != nullptr)
        tls_ctx_release(tls->ctx);
    free(tls);
}

int vn_tls_handshake(vn_tls *tls)
{
    if (tls->established && !tls->failed)
        return VN_TLS_OK;
    int r = run_step(tls, [tls] { return SSL_do_handshake(tls->ssl); });
    if (r > 0) {
        note_established(tls);
        return VN_TLS_OK;
    }
    return r;
}

int vn_tls_read(vn_tls *tls, void *buf, size_t len)
{
    if (len == 0)
        return tls->failed ? VN_TLS_ERROR : 0;
    int n = len < static_cast<size_t>(INT_MAX) ? static_cast<int>(len) : INT_MAX;
    int r = run_step(tls, [&] { return SSL_read(tls->ssl, buf, n); });
    note_established(tls);
    give_back_buffers(tls, r <= 0);
    return r;
}

int vn_tls_write(vn_tls *tls, const void *buf, size_t len)
{
    if (len == 0)
        return tls->failed ? VN_TLS_ERROR : 0;
    int n = len < static_cast<size_t>(INT_MAX) ? static_cast<int>(len) : INT_MAX;
    int r = run_step(tls, [&] { return SSL_write(tls->ssl, buf, n); });
    note_established(tls);
    return r;
}

int vn_tls_writev(vn_tls *tls, const struct iovec *iov, int iovcnt)
{
    while (iovcnt > 0 && iov[0].iov_len == 0) {
        iov++;
        iovcnt--;
    }
    if (iovcnt == 0)
        return tls->failed ? VN_TLS_ERROR : 0;
    // A piece of a record or more goes as it is; smaller ones are gathered, so that many small
    // pieces make one record (and one system call) rather than one each. A repetition after a
    // WANT code gathers the same bytes first, as vn_tls_write asks.
    if (iovcnt == 1 || iov[0].iov_len >= kRecordBytes)
        return vn_tls_write(tls, iov[0].iov_base, iov[0].iov_len);
    char stage[kRecordBytes];
    size_t used = 0;
    for (int i = 0; i < iovcnt && used < sizeof(stage); i++) {
        size_t take = iov[i].iov_len < sizeof(stage) - used ? iov[i].iov_len : sizeof(stage) - used;
        memcpy(stage + used, iov[i].iov_base, take);
        used += take;
    }
    return vn_tls_write(tls, stage, used);
}

int vn_tls_shutdown(vn_tls *tls)
{
    // After a failure OpenSSL must say nothing more; before the handshake is done there is no
    // stream to end.
    if (tls->failed || !SSL_is_init_finished(tls->ssl))
        return VN_TLS_OK;
    int r = run_step(tls, [tls] {
        int s = SSL_shutdown(tls->ssl);
        return s >= 0 ? 1 : s; // 0: ours went out, the peer's has not come: enough
    });
    return r > 0 ? VN_TLS_OK : r;
}

int vn_tls_pending(const vn_tls *tls)
{
    return !tls->failed && SSL_has_pending(tls->ssl) ? 1 : 0;
}

int vn_tls_want(const vn_tls *tls)
{
    return tls->want;
}

int vn_tls_established(const vn_tls *tls)
{
    return tls->established ? 1 : 0;
}

const char *vn_tls_error(const vn_tls *tls)
{
    return tls->error;
}

int vn_tls_get_info(const vn_tls *tls, vn_tls_info *info)
{
    memset(info, 0, sizeof(*info));
    info->verify_text = "";
    if (!tls->established)
        return 0;
    SSL *ssl = tls->ssl;
    info->established = 1;
    info->version_number = SSL_version(ssl);
    const char *v = SSL_get_version(ssl);
    copy_text(info->version, sizeof(info->version), v, v != nullptr ? strlen(v) : 0);
    const char *c = SSL_get_cipher_name(ssl);
    copy_text(info->cipher, sizeof(info->cipher), c, c != nullptr ? strlen(c) : 0);
    const unsigned char *alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
    copy_text(info->alpn, sizeof(info->alpn), reinterpret_cast<const char *>(alpn), alpn_len);
    if (tls->ctx->server) {
        const char *sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        copy_text(info->server_name, sizeof(info->server_name), sni,
                  sni != nullptr ? strlen(sni) : 0);
    } else if (const char *host = X509_VERIFY_PARAM_get0_host(SSL_get0_param(ssl), 0)) {
        copy_text(info->server_name, sizeof(info->server_name), host, strlen(host));
    } else if (char *ip = X509_VERIFY_PARAM_get1_ip_asc(SSL_get0_param(ssl))) {
        copy_text(info->server_name, sizeof(info->server_name), ip, strlen(ip));
        OPENSSL_free(ip);
    }
    if (X509 *peer = SSL_get0_peer_certificate(ssl)) {
        copy_name(X509_get_subject_name(peer), info->peer_subject, sizeof(info->peer_subject));
        copy_name(X509_get_issuer_name(peer), info->peer_issuer, sizeof(info->peer_issuer));
    }
    info->verify_result = SSL_get_verify_result(ssl);
    info->verify_text = X509_verify_cert_error_string(info->verify_result);
    info->resumed = SSL_session_reused(ssl);
    info->ktls_send = BIO_get_ktls_send(SSL_get_wbio(ssl)) ? 1 : 0;
    info->ktls_recv = BIO_get_ktls_recv(SSL_get_rbio(ssl)) ? 1 : 0;
    ERR_clear_error();
    return 1;
}

int vn_tls_can_sendfile(const vn_tls *tls)
{
    return !tls->failed && tls->established && BIO_get_ktls_send(SSL_get_wbio(tls->ssl)) ? 1 : 0;
}

ssize_t vn_tls_sendfile(vn_tls *tls, int fd, off_t offset, size_t len)
{
    if (!vn_tls_can_sendfile(tls))
        return VN_TLS_ERROR;
    if (len == 0)
        return 0;
    ERR_clear_error();
    errno = 0;
    ossl_ssize_t n = SSL_sendfile(tls->ssl, fd, offset, len, 0);
    int saved = errno;
    if (n > 0) {
        tls->want = 0;
        return n;
    }
    return step_failed(tls, static_cast<int>(n), saved);
}

#endif // VN_TLS_OPENSSL
