// Server-side include requests: this build has no include processor and answers them with a
// 500 error.
#include "http/ssi.hpp"

#include "http/response.hpp"
#include "util/log.hpp"

void vn_handle_ssi_request(vn_connection *nc, http_message *hm, const char *path,
                           const vn_serve_http_opts *opts)
{
    (void)hm;
    (void)opts;
    VN_LOG(KT_LOG_DEBUG, ("%p [%s] server-side includes are not available", (void *)nc, path));
    vn_http_send_error(nc, 500, "Server-side includes are not built yet");
}
