// The records behind the TLS handles, shared by the context and the per-connection code. Only
// compiled in builds with TLS; not part of the public interface.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

#include "core/tls.hpp"

// Sessions a client context keeps, one per server (host name and port).
inline constexpr int kTlsClientSessions = 64;
// Room for the text of a failure.
inline constexpr size_t kTlsErrorLen = 128;

struct tls_cached_session {
    char *key;         // "host:port", owned; null for a free slot
    SSL_SESSION *sess; // one reference, owned
    uint64_t used;     // the context's clock at the last store
};

struct vn_tls_ctx {
    SSL_CTX *ssl_ctx;
    int refs; // the caller's hold and one per connection state
    int server;
    int keep_sessions;   // client: the session cache is on
    unsigned char *alpn; // the protocols in ALPN wire form, owned, or null
    size_t alpn_len;
    uint64_t clock; // counts stores into the session cache
    tls_cached_session sessions[kTlsClientSessions];
};

struct vn_tls {
    SSL *ssl;
    vn_tls_ctx *ctx;   // one reference
    char *session_key; // client: the key of this server in the session cache, owned, or null
    int want;          // WANT code of the last step that waited, 0 otherwise
    bool failed;       // a step failed for good: nothing more is read, written or said
    bool established;
    char error[kTlsErrorLen];
};

// Takes a new session of a client connection into its context's cache (the new-session
// callback); 1 when the cache keeps the reference.
int tls_cache_session(SSL *ssl, SSL_SESSION *sess);
// Offers the cached session of this connection's server, if any, to its state.
void tls_resume_session(vn_tls *tls);
// Drops one hold on a context, freeing it with the last.
void tls_ctx_release(vn_tls_ctx *ctx);
