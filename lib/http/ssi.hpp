// Server-side includes: pages whose path matches the SSI pattern are scanned for directives;
// "include" directives insert other files and "call" directives become events for the
// application, at their place in the page.
#pragma once

#include <cstdio>

#include "../core/mgr.hpp"
#include "../util/str.hpp"
#include "parse.hpp"

struct vn_serve_http_opts;

// The data of VN_EV_SSI_CALL_CTX; valid only during the event.
struct vn_ssi_call_ctx {
    http_message *request; // the request being answered
    vn_str file;           // local path of the page that holds the directive
    vn_str arg;            // the call directive's argument
};

// Deepest include level that is still processed (the requested page is level 0).
constexpr int VN_SSI_MAX_INCLUDE_LEVEL = 10;

// Answers a request for the page at path: the whole document is queued, then the connection
// closes.
void vn_handle_ssi_request(vn_connection *nc, http_message *hm, const char *path,
                           const vn_serve_http_opts *opts);
// Scans the open page fp (its path is path) and queues the result on the connection.
void vn_send_ssi_file(vn_connection *nc, http_message *hm, const char *path, FILE *fp,
                      int include_level, const vn_serve_http_opts *opts);
// Carries out one include directive of the page ssi_path; args is the directive's text after
// the word "include" and one more character.
void vn_do_ssi_include(vn_connection *nc, http_message *hm, const char *ssi_path, char *args,
                       int include_level, const vn_serve_http_opts *opts);
// Queues the rest of an open file unchanged.
void vn_send_file_data(vn_connection *nc, FILE *fp);
