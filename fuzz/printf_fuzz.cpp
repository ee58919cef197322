// Self-contained formatter: the input picks literal text and conversions from the supported
// set (flags, widths, precisions and length modifiers included, "*" forms too) and their
// arguments. Every call must return the length of the whole text, store exactly the part
// that fits into an exact-size heap block and NUL-terminate it, and the text must equal
// what the C library prints for the equivalent format. The number formatter and the
// heap-falling-back vn_asprintf are checked the same way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "util/printf.hpp"

#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

namespace
{

void check(bool ok)
{
    if (!ok)
        abort();
}

struct reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte()
    {
        if (n == 0)
            return 0;
        n--;
        return *p++;
    }
    uint64_t u64()
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++)
            v = v << 8 | byte();
        return v;
    }
};

// ssize_t and size_t are long and unsigned long here, so they share those alternatives.
static_assert(sizeof(ssize_t) == sizeof(long) && sizeof(size_t) == sizeof(unsigned long));
using value = std::variant<const char *, int, long, long long, unsigned, unsigned long,
                           unsigned long long, const void *>;

// One conversion with its literal text around it, as written for this formatter (fmt) and
// for the C library (ref, empty when the two are not comparable).
struct segment {
    std::string fmt, ref;
    bool width_star = false, prec_star = false;
    int width_arg = 0, prec_arg = 0;
    value v;
    bool exact = false; // when ref is empty: expect_exact is the text to expect
    std::string expect_exact;
};

// An exact-size heap block: malloc(0) is avoided, so size 0 gets one canary byte.
struct block {
    char *p;
    size_t size;
    explicit block(size_t n) : p(static_cast<char *>(malloc(n ? n : 1))), size(n)
    {
        memset(p, 'Z', n ? n : 1);
    }
    ~block()
    {
        free(p);
    }
    block(const block &) = delete;
    block &operator=(const block &) = delete;
};

int ours(const segment &s, char *buf, size_t size)
{
    return std::visit(
        [&](auto v) {
            if (s.width_star && s.prec_star)
                return c_snprintf(buf, size, s.fmt.c_str(), s.width_arg, s.prec_arg, v);
            if (s.width_star)
                return c_snprintf(buf, size, s.fmt.c_str(), s.width_arg, v);
            if (s.prec_star)
                return c_snprintf(buf, size, s.fmt.c_str(), s.prec_arg, v);
            return c_snprintf(buf, size, s.fmt.c_str(), v);
        },
        s.v);
}

std::string reference(const segment &s)
{
    return std::visit(
        [&](auto v) {
            int n = snprintf(nullptr, 0, s.ref.c_str(), v);
            check(n >= 0);
            std::string out(static_cast<size_t>(n) + 1, '\0');
            snprintf(out.data(), out.size(), s.ref.c_str(), v);
            out.resize(static_cast<size_t>(n));
            return out;
        },
        s.v);
}

std::string literal(reader &in)
{
    std::string t;
    for (int n = in.byte() % 6; n > 0; n--) {
        char c = static_cast<char>(in.byte());
        t.push_back(c == '%' || c == '\0' ? '#' : c);
    }
    return t;
}

// Builds one segment from the input; strings it points to are kept in strings.
segment make_segment(reader &in, std::vector<std::vector<char>> &strings)
{
    segment s;
    const uint8_t b = in.byte();
    const char conv = "scduxp"[(b & 7) % 6];
    const bool zero = (b & 0x08) != 0;
    const int width_mode = ((b >> 4) & 3) % 3; // none, digits, "*"
    const int prec_mode = (b >> 6) % 3;        // none, digits, "*"
    int width = 0, prec = 0;
    std::string spec = "%";
    if (zero)
        spec += '0';
    if (width_mode == 1) {
        width = in.byte() % 64;
        if (width > 0)
            spec += std::to_string(width);
    } else if (width_mode == 2) {
        s.width_star = true;
        width = s.width_arg = static_cast<int8_t>(in.byte()) % 64;
        spec += '*';
    }
    if (prec_mode == 1) {
        prec = in.byte() % 64;
        spec += "." + std::to_string(prec);
    } else if (prec_mode == 2) {
        s.prec_star = true;
        prec = s.prec_arg = static_cast<int8_t>(in.byte()) % 64;
        spec += ".*";
    }
    const bool numeric = conv == 'd' || conv == 'u' || conv == 'x';
    static const char *const num_mods[] = {"", "l", "z", "ll"};
    static const char *const any_mods[] = {"", "I", "L", "h", "hh", "j", "l", "ll", "q", "t", "z"};
    const char *mod = numeric ? num_mods[in.byte() % 4] : any_mods[in.byte() % 11];
    spec += mod;
    spec += conv;

    const std::string before = literal(in), after = literal(in);
    s.fmt = before + spec + after;
    std::string ref;
    const uint64_t raw = in.u64();
    switch (conv) {
    case 's': {
        // Text of up to 20 bytes; left unterminated when the precision keeps the reading
        // inside it, so that any read past the precision is caught.
        size_t len = in.byte() % 21;
        std::vector<char> text;
        for (size_t i = 0; i < len; i++) {
            char c = static_cast<char>(in.byte());
            text.push_back(c == '\0' ? 'n' : c);
        }
        bool terminated = !(raw & 1) || prec <= 0 || static_cast<size_t>(prec) > len;
        if (terminated)
            text.push_back('\0');
        bool null = (raw & 6) == 6;
        strings.push_back(std::move(text));
        s.v = null ? static_cast<const char *>(nullptr) : strings.back().data();
        // A null text prints only the padding.
        if (null) {
            std::string pad = width > 0 ? std::string(static_cast<size_t>(width), ' ') : "";
            s.expect_exact = before + pad + after;
            s.exact = true;
            return s;
        }
        ref = "%";
        if (width > 0)
            ref += std::to_string(width);
        if (prec > 0)
            ref += "." + std::to_string(prec);
        ref += 's';
        break;
    }
    case 'c':
        s.v = static_cast<int>(static_cast<int8_t>(raw));
        ref = "%c";
        break;
    case 'p':
        s.v = reinterpret_cast<const void *>(static_cast<uintptr_t>((raw & 0xff) < 16 ? 0 : raw));
        if (std::get<const void *>(s.v) == nullptr) {
            s.expect_exact = before + "0x0" + after;
            s.exact = true;
            return s;
        }
        ref = "%p";
        break;
    default: {
        bool negative = false;
        if (conv == 'd') {
            if (mod[0] == '\0')
                s.v = static_cast<int>(raw), negative = static_cast<int>(raw) < 0;
            else if (mod[0] == 'l' && mod[1] == '\0')
                s.v = static_cast<long>(raw), negative = static_cast<long>(raw) < 0;
            else if (mod[0] == 'z')
                s.v = static_cast<long>(raw), negative = static_cast<long>(raw) < 0;
            else
                s.v = static_cast<long long>(raw), negative = static_cast<long long>(raw) < 0;
        } else {
            if (mod[0] == '\0')
                s.v = static_cast<unsigned>(raw);
            else if (mod[0] == 'l' && mod[1] == '\0')
                s.v = static_cast<unsigned long>(raw);
            else if (mod[0] == 'z')
                s.v = static_cast<unsigned long>(raw);
            else
                s.v = static_cast<unsigned long long>(raw);
        }
        // Zeros pad the digits (not the sign) up to the width, at most 39 of them; without
        // the zero flag the width does nothing.
        ref = "%";
        if (zero && width > 0)
            ref += "0" + std::to_string((width < 39 ? width : 39) + (negative ? 1 : 0));
        ref += mod;
        ref += conv;
        break;
    }
    }
    s.ref = before + ref + after;
    return s;
}

// Every size: the whole length comes back and exactly the part that fits is stored.
template <typename F> void check_sizes(const std::string &full, F call, reader &in)
{
    const size_t len = full.size();
    const size_t sizes[] = {0, 1, len, len + 1, in.byte() % (len + 2)};
    for (size_t size : sizes) {
        block b(size);
        check(call(b.p, size) == static_cast<int>(len));
        if (size == 0) {
            check(b.p[0] == 'Z');
            continue;
        }
        size_t stored = len < size ? len : size - 1;
        check(memcmp(b.p, full.data(), stored) == 0 && b.p[stored] == '\0');
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader in{data, size};
    std::vector<std::vector<char>> strings;
    strings.reserve(16);
    std::vector<segment> segs;

    for (int k = 0; k < 8 && in.n > 0; k++) {
        segment s = make_segment(in, strings);
        int len = ours(s, nullptr, 0);
        check(len >= 0);
        std::string full(static_cast<size_t>(len) + 1, '\0');
        check(ours(s, full.data(), full.size()) == len && full[static_cast<size_t>(len)] == '\0');
        full.resize(static_cast<size_t>(len));
        if (!s.ref.empty())
            check(full == reference(s));
        else if (s.exact)
            check(full == s.expect_exact);
        check_sizes(
            full, [&](char *buf, size_t n) { return ours(s, buf, n); }, in);

        // The heap-falling-back formatter gives the C library's text whatever its start size.
        if (!s.ref.empty()) {
            char small[16];
            char *buf = small;
            size_t start = in.byte() % sizeof(small);
            int n =
                std::visit([&](auto v) { return vn_asprintf(&buf, start, s.ref.c_str(), v); }, s.v);
            check(n == len && buf != nullptr && std::string(buf, static_cast<size_t>(n)) == full);
            check((buf == small) == (static_cast<size_t>(n) < start));
            if (buf != small)
                free(buf);
        }
        segs.push_back(std::move(s));
    }

    // Two conversions in one call take their arguments in order.
    if (segs.size() >= 2 && !segs[0].width_star && !segs[0].prec_star && !segs[1].width_star &&
        !segs[1].prec_star) {
        const std::string fmt = segs[0].fmt + segs[1].fmt;
        std::string full;
        for (int k = 0; k < 2; k++) {
            std::string one(static_cast<size_t>(ours(segs[k], nullptr, 0)) + 1, '\0');
            ours(segs[k], one.data(), one.size());
            one.pop_back();
            full += one;
        }
        check_sizes(
            full,
            [&](char *buf, size_t n) {
                return std::visit(
                    [&](auto x, auto y) { return c_snprintf(buf, n, fmt.c_str(), x, y); },
                    segs[0].v, segs[1].v);
            },
            in);
    }

    // The number formatter: digits, zero padding up to 39 digits, the sign in front, exact
    // for every 64-bit value; only the characters below room are stored.
    {
        const int64_t v = static_cast<int64_t>(in.u64());
        const uint8_t b = in.byte();
        const int base = (b & 1) ? 16 : 10;
        const int zero = (b >> 1) & 1;
        const int width = in.byte() % 50;
        const unsigned long long mag =
            v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        char want[64];
        int pad = zero ? (width < 39 ? width : 39) : 0;
        int n = snprintf(want, sizeof(want), base == 16 ? "%s%0*llx" : "%s%0*llu", v < 0 ? "-" : "",
                         pad, mag);
        const size_t room = in.byte() % 48;
        block out(room);
        check(c_itoa(out.p, room, v, base, zero, width) == n);
        size_t stored = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
        check(memcmp(out.p, want, stored) == 0);
        if (room == 0)
            check(out.p[0] == 'Z');
    }
    return 0;
}
