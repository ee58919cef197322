// Unpredictable random values from the kernel's random source.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills buf with n bytes from the kernel's random source; false when no source answered.
bool kt_random_bytes(void *buf, size_t n);
// A 32-bit value from the kernel's random source, drawn in batches per thread. Without any
// source it falls back to a weak clock-based sequence and logs an error once per batch.
uint32_t kt_random_u32(void);
