// Private helpers of the utility area; not part of the public interface.
#pragma once

#include <cstddef>

// Every heap block the byte buffer, the string copies and the formatter hand out comes from
// this realloc-shaped function (allocation is util_realloc(nullptr, n)); blocks are released
// with free(). Tests replace it to make allocations fail. Defined in alloc.cpp.
using util_realloc_fn = void *(*)(void *ptr, size_t size);
extern util_realloc_fn util_realloc;
