// Hexadecimal conversion of byte strings.
#pragma once

#include <cstddef>

// Two lower-case digits per byte, high nibble first, then a NUL: to holds 2 * len + 1 bytes.
void kt_to_hex(char *to, const void *src, size_t len);
// One byte per pair of digits (either case), then a NUL: to holds len / 2 + 1 bytes.
// len must be even; a character that is not a hex digit counts as 0.
void kt_from_hex(unsigned char *to, const char *src, size_t len);
