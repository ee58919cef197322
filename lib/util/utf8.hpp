// UTF-8 validation (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>

// Checks p[0, n) as UTF-8 that may still go on. Returns 1 when every character is valid and
// the bytes at the end at most begin one that more bytes could complete (their number, 0 to
// 3, goes to *unfinished when it is not null); 0 as soon as a byte makes the text invalid
// whatever follows.
int kt_utf8_check(const unsigned char *p, size_t n, size_t *unfinished);

// 1 when p[0, n) is complete, valid UTF-8.
int kt_utf8_valid(const unsigned char *p, size_t n);
