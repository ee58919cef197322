// Percent-encoding of URL text.
#include "util/url.hpp"

#include "util/mbuf.hpp"

namespace
{

// isalnum in the POSIX locale, independent of the process locale.
bool is_alnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

} // namespace

vn_str vn_url_encode_opt(vn_str src, vn_str safe, unsigned int flags)
{
    const char *hex =
        (flags & VN_URL_ENCODE_F_UPPERCASE_HEX) ? "0123456789ABCDEF" : "0123456789abcdef";
    mbuf mb;
    mbuf_init(&mb, src.len);
    bool ok = true;
    for (size_t i = 0; i < src.len && ok; i++) {
        auto c = static_cast<unsigned char>(src.p[i]);
        if (is_alnum(c) || vn_strchr(safe, c) != nullptr) {
            ok = mbuf_append(&mb, &src.p[i], 1) == 1;
        } else if (c == ' ' && (flags & VN_URL_ENCODE_F_SPACE_AS_PLUS)) {
            ok = mbuf_append(&mb, "+", 1) == 1;
        } else {
            const char esc[3] = {'%', hex[c >> 4], hex[c & 0xf]};
            ok = mbuf_append(&mb, esc, 3) == 3;
        }
    }
    if (!ok || mbuf_append(&mb, "", 1) != 1) {
        // Out of memory: the null slice tells the caller nothing was produced.
        mbuf_free(&mb);
        return vn_str{nullptr, 0};
    }
    mbuf_trim(&mb);
    return vn_str{mb.buf, mb.len - 1};
}

vn_str vn_url_encode(vn_str src)
{
    return vn_url_encode_opt(src, vn_mk_str("._-$,;~()/"), 0);
}
