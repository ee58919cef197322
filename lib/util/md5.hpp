// MD5 message digest (RFC 1321). Contexts live with the caller; nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

struct kt_md5_ctx {
    uint32_t state[4];       // registers A, B, C, D
    uint32_t bit_count[2];   // message length in bits, low word first
    unsigned char block[64]; // partial input block
};

void kt_md5_init(kt_md5_ctx *ctx);
void kt_md5_update(kt_md5_ctx *ctx, const void *data, size_t len);
// Writes the 16-byte digest, then wipes the whole context.
void kt_md5_final(unsigned char digest[16], kt_md5_ctx *ctx);
// The block function: one 64-byte block into the four registers, words read little-endian.
void kt_md5_transform(uint32_t state[4], const unsigned char block[64]);

// MD5 of the concatenation of count pieces, in array order.
void vn_hash_md5_v(size_t count, const unsigned char *const msgs[], const size_t msg_lens[],
                   unsigned char digest[16]);

// MD5 of the concatenation of (const char *p, size_t len) pairs ended by a null pointer,
// written as 32 lower-case hex digits and a NUL into buf. At most 20 pieces; the lengths
// must be passed as size_t.
void kt_md5(char buf[33], ...);
