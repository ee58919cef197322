// Process-wide levelled logger and hex dumps.
#pragma once

#include <cstdio>

enum : int {
    KT_LOG_NONE = -1,
    KT_LOG_ERROR = 0,
    KT_LOG_DEBUG = 3,
    KT_LOG_VERBOSE_DEBUG = 4,
};

// Every log statement asks for the prefix first and formats its message only when printed.
#define VN_LOG(lvl, args)                                                                          \
    do {                                                                                           \
        if (kt_log_print_prefix((lvl), __FILE__, __LINE__))                                        \
            kt_log_printf args;                                                                    \
    } while (0)

// Messages with a level up to this value are printed (default 0: errors only).
extern int kt_log_level;
// Level of the message whose prefix was just printed; KT_LOG_NONE otherwise.
extern int kt_log_cur_msg_level;
// Output stream; null means standard error (stored here at the first message).
extern FILE *kt_log_file;

void kt_log_set_level(int level);
void kt_log_set_file(FILE *file);
// Per-file levels: "key=digit,..." where key is a prefix of "basename:line". Null clears.
void kt_log_set_file_level(const char *spec);
// Prints the 24-byte "basename:line" prefix and returns 1 when the message is to be printed,
// else returns 0 and prints nothing.
int kt_log_print_prefix(int level, const char *file, int line);
// Prints the message, a line feed, and flushes. Only call after a prefix call returned 1.
void kt_log_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Outside text made safe for a log line: printable ASCII is kept, a backslash becomes "\\",
// every other byte "\xNN". What does not fit into dst (dst_len bytes, NUL included) is cut
// and marked with "...". Returns dst, always NUL-terminated when dst_len is not 0.
char *kt_log_escape(const void *text, size_t len, char *dst, size_t dst_len);

// Hex dump of len bytes into dst (dst_len bytes); returns the characters the whole dump
// needs, which may exceed dst_len.
int vn_hexdump(const void *buf, int len, char *dst, int dst_len);
// Same, with offsets in the dump starting at offset.
int vn_hexdump_n(const void *buf, int len, char *dst, int dst_len, int offset);
// Writes the hex dump of len bytes to fp.
void vn_hexdumpf(FILE *fp, const void *buf, int len);
