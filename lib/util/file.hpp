// Thin wrappers over the POSIX file interfaces (64-bit offsets, close-on-exec).
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/stat.h>

// stat(2); 0 on success, -1 on failure.
int vn_stat(const char *path, struct stat *st);
// fopen(3); the descriptor is close-on-exec. Null on failure.
FILE *vn_fopen(const char *path, const char *mode);
// open(2) with O_CLOEXEC added; -1 on failure.
int vn_open(const char *path, int flags, int mode);
size_t vn_fread(void *ptr, size_t size, size_t count, FILE *fp);
size_t vn_fwrite(const void *ptr, size_t size, size_t count, FILE *fp);
// Sets FD_CLOEXEC on a descriptor; a failure is ignored.
void vn_set_close_on_exec(int fd);
