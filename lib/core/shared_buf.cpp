// Shared buffers: the record and its bytes in one allocation, freed with the last reference.
#include "core/shared_buf.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "util/assert.hpp"

vn_shared_buf *vn_shared_buf_new(const void *data, size_t len)
{
    if (len > SIZE_MAX - sizeof(vn_shared_buf))
        return nullptr;
    void *mem = malloc(sizeof(vn_shared_buf) + len);
    if (mem == nullptr)
        return nullptr;
    auto *b = new (mem) vn_shared_buf{};
    b->data = reinterpret_cast<char *>(b + 1);
    b->len = len;
    b->refs = 1;
    if (data != nullptr && len > 0)
        memcpy(b->data, data, len);
    return b;
}

vn_shared_buf *vn_shared_buf_ref(vn_shared_buf *b)
{
    b->refs++;
    return b;
}

void vn_shared_buf_unref(vn_shared_buf *b)
{
    if (b == nullptr)
        return;
    VN_ASSERT(b->refs > 0);
    if (--b->refs == 0) {
        VN_ASSERT(b->queued == 0);
        free(b);
    }
}
