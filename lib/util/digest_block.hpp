// Block buffering shared by the 64-byte-block digests (MD5 and SHA-1). Both keep the message
// length in bits as two 32-bit words (low word first), a partial block, and a compression
// function over whole blocks; they differ only in that function and in byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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
