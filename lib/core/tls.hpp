// TLS: contexts made from options (our certificate and key, the CAs we trust, what we check
// of the peer), and the TLS state of one connection with its steps: handshake, read, write,
// shutdown. Every step returns at once, telling whether it is done or waits for the socket to
// become readable or writable, so that a poll loop of either interface can drive it.
//
// The state reads and writes the connection's socket itself (OpenSSL's socket BIO on the
// descriptor), which lets the kernel take over the record layer (kernel TLS) and files go out
// with SSL_sendfile() where the kernel and OpenSSL offer it; elsewhere, and on this library's
// usual machines, records are encrypted in user space and written with write().
//
// Built on OpenSSL 3 when the library was built with TLS (the CMake option VN_TLS); without it
// vn_tls_available() is 0 and every function here fails, with "ssl is disabled" where it
// reports a text. Writing to a socket whose peer has gone raises SIGPIPE: the process must
// ignore it, as vn_mgr_init makes it do.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

struct vn_tls_ctx;
struct vn_tls;

// Results of the steps. vn_tls_read and vn_tls_write return the number of bytes (> 0) when
// they moved some, and vn_tls_read returns 0 when the peer ended the stream with its
// close_notify.
enum : int {
    VN_TLS_OK = 0,          // the handshake or the shutdown is done
    VN_TLS_ERROR = -1,      // failed for good (vn_tls_error says why): close the connection
    VN_TLS_WANT_READ = -2,  // call the step again once the socket is readable
    VN_TLS_WANT_WRITE = -3, // call the step again once the socket is writable
};

// What a server asks of its clients' certificates (vn_tls_opts::client_certs).
enum : int {
    VN_TLS_CLIENT_CERT_NONE = 0,     // nothing is asked
    VN_TLS_CLIENT_CERT_OPTIONAL = 1, // asked; a client without one is let in, one with one must
                                     // pass verification
    VN_TLS_CLIENT_CERT_REQUIRED = 2, // a client without a certificate that passes is refused
};

// Protocol versions (vn_tls_opts::min_version, vn_tls_info::version_number).
enum : int {
    VN_TLS_1_2 = 0x0303,
    VN_TLS_1_3 = 0x0304,
};

// Options of vn_tls_ctx_new, passed by value; all zero is a client that verifies the server
// against the system's CA store.
//
// Fixed, whatever the options: TLS 1.2 and 1.3 only; no renegotiation; TLS 1.2 only with
// ECDHE key exchange and AEAD ciphers (OpenSSL's default list without RSA key exchange,
// CBC-mode ciphers and PSK); at most 10 certificates between the peer and a trusted CA, and at
// most 32 KB of them; memory for records only while bytes are buffered.
// Sessions: a server keeps none; it hands each client one ticket (sealed with a key of the
// context's own, made when the context is made and kept only in memory), which lets the client
// resume without a full handshake and costs the server nothing per session. A client context
// keeps the newest session of each of its last 64 servers (host name and port) and offers it on
// the next connection there; a TLS 1.3 session is offered once. Only connections that ended
// with vn_tls_shutdown leave a session (OpenSSL's rule: one that failed or was dropped may
// have been tampered with).
struct vn_tls_opts {
    int server; // nonzero: the accepting side; zero: the connecting side

    // Our certificate chain (the certificate, then the intermediates it needs) and its private
    // key, as PEM: files, or text in memory instead (NUL-terminated). A server needs them; a
    // client sends them when a server asks for a certificate.
    const char *cert_file;
    const char *key_file;
    const char *cert_pem;
    const char *key_pem;
    const char *key_password; // for an encrypted key, or null

    // The CAs trusted to vouch for the peer: a PEM file, a hashed directory (as made by
    // `openssl rehash`), PEM text, or any of them together. A client given none trusts the
    // system's store (OpenSSL's default paths; SSL_CERT_FILE and SSL_CERT_DIR change them). A
    // server that asks for client certificates needs at least one.
    const char *ca_file;
    const char *ca_dir;
    const char *ca_pem;

    // Client: nonzero turns the verification of the server off, chain and name (the result is
    // still reported in vn_tls_info). Zero, the default, refuses a server whose chain does not
    // lead to a trusted CA or whose certificate does not name the host given to vn_tls_new.
    int no_verify;
    int client_certs; // server: VN_TLS_CLIENT_CERT_*

    int min_version;          // 0 or VN_TLS_1_2: TLS 1.2 and 1.3; VN_TLS_1_3: TLS 1.3 only
    const char *ciphers;      // TLS 1.2 cipher list in OpenSSL's syntax, null for the default
    const char *ciphersuites; // TLS 1.3 cipher suites in OpenSSL's syntax, null for OpenSSL's
    // Application protocols (ALPN) as a comma list such as "h2,http/1.1": a client offers them;
    // a server takes the first of its list that the client offers, refuses a client that
    // offers only others, and lets in one that offers none. Null: no ALPN.
    const char *alpn;
    int no_tickets; // nonzero: no session tickets and no client session cache (no resumption)
    int no_ktls;    // nonzero: never hand the records to the kernel (kernel TLS)

    const char **error_string; // receives a constant error text on failure, or null
};

// What a connection's TLS state tells the application once the handshake is done.
struct vn_tls_info {
    int established;        // nonzero once the handshake is done; the rest is filled only then
    int version_number;     // VN_TLS_1_2 or VN_TLS_1_3
    char version[16];       // "TLSv1.3"
    char cipher[64];        // "TLS_AES_256_GCM_SHA384"
    char alpn[32];          // the application protocol agreed, empty when none
    char server_name[256];  // server: the name the client asked for (SNI); client: the name
                            // checked; empty when none
    char peer_subject[256]; // the subject of the peer's certificate (RFC 2253), empty when the
                            // peer sent none
    char peer_issuer[256];  // its issuer
    // The verification of the peer's certificate: 0 when it passed (also when nothing was
    // verified: a server that asks for no certificates), else OpenSSL's X509_V_ERR_* number.
    // Reported as found, also where verification was turned off.
    long verify_result;
    const char *verify_text; // its text: "ok", "certificate has expired", ...
    int resumed;             // nonzero: an earlier session was resumed (no full handshake)
    int ktls_send;           // nonzero: the kernel encrypts what is written (kernel TLS)
    int ktls_recv;           // nonzero: the kernel decrypts what is read
};

// 1 when the library was built with TLS, 0 otherwise.
int vn_tls_available();

// A context from the options; null on failure, with a constant text through
// opts.error_string ("ssl is disabled", "cannot read certificate", "cannot read private key",
// "cannot decrypt private key", "private key does not match certificate", "a certificate needs
// its key", "a server needs a certificate and its key", "cannot read CA certificates",
// "client certificates need a CA", "cannot parse cipher list", "cannot parse alpn list",
// "unknown tls version", "failed to create tls context"). The reason OpenSSL gave (which file,
// what was wrong in it) is logged as an error. A certificate of our own that has expired, or is
// not valid yet, is taken, with an error logged: clients that verify will refuse it.
vn_tls_ctx *vn_tls_ctx_new(vn_tls_opts opts);
// Drops the caller's hold on a context; connections made from it keep theirs. Null is ignored.
void vn_tls_ctx_free(vn_tls_ctx *ctx);

// The TLS state of one connection over the connected, non-blocking socket `sock`, for the side
// the context was made for. A client names the server in `host`: sent as SNI (a DNS name; an
// IP address is not sent) and checked against the server's certificate (a DNS name or an IPv4
// or IPv6 address); a client that verifies needs it. A server passes null. Null on failure,
// with a constant text through error_string ("ssl is disabled", "a host name is needed to
// verify the peer", "failed to create tls state"). The socket stays the caller's.
vn_tls *vn_tls_new(vn_tls_ctx *ctx, int sock, const char *host, const char **error_string);
// Releases the state; the socket is neither written to nor closed. Null is ignored.
void vn_tls_free(vn_tls *tls);

// The handshake, one step: VN_TLS_OK once done, a WANT code, or VN_TLS_ERROR (a peer that
// does not speak TLS, offers only versions or ciphers we refuse, fails verification or closes
// midway). A step reads and writes only what the socket has and takes at once.
int vn_tls_handshake(vn_tls *tls);
// Up to len decrypted bytes into buf: the count, 0 after the peer's close_notify, a WANT code
// or VN_TLS_ERROR (a peer that closes the socket without close_notify is an error: what came
// may have been cut short). Before the handshake is done it goes on with the handshake. A
// read may return VN_TLS_WANT_WRITE (a TLS 1.3 key update to answer): read again once the
// socket is writable.
int vn_tls_read(vn_tls *tls, void *buf, size_t len);
// Encrypts and writes from buf: the number of bytes taken (at most one record of 16 KB per
// call), a WANT code or VN_TLS_ERROR. After a WANT code the next write must offer the same
// bytes again (from anywhere in memory, followed by any others): OpenSSL has already sealed
// them into a record that is only partly on the wire. 0 for len 0.
int vn_tls_write(vn_tls *tls, const void *buf, size_t len);
// The same for a sequence of pieces: small pieces are gathered into one record, a large first
// piece is written directly.
int vn_tls_writev(vn_tls *tls, const struct iovec *iov, int iovcnt);
// Sends the close_notify that ends our side of the stream, without waiting for the peer's:
// VN_TLS_OK when it was sent (or when nothing can be said any more: a handshake that did not
// finish, a failed state), VN_TLS_WANT_WRITE when the socket takes nothing now, VN_TLS_ERROR.
int vn_tls_shutdown(vn_tls *tls);

// Nonzero when the state holds received bytes that a read would return without the socket
// becoming readable again (the rest of a record, records read ahead): a loop that waits for
// readability must read again first.
int vn_tls_pending(const vn_tls *tls);
// The WANT code of the last step that had to wait, 0 when the last step did not wait.
int vn_tls_want(const vn_tls *tls);
// Nonzero once the handshake is done.
int vn_tls_established(const vn_tls *tls);
// Why the state failed ("certificate verify failed: certificate has expired", "plain HTTP
// request on a TLS port", "not a TLS handshake", "unsupported protocol version", ...), or ""
// while it has not.
const char *vn_tls_error(const vn_tls *tls);
// Fills info (zeroed first); returns info->established.
int vn_tls_get_info(const vn_tls *tls, vn_tls_info *info);

// Nonzero when the kernel encrypts what this connection writes (kernel TLS), so that files can
// go out with vn_tls_sendfile.
int vn_tls_can_sendfile(const vn_tls *tls);
// len bytes of the open file fd from offset, sent by the kernel without passing through user
// space: the count sent, VN_TLS_WANT_WRITE or VN_TLS_ERROR (also without kernel TLS).
ssize_t vn_tls_sendfile(vn_tls *tls, int fd, off_t offset, size_t len);
