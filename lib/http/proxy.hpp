// The reverse proxy: rewrite rules whose target is an "http://" URL pass matching requests to
// that upstream server and relay its response to the browser.
#pragma once

#include "../core/mgr.hpp"
#include "../util/str.hpp"
#include "parse.hpp"
#include "serve.hpp"

// Walks the rewrite rules of opts: the first rule "mount=http://host[:port][/path]" whose
// mount is the request path (dot segments removed) or a leading run of whole segments of it
// sends the request to that upstream. Returns 1 when a rule took the request (it is then
// answered), 0 when none matched.
int vn_http_handle_forwarding(vn_connection *c, http_message *hm, vn_serve_http_opts opts);

// Sends the request upstream: to the host and port of the upstream URL only, with the URL's
// path, then the request path after the mount, and the query. A path whose rest could climb
// out of the mount once decoded further ("..%2f", "..%5c", "..;", double escapes) is refused
// with 400. The head goes without the hop-by-hop headers and the browser's framing, with the
// body's own length, "Connection: close", "X-Forwarded-For", "X-Forwarded-Host" and
// "X-Forwarded-Proto". The answer streams back as it arrives, framed for the browser from
// what was parsed: its length, chunks (not to an HTTP/1.0 browser) or the close. Interim
// answers are skipped. 502 when the upstream cannot be reached, ends before a complete head
// or sends a head whose framing could be read two ways; 504 when it stays silent for the
// listener's idle time-out.
void vn_http_reverse_proxy(vn_connection *c, http_message *hm, vn_str mount, vn_str upstream);

// The event handler of every upstream connection.
void vn_reverse_proxy_handler(vn_connection *up, int ev, void *ev_data);
