// Base64 with the standard alphabet: the one-shot and streaming encoders, the stream printer
// and the decoder.
#include "util/base64.hpp"

#include <array>
#include <cstdint>

#include "util/mbuf.hpp"

namespace
{

// A character's position is its six-bit value. kDecode is built from this string, so encoder and
// decoder cannot drift apart.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 64 characters plus the terminating NUL.
static_assert(sizeof(kAlphabet) == 65);

// Decoding marks: "=" ends the data, anything outside the alphabet stops the decoder.
constexpr unsigned char kPad = 200;
constexpr unsigned char kInvalid = 255;

// 128 entries; a byte of 0x80 or above is looked up by its low seven bits.
constexpr auto kDecode = [] {
    // The array starts as zeros, and 0 is the value of 'A', so every entry has to be set to
    // kInvalid before the alphabet is filled in.
    std::array<unsigned char, 128> t{};
    for (auto &v : t)
        v = kInvalid;
    for (int i = 0; i < 64; i++)
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    t['='] = kPad;
    return t;
}();
static_assert(kDecode['A'] == 0 && kDecode['z'] == 51 && kDecode['0'] == 52);
static_assert(kDecode['+'] == 62 && kDecode['/'] == 63 && kDecode['='] == kPad);
static_assert(kDecode['-'] == kInvalid && kDecode[0] == kInvalid);

char b64_char(unsigned v)
{
    return kAlphabet[v & 0x3f];
}

// Hands the characters of one group of n (1 to 3) bytes to out; missing bytes count as 0.
template <typename Out> void emit_group(const unsigned char *g, int n, Out &&out)
{
    // Bytes past n are not read, so a short group may sit at the very end of the source. The group
    // yields n + 1 characters and the caller adds the padding: the single byte 77 ('M') gives 77
    // >> 2 = 19 'T' and (77 & 3) << 4 = 16 'Q'.
    unsigned b0 = g[0], b1 = n > 1 ? g[1] : 0, b2 = n > 2 ? g[2] : 0;
    out(b64_char(b0 >> 2));
    out(b64_char((b0 & 3) << 4 | b1 >> 4));
    if (n > 1)
        out(b64_char((b1 & 0xf) << 2 | b2 >> 6));
    if (n > 2)
        out(b64_char(b2 & 0x3f));
}

// One-shot encoding through out, padded to a multiple of four characters.
template <typename Out> void encode_all(const void *src, int src_len, Out &&out)
{
    const auto *s = static_cast<const unsigned char *>(src);
    // A negative length counts as empty; cast directly, it would become a huge size_t.
    size_t n = src_len > 0 ? static_cast<size_t>(src_len) : 0;
    size_t i = 0;
    for (; n - i >= 3; i += 3)
        emit_group(s + i, 3, out);
    if (n - i > 0) {
        int rest = static_cast<int>(n - i);
        emit_group(s + i, rest, out);
        for (int k = rest; k < 3; k++)
            out('=');
    }
}

} // namespace

void kt_base64_init(kt_base64_ctx *ctx, kt_base64_putc_t b64_putc, void *user_data)
{
    ctx->chunk_size = 0;
    ctx->b64_putc = b64_putc;
    ctx->user_data = user_data;
}

// Input may be split at any point between calls: one or two leftover bytes stay in chunk and are
// completed by the next call, so the output does not depend on the split.
void kt_base64_update(kt_base64_ctx *ctx, const void *src, size_t len)
{
    const auto *s = static_cast<const unsigned char *>(src);
    auto put = [ctx](char c) { ctx->b64_putc(c, ctx->user_data); };
    for (size_t i = 0; i < len; i++) {
        ctx->chunk[ctx->chunk_size++] = s[i];
        if (ctx->chunk_size == 3) {
            emit_group(ctx->chunk, 3, put);
            ctx->chunk_size = 0;
        }
    }
}

void kt_base64_finish(kt_base64_ctx *ctx)
{
    // With no partial group pending there is nothing to pad. chunk_size is not reset below, so a
    // second call would emit the same tail again.
    if (ctx->chunk_size != 1 && ctx->chunk_size != 2)
        return;
    for (int i = ctx->chunk_size; i < 3; i++)
        ctx->chunk[i] = 0;
    auto put = [ctx](char c) { ctx->b64_putc(c, ctx->user_data); };
    emit_group(ctx->chunk, ctx->chunk_size, put);
    for (int i = ctx->chunk_size; i < 3; i++)
        put('=');
}

void kt_base64_encode(const void *src, int src_len, char *dst)
{
    // The same groups as encode_all, with each group's four characters computed from one
    // 24-bit value and stored together: keeps the compiler from reloading through dst.
    const auto *s = static_cast<const unsigned char *>(src);
    size_t n = src_len > 0 ? static_cast<size_t>(src_len) : 0;
    size_t i = 0;
    char *d = dst;
    for (; n - i >= 3; i += 3, d += 4) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5, 46: "TWFu". The top index needs no mask
        // because v has only 24 bits.
        uint32_t v =
            static_cast<uint32_t>(s[i]) << 16 | static_cast<uint32_t>(s[i + 1]) << 8 | s[i + 2];
        d[0] = kAlphabet[v >> 18];
        d[1] = kAlphabet[(v >> 12) & 0x3f];
        d[2] = kAlphabet[(v >> 6) & 0x3f];
        d[3] = kAlphabet[v & 0x3f];
    }
    // One or two bytes remain, and the absent ones stay zero in v: "Ma" gives 19, 22, 4 and one
    // pad, "TWE=".
    if (n - i > 0) {
        uint32_t v = static_cast<uint32_t>(s[i]) << 16;
        if (n - i > 1)
            v |= static_cast<uint32_t>(s[i + 1]) << 8;
        d[0] = kAlphabet[v >> 18];
        d[1] = kAlphabet[(v >> 12) & 0x3f];
        d[2] = n - i > 1 ? kAlphabet[(v >> 6) & 0x3f] : '=';
        d[3] = '=';
        d += 4;
    }
    *d = '\0';
}

void kt_fprint_base64(FILE *f, const void *src, int src_len)
{
    encode_all(src, src_len, [f](char c) { fputc(c, f); });
}

int kt_base64_decode(const char *src, int len, char *dst, int *dec_len)
{
    const auto *s = reinterpret_cast<const unsigned char *>(src);
    int n = len > 0 ? len : 0;
    int i = 0;
    char *d = dst;
    // One to three trailing characters are never read and do not count as consumed.
    while (n - i > 3) {
        unsigned char a = kDecode[s[i] & 0x7f], b = kDecode[s[i + 1] & 0x7f];
        unsigned char c = kDecode[s[i + 2] & 0x7f], e = kDecode[s[i + 3] & 0x7f];
        // Values below 64 use only the low six bits, while kPad and kInvalid both have higher bits
        // set, so one comparison on the OR rules out both marks.
        if ((a | b | c | e) < 64) {
            // Four alphabet characters, the common case: three bytes out.
            uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                         static_cast<uint32_t>(c) << 6 | e;
            d[0] = static_cast<char>(v >> 16);
            d[1] = static_cast<char>(v >> 8);
            d[2] = static_cast<char>(v);
            d += 3;
            i += 4;
            continue;
        }
        // Stops before i advances, so the returned count is the offset of the offending group:
        // "TWFu!!!!" returns 4.
        if (a == kInvalid || b == kInvalid || c == kInvalid || e == kInvalid)
            break;
        // From here the group counts as consumed, even when its padding cuts the output short.
        i += 4;
        if (a == kPad || b == kPad)
            break;
        *d++ = static_cast<char>(a << 2 | b >> 4);
        // "TQ==" ends here after one byte, 19 << 2 | 16 >> 4 = 77.
        if (c == kPad)
            break;
        *d++ = static_cast<char>((b & 0xf) << 4 | c >> 2);
        if (e == kPad)
            break;
        *d++ = static_cast<char>((c & 3) << 6 | e);
    }
    *d = '\0';
    if (dec_len != nullptr)
        *dec_len = static_cast<int>(d - dst);
    return i;
}

void vn_base64_encode(const void *src, int src_len, char *dst)
{
    kt_base64_encode(src, src_len, dst);
}

int vn_base64_decode(const char *src, int len, char *dst)
{
    // Without the output length, the terminating NUL is the only end mark, so decoded data holding
    // zero bytes looks shorter to the caller.
    return kt_base64_decode(src, len, dst, nullptr);
}

void vn_mbuf_append_base64_putc(char c, void *user_data)
{
    mbuf_append(static_cast<mbuf *>(user_data), &c, 1);
}

void vn_mbuf_append_base64(mbuf *mb, const void *src, size_t len)
{
    kt_base64_ctx ctx;
    kt_base64_init(&ctx, vn_mbuf_append_base64_putc, mb);
    kt_base64_update(&ctx, src, len);
    // Needed even though the input is complete: the last one or two bytes are still in ctx.
    kt_base64_finish(&ctx);
}
