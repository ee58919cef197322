// Server-side includes: pages whose path matches the SSI pattern are scanned for directives;
// "include" directives insert other files and "call" directives become events for the
// application, at their place in the page. A page streams out as the connection drains, like
// a file, and the work of one page is bounded.
#pragma once

#include <cstdio>

#include "../core/mgr.hpp"
#include "../util/str.hpp"
#include "parse.hpp"

struct vn_serve_http_opts;

// The data of VN_EV_SSI_CALL_CTX; valid only during the event.
struct vn_ssi_call_ctx {
    http_message *request; // the request being answered (its head as received)
    vn_str file;           // local path of the page that holds the directive
    vn_str arg;            // the call directive's argument
};

// Deepest include level that is still processed (the requested page is level 0).
constexpr int VN_SSI_MAX_INCLUDE_LEVEL = 10;
// Include directives one answer carries out at most, at every level together; each later one
// is replaced by "SSI #include count is too high (name)".
constexpr int VN_SSI_MAX_INCLUDES = 128;
// File bytes one answer reads at most, the page and everything it includes; the document
// ends with "SSI page is too large (path)" where the bound cuts it.
constexpr uint64_t VN_SSI_MAX_PAGE_BYTES = uint64_t{256} << 20;

// The state of a page being answered on a connection (held by its HTTP protocol data).
struct vn_ssi_page;

// Answers a request for the page at path: the head is queued, then the document streams out
// as the send buffer drains, and the connection closes after it.
void vn_handle_ssi_request(vn_connection *nc, http_message *hm, const char *path,
                           const vn_serve_http_opts *opts);
// Adds the open page fp (its path is path), which it takes over, to the document being
// answered on the connection at include_level; it is scanned when its turn comes.
void vn_send_ssi_file(vn_connection *nc, http_message *hm, const char *path, FILE *fp,
                      int include_level, const vn_serve_http_opts *opts);
// Carries out one include directive of the page ssi_path; args is the directive's text after
// the word "include" and one more character.
void vn_do_ssi_include(vn_connection *nc, http_message *hm, const char *ssi_path, char *args,
                       int include_level, const vn_serve_http_opts *opts);
// Adds the rest of the open file fp, which it takes over, unchanged to the document being
// answered on the connection.
void vn_send_file_data(vn_connection *nc, FILE *fp);

// One step of the page being answered on the connection: reads and scans while the send
// buffer has room, a bounded amount per step. The HTTP handler calls it on every event.
void vn_ssi_transfer_step(vn_connection *nc);
// Ends the page (its files are closed).
void vn_ssi_page_free(vn_ssi_page **page);
