// Process-wide levelled logger and hex dumps.
#include "util/log.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "util/internal.hpp"
#include "util/str.hpp"

int kt_log_level = KT_LOG_ERROR;
int kt_log_cur_msg_level = KT_LOG_NONE;
FILE *kt_log_file = nullptr;

static_assert(KT_LOG_NONE == -1 && KT_LOG_ERROR == 0);
static_assert(KT_LOG_DEBUG == 3 && KT_LOG_VERBOSE_DEBUG == 4);

namespace
{

// Per-file levels, "key=digit,...", owned heap copy or null.
char *s_file_level = nullptr;

// Width of the "basename:line" field that starts every line.
constexpr int prefix_width = 24;

int line_digits(int line)
{
    if (line <= 9)
        return 1;
    if (line <= 99)
        return 2;
    if (line <= 999)
        return 3;
    if (line <= 9999)
        return 4;
    return 5;
}

const char *base_name(const char *file)
{
    const char *base = file;
    for (const char *p = file; *p != '\0'; p++)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}

// Threshold for a logging place from the per-file list: the first entry with a value whose
// key starts the place's "basename:line" text.
int file_threshold(vn_str place)
{
    vn_str entry, value;
    for (const char *list = s_file_level;
         (list = vn_next_comma_list_entry(list, &entry, &value)) != nullptr;) {
        if (value.len > 0 && vn_str_starts_with(place, entry))
            return value.p[0] - '0';
    }
    return kt_log_level;
}

} // namespace

void kt_log_set_level(int level)
{
    kt_log_level = level;
}

void kt_log_set_file(FILE *file)
{
    kt_log_file = file;
}

void kt_log_set_file_level(const char *spec)
{
    char *copy = nullptr;
    if (spec != nullptr) {
        size_t n = strlen(spec) + 1;
        copy = static_cast<char *>(util_realloc(nullptr, n));
        if (copy != nullptr)
            memcpy(copy, spec, n);
    }
    free(s_file_level);
    s_file_level = copy;
}

int kt_log_print_prefix(int level, const char *file, int line)
{
    if (level > kt_log_level && s_file_level == nullptr)
        return 0;

    const char *base = base_name(file);
    const int d = line_digits(line);
    const size_t max_name = static_cast<size_t>(22 - d);
    size_t name_len = strlen(base);
    if (name_len > max_name)
        name_len = max_name;

    char prefix[prefix_width + 16];
    int p = snprintf(prefix, sizeof(prefix), "%.*s:%d", static_cast<int>(name_len), base, line);
    // A line number outside 0..99999 must not push the field past its width; keep at least
    // one space after the number.
    if (p < 0 || p > prefix_width - 1)
        p = prefix_width - 1;
    memset(prefix + p, ' ', static_cast<size_t>(prefix_width - p));

    if (s_file_level != nullptr && level > file_threshold(vn_str{prefix, static_cast<size_t>(p)}))
        return 0;

    if (kt_log_file == nullptr)
        kt_log_file = stderr;
    kt_log_cur_msg_level = level;
    fwrite(prefix, 1, prefix_width, kt_log_file);
    return 1;
}

void kt_log_printf(const char *fmt, ...)
{
    if (kt_log_file == nullptr)
        kt_log_file = stderr;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(kt_log_file, fmt, ap);
    va_end(ap);
    fputc('\n', kt_log_file);
    fflush(kt_log_file);
    kt_log_cur_msg_level = KT_LOG_NONE;
}

namespace
{

// The escaped form of one byte into esc (4 bytes); returns its length.
size_t escape_byte(unsigned char c, char *esc)
{
    static constexpr char hex[] = "0123456789abcdef";
    if (c == '\\') {
        esc[0] = esc[1] = '\\';
        return 2;
    }
    if (c >= 0x20 && c <= 0x7e) {
        esc[0] = static_cast<char>(c);
        return 1;
    }
    esc[0] = '\\';
    esc[1] = 'x';
    esc[2] = hex[c >> 4];
    esc[3] = hex[c & 15];
    return 4;
}

} // namespace

char *kt_log_escape(const void *text, size_t len, char *dst, size_t dst_len)
{
    if (dst_len == 0)
        return dst;
    static constexpr char cut_mark[] = "...";
    const auto *p = static_cast<const unsigned char *>(text);
    char esc[4];
    size_t whole = 0;
    for (size_t i = 0; i < len && whole < dst_len; i++)
        whole += escape_byte(p[i], esc);
    // When it is all there is room for, the whole text; otherwise as many whole escapes as
    // leave room for the cut mark.
    size_t room =
        whole < dst_len ? dst_len - 1 : dst_len - 1 - std::min(dst_len - 1, sizeof(cut_mark) - 1);
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        size_t k = escape_byte(p[i], esc);
        if (n + k > room)
            break;
        memcpy(dst + n, esc, k);
        n += k;
    }
    if (whole >= dst_len) {
        size_t m = std::min(dst_len - 1 - n, sizeof(cut_mark) - 1);
        memcpy(dst + n, cut_mark, m);
        n += m;
    }
    dst[n] = '\0';
    return dst;
}

namespace
{

// Hex dump writer: pieces go into the rest of dst, counting past its end.
struct dump_out {
    char *dst;
    int dst_len;
    int n;

    __attribute__((format(printf, 2, 3))) void put(const char *fmt, ...)
    {
        int room = dst_len - n;
        va_list ap;
        va_start(ap, fmt);
        int k = room > 0 ? vsnprintf(dst + n, static_cast<size_t>(room), fmt, ap)
                         : vsnprintf(nullptr, 0, fmt, ap);
        va_end(ap);
        if (k > 0)
            n += k;
    }
};

} // namespace

int vn_hexdump_n(const void *buf, int len, char *dst, int dst_len, int offset)
{
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    char ascii[17] = "";
    dump_out out{dst, dst_len, 0};
    int i = 0;

    for (; i < len; i++) {
        const int idx = i % 16;
        if (idx == 0) {
            if (i > 0)
                out.put("  %s\n", ascii);
            out.put("%04x ", i + offset);
        }
        if (dst_len - out.n < 0)
            return out.n;
        out.put(" %02x", p[i]);
        ascii[idx] = p[i] >= 0x20 && p[i] <= 0x7e ? static_cast<char>(p[i]) : '.';
        ascii[idx + 1] = '\0';
    }
    for (int k = len > 0 ? len % 16 : 0; k > 0 && k < 16; k++)
        out.put("%s", "   ");
    out.put("  %s\n", ascii);
    return out.n;
}

int vn_hexdump(const void *buf, int len, char *dst, int dst_len)
{
    return vn_hexdump_n(buf, len, dst, dst_len, 0);
}

void vn_hexdumpf(FILE *fp, const void *buf, int len)
{
    const char *p = static_cast<const char *>(buf);
    char line[80];
    for (int i = 0; i < len; i += 16) {
        int run = len - i < 16 ? len - i : 16;
        vn_hexdump_n(p + i, run, line, sizeof(line), i);
        fputs(line, fp);
    }
}
