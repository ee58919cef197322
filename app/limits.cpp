// The chat's bounds on queued output and unfinished messages.
#include "limits.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t VN_CHAT_SEND_BUDGET_MAX = 128 * kMiB;
constexpr size_t VN_CHAT_UNFINISHED_BUDGET_MAX = 256 * kMiB;
// A slower message holds its bytes for longer than any user on a working link needs.
constexpr size_t VN_CHAT_MIN_RATE = 1024;
constexpr int VN_CHAT_RATE_WINDOW = 10;

size_t machine_memory()
{
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 for a value it cannot tell, so the test comes before the casts, which would
    // turn it into a huge size.
    if (pages <= 0 || page <= 0)
        return 0;
    return static_cast<size_t>(pages) * static_cast<size_t>(page);
}

// With 1 GiB of memory the share is 64 MiB, below both maxima; with 8 GiB it is 512 MiB, so
// at_most wins. An unknown memory size also yields at_most, since returning 0 would mean no bound.
size_t fitted(size_t at_most)
{
    size_t share = machine_memory() / 16;
    return share != 0 && share < at_most ? share : at_most;
}

// "123", "64K", "128M", "2G": false for anything else, or for a count that overflows.
bool parse_size(const char *text, size_t *out)
{
    char *end = nullptr;
    // strtoull would skip leading blanks and take a sign, wrapping "-1" to a huge count, so the
    // first character must be a digit.
    if (text[0] < '0' || text[0] > '9')
        return false;
    unsigned long long n = strtoull(text, &end, 10);
    unsigned shift = 0;
    switch (*end) {
    case 'K':
        shift = 10;
        end++;
        break;
    case 'M':
        shift = 20;
        end++;
        break;
    case 'G':
        shift = 30;
        end++;
        break;
    default:
        break;
    }
    // Tested before the shift, which would silently lose high bits: with a 64-bit size_t, G allows
    // counts up to 2^34 - 1. Anything after the suffix, as in "64MB", fails too.
    if (*end != '\0' || n > (SIZE_MAX >> shift))
        return false;
    *out = static_cast<size_t>(n) << shift;
    return true;
}

bool setting(const char *name, size_t fallback, size_t *out)
{
    const char *text = getenv(name);
    if (text == nullptr || text[0] == '\0') {
        *out = fallback;
        return true;
    }
    if (parse_size(text, out))
        return true;
    fprintf(stderr,
            "%s=%s: expected a count of bytes, with an optional K, M or G (such as 64M), "
            "or 0 for no bound\n",
            name, text);
    return false;
}

} // namespace

bool chat_limits_from_env(vn_mgr_init_opts *mo)
{
    mo->unfinished_min_rate = VN_CHAT_MIN_RATE;
    mo->unfinished_secs = VN_CHAT_RATE_WINDOW;
    // A malformed first setting ends the evaluation, leaving unfinished_budget unwritten.
    return setting("VN_CHAT_SEND_BUDGET", fitted(VN_CHAT_SEND_BUDGET_MAX), &mo->send_budget) &&
           setting("VN_CHAT_UNFINISHED_BUDGET", fitted(VN_CHAT_UNFINISHED_BUDGET_MAX),
                   &mo->unfinished_budget);
}
