// String slices, comparisons, comma lists and the glob matcher.
#include "util/str.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "util/ascii.hpp"
#include "util/internal.hpp"

namespace
{

// Works on pointer-and-length slices: copying, comparing, searching, splitting comma lists and
// matching globs. Most functions only return views into the caller's bytes; the two strdup forms
// allocate, and their results go back through vn_strfree. The case-insensitive comparisons and the
// glob matcher share str_util_lowercase, so they agree on letter case. For globs,
// vn_match_prefix_n splits the pattern into alternatives and glob_walk matches one of them, with 0
// meaning no match throughout.
vn_str strdup_common(const vn_str s, bool nul_terminate)
{
    if (s.len == 0 || s.p == nullptr)
        return vn_str{nullptr, 0};
    char *copy = static_cast<char *>(util_realloc(nullptr, s.len + (nul_terminate ? 1 : 0)));
    if (copy == nullptr)
        return vn_str{nullptr, 0};
    memcpy(copy, s.p, s.len);
    if (nul_terminate)
        copy[s.len] = '\0';
    return vn_str{copy, s.len};
}

size_t min_size(size_t a, size_t b)
{
    return a < b ? a : b;
}

// A slice against a NUL-terminated text: cmp over the bytes both have, then the shorter first.
template <typename Compare> int compare_with_text(const vn_str *str1, const char *str2, Compare cmp)
{
    size_t n2 = strlen(str2), n1 = str1->len;
    size_t n = min_size(n1, n2);
    // With no common bytes cmp is not called, so an empty slice may have a null pointer. Otherwise
    // "ab" against "abc" ties over two bytes and gives 2 - 3 = -1.
    int r = n == 0 ? 0 : cmp(str1->p, str2, n);
    if (r == 0)
        return static_cast<int>(n1) - static_cast<int>(n2);
    return r;
}

} // namespace

vn_str vn_mk_str(const char *s)
{
    return vn_str{s, s == nullptr ? 0 : strlen(s)};
}

vn_str vn_mk_str_n(const char *s, size_t len)
{
    return vn_str{s, len};
}

vn_str vn_strdup(const vn_str s)
{
    return strdup_common(s, false);
}

vn_str vn_strdup_nul(const vn_str s)
{
    return strdup_common(s, true);
}

// Clearing the slice makes a second call harmless, since free accepts null. Other copies of the
// slice still point at the freed block.
void vn_strfree(vn_str *s)
{
    char *old = const_cast<char *>(s->p);
    s->p = nullptr;
    s->len = 0;
    free(old);
}

int vn_vcmp(const vn_str *str1, const char *str2)
{
    return compare_with_text(str1, str2, strncmp);
}

int vn_vcasecmp(const vn_str *str1, const char *str2)
{
    return compare_with_text(str1, str2, vn_ncasecmp);
}

int vn_strcmp(const vn_str str1, const vn_str str2)
{
    size_t i = 0;
    for (; i < str1.len && i < str2.len; i++) {
        // Signed reading puts bytes from 0x80 up before ASCII: 0xe9 is -23 and sorts below 'a'.
        // vn_ncasecmp compares unsigned values and orders them the other way.
        signed char c1 = static_cast<signed char>(str1.p[i]);
        signed char c2 = static_cast<signed char>(str2.p[i]);
        if (c1 < c2)
            return -1;
        if (c1 > c2)
            return 1;
    }
    if (i < str1.len)
        return 1;
    if (i < str2.len)
        return -1;
    return 0;
}

int vn_strncmp(const vn_str str1, const vn_str str2, size_t n)
{
    return vn_strcmp(vn_str{str1.p, min_size(str1.len, n)}, vn_str{str2.p, min_size(str2.len, n)});
}

int vn_str_starts_with(vn_str str, vn_str prefix)
{
    // The length test comes first because the cut to prefix.len must stay inside str. An empty
    // prefix matches everything.
    return str.len >= prefix.len && vn_strcmp(vn_str{str.p, prefix.len}, prefix) == 0;
}

int str_util_lowercase(const char *s)
{
    return static_cast<unsigned char>(vn_ascii_lower(*s));
}

int vn_ncasecmp(const char *s1, const char *s2, size_t n)
{
    // Without this test n - 1 below would wrap and the comparison would run on to a NUL.
    if (n == 0)
        return 0;
    for (size_t i = 0;; i++) {
        int d = str_util_lowercase(s1 + i) - str_util_lowercase(s2 + i);
        if (d != 0)
            return d;
        // The bytes are equal here, so a NUL in s1 means both texts end together.
        if (s1[i] == '\0' || i == n - 1)
            return 0;
    }
}

int vn_casecmp(const char *s1, const char *s2)
{
    // The largest size_t serves as no limit, leaving the NUL to end the loop.
    return vn_ncasecmp(s1, s2, static_cast<size_t>(-1));
}

// c must be in signed char range to match: a byte 0xe9 reads as -23, so passing 233 never finds
// it.
const char *vn_strchr(const vn_str s, int c)
{
    for (size_t i = 0; i < s.len; i++)
        if (static_cast<signed char>(s.p[i]) == c)
            return s.p + i;
    return nullptr;
}

const char *vn_strstr(const vn_str haystack, const vn_str needle)
{
    // Also keeps the unsigned subtraction in the loop bound from wrapping.
    if (needle.len > haystack.len)
        return nullptr;
    if (needle.len == 0)
        return haystack.p;
    for (size_t i = 0; i <= haystack.len - needle.len; i++)
        if (memcmp(haystack.p + i, needle.p, needle.len) == 0)
            return haystack.p + i;
    return nullptr;
}

vn_str vn_strstrip(vn_str s)
{
    // isspace is undefined for negative values other than EOF, hence the cast. An all-blank slice
    // ends empty with p just past its last byte.
    while (s.len > 0 && isspace(static_cast<unsigned char>(s.p[0]))) {
        s.p++;
        s.len--;
    }
    while (s.len > 0 && isspace(static_cast<unsigned char>(s.p[s.len - 1])))
        s.len--;
    return s;
}

const char *c_strnstr(const char *haystack, const char *needle, size_t haystack_len)
{
    size_t nlen = strlen(needle);
    // An empty haystack gives null even for an empty needle, unlike vn_strstr.
    if (haystack_len == 0 || nlen > haystack_len)
        return nullptr;
    for (size_t i = 0; i + nlen <= haystack_len; i++)
        if (strncmp(haystack + i, needle, nlen) == 0)
            return haystack + i;
    return nullptr;
}

// For "a=1,b" the entry is "a", the value "1" and the rest "b". On an empty list entry and val are
// left untouched, so test the returned pointer before using them. Empty entries between commas are
// returned, but a trailing comma yields no extra one.
vn_str vn_next_comma_list_entry_n(vn_str list, vn_str *entry, vn_str *val)
{
    if (list.len == 0)
        return vn_str{nullptr, 0};

    vn_str rest;
    *entry = list;
    if (const char *comma = vn_strchr(list, ','); comma != nullptr) {
        entry->len = static_cast<size_t>(comma - list.p);
        rest = vn_str{comma + 1, list.len - entry->len - 1};
    } else {
        // The rest after the last entry is empty but not null; only the next call returns null, so
        // a loop still handles this entry.
        rest = vn_str{list.p + list.len, 0};
    }

    // A null value means there was no "=", while "a=" gives a non-null, empty one.
    if (val != nullptr) {
        *val = vn_str{nullptr, 0};
        if (const char *eq = vn_strchr(*entry, '='); eq != nullptr) {
            val->p = eq + 1;
            // Must be computed before entry is cut to the name, as it uses the full length: for
            // "a=1", 3 - 1 - 1 = 1.
            val->len = entry->len - static_cast<size_t>(eq - entry->p) - 1;
            entry->len = static_cast<size_t>(eq - entry->p);
        }
    }
    return rest;
}

const char *vn_next_comma_list_entry(const char *list, vn_str *entry, vn_str *val)
{
    return vn_next_comma_list_entry_n(vn_mk_str(list), entry, val).p;
}

namespace
{

// Matches one alternative (a pattern without "|" or ",") against the start of text. Every
// suffix of such a pattern is again free of separators, so the star runs recurse here
// directly.
size_t glob_walk(const vn_str pattern, const vn_str text)
{
    size_t i = 0, j = 0;
    while (i < pattern.len && j < text.len) {
        const char pc = pattern.p[i];
        if (pc == '?') {
            i++;
            j++;
        } else if (pc == '*') {
            i++;
            size_t run = 0;
            if (i < pattern.len && pattern.p[i] == '*') {
                i++;
                // "**" may run to the end of the text, whereas a single "*" stops before the next
                // slash: "*.c" cannot match "a/b.c".
                run = text.len - j;
            } else {
                const void *slash = memchr(text.p + j, '/', text.len - j);
                run = slash ? static_cast<size_t>(static_cast<const char *>(slash) - (text.p + j))
                            : text.len - j;
            }
            // Nothing follows the star, so it takes its whole run: "/a*" on "/abc/d" returns 4.
            if (i == pattern.len)
                return j + run;
            if (i == pattern.len - 1 && pattern.p[i] == '$')
                return j + run == text.len ? text.len : 0;
            // Longest run first. An empty rest of the text never matches, and when the rest
            // of the pattern starts with a plain byte only runs followed by that byte can.
            const vn_str rest = {pattern.p + i, pattern.len - i};
            const char first = rest.p[0];
            const bool plain = first != '?' && first != '*';
            const int want = str_util_lowercase(&first);
            // Counts from run down to 0 without unsigned underflow. For "**.cgi$" on "/x.cgi" the
            // first run followed by "." is 2; the rest matches 4 bytes, giving 6.
            for (size_t r = run + 1; r-- > 0;) {
                const size_t at = j + r;
                if (at == text.len || (plain && str_util_lowercase(text.p + at) != want))
                    continue;
                size_t m = glob_walk(rest, vn_str{text.p + at, text.len - at});
                if (m > 0)
                    return at + m;
            }
            // The recursive calls have already covered the rest of the pattern for each run, so
            // there is nothing left to walk.
            return 0;
        } else if (pc == '$') {
            // "$" ends the match: it never compares as a letter, so '**.cgi$' cannot match
            // the front of '/x.cgi$.txt'.
            break;
        } else if (str_util_lowercase(&pc) != str_util_lowercase(text.p + j)) {
            break;
        } else {
            i++;
            j++;
        }
    }
    if (i < pattern.len && pattern.p[i] == '$')
        return j == text.len ? text.len : 0;
    // Leftover pattern means the text ended early or a byte differed. Leftover text is fine, as
    // this is a prefix match.
    return i == pattern.len ? j : 0;
}

} // namespace

size_t vn_match_prefix_n(const vn_str pattern, const vn_str text)
{
    // Alternatives: "|" splits first; without one, ",". The first alternative that matches
    // wins.
    const char *sep = nullptr;
    if (pattern.len > 0) {
        sep = static_cast<const char *>(memchr(pattern.p, '|', pattern.len));
        if (sep == nullptr)
            sep = static_cast<const char *>(memchr(pattern.p, ',', pattern.len));
    }
    if (sep != nullptr) {
        size_t head = static_cast<size_t>(sep - pattern.p);
        // The head holds no "|" but may still hold commas: "a,b|c" tries "a", then "b", then "c".
        // An empty alternative matches nothing.
        size_t res = vn_match_prefix_n(vn_str{pattern.p, head}, text);
        if (res > 0)
            return res;
        return vn_match_prefix_n(vn_str{sep + 1, pattern.len - head - 1}, text);
    }
    return glob_walk(pattern, text);
}

size_t vn_match_prefix(const char *pattern, int pattern_len, const char *text)
{
    // A negative length would widen to a huge one and read past the pattern: no match.
    if (pattern_len < 0)
        return 0;
    return vn_match_prefix_n(vn_str{pattern, static_cast<size_t>(pattern_len)}, vn_mk_str(text));
}
