// Base64: decoding arbitrary text never writes past the documented destination size and
// reports a whole number of groups; any bytes survive encode-then-decode, and the streaming
// encoder split anywhere agrees with the one-shot encoder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.hpp"
#include "util/base64.hpp"

namespace
{

void append_char(char c, void *user_data)
{
    static_cast<std::string *>(user_data)->push_back(c);
}

void check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    int len = static_cast<int>(size);

    // Decode the input as it is, into a destination of exactly the documented size.
    char *dst = static_cast<char *>(malloc(3 * (size / 4) + 1));
    int dec_len = -1;
    int consumed = kt_base64_decode(reinterpret_cast<const char *>(data), len, dst, &dec_len);
    check(consumed >= 0 && consumed <= len && consumed % 4 == 0);
    check(dec_len >= 0 && dec_len <= consumed / 4 * 3 && dst[dec_len] == '\0');
    free(dst);

    // Encode, then decode the encoding back.
    size_t enc_size = 4 * ((size + 2) / 3) + 1;
    char *enc = static_cast<char *>(malloc(enc_size));
    kt_base64_encode(data, len, enc);
    check(strlen(enc) == enc_size - 1);
    char *back = static_cast<char *>(malloc(3 * ((enc_size - 1) / 4) + 1));
    consumed = kt_base64_decode(enc, static_cast<int>(enc_size - 1), back, &dec_len);
    check(consumed == static_cast<int>(enc_size - 1));
    check(dec_len == len && memcmp(back, data, size) == 0);
    free(back);

    // The streaming encoder, split where the first byte says, gives the same text.
    std::string streamed;
    kt_base64_ctx ctx;
    kt_base64_init(&ctx, append_char, &streamed);
    size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    kt_base64_update(&ctx, data, cut);
    kt_base64_update(&ctx, data + cut, size - cut);
    kt_base64_finish(&ctx);
    check(streamed == enc);
    free(enc);
    return 0;
}
