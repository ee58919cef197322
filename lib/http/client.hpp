// The HTTP client: connections opened from a URL and one request sent on them; the response
// comes back as VN_EV_HTTP_REPLY through the HTTP protocol handler.
#pragma once

#include "../core/mgr.hpp"
#include "../core/net.hpp"
#include "../util/str.hpp"

// Opens a connection to the server a URL names and attaches the HTTP protocol handler. The
// URL's scheme must be empty, plain_scheme or plain_scheme2 (port 80 by default), or
// tls_scheme or tls_scheme2 (port 443; refused with "ssl is disabled": there is no TLS). Any
// other scheme gives null without an error text. A URL with a space or a control byte, an
// empty host or a port that is not a number from 1 to 65535 gives "cannot parse url".
// On success *path (the request target: "?" and the query included), *user_info and *host
// (without the port) are slices of url; each pointer may be null.
vn_connection *vn_connect_http_base(vn_mgr *mgr, vn_event_handler handler, const char *plain_scheme,
                                    const char *plain_scheme2, const char *tls_scheme,
                                    const char *tls_scheme2, vn_connect_opts opts, const char *url,
                                    vn_str *path, vn_str *user_info, vn_str *host);

// Opens a connection and queues one request on it: a POST of post_data when that is not
// empty, else a GET, with "Host" and "Content-Length" (0 for a GET), Basic authorisation
// when the URL has user information, and extra_headers (complete lines ending in CR LF) as
// they stand. A URL without a path asks for "/".
vn_connection *vn_connect_http_opt(vn_mgr *mgr, vn_event_handler handler, vn_connect_opts opts,
                                   const char *url, const char *extra_headers,
                                   const char *post_data);
vn_connection *vn_connect_http(vn_mgr *mgr, vn_event_handler handler, const char *url,
                               const char *extra_headers, const char *post_data);
