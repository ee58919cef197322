// SHA-1 message digest (FIPS 180-1) and HMAC-SHA-1 (RFC 2104). Contexts live with the
// caller; nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

struct kt_sha1_ctx {
    uint32_t state[5];       // H0 to H4
    uint32_t bit_count[2];   // message length in bits, low word first
    unsigned char block[64]; // partial input block
};

void kt_sha1_init(kt_sha1_ctx *ctx);
void kt_sha1_update(kt_sha1_ctx *ctx, const void *data, uint32_t len);
// Writes the 20-byte digest big-endian, then wipes the whole context.
void kt_sha1_final(unsigned char digest[20], kt_sha1_ctx *ctx);
// The block function: one 64-byte block into the five words, input words read big-endian.
void kt_sha1_transform(uint32_t state[5], const unsigned char block[64]);

// HMAC-SHA-1 with a 64-byte block; keys longer than 64 bytes are first hashed.
void kt_hmac_sha1(const unsigned char *key, size_t key_len, const unsigned char *data,
                  size_t data_len, unsigned char out[20]);

// SHA-1 of the concatenation of count pieces, in array order. Each piece must be shorter
// than 4 GiB.
void vn_hash_sha1_v(size_t count, const unsigned char *const msgs[], const size_t msg_lens[],
                    unsigned char digest[20]);
