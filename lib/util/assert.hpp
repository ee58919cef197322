// VN_ASSERT, the library's assertion (vn_assert_fail is in assert.cpp). Private to the library,
// like every header of util/ that lib/vornet.hpp does not list; no public header includes it.
#pragma once

// Preconditions that only a programming error can break: checked in every build type, and a
// failure prints the condition text and its place, then stops the program. Code that must
// never be reached says why in the condition: VN_ASSERT(!"no such conversion").
[[noreturn]] void vn_assert_fail(const char *expr, const char *file, int line);
#define VN_ASSERT(expr) ((expr) ? (void)0 : vn_assert_fail(#expr, __FILE__, __LINE__))
