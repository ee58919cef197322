// Formatting into a caller's buffer with a heap fallback, and the self-contained formatter.
#include "util/printf.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

#include "util/assert.hpp"
#include "util/formatted_text.hpp"
#include "util/internal.hpp"

#pragma GCC diagnostic ignored "-Wformat-nonliteral"

int vn_avprintf(char **buf, size_t size, const char *fmt, va_list ap)
{
    // Never store through a null buffer: a null buffer pointer is a zero-sized buffer.
    if (*buf == nullptr)
        size = 0;

    va_list ap_copy;
    va_copy(ap_copy, ap);
    int len = vsnprintf(*buf, size, fmt, ap_copy);
    va_end(ap_copy);

    // The C library here follows C99: a too-small buffer is reported by a length, so a
    // negative result is a real formatting error and retrying could not help. The caller's
    // buffer stays in place (emptied) and the error is returned.
    if (len < 0) {
        if (size > 0)
            (*buf)[0] = '\0';
        return -1;
    }

    if (static_cast<size_t>(len) >= size) {
        char *heap = static_cast<char *>(util_realloc(nullptr, static_cast<size_t>(len) + 1));
        *buf = heap;
        if (heap == nullptr)
            return -1;
        va_copy(ap_copy, ap);
        int len2 = vsnprintf(heap, static_cast<size_t>(len) + 1, fmt, ap_copy);
        va_end(ap_copy);
        if (len2 != len) { // the arguments cannot change between the calls; be safe anyway
            free(heap);
            *buf = nullptr;
            return -1;
        }
    }
    return len;
}

int vn_asprintf(char **buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = vn_avprintf(buf, size, fmt, ap);
    va_end(ap);
    return ret;
}

formatted_text::~formatted_text()
{
    release();
}

void formatted_text::release() noexcept
{
    if (buf_ != stack_)
        free(buf_);
    buf_ = nullptr;
    len_ = -1;
}

int formatted_text::vformat(const char *fmt, va_list ap)
{
    release();
    char *buf = stack_;
    // On failure vn_avprintf leaves buf at the stack buffer or null, never at a heap block.
    int len = vn_avprintf(&buf, sizeof(stack_), fmt, ap);
    if (len >= 0 && buf != nullptr) {
        buf_ = buf;
        len_ = len;
    }
    return len_;
}

int formatted_text::format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int len = vformat(fmt, ap);
    va_end(ap);
    return len;
}

namespace
{

// The most digits a zero-padded number gets.
constexpr int max_number_digits = 39;

// Output position of the formatter: stores while below size, counts regardless.
struct out_buf {
    char *buf;
    size_t size;
    size_t count;

    void put(char c)
    {
        if (count < size)
            buf[count] = c;
        count++;
    }
    // n copies of c, storing only those that fit.
    void fill(char c, size_t n)
    {
        size_t room = count < size ? size - count : 0;
        size_t k = n < room ? n : room;
        if (k > 0)
            memset(buf + count, c, k);
        count += n;
    }
    void write(const char *s, size_t n)
    {
        size_t room = count < size ? size - count : 0;
        size_t k = n < room ? n : room;
        if (k > 0)
            memcpy(buf + count, s, k);
        count += n;
    }
};

// Digits of magnitude in base 10 or 16, zero-padded to width when zero is set (at most
// max_number_digits digits), with "-" in front for a negative number.
void format_number(out_buf &out, unsigned long long magnitude, bool negative, int base, bool zero,
                   int width)
{
    char tmp[max_number_digits + 1];
    int n = 0;
    const unsigned long long b = base == 16 ? 16 : 10;
    do {
        int d = static_cast<int>(magnitude % b);
        tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        magnitude /= b;
    } while (magnitude != 0);
    if (zero) {
        int want = width < max_number_digits ? width : max_number_digits;
        while (n < want)
            tmp[n++] = '0';
    }
    if (negative)
        tmp[n++] = '-';
    while (n > 0)
        out.put(tmp[--n]);
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Decimal digits, saturating instead of overflowing.
int parse_decimal(const char *&fmt)
{
    int v = 0;
    while (is_digit(*fmt)) {
        int d = *fmt++ - '0';
        v = v > (INT_MAX - d) / 10 ? INT_MAX : v * 10 + d;
    }
    return v;
}

} // namespace

int c_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    out_buf out{buf, size, 0};

    while (*fmt != '\0') {
        char ch = *fmt++;
        if (ch != '%') {
            out.put(ch);
            continue;
        }

        // A "0" right after the "%" asks for zero padding; as a width digit it adds nothing.
        bool zero = *fmt == '0';
        if (zero)
            fmt++;
        int width = 0, precision = 0;
        if (*fmt == '*') {
            width = va_arg(ap, int);
            fmt++;
        } else {
            width = parse_decimal(fmt);
        }
        if (*fmt == '.') {
            fmt++;
            if (*fmt == '*') {
                precision = va_arg(ap, int);
                fmt++;
            } else {
                precision = parse_decimal(fmt);
            }
        }

        // Length modifier: "" or one of I L h j l q t z, then "hh" / "ll" by a following
        // letter.
        char mod[3] = "";
        if (*fmt != '\0' && strchr("ILhjlqtz", *fmt) != nullptr) {
            mod[0] = *fmt++;
            if (*fmt == 'h' || *fmt == 'l')
                mod[0] = mod[1] = *fmt++;
        }
        const bool m_none = mod[0] == '\0';
        const bool m_l = mod[0] == 'l' && mod[1] == '\0';
        const bool m_ll = mod[0] == 'l' && mod[1] == 'l';
        const bool m_z = mod[0] == 'z';

        switch (*fmt++) {
        case 's': {
            const char *s = va_arg(ap, const char *);
            size_t n = 0;
            if (s != nullptr)
                n = precision > 0 ? c_strnlen(s, static_cast<size_t>(precision)) : strlen(s);
            if (width > 0 && static_cast<size_t>(width) > n)
                out.fill(' ', static_cast<size_t>(width) - n);
            if (n > 0)
                out.write(s, n);
            break;
        }
        case 'c':
            out.put(static_cast<char>(va_arg(ap, int)));
            break;
        case 'd': {
            long long v;
            if (m_none)
                v = va_arg(ap, int);
            else if (m_l)
                v = va_arg(ap, long);
            else if (m_z)
                v = va_arg(ap, ssize_t);
            else if (m_ll)
                v = va_arg(ap, long long);
            else
                VN_ASSERT(!"length modifier not supported");
            unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                           : static_cast<unsigned long long>(v);
            format_number(out, mag, v < 0, 10, zero, width);
            break;
        }
        case 'u':
        case 'x': {
            const int base = fmt[-1] == 'x' ? 16 : 10;
            unsigned long long v;
            if (m_none)
                v = va_arg(ap, unsigned int);
            else if (m_l)
                v = va_arg(ap, unsigned long);
            else if (m_z)
                v = va_arg(ap, size_t);
            else if (m_ll)
                v = va_arg(ap, unsigned long long);
            else
                VN_ASSERT(!"length modifier not supported");
            format_number(out, v, false, base, zero, width);
            break;
        }
        case 'p': {
            const void *p = va_arg(ap, const void *);
            out.put('0');
            out.put('x');
            format_number(out, reinterpret_cast<uintptr_t>(p), false, 16, false, 0);
            break;
        }
        default:
            // "%%", "%f", a "%" at the end and everything else: format strings are the
            // program's own constants and must stay within the conversions above.
            VN_ASSERT(!"conversion not supported");
        }
    }

    if (size > 0)
        buf[out.count < size ? out.count : size - 1] = '\0';
    // A text longer than an int can count is reported like the C library does.
    return out.count > INT_MAX ? -1 : static_cast<int>(out.count);
}

int c_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = c_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return ret;
}

int c_itoa(char *buf, size_t room, int64_t value, int base, int zero, int width)
{
    out_buf out{buf, room, 0};
    unsigned long long mag = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                       : static_cast<unsigned long long>(value);
    format_number(out, mag, value < 0, base, zero != 0, width);
    return static_cast<int>(out.count);
}

size_t c_strnlen(const char *s, size_t maxlen)
{
    size_t n = 0;
    while (n < maxlen && s[n] != '\0')
        n++;
    return n;
}
