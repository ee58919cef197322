// Private helpers of the utility area (not part of the umbrella header).
#pragma once

#include <cstddef>

#include "util/mbuf.hpp"

// Every heap block the byte buffer, the string copies and the formatter hand out comes from
// this realloc-shaped function (allocation is util_realloc(nullptr, n)); blocks are released
// with free(). Tests replace it to make allocations fail.
using util_realloc_fn = void *(*)(void *ptr, size_t size);
extern util_realloc_fn util_realloc;

// Preconditions that only a programming error can break: checked in every build type, and a
// failure stops the program with the condition text.
[[noreturn]] void util_assert_fail(const char *expr, const char *file, int line);
#define VN_ASSERT(expr) ((expr) ? (void)0 : util_assert_fail(#expr, __FILE__, __LINE__))
