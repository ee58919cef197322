// Pieces of static file serving shared by its source files; not part of the public interface.
//
//   serve.cpp        vn_serve_http and the decision chain for a mapped path
//   path_map.cpp     the URI-to-path mapping
//   file_send.cpp    sending one file: open, range, head, first transfer step
//   file_head.cpp    the one writer of file answer heads (200, 206, 416, 304)
//   range.cpp        the Range header
//   conditional.cpp  entity tags and the conditional request checks
//   date.cpp         HTTP dates
//   mime.cpp         MIME types
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "core/mgr.hpp"
#include "http/internal.hpp"
#include "http/parse.hpp"
#include "http/serve.hpp"
#include "util/str.hpp"
#include "util/unique_fd.hpp"

// The prefix length the glob pattern matches in text; 0 for no match or no pattern.
size_t serve_pattern_match(const char *pattern, const char *text);

// A rewrite target that names another server (reverse proxy) rather than a directory.
inline bool serve_is_forwarding_target(std::string_view target)
{
    return target.starts_with("http://") || target.starts_with("https://");
}

// A regular file opened for an answer: owned by it, or borrowed from the manager's file
// cache (util/file_cache.hpp), whose descriptor is read with pread() only and never closed
// or moved here; a transfer that streams gets a descriptor of its own.
struct opened_file {
    unique_fd owned;
    int borrowed = -1;
    const char *bytes = nullptr; // borrowed: the cache's copy of the whole file, or null

    int fd() const
    {
        return owned ? owned.get() : borrowed;
    }
    explicit operator bool() const
    {
        return fd() >= 0;
    }
};

// The mapping of a request URI to a local path (path_map.cpp).
enum class map_result { OK, BAD_URI, NO_ROOT };

struct mapping {
    char *path;       // owned by the caller on OK: the caller's buffer, or the heap
    vn_str remainder; // unmapped tail of the URI
    bool hidden;      // some component below the root is a hidden name
    bool have_st;     // st describes path (its last lookup found it)
    struct stat st;
    opened_file file; // path opened for reading by its last lookup (a regular file), or none
};

// Maps the URI into local (local_size bytes) when the path fits, else into a heap block.
// With open_file set, a path that names a regular file may come back opened in out->file,
// borrowed from `cache` when that is not null.
map_result map_uri(http_message *hm, const vn_serve_http_opts *opts, mapping *out, char *local,
                   size_t local_size, bool open_file, vn_file_cache *cache);
// Frees a mapped path unless it lives in the caller's buffer `local`.
void free_mapped(mapping *m, const char *local);

// Sends the file at path, or, when file is set, that descriptor of it whose status is
// known_st (file_send.cpp). Without a file, the manager's file cache is asked when it has one.
void serve_file(vn_connection *nc, http_message *hm, const char *path, opened_file file,
                const struct stat *known_st, vn_str mime_type, vn_str extra_headers);

// The part of a file a request asks for (range.cpp).
struct byte_range {
    int status;     // 200 (the whole file), 206 (first..last) or 416 (unsatisfiable)
    int64_t first;  // first byte to send
    int64_t last;   // last byte to send (206)
    int64_t length; // bytes to send
};

// Resolves the request's Range and If-Range headers against the file of status st.
byte_range resolve_range(http_message *hm, const struct stat *st);

// What the head of a file answer says (file_head.cpp).
struct file_head {
    int status;           // 200, 206, 416 or 304
    vn_str extra_headers; // lines after the Server line, without a final line end
    const struct stat *st;
    bool keep_alive;
    // 200, 206 and 416 only:
    vn_str mime_type;
    int64_t length;      // Content-Length
    int64_t range_first; // 206: the first byte sent
    int64_t range_last;  // 206: the last byte sent
};

// Queues the head of a file answer on the connection.
void queue_file_head(vn_connection *nc, const file_head &h);

// A file's modification time as an HTTP date (date.cpp).
void http_modification_date(char *buf, size_t buf_len, time_t mtime);
