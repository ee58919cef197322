// Pieces of a client request that the HTTP and the WebSocket client share.
#pragma once

#include <string>

#include "util/str.hpp"

// The request target for the path slice of vn_connect_http_base: "/" when the URL has no
// path, and a "/" in front of a bare "?query".
std::string vn_http_client_target(vn_str path);

// The Host value for a host slice of a NUL-terminated URL: the host, and ":" with the port
// when the URL names one.
vn_str vn_http_client_host_text(vn_str host);
