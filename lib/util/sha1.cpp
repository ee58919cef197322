// SHA-1 (FIPS 180-1), the streaming context and HMAC-SHA-1 (RFC 2104).
#include "util/sha1.hpp"

#include <bit>
#include <cstring>

#include "util/digest_block.hpp"

namespace
{

// Computes SHA-1 over data arriving in pieces, and builds HMAC-SHA-1 and a multi-piece hash on the
// same streaming calls. A context goes through init, then updates, then final; final wipes it, so
// reuse needs another init. The digest_block helpers take kt_sha1_transform as a callback, which
// folds one 64-byte block into the five state words. Callers inside this code with size_t lengths
// go through sha1_update_all, because kt_sha1_update takes only 32 bits.
constexpr uint32_t kInit[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

// Feeds any length in steps the 32-bit update can take.
void sha1_update_all(kt_sha1_ctx *ctx, const unsigned char *p, size_t len)
{
    // 2^30 fits the 32-bit length and is a multiple of 64, so a full step never shifts the
    // position within a block.
    constexpr size_t kStep = size_t{1} << 30;
    while (len > kStep) {
        kt_sha1_update(ctx, p, static_cast<uint32_t>(kStep));
        p += kStep;
        len -= kStep;
    }
    // At most 2^30 bytes remain, so the cast loses nothing; 2.5 GiB arrives as two full steps and
    // a last one of half a GiB.
    kt_sha1_update(ctx, p, static_cast<uint32_t>(len));
}

} // namespace

// The message schedule lives in a 16-word ring: W[t] for t >= 16 replaces W[t - 16].
#define SHA1_W(t) (w[(t)&15])
// Modulo 16, t + 13, t + 8 and t + 2 are t - 3, t - 8 and t - 14. For t = 16 it reads slots 13, 8,
// 2 and 0, then overwrites slot 0. Each t must therefore be expanded exactly once and in ascending
// order.
#define SHA1_EXPAND(t)                                                                             \
    (SHA1_W(t) = std::rotl(SHA1_W((t) + 13) ^ SHA1_W((t) + 8) ^ SHA1_W((t) + 2) ^ SHA1_W(t), 1))
// Picks the bit of c where b is 1 and the bit of d where b is 0, without needing a NOT.
#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
// Majority: the two terms never have a bit in common, so + equals | and schedules better.
#define SHA1_F3(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))
// One step with the variables renamed instead of moved: e += rotl(a, 5) + f(b, c, d) + K + W,
// b = rotl(b, 30).
#define SHA1_STEP(f, k, a, b, c, d, e, wt)                                                         \
    do {                                                                                           \
        (e) += std::rotl((a), 5) + f((b), (c), (d)) + (k) + (wt);                                  \
        (b) = std::rotl((b), 30);                                                                  \
    } while (0)
#define SHA1_R0(a, b, c, d, e, t) SHA1_STEP(SHA1_F1, 0x5a827999u, a, b, c, d, e, SHA1_W(t))
#define SHA1_R1(a, b, c, d, e, t) SHA1_STEP(SHA1_F1, 0x5a827999u, a, b, c, d, e, SHA1_EXPAND(t))
#define SHA1_R2(a, b, c, d, e, t) SHA1_STEP(SHA1_F2, 0x6ed9eba1u, a, b, c, d, e, SHA1_EXPAND(t))
#define SHA1_R3(a, b, c, d, e, t) SHA1_STEP(SHA1_F3, 0x8f1bbcdcu, a, b, c, d, e, SHA1_EXPAND(t))
#define SHA1_R4(a, b, c, d, e, t) SHA1_STEP(SHA1_F2, 0xca62c1d6u, a, b, c, d, e, SHA1_EXPAND(t))
// Five steps, after which the variables are back in their starting roles.
#define SHA1_FIVE(R, t)                                                                            \
    do {                                                                                           \
        R(a, b, c, d, e, (t));                                                                     \
        R(e, a, b, c, d, (t) + 1);                                                                 \
        R(d, e, a, b, c, (t) + 2);                                                                 \
        R(c, d, e, a, b, (t) + 3);                                                                 \
        R(b, c, d, e, a, (t) + 4);                                                                 \
    } while (0)

void kt_sha1_transform(uint32_t state[5], const unsigned char block[64])
{
    uint32_t w[16];
    for (int i = 0; i < 16; i++)
        w[i] = digest_load32<digest_order::big>(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

    SHA1_FIVE(SHA1_R0, 0);
    SHA1_FIVE(SHA1_R0, 5);
    SHA1_FIVE(SHA1_R0, 10);
    // The first twenty steps share one function and constant, but the loaded words run out after
    // step 15. This group is SHA1_FIVE written out by hand, so that steps 16 to 19 can expand the
    // schedule.
    SHA1_R0(a, b, c, d, e, 15);
    SHA1_R1(e, a, b, c, d, 16);
    SHA1_R1(d, e, a, b, c, 17);
    SHA1_R1(c, d, e, a, b, 18);
    SHA1_R1(b, c, d, e, a, 19);

    SHA1_FIVE(SHA1_R2, 20);
    SHA1_FIVE(SHA1_R2, 25);
    SHA1_FIVE(SHA1_R2, 30);
    SHA1_FIVE(SHA1_R2, 35);

    SHA1_FIVE(SHA1_R3, 40);
    SHA1_FIVE(SHA1_R3, 45);
    SHA1_FIVE(SHA1_R3, 50);
    SHA1_FIVE(SHA1_R3, 55);

    SHA1_FIVE(SHA1_R4, 60);
    SHA1_FIVE(SHA1_R4, 65);
    SHA1_FIVE(SHA1_R4, 70);
    SHA1_FIVE(SHA1_R4, 75);

    // Eighty steps are sixteen full groups of five, so each variable is back in its own role and
    // adds to its own state word.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

#undef SHA1_FIVE
#undef SHA1_R4
#undef SHA1_R3
#undef SHA1_R2
#undef SHA1_R1
#undef SHA1_R0
#undef SHA1_STEP
#undef SHA1_F3
#undef SHA1_F2
#undef SHA1_F1
#undef SHA1_EXPAND
#undef SHA1_W

void kt_sha1_init(kt_sha1_ctx *ctx)
{
    digest_block_init(ctx, kInit);
}

void kt_sha1_update(kt_sha1_ctx *ctx, const void *data, uint32_t len32)
{
    digest_block_update(ctx, static_cast<const unsigned char *>(data), len32, kt_sha1_transform);
}

void kt_sha1_final(unsigned char digest[20], kt_sha1_ctx *ctx)
{
    digest_block_final<digest_order::big>(ctx, digest, kt_sha1_transform);
}

// The inner hash covers the key XOR 0x36 and the data, the outer one the key XOR 0x5c and the
// inner digest. out holds the inner digest in between, and is first written after key and data
// have been read.
void kt_hmac_sha1(const unsigned char *key, size_t key_len, const unsigned char *data,
                  size_t data_len, unsigned char out[20])
{
    unsigned char key_digest[20];
    if (key_len > 64) {
        kt_sha1_ctx kc;
        kt_sha1_init(&kc);
        sha1_update_all(&kc, key, key_len);
        kt_sha1_final(key_digest, &kc);
        // key now points into key_digest, which is why that array is declared outside this block.
        key = key_digest;
        key_len = sizeof(key_digest);
    }

    // The zeros pad a short key: with 20 key bytes, the other 44 become plain 0x36 or 0x5c below.
    unsigned char ipad[64] = {}, opad[64] = {};
    // An empty key may come with a null pointer, which memcpy must not get even for zero bytes.
    if (key_len != 0) {
        memcpy(ipad, key, key_len);
        memcpy(opad, key, key_len);
    }
    for (int i = 0; i < 64; i++) {
        ipad[i] ^= 0x36;
        opad[i] ^= 0x5c;
    }

    kt_sha1_ctx ctx;
    kt_sha1_init(&ctx);
    kt_sha1_update(&ctx, ipad, sizeof(ipad));
    sha1_update_all(&ctx, data, data_len);
    kt_sha1_final(out, &ctx);

    kt_sha1_init(&ctx);
    kt_sha1_update(&ctx, opad, sizeof(opad));
    kt_sha1_update(&ctx, out, 20);
    kt_sha1_final(out, &ctx);

    digest_wipe(ipad, sizeof(ipad));
    digest_wipe(opad, sizeof(opad));
    digest_wipe(key_digest, sizeof(key_digest));
}

// No separator or length goes between pieces, so "ab", "c" and "a", "bc" give the same digest. A
// count of 0 gives the digest of the empty message.
void vn_hash_sha1_v(size_t count, const unsigned char *const msgs[], const size_t msg_lens[],
                    unsigned char digest[20])
{
    kt_sha1_ctx ctx;
    kt_sha1_init(&ctx);
    for (size_t i = 0; i < count; i++)
        sha1_update_all(&ctx, msgs[i], msg_lens[i]);
    kt_sha1_final(digest, &ctx);
}
