// A bounded cache of open file descriptors by path, revalidated once per loop turn, for
// servers that open the same small files again and again. Not part of the public interface:
// the manager owns one when asked to (vn_mgr_init_opts::file_cache_entries).
//
// An entry holds a regular file's path, its read-only descriptor and its status. Within one
// loop turn an entry is used without any system call; the first use in a later turn compares
// stat(path) with the status kept: device, inode, size, modification and change times (with
// nanoseconds) must all be unchanged, otherwise the entry is closed and the path opened
// again, so a file replaced by rename, changed in place or deleted is seen from the next turn
// on. Entries unused for about a second are closed when a turn starts.
#pragma once

#include <sys/stat.h>

#include <cstddef>

struct vn_file_cache;

// Most entries a cache may be asked for; larger requests are cut to it.
inline constexpr size_t VN_FILE_CACHE_MAX_ENTRIES = 4096;
// Seconds an entry may stay unused before a turn closes it.
inline constexpr double VN_FILE_CACHE_IDLE_SECS = 1.0;
// Files of at most this many bytes keep their bytes with the entry (see file_cache_open).
inline constexpr size_t VN_FILE_CACHE_BYTES_MAX = 4096;

// A cache of at most `entries` entries (1 to VN_FILE_CACHE_MAX_ENTRIES); null without memory.
vn_file_cache *file_cache_new(size_t entries);
// Closes every descriptor and frees the cache; null is allowed.
void file_cache_free(vn_file_cache *fc);
// Starts a loop turn at wall-clock time now (seconds): every entry is revalidated at its
// next use, and entries unused for VN_FILE_CACHE_IDLE_SECS are closed.
void file_cache_turn(vn_file_cache *fc, double now);
// Closes every entry, giving the descriptors back (the process ran short of them).
void file_cache_release(vn_file_cache *fc);
// For a process short of descriptors: closes every entry, and returns whether that gave any
// back (so that trying again may succeed). A null cache gives nothing.
bool file_cache_give_back(vn_file_cache *fc);
// open() of path read-only, not blocking, close-on-exec; short of descriptors, the cache's
// are given back and the open is tried once more. fc may be null. -1 with errno on failure.
int file_cache_open_path(vn_file_cache *fc, const char *path);
// Open entries.
size_t file_cache_size(const vn_file_cache *fc);

// What file_cache_open found for a regular file. The descriptor and the bytes are the
// cache's: borrowed until the next call into the cache, never closed, read only with pread()
// (its offset is shared by every user).
struct file_cache_hit {
    int fd;
    struct stat st;
    // The whole file (st.st_size bytes) when it is small and has not changed for a while,
    // else null. Bytes are kept only for a file whose change time lies more than a second
    // before they were read, so that a later change cannot carry the same time stamps.
    const char *bytes;
};

// Looks path up and, for a regular file, opens it (read-only, not blocking, close-on-exec)
// or reuses its entry. Returns 1 with *hit filled for a regular file; 0 with hit->st filled
// for anything else that exists (not cached); -1 with errno set when the path cannot be
// opened or looked at. A failing open for want of descriptors closes the cache's entries
// and is tried once more.
int file_cache_open(vn_file_cache *fc, const char *path, file_cache_hit *hit);
