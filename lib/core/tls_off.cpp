// TLS in a build without it: every function fails, and those that report a text say
// "ssl is disabled", so that a program written for TLS builds either way and tells its user why
// TLS is not there.
#if !defined(VN_TLS_OPENSSL)

#include "core/internal.hpp"
#include "core/tls.hpp"

namespace
{

constexpr const char *kDisabled = "ssl is disabled";

} // namespace

int vn_tls_available()
{
    return 0;
}

vn_tls_ctx *vn_tls_ctx_new(vn_tls_opts opts)
{
    set_error(opts.error_string, kDisabled);
    return nullptr;
}

void vn_tls_ctx_free(vn_tls_ctx *)
{
}

vn_tls *vn_tls_new(vn_tls_ctx *, int, const char *, const char **error_string)
{
    set_error(error_string, kDisabled);
    return nullptr;
}

void vn_tls_free(vn_tls *)
{
}

int vn_tls_handshake(vn_tls *)
{
    return VN_TLS_ERROR;
}

int vn_tls_read(vn_tls *, void *, size_t)
{
    return VN_TLS_ERROR;
}

int vn_tls_write(vn_tls *, const void *, size_t)
{
    return VN_TLS_ERROR;
}

int vn_tls_writev(vn_tls *, const struct iovec *, int)
{
    return VN_TLS_ERROR;
}

int vn_tls_shutdown(vn_tls *)
{
    return VN_TLS_OK;
}

int vn_tls_pending(const vn_tls *)
{
    return 0;
}

int vn_tls_want(const vn_tls *)
{
    return 0;
}

int vn_tls_established(const vn_tls *)
{
    return 0;
}

const char *vn_tls_error(const vn_tls *)
{
    return kDisabled;
}

int vn_tls_get_info(const vn_tls *, vn_tls_info *info)
{
    *info = vn_tls_info{};
    info->verify_text = "";
    return 0;
}

int vn_tls_can_sendfile(const vn_tls *)
{
    return 0;
}

ssize_t vn_tls_sendfile(vn_tls *, int, off_t, size_t)
{
    return VN_TLS_ERROR;
}

#endif // !VN_TLS_OPENSSL
