// URL text: decoding arbitrary input stays inside its output buffer and either fails or
// returns a NUL-terminated result; any bytes survive percent-encoding then decoding, in
// both the plain and the form ("+" for space) conventions.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_check.hpp"
#include "http/response.hpp"
#include "util/url.hpp"

namespace
{

void check(bool ok)
{
    if (!ok)
        abort();
}

void round_trip(vn_str src, unsigned flags, int form)
{
    vn_str enc = vn_url_encode_opt(src, vn_mk_str("._-$,;~()/"), flags);
    check(enc.p != nullptr && enc.len <= 3 * src.len && enc.p[enc.len] == '\0');
    char *back = static_cast<char *>(malloc(enc.len + 1));
    int n =
        vn_url_decode(enc.p, static_cast<int>(enc.len), back, static_cast<int>(enc.len + 1), form);
    check(n == static_cast<int>(src.len) && memcmp(back, src.p, src.len) == 0);
    free(back);
    free(const_cast<char *>(enc.p));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    const char *text = reinterpret_cast<const char *>(data);

    // Decode into an exact-size buffer whose size the first byte picks (1 to size + 1).
    int dst_len = size > 0 ? 1 + data[0] % static_cast<int>(size + 1) : 1;
    char *dst = static_cast<char *>(malloc(static_cast<size_t>(dst_len)));
    for (int form = 0; form <= 1; form++) {
        int n = vn_url_decode(text, static_cast<int>(size), dst, dst_len, form);
        check(n >= -1 && n < dst_len);
        if (n >= 0)
            check(dst[n] == '\0');
    }
    free(dst);

    vn_str src = vn_mk_str_n(text, size);
    round_trip(src, 0, 0);
    round_trip(src, VN_URL_ENCODE_F_UPPERCASE_HEX, 0);
    round_trip(src, VN_URL_ENCODE_F_SPACE_AS_PLUS, 1);
    return 0;
}
