// Base64 (RFC 4648 standard alphabet, "=" padding, never any line breaks): a one-shot
// encoder, a streaming encoder that hands out one character at a time, a stream printer
// and a decoder.
#pragma once

#include <cstddef>
#include <cstdio>

struct mbuf;

// Receives each output character of the streaming encoder.
typedef void (*kt_base64_putc_t)(char c, void *user_data);

// Streaming encoder state; the caller owns it (usually on its stack).
struct kt_base64_ctx {
    kt_base64_putc_t b64_putc;
    unsigned char chunk[3]; // input bytes not yet encoded
    int chunk_size;         // filled bytes of chunk, 0 to 2 between calls
    void *user_data;
};

void kt_base64_init(kt_base64_ctx *ctx, kt_base64_putc_t b64_putc, void *user_data);
// Every completed group of three bytes goes out at once as four characters.
void kt_base64_update(kt_base64_ctx *ctx, const void *src, size_t len);
// Emits the pending partial group with its padding. Initialise again before reusing ctx.
void kt_base64_finish(kt_base64_ctx *ctx);

// Writes the padded encoding and a NUL; dst holds 4 * ceil(src_len / 3) + 1 bytes.
void kt_base64_encode(const void *src, int src_len, char *dst);
// Writes the same characters as kt_base64_encode to the stream, without the NUL.
void kt_fprint_base64(FILE *f, const void *src, int src_len);
// Decodes whole groups of four characters, stopping at the first group holding a character
// outside the alphabet, and after the first group with padding. Writes a NUL after the
// output, stores the output length through dec_len when given, and returns how many source
// characters were consumed. dst holds 3 * (len / 4) + 1 bytes.
int kt_base64_decode(const char *src, int len, char *dst, int *dec_len);

void vn_base64_encode(const void *src, int src_len, char *dst);
int vn_base64_decode(const char *src, int len, char *dst);

// Streaming-encoder callback that appends the character to the mbuf given as user data.
void vn_mbuf_append_base64_putc(char c, void *user_data);
// Appends the padded encoding of the bytes to the buffer, without a NUL.
void vn_mbuf_append_base64(mbuf *mb, const void *src, size_t len);
