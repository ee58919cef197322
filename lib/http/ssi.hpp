// Server-side includes. Not available in this build: matching files are answered with a 500
// error.
#pragma once

#include "../core/mgr.hpp"
#include "parse.hpp"

struct vn_serve_http_opts;

// Processes the file at path as a server-side include page in answer to hm.
void vn_handle_ssi_request(vn_connection *nc, http_message *hm, const char *path,
                           const vn_serve_http_opts *opts);
