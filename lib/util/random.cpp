// Unpredictable random values: getrandom(2), /dev/urandom when that fails, and a per-thread
// pool so that frequent small draws do not cost a system call each.
#include "util/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "util/log.hpp"
#include "util/time.hpp"

bool kt_random_bytes(void *buf, size_t n)
{
    auto *out = static_cast<unsigned char *>(buf);
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (got == n)
        return true;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    while (got < n) {
        ssize_t r = read(fd, out + got, n - got);
        if (r > 0)
            got += static_cast<size_t>(r);
        else if (!(r < 0 && errno == EINTR))
            break;
    }
    close(fd);
    return got == n;
}

uint32_t kt_random_u32(void)
{
    thread_local uint32_t pool[64];
    thread_local size_t left = 0;
    if (left == 0) {
        if (!kt_random_bytes(pool, sizeof(pool))) {
            // No kernel source at all: keep working with a weak, clock-based sequence.
            VN_LOG(KT_LOG_ERROR, ("no random source, random values are weak"));
            uint64_t x =
                static_cast<uint64_t>(kt_time() * 1e6) ^ reinterpret_cast<uintptr_t>(&left);
            for (auto &v : pool) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                v = static_cast<uint32_t>(x >> 16);
            }
        }
        left = sizeof(pool) / sizeof(pool[0]);
    }
    // A value handed out is wiped from the pool, so it cannot be read back later.
    uint32_t v = pool[--left];
    pool[left] = 0;
    return v;
}
