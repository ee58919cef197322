// CGI requests: this build runs no scripts and answers them with a 500 error.
#include "http/cgi.hpp"

#include "http/response.hpp"
#include "util/log.hpp"

void vn_handle_cgi(vn_connection *nc, const char *prog, const vn_str *path_info, http_message *hm,
                   const vn_serve_http_opts *opts)
{
    (void)path_info;
    (void)hm;
    (void)opts;
    VN_LOG(KT_LOG_DEBUG, ("%p [%s] CGI is not available", (void *)nc, prog));
    vn_http_send_error(nc, 500, "CGI is not built yet");
}
