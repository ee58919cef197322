// Shared by the fuzz targets: the libFuzzer entry point's declaration (declared before it is
// defined, so the replay build's missing-declaration warning stays quiet) and a check that
// holds in every build type, unlike assert, which vanishes under NDEBUG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond))                                                                               \
            abort();                                                                               \
    } while (0)
