// The directive scanner of server-side includes and the reader of include arguments, apart
// from any connection or file; not part of the public interface.
#pragma once

#include <cstddef>

// Bytes of one scanner's buffer; a tag may grow to VN_SSI_TAG_LIMIT bytes.
constexpr size_t VN_SSI_BUF_SIZE = 8192;
constexpr size_t VN_SSI_TAG_LIMIT = 8190;
// Bytes of an include's file name and of the path composed from it, with the NUL.
constexpr size_t VN_SSI_PATH_SIZE = 4096;

// Where the scanner's results go, in document order.
struct ssi_sink {
    void *ctx;
    void (*text)(void *ctx, const char *p, size_t n); // bytes to pass through
    // A complete directive: the text after "<!--#" without the closing "-->" and the
    // blanks before it, NUL-terminated.
    void (*directive)(void *ctx, char *d, size_t n);
    void (*tag_too_large)(void *ctx); // a tag reached the limit without its end
};

struct ssi_scanner {
    char buf[VN_SSI_BUF_SIZE + 1]; // one more for the NUL after a directive
    size_t len;
    bool in_tag;
};

// Takes one byte of the page.
void ssi_scan_byte(ssi_scanner *s, char c, const ssi_sink &out);
// The end of the page: whatever is buffered (an unfinished tag included) passes through.
void ssi_scan_end(ssi_scanner *s, const ssi_sink &out);

enum class ssi_include_form { NONE, VIRTUAL, ABSPATH, IN_DIR };

// The form and file name of an include's argument text; NONE when no form fits or the name
// would not fit in name_size bytes.
ssi_include_form ssi_parse_include(const char *args, char *name, size_t name_size);
