/* A C program using the library through its header: the header must compile as strict C11, and
 * the C-linkage functions must open, write and close a dump. Exits 0 when the file holds every
 * byte written, in order. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "pcm_dump_cust.h"

enum { kBlocks = 50, kBlockSize = 333 };

static long long file_size(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? (long long)st.st_size : -1;
}

int main(void) {
    char dir[] = "/tmp/ruvu_c_api_XXXXXX";
    char path[256];
    unsigned char block[kBlockSize];
    unsigned char* expected = malloc((size_t)kBlocks * kBlockSize);
    unsigned char* actual = malloc((size_t)kBlocks * kBlockSize + 1);
    FILE* fp;
    FILE* in;
    size_t got;
    int b, i, ok;
    struct timespec pause = {0, 1000000};
    time_t deadline;

    if (expected == NULL || actual == NULL || mkdtemp(dir) == NULL) return 2;
    snprintf(path, sizeof path, "%s/c/api/dump.pcm", dir);

    fp = audio_dump_file_open(path);
    if (fp == NULL) {
        fprintf(stderr, "open failed: %s\n", path);
        return 1;
    }
    for (b = 0; b < kBlocks; ++b) {
        for (i = 0; i < kBlockSize; ++i) block[i] = (unsigned char)(b * 7 + i);
        memcpy(expected + (size_t)b * kBlockSize, block, kBlockSize);
        audio_dump_file_write(block, kBlockSize, fp);
    }
    audio_dump_file_close(fp);

    /* The writer thread closes the stream after the last block: wait, bounded, for the bytes. */
    deadline = time(NULL) + 60;
    while (file_size(path) != (long long)kBlocks * kBlockSize && time(NULL) < deadline) {
        nanosleep(&pause, NULL);
    }
    in = fopen(path, "rb");
    if (in == NULL) return 1;
    got = fread(actual, 1, (size_t)kBlocks * kBlockSize + 1, in);
    fclose(in);
    ok = got == (size_t)kBlocks * kBlockSize && memcmp(actual, expected, got) == 0;
    if (!ok) fprintf(stderr, "dump holds %zu bytes, want %d\n", got, kBlocks * kBlockSize);

    remove(path);
    snprintf(path, sizeof path, "%s/c/api", dir);
    remove(path);
    snprintf(path, sizeof path, "%s/c", dir);
    remove(path);
    remove(dir);
    free(expected);
    free(actual);
    return ok ? 0 : 1;
}
