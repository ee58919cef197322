// Thin wrappers over the POSIX file interfaces.
#include "util/file.hpp"

#include <cstring>
#include <fcntl.h>

// Files are served and read with 64-bit sizes and offsets.
static_assert(sizeof(off_t) == 8 && sizeof(((struct stat *)nullptr)->st_size) == 8);

int vn_stat(const char *path, struct stat *st)
{
    return stat(path, st);
}

FILE *vn_fopen(const char *path, const char *mode)
{
    // "e" opens the descriptor close-on-exec, so CGI children never inherit open files.
    char m[16];
    size_t n = strlen(mode);
    if (n + 2 > sizeof(m) || strchr(mode, 'e') != nullptr) {
        FILE *fp = fopen(path, mode);
        if (fp != nullptr)
            vn_set_close_on_exec(fileno(fp));
        return fp;
    }
    memcpy(m, mode, n);
    m[n] = 'e';
    m[n + 1] = '\0';
    return fopen(path, m);
}

int vn_open(const char *path, int flags, int mode)
{
    return open(path, flags | O_CLOEXEC, mode);
}

size_t vn_fread(void *ptr, size_t size, size_t count, FILE *fp)
{
    return fread(ptr, size, count, fp);
}

size_t vn_fwrite(const void *ptr, size_t size, size_t count, FILE *fp)
{
    return fwrite(ptr, size, count, fp);
}

void vn_set_close_on_exec(int fd)
{
    (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
}
