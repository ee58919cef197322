// Authentication: the server's Digest check (RFC 2617, MD5, qop "auth") against passwords
// files, the 401 challenge, and the Basic and Digest "Authorization" headers of clients.
#pragma once

#include <cstddef>
#include <cstdio>

#include "../core/mgr.hpp"
#include "../util/mbuf.hpp"
#include "../util/str.hpp"
#include "parse.hpp"

// Flags of vn_http_is_authorized.
enum : unsigned int {
    VN_AUTH_DIRECTORY = 1,       // the protected path names a directory
    VN_AUTH_GLOBAL_FILE = 2,     // the passwords file name is a path, used unchanged
    VN_AUTH_MISSING_FILE_OK = 4, // a passwords file that cannot be opened authorises
};

// 1 when the request may reach path (a local path, or the URI for endpoints), else 0. With no
// domain or no passwords file everything is authorised.
int vn_http_is_authorized(http_message *hm, vn_str path, const char *domain,
                          const char *passwords_file, unsigned int flags);
// Checks the request's Digest credentials against an open passwords file: 1 or 0.
int vn_http_check_digest_auth(http_message *hm, const char *domain, FILE *fp);
// The passwords-file scan and the response comparison for given Digest parameters: 1 or 0.
int vn_check_digest_auth(vn_str method, vn_str uri, vn_str username, vn_str cnonce, vn_str response,
                         vn_str qop, vn_str nc, vn_str nonce, vn_str auth_domain, FILE *fp);
// 1 when the nonce (hex seconds) was issued less than an hour ago and not in the future.
int vn_check_nonce(const char *nonce);
// The Digest response for qop "auth" as 32 lower-case hex digits and a NUL in resp (33 bytes).
void vn_mkmd5resp(const char *method, size_t method_len, const char *uri, size_t uri_len,
                  const char *ha1, size_t ha1_len, const char *nonce, size_t nonce_len,
                  const char *nc, size_t nc_len, const char *cnonce, size_t cnonce_len,
                  const char *qop, size_t qop_len, char *resp);
// Queues the 401 Digest challenge for the realm; the connection stays open.
void vn_http_send_digest_auth_request(vn_connection *c, const char *domain);
// Writes a whole Digest "Authorization" header line (with CRLF) into buf; returns the length
// the full line has (the text is cut to buf_len - 1 characters when it does not fit).
int vn_http_create_digest_auth_header(char *buf, size_t buf_len, const char *method,
                                      const char *uri, const char *auth_domain, const char *user,
                                      const char *passwd, const char *nonce);
// Appends a Basic "Authorization" header line (with CRLF); an empty password encodes the user
// name alone.
void vn_basic_auth_header(const vn_str user, const vn_str pass, mbuf *buf);
// Basic credentials of the request: 0, or -1 when there are none (buffers untouched then).
int vn_get_http_basic_auth(http_message *hm, char *user, size_t user_len, char *pass,
                           size_t pass_len);
// The same for the value of an "Authorization" header.
int vn_parse_http_basic_auth(vn_str *hdr, char *user, size_t user_len, char *pass, size_t pass_len);
