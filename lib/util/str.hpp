// String slices, comparisons, comma-separated option lists and the glob matcher.
#pragma once

#include <cstddef>

// A borrowed run of bytes (not NUL-terminated, may hold NULs). Passed by value.
// {null, 0} stands for an absent value.
struct vn_str {
    const char *p;
    size_t len;
};

// Slice over NUL-terminated text (without the NUL); {null, 0} for null.
vn_str vn_mk_str(const char *s);
vn_str vn_mk_str_n(const char *s, size_t len);
// Owned heap copy of exactly len bytes; {null, 0} for an empty source or on failure.
vn_str vn_strdup(const vn_str s);
// Owned heap copy followed by a NUL (not counted in len).
vn_str vn_strdup_nul(const vn_str s);
// Frees an owned slice and sets it to {null, 0}.
void vn_strfree(vn_str *s);

// Slice against NUL-terminated text: strncmp over the common length, then length difference.
int vn_vcmp(const vn_str *str1, const char *str2);
// Same with a case-insensitive byte comparison.
int vn_vcasecmp(const vn_str *str1, const char *str2);
// Bytes compared as signed chars; -1, 0 or 1; on a common prefix the longer is greater.
int vn_strcmp(const vn_str str1, const vn_str str2);
// vn_strcmp of both slices cut to at most n bytes.
int vn_strncmp(const vn_str str1, const vn_str str2, size_t n);
// 1 when str starts with prefix, else 0.
int vn_str_starts_with(vn_str str, vn_str prefix);
// Case-insensitive comparison of at most n bytes of NUL-terminated texts. Letter case follows
// the ASCII rule here and in the glob matcher, whatever the process locale.
int vn_ncasecmp(const char *s1, const char *s2, size_t n);
int vn_casecmp(const char *s1, const char *s2);
// The byte as unsigned, an ASCII capital letter made small.
int str_util_lowercase(const char *s);

// First byte equal to c (bytes read as signed char), or null.
const char *vn_strchr(const vn_str s, int c);
// First occurrence of needle in haystack, or null; an empty needle gives haystack.p.
const char *vn_strstr(const vn_str haystack, const vn_str needle);
// The slice without leading and trailing white space.
vn_str vn_strstrip(vn_str s);
// First occurrence of needle within the first haystack_len bytes of haystack, or null.
const char *c_strnstr(const char *haystack, const char *needle, size_t haystack_len);

// Takes the next entry (and, when val is given, its value after the first "=") from a
// comma-separated list. Returns the rest of the list, or {null, 0} when the list is empty.
vn_str vn_next_comma_list_entry_n(vn_str list, vn_str *entry, vn_str *val);
// The NUL-terminated form: returns the rest's pointer (the terminating NUL after the last
// entry), then null.
const char *vn_next_comma_list_entry(const char *list, vn_str *entry, vn_str *val);

// Glob match of a pattern against the start of text ("|" and "," alternatives, "?", "*",
// "**", "$"). Returns the length of the matched prefix; 0 means no match.
size_t vn_match_prefix_n(const vn_str pattern, const vn_str text);
// Same with an int pattern length and NUL-terminated text (null taken as empty).
size_t vn_match_prefix(const char *pattern, int pattern_len, const char *text);
