// Formatting into a caller's buffer with a heap fallback, and a small self-contained snprintf.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Formats with vsnprintf into *buf (size bytes). When the text does not fit, *buf is set to a
// new heap block of the right size (the caller frees it when it is no longer its own buffer).
// Returns the text length, or a negative value with *buf null when allocation or formatting
// fails.
int vn_avprintf(char **buf, size_t size, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int vn_asprintf(char **buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Self-contained formatter for the conversions s, c, d, u, x and p (with "0" flag, width,
// precision for s, and length modifiers). Stores what fits, always NUL-terminates when size
// is not 0, and returns the length the whole text needs. Other conversions and modifiers
// are programming errors: an assertion stops the program.
int c_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int c_snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Writes value in base 10 or 16 (zero-padded to width when zero is set), storing the
// characters that fit in room; returns how many the number needs.
int c_itoa(char *buf, size_t room, int64_t value, int base, int zero, int width);
// Length of s up to the first NUL, at most maxlen.
size_t c_strnlen(const char *s, size_t maxlen);
