/* A shim preloaded after the tap whose open, once a call has created a ".pcm" file exclusively,
 * renames the symbolic link SWAP_LINK over that new file, as a user who owns the dump folder
 * could between the create and whatever opens the dump next. Once only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int (*OpenFn)(const char*, int, ...);
static int g_swapped;

static int Swap(int fd, const char* path, int flags) {
    const char* link = getenv("SWAP_LINK");
    const size_t n = strlen(path);
    if (fd >= 0 && !g_swapped && link != NULL &&
        (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && n > 4 &&
        strcmp(path + n - 4, ".pcm") == 0) {
        g_swapped = 1;
        rename(link, path);
    }
    return fd;
}

/* The real `name` (open or open64), its mode taken from `ap` where the flags create a file. */
static int Open(const char* name, const char* path, int flags, va_list ap) {
    const mode_t mode =
        (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
    OpenFn real = (OpenFn)dlsym(RTLD_NEXT, name);
    return Swap(real(path, flags, mode), path, flags);
}

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int fd = Open("open", path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int fd = Open("open64", path, flags, ap);
    va_end(ap);
    return fd;
}
