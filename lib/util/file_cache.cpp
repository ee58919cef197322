// The cache of open file descriptors: a fixed array of entries, chained in hash buckets by
// path, with a free list; the least recently used entry makes room when the array is full.
#include "util/file_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/file.hpp"

namespace
{

struct entry {
    char *path; // owned; null while the slot is free
    uint64_t hash;
    int fd;
    struct stat st;
    char *bytes;           // owned copy of the whole file, or null
    uint64_t checked_turn; // turn of the last validation
    double used_at;        // start of the turn of the last use
    int32_t next;          // next entry of the bucket, or next free slot; -1 at the end
};

uint64_t hash_of(const char *s)
{
    uint64_t h = 14695981039346656037ull; // FNV-1a
    for (; *s != '\0'; s++) {
        h ^= static_cast<unsigned char>(*s);
        h *= 1099511628211ull;
    }
    return h;
}

bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The fields that change whenever the file behind the path does: another file (rename,
// delete and create), other contents (size, modification time) or other metadata such as
// the permissions (change time).
bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           same_time(a.st_mtim, b.st_mtim) && same_time(a.st_ctim, b.st_ctim);
}

} // namespace

struct vn_file_cache {
    entry *entries;
    size_t cap;  // entries in the array
    size_t used; // open entries
    int32_t *buckets;
    size_t mask; // buckets - 1 (a power of two, at least twice cap)
    int32_t free_head;
    uint64_t turn;
    double now;        // start of the current turn
    double last_sweep; // when a turn last looked for idle entries
};

namespace
{

int32_t *bucket_of(vn_file_cache *fc, uint64_t hash)
{
    return &fc->buckets[hash & fc->mask];
}

int32_t find(vn_file_cache *fc, const char *path, uint64_t hash)
{
    for (int32_t i = *bucket_of(fc, hash); i >= 0; i = fc->entries[i].next) {
        const entry &e = fc->entries[i];
        if (e.hash == hash && strcmp(e.path, path) == 0)
            return i;
    }
    return -1;
}

void drop(vn_file_cache *fc, int32_t i)
{
    entry &e = fc->entries[i];
    for (int32_t *link = bucket_of(fc, e.hash); *link >= 0; link = &fc->entries[*link].next) {
        if (*link == i) {
            *link = e.next;
            break;
        }
    }
    close(e.fd);
    free(e.path);
    free(e.bytes);
    e = entry{};
    e.fd = -1;
    e.next = fc->free_head;
    fc->free_head = i;
    fc->used--;
}

// A free slot; when there is none, the least recently used entry gives up its own.
int32_t take_slot(vn_file_cache *fc)
{
    if (fc->free_head < 0) {
        int32_t oldest = 0;
        for (size_t i = 1; i < fc->cap; i++) {
            const entry &e = fc->entries[i], &o = fc->entries[oldest];
            if (e.used_at < o.used_at ||
                (e.used_at == o.used_at && e.checked_turn < o.checked_turn))
                oldest = static_cast<int32_t>(i);
        }
        drop(fc, oldest);
    }
    int32_t i = fc->free_head;
    fc->free_head = fc->entries[i].next;
    return i;
}

// Keeps the bytes of a small file that has not changed for more than a second: any later
// change then gets a change time that differs from the one kept (time stamps are coarser than
// nanoseconds, so a file changed twice within one tick could otherwise look unchanged).
void keep_bytes(vn_file_cache *fc, entry *e)
{
    if (e->bytes != nullptr || e->st.st_size <= 0 ||
        static_cast<uint64_t>(e->st.st_size) > VN_FILE_CACHE_BYTES_MAX)
        return;
    double changed = static_cast<double>(e->st.st_ctim.tv_sec) + e->st.st_ctim.tv_nsec * 1e-9;
    if (!(changed < fc->now - 1.0))
        return;
    size_t size = static_cast<size_t>(e->st.st_size);
    char *bytes = static_cast<char *>(malloc(size));
    if (bytes == nullptr)
        return;
    ssize_t n = pread(e->fd, bytes, size, 0);
    if (n < 0 || static_cast<size_t>(n) != size) {
        free(bytes); // changed under the reader: the next turn's check sees it
        return;
    }
    e->bytes = bytes;
}

} // namespace

vn_file_cache *file_cache_new(size_t entries)
{
    if (entries == 0)
        return nullptr;
    if (entries > VN_FILE_CACHE_MAX_ENTRIES)
        entries = VN_FILE_CACHE_MAX_ENTRIES;
    size_t nbuckets = 1;
    while (nbuckets < 2 * entries)
        nbuckets *= 2;
    auto *fc = static_cast<vn_file_cache *>(calloc(1, sizeof(vn_file_cache)));
    if (fc == nullptr)
        return nullptr;
    fc->entries = static_cast<entry *>(calloc(entries, sizeof(entry)));
    fc->buckets = static_cast<int32_t *>(malloc(nbuckets * sizeof(int32_t)));
    if (fc->entries == nullptr || fc->buckets == nullptr) {
        free(fc->entries);
        free(fc->buckets);
        free(fc);
        return nullptr;
    }
    fc->cap = entries;
    fc->mask = nbuckets - 1;
    for (size_t i = 0; i < nbuckets; i++)
        fc->buckets[i] = -1;
    for (size_t i = 0; i < entries; i++) {
        fc->entries[i].fd = -1;
        fc->entries[i].next = i + 1 < entries ? static_cast<int32_t>(i + 1) : -1;
    }
    fc->free_head = 0;
    fc->turn = 1; // entries are made in a turn; 0 is never one
    return fc;
}

void file_cache_free(vn_file_cache *fc)
{
    if (fc == nullptr)
        return;
    file_cache_release(fc);
    free(fc->entries);
    free(fc->buckets);
    free(fc);
}

void file_cache_release(vn_file_cache *fc)
{
    for (size_t i = 0; i < fc->cap && fc->used > 0; i++) {
        if (fc->entries[i].path != nullptr)
            drop(fc, static_cast<int32_t>(i));
    }
}

bool file_cache_give_back(vn_file_cache *fc)
{
    if (fc == nullptr || fc->used == 0)
        return false;
    file_cache_release(fc);
    return true;
}

int file_cache_open_path(vn_file_cache *fc, const char *path)
{
    int fd = vn_open(path, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && file_cache_give_back(fc))
        fd = vn_open(path, O_RDONLY | O_NONBLOCK, 0);
    return fd;
}

size_t file_cache_size(const vn_file_cache *fc)
{
    return fc->used;
}

void file_cache_turn(vn_file_cache *fc, double now)
{
    fc->turn++;
    fc->now = now;
    // Looked for a few times per idle period rather than every turn; after the clock went
    // back, at once.
    if (fc->used == 0 ||
        (now >= fc->last_sweep && now < fc->last_sweep + VN_FILE_CACHE_IDLE_SECS / 4))
        return;
    fc->last_sweep = now;
    for (size_t i = 0; i < fc->cap; i++) {
        const entry &e = fc->entries[i];
        // An entry used "later" than now was used before the clock went back.
        if (e.path != nullptr && (e.used_at < now - VN_FILE_CACHE_IDLE_SECS || e.used_at > now))
            drop(fc, static_cast<int32_t>(i));
    }
}

int file_cache_open(vn_file_cache *fc, const char *path, file_cache_hit *hit)
{
    uint64_t hash = hash_of(path);
    int32_t i = find(fc, path, hash);
    if (i >= 0 && fc->entries[i].checked_turn != fc->turn) {
        struct stat now;
        if (stat(path, &now) != 0 || !same_file(fc->entries[i].st, now)) {
            drop(fc, i);
            i = -1;
        } else {
            fc->entries[i].checked_turn = fc->turn;
            keep_bytes(fc, &fc->entries[i]);
        }
    }
    if (i < 0) {
        int fd = file_cache_open_path(fc, path);
        if (fd < 0)
            return -1;
        struct stat st;
        if (fstat(fd, &st) != 0) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            close(fd); // a directory, a FIFO or a device is looked at, never kept
            hit->st = st;
            return 0;
        }
        size_t len = strlen(path);
        char *copy = static_cast<char *>(malloc(len + 1));
        if (copy == nullptr) {
            close(fd);
            errno = ENOMEM;
            return -1;
        }
        memcpy(copy, path, len + 1);
        i = take_slot(fc);
        entry &e = fc->entries[i];
        e.path = copy;
        e.hash = hash;
        e.fd = fd;
        e.st = st;
        e.bytes = nullptr;
        e.checked_turn = fc->turn;
        int32_t *head = bucket_of(fc, hash);
        e.next = *head;
        *head = i;
        fc->used++;
        keep_bytes(fc, &e);
    }
    entry &e = fc->entries[i];
    e.used_at = fc->now;
    hit->fd = e.fd;
    hit->st = e.st;
    hit->bytes = e.bytes;
    return 1;
}
