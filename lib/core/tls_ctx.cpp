// TLS contexts: OpenSSL's context made from the options, with the library's fixed choices
// (versions, ciphers, no renegotiation, bounds on what a peer may send), our certificate chain
// and key, the trusted CAs, ALPN, and the sessions a client context keeps for resumption.
#if defined(VN_TLS_OPENSSL)

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/proverr.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/internal.hpp"
#include "core/tls_internal.hpp"
#include "util/log.hpp"

namespace
{

// TLS 1.2 suites: OpenSSL's default list without RSA key exchange (no forward secrecy), the
// CBC-mode ciphers with their HMACs (SHA1, SHA256, SHA384 as MACs), PSK and SRP, and anything
// unauthenticated or unencrypted. What remains is ECDHE with AES-GCM or ChaCha20-Poly1305.
constexpr const char *kDefaultCiphers =
    "DEFAULT:!kRSA:!PSK:!SRP:!SHA1:!SHA256:!SHA384:!aNULL:!eNULL";
// A peer's chain: at most this many certificates between its own and a trusted CA, and at
// most this many bytes of certificates in one handshake message.
constexpr int kMaxVerifyDepth = 10;
constexpr long kMaxPeerChainBytes = 32 * 1024;
// Sessions of one server context are resumable only with it.
constexpr unsigned char kSessionIdContext[] = "vornet";

struct bio_deleter {
    void operator()(BIO *b) const
    {
        BIO_free(b);
    }
};
struct x509_deleter {
    void operator()(X509 *x) const
    {
        X509_free(x);
    }
};
struct pkey_deleter {
    void operator()(EVP_PKEY *k) const
    {
        EVP_PKEY_free(k);
    }
};
using bio_ptr = std::unique_ptr<BIO, bio_deleter>;
using x509_ptr = std::unique_ptr<X509, x509_deleter>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_deleter>;

// Whether an error of OpenSSL's says that an encrypted key could not be decrypted (no
// password, or a wrong one).
bool is_decrypt_failure(unsigned long e)
{
    int lib = ERR_GET_LIB(e), reason = ERR_GET_REASON(e);
    return (lib == ERR_LIB_PROV && reason == PROV_R_BAD_DECRYPT) ||
           (lib == ERR_LIB_EVP && reason == EVP_R_BAD_DECRYPT) || lib == ERR_LIB_PKCS12 ||
           (lib == ERR_LIB_PEM &&
            (reason == PEM_R_BAD_DECRYPT || reason == PEM_R_BAD_PASSWORD_READ ||
             reason == PEM_R_PROBLEMS_GETTING_PASSWORD));
}

// Logs OpenSSL's reasons for the failure just seen, with what was being done, and empties the
// thread's error queue, which other connections use next. Returns whether one of them was a
// failure to decrypt.
bool log_openssl_errors(const char *doing, const char *what)
{
    unsigned long e;
    bool any = false, decrypt = false;
    while ((e = ERR_get_error()) != 0) {
        char reason[256];
        ERR_error_string_n(e, reason, sizeof(reason));
        VN_LOG(KT_LOG_ERROR, ("tls: %s %s: %s", doing, what != nullptr ? what : "", reason));
        any = true;
        decrypt = decrypt || is_decrypt_failure(e);
    }
    if (!any)
        VN_LOG(KT_LOG_ERROR, ("tls: %s %s failed", doing, what != nullptr ? what : ""));
    return decrypt;
}

// A PEM source: the file, else the text in memory; null when neither is given or the file
// cannot be opened.
BIO *open_pem(const char *file, const char *pem)
{
    if (file != nullptr)
        return BIO_new_file(file, "r");
    if (pem != nullptr)
        return BIO_new_mem_buf(pem, -1);
    return nullptr;
}

const char *source_name(const char *file)
{
    return file != nullptr ? file : "(in memory)";
}

// The password of an encrypted key. Without one the read fails instead of asking on a
// terminal, which OpenSSL's default callback would do.
int password_cb(char *buf, int size, int, void *userdata)
{
    const char *pw = static_cast<const char *>(userdata);
    if (pw == nullptr)
        return 0;
    size_t len = strlen(pw);
    if (len > static_cast<size_t>(size))
        return 0;
    memcpy(buf, pw, len);
    return static_cast<int>(len);
}

// Logs an error when our own certificate is outside its validity: clients that verify it
// will refuse it, and this line tells the operator why.
void check_validity(X509 *cert, const char *source)
{
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0)
        VN_LOG(KT_LOG_ERROR, ("tls: the certificate of %s has expired", source));
    else if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0)
        VN_LOG(KT_LOG_ERROR, ("tls: the certificate of %s is not valid yet", source));
}

// The certificate chain: the first certificate is ours, the others go with it to the peer.
const char *load_chain(SSL_CTX *ctx, const vn_tls_opts &o, x509_ptr *leaf_out)
{
    const char *source = source_name(o.cert_file);
    bio_ptr bio(open_pem(o.cert_file, o.cert_pem));
    x509_ptr leaf(bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
        log_openssl_errors("reading the certificate of", source);
        return "cannot read certificate";
    }
    SSL_CTX_clear_chain_certs(ctx);
    while (X509 *ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
            X509_free(ca);
            log_openssl_errors("reading the chain of", source);
            return "cannot read certificate";
        }
    }
    // The loop ends at the end of the text; anything else there is an error.
    unsigned long e = ERR_peek_last_error();
    if (e != 0 && !(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)) {
        log_openssl_errors("reading the chain of", source);
        return "cannot read certificate";
    }
    ERR_clear_error();
    check_validity(leaf.get(), source);
    *leaf_out = std::move(leaf);
    return nullptr;
}

const char *load_key(SSL_CTX *ctx, const vn_tls_opts &o, X509 *leaf)
{
    const char *source = source_name(o.key_file);
    bio_ptr bio(open_pem(o.key_file, o.key_pem));
    pkey_ptr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, password_cb,
                                               const_cast<char *>(o.key_password))
                     : nullptr);
    if (!key) {
        bool encrypted = log_openssl_errors("reading the private key of", source);
        return encrypted ? "cannot decrypt private key" : "cannot read private key";
    }
    if (X509_check_private_key(leaf, key.get()) != 1) {
        ERR_clear_error();
        VN_LOG(KT_LOG_ERROR, ("tls: the private key of %s does not match the certificate of %s",
                              source, source_name(o.cert_file)));
        return "private key does not match certificate";
    }
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
        log_openssl_errors("using the private key of", source);
        return "cannot read private key";
    }
    return nullptr;
}

// The trusted CAs; a server that asks for client certificates also names them to the client.
const char *load_cas(SSL_CTX *ctx, const vn_tls_opts &o)
{
    bool any = o.ca_file != nullptr || o.ca_dir != nullptr || o.ca_pem != nullptr;
    if (o.ca_file != nullptr && SSL_CTX_load_verify_file(ctx, o.ca_file) != 1) {
        log_openssl_errors("reading the CA certificates of", o.ca_file);
        return "cannot read CA certificates";
    }
    if (o.ca_dir != nullptr && SSL_CTX_load_verify_dir(ctx, o.ca_dir) != 1) {
        log_openssl_errors("using the CA directory", o.ca_dir);
        return "cannot read CA certificates";
    }
    STACK_OF(X509_NAME) *names = nullptr;
    if (o.server && o.client_certs != VN_TLS_CLIENT_CERT_NONE)
        names = sk_X509_NAME_new_null();
    if (o.ca_pem != nullptr) {
        bio_ptr bio(BIO_new_mem_buf(o.ca_pem, -1));
        STACK_OF(X509_INFO) *infos =
            bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr;
        int added = 0;
        X509_STORE *store = SSL_CTX_get_cert_store(ctx);
        for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); i++) {
            X509 *x = sk_X509_INFO_value(infos, i)->x509;
            if (x == nullptr)
                continue;
            if (X509_STORE_add_cert(store, x) == 1)
                added++;
            if (names != nullptr)
                sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(x)));
        }
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
        if (added == 0) {
            sk_X509_NAME_pop_free(names, X509_NAME_free);
            log_openssl_errors("reading the CA certificates", "(in memory)");
            return "cannot read CA certificates";
        }
    }
    if (names != nullptr) {
        if (o.ca_file != nullptr)
            SSL_add_file_cert_subjects_to_stack(names, o.ca_file);
        SSL_CTX_set_client_CA_list(ctx, names); // takes the list
    }
    if (!any && !o.server)
        SSL_CTX_set_default_verify_paths(ctx); // the system's store
    ERR_clear_error();
    if (!any && o.server && o.client_certs != VN_TLS_CLIENT_CERT_NONE)
        return "client certificates need a CA";
    return nullptr;
}

// "h2,http/1.1" in ALPN's wire form (each name after its one-byte length); false when a name
// is empty or longer than 255 bytes.
bool alpn_wire(const char *list, unsigned char **out, size_t *out_len)
{
    size_t len = strlen(list);
    auto *wire = static_cast<unsigned char *>(malloc(len + 1));
    if (wire == nullptr)
        return false;
    size_t w = 0;
    const char *p = list;
    while (true) {
        const char *comma = strchr(p, ',');
        size_t n = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
        if (n == 0 || n > 255) {
            free(wire);
            return false;
        }
        wire[w++] = static_cast<unsigned char>(n);
        memcpy(wire + w, p, n);
        w += n;
        if (comma == nullptr)
            break;
        p = comma + 1;
    }
    *out = wire;
    *out_len = w;
    return true;
}

// Server: the first of our protocols that the client offers. A client that offers only
// others is refused (answering it in a protocol it did not ask for invites confusion between
// protocols); one that offers none never comes here.
int select_alpn(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                unsigned int inlen, void *arg)
{
    auto *ctx = static_cast<vn_tls_ctx *>(arg);
    unsigned char *chosen = nullptr;
    unsigned char chosen_len = 0;
    if (SSL_select_next_proto(&chosen, &chosen_len, ctx->alpn,
                              static_cast<unsigned int>(ctx->alpn_len), in,
                              inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = chosen;
    *outlen = chosen_len;
    return SSL_TLSEXT_ERR_OK;
}

int new_session_cb(SSL *ssl, SSL_SESSION *sess)
{
    return tls_cache_session(ssl, sess);
}

// The library's fixed choices, then the options'.
const char *configure(vn_tls_ctx *t, const vn_tls_opts &o)
{
    SSL_CTX *ctx = t->ssl_ctx;
    int min = o.min_version == 0 ? VN_TLS_1_2 : o.min_version;
    if (min != VN_TLS_1_2 && min != VN_TLS_1_3)
        return "unknown tls version";
    SSL_CTX_set_min_proto_version(ctx, min == VN_TLS_1_3 ? TLS1_3_VERSION : TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, 0); // the highest this OpenSSL speaks
    uint64_t options = SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION;
    if (!o.no_ktls)
        options |= SSL_OP_ENABLE_KTLS;
    if (o.no_tickets)
        options |= SSL_OP_NO_TICKET;
    SSL_CTX_set_options(ctx, options);
    // Partial writes: a write returns once a record is out, as a send() of part of a buffer
    // does. The buffer may move between a write that waited and its repetition (the send
    // buffer grows). Buffers for records exist only while bytes are in them.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
    // One read takes as many records as the buffer holds, not a header and then a body.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_verify_depth(ctx, kMaxVerifyDepth);
    SSL_CTX_set_max_cert_list(ctx, kMaxPeerChainBytes);
    if (SSL_CTX_set_cipher_list(ctx, o.ciphers != nullptr ? o.ciphers : kDefaultCiphers) != 1 ||
        (o.ciphersuites != nullptr && SSL_CTX_set_ciphersuites(ctx, o.ciphersuites) != 1)) {
        log_openssl_errors("setting the ciphers", o.ciphers != nullptr ? o.ciphers : "");
        return "cannot parse cipher list";
    }

    if (o.alpn != nullptr) {
        if (!alpn_wire(o.alpn, &t->alpn, &t->alpn_len))
            return "cannot parse alpn list";
        if (o.server) {
            SSL_CTX_set_alpn_select_cb(ctx, select_alpn, t);
        } else if (SSL_CTX_set_alpn_protos(ctx, t->alpn, static_cast<unsigned int>(t->alpn_len)) !=
                   0) {
            return "cannot parse alpn list";
        }
    }

    if (o.server) {
        // Resumption through tickets only: the server keeps no session. One ticket per
        // handshake; a client takes a new one with every connection.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_num_tickets(ctx, o.no_tickets ? 0 : 1);
        SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof(kSessionIdContext) - 1);
        int mode = SSL_VERIFY_NONE;
        if (o.client_certs == VN_TLS_CLIENT_CERT_OPTIONAL)
            mode = SSL_VERIFY_PEER;
        else if (o.client_certs == VN_TLS_CLIENT_CERT_REQUIRED)
            mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        SSL_CTX_set_verify(ctx, mode, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, o.no_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
        t->keep_sessions = o.no_tickets ? 0 : 1;
        if (t->keep_sessions) {
            // OpenSSL hands each new session to the callback and keeps none itself.
            SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT |
                                                    SSL_SESS_CACHE_NO_INTERNAL_STORE);
            SSL_CTX_sess_set_new_cb(ctx, new_session_cb);
        } else {
            SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        }
    }

    bool has_cert = o.cert_file != nullptr || o.cert_pem != nullptr;
    bool has_key = o.key_file != nullptr || o.key_pem != nullptr;
    if (o.server && (!has_cert || !has_key))
        return "a server needs a certificate and its key";
    if (has_cert != has_key)
        return "a certificate needs its key";
    if (has_cert) {
        x509_ptr leaf;
        if (const char *err = load_chain(ctx, o, &leaf))
            return err;
        if (const char *err = load_key(ctx, o, leaf.get()))
            return err;
    }
    return load_cas(ctx, o);
}

} // namespace

int vn_tls_available()
{
    return 1;
}

vn_tls_ctx *vn_tls_ctx_new(vn_tls_opts opts)
{
    auto *t = static_cast<vn_tls_ctx *>(calloc(1, sizeof(vn_tls_ctx)));
    if (t == nullptr) {
        set_error(opts.error_string, "failed to create tls context");
        return nullptr;
    }
    t->refs = 1;
    t->server = opts.server ? 1 : 0;
    ERR_clear_error();
    t->ssl_ctx = SSL_CTX_new(opts.server ? TLS_server_method() : TLS_client_method());
    const char *err = t->ssl_ctx == nullptr ? "failed to create tls context" : configure(t, opts);
    if (err != nullptr) {
        ERR_clear_error();
        set_error(opts.error_string, err);
        tls_ctx_release(t);
        return nullptr;
    }
    return t;
}

void vn_tls_ctx_free(vn_tls_ctx *ctx)
{
    if (ctx != nullptr)
        tls_ctx_release(ctx);
}

void tls_ctx_release(vn_tls_ctx *ctx)
{
    if (--ctx->refs > 0)
        return;
    for (tls_cached_session &s : ctx->sessions) {
        free(s.key);
        if (s.sess != nullptr)
            SSL_SESSION_free(s.sess);
    }
    SSL_CTX_free(ctx->ssl_ctx);
    free(ctx->alpn);
    free(ctx);
}

int tls_cache_session(SSL *ssl, SSL_SESSION *sess)
{
    auto *tls = static_cast<vn_tls *>(SSL_get_app_data(ssl));
    if (tls == nullptr || tls->session_key == nullptr || !tls->ctx->keep_sessions)
        return 0;
    vn_tls_ctx *ctx = tls->ctx;
    // The slot of this server, else a free one, else the one stored longest ago.
    tls_cached_session *slot = nullptr;
    for (tls_cached_session &s : ctx->sessions) {
        if (s.key != nullptr && strcmp(s.key, tls->session_key) == 0) {
            slot = &s;
            break;
        }
        if (slot == nullptr || (slot->key != nullptr && (s.key == nullptr || s.used < slot->used)))
            slot = &s;
    }
    if (slot->key == nullptr || strcmp(slot->key, tls->session_key) != 0) {
        char *key = strdup(tls->session_key);
        if (key == nullptr)
            return 0;
        free(slot->key);
        slot->key = key;
    }
    if (slot->sess != nullptr)
        SSL_SESSION_free(slot->sess);
    slot->sess = sess;
    slot->used = ++ctx->clock;
    return 1;
}

void tls_resume_session(vn_tls *tls)
{
    vn_tls_ctx *ctx = tls->ctx;
    if (!ctx->keep_sessions || tls->session_key == nullptr)
        return;
    for (tls_cached_session &s : ctx->sessions) {
        if (s.key == nullptr || strcmp(s.key, tls->session_key) != 0)
            continue;
        if (s.sess != nullptr && SSL_SESSION_is_resumable(s.sess))
            SSL_set_session(tls->ssl, s.sess); // takes a reference of its own
        // A TLS 1.3 ticket is offered once (RFC 8446, C.4: reuse would let observers link the
        // connections); the connection brings a new one.
        if (s.sess != nullptr && SSL_SESSION_get_protocol_version(s.sess) == TLS1_3_VERSION) {
            SSL_SESSION_free(s.sess);
            s.sess = nullptr;
            free(s.key);
            s.key = nullptr;
        }
        return;
    }
}

#endif // VN_TLS_OPENSSL
