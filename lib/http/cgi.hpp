// CGI scripts run as child processes. Not available in this build: requests for scripts are
// answered with a 500 error.
#pragma once

#include "../core/mgr.hpp"
#include "../util/str.hpp"
#include "parse.hpp"

struct vn_serve_http_opts;

// Runs the script prog for the request; path_info (may be null) is the URI after its name.
void vn_handle_cgi(vn_connection *nc, const char *prog, const vn_str *path_info, http_message *hm,
                   const vn_serve_http_opts *opts);
