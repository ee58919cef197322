// What the 64-byte-block digests (MD5 and SHA-1) share. Both keep the message length in bits
// as two 32-bit words (low word first), a partial block, and a compression function over
// whole blocks; they differ only in that function, their initial state and their byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// How a digest reads its input words and writes its length and result: MD5 little-endian,
// SHA-1 big-endian.
enum class digest_order { little, big };

template <digest_order Order> uint32_t digest_load32(const unsigned char *p)
{
    if constexpr (Order == digest_order::little)
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    else
        return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
               static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

template <digest_order Order> void digest_store32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        int shift = Order == digest_order::little ? 8 * i : 24 - 8 * i;
        p[i] = static_cast<unsigned char>(v >> shift);
    }
}

// The initial state, and no message yet.
template <typename Ctx, size_t N> void digest_block_init(Ctx *ctx, const uint32_t (&init)[N])
{
    static_assert(sizeof(ctx->state) == sizeof(init));
    memcpy(ctx->state, init, sizeof(init));
    ctx->bit_count[0] = ctx->bit_count[1] = 0;
}

// Feeds len bytes into the context, compressing each whole block as it fills.
template <typename Ctx, typename Transform>
void digest_block_update(Ctx *ctx, const unsigned char *p, size_t len, Transform transform)
{
    if (len == 0)
        return;
    size_t used = (ctx->bit_count[0] >> 3) & 0x3f;

    // The 64-bit bit count wraps modulo 2^64, as both algorithms say.
    uint64_t bits = (static_cast<uint64_t>(ctx->bit_count[1]) << 32 | ctx->bit_count[0]) +
                    (static_cast<uint64_t>(len) << 3);
    ctx->bit_count[0] = static_cast<uint32_t>(bits);
    ctx->bit_count[1] = static_cast<uint32_t>(bits >> 32);

    if (used != 0) {
        size_t room = 64 - used;
        if (len < room) {
            memcpy(ctx->block + used, p, len);
            return;
        }
        memcpy(ctx->block + used, p, room);
        transform(ctx->state, ctx->block);
        p += room;
        len -= room;
    }
    for (; len >= 64; p += 64, len -= 64)
        transform(ctx->state, p);
    if (len != 0)
        memcpy(ctx->block, p, len);
}

// Appends the 0x80 marker and zeros up to byte 56 of the last block, compressing a full
// block on the way; the caller stores the 8-byte length at 56 and compresses once more.
template <typename Ctx, typename Transform> void digest_block_pad(Ctx *ctx, Transform transform)
{
    size_t used = (ctx->bit_count[0] >> 3) & 0x3f;
    ctx->block[used++] = 0x80;
    if (used > 56) {
        memset(ctx->block + used, 0, 64 - used);
        transform(ctx->state, ctx->block);
        used = 0;
    }
    memset(ctx->block + used, 0, 56 - used);
}

// Clears memory that held message or key bytes, in a way the compiler may not drop.
inline void digest_wipe(void *p, size_t n)
{
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        v[i] = 0;
}

// Ends the message: pads it, appends its 64-bit length, compresses the last block and writes
// the state out as the digest. The context held message bytes: it is wiped so that they do
// not linger on the stack.
template <digest_order Order, typename Ctx, typename Transform>
void digest_block_final(Ctx *ctx, unsigned char *digest, Transform transform)
{
    digest_block_pad(ctx, transform);
    bool little = Order == digest_order::little;
    digest_store32<Order>(ctx->block + 56, ctx->bit_count[little ? 0 : 1]);
    digest_store32<Order>(ctx->block + 60, ctx->bit_count[little ? 1 : 0]);
    transform(ctx->state, ctx->block);
    for (size_t i = 0; i < sizeof(ctx->state) / sizeof(ctx->state[0]); i++)
        digest_store32<Order>(digest + 4 * i, ctx->state[i]);
    digest_wipe(ctx, sizeof(*ctx));
}
