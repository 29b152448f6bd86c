/* Uses the installed library from C: dumps blocks of several sizes through the C-linkage functions
 * into DIR/nested/dump.pcm (DIR from the command line; the folders do not exist yet), then checks
 * the file once the writer thread has written it. Exit status 0 when it holds exactly those bytes.
 */
#define _POSIX_C_SOURCE 200809L

#include <pcm_dump_cust.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#define BLOCKS 64
#define MAX_BLOCK 1021
#define WAIT_S 10

static unsigned char expected[BLOCKS * MAX_BLOCK];

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s/nested/dump.pcm", argv[1]);

    FILE* fp = audio_dump_file_open(path);
    if (fp == NULL) {
        fprintf(stderr, "consumer_c: cannot open %s\n", path);
        return 1;
    }
    size_t size = 0;
    for (unsigned block = 0; block < BLOCKS; ++block) {
        unsigned char data[MAX_BLOCK];
        const unsigned length = 1 + (block * 379u) % MAX_BLOCK;
        for (unsigned i = 0; i < length; ++i) data[i] = (unsigned char)(block * 31u + i);
        audio_dump_file_write(data, length, fp);
        memset(data, 0xEE, length); /* the library copied the block during the call */
        for (unsigned i = 0; i < length; ++i) expected[size + i] = (unsigned char)(block * 31u + i);
        size += length;
    }
    audio_dump_file_close(fp);

    /* The close returns before the writer thread has closed the file: wait for every byte. */
    struct timespec now, deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += WAIT_S;
    struct stat st = {0};
    for (;;) {
        if (stat(path, &st) != 0 || (size_t)st.st_size >= size) break;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline.tv_sec ||
            (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
            break;
        }
        const struct timespec step = {0, 1000000L};
        nanosleep(&step, NULL);
    }
    if ((size_t)st.st_size != size) {
        fprintf(stderr, "consumer_c: %s holds %lld bytes, %zu written\n", path,
                (long long)st.st_size, size);
        return 1;
    }

    static unsigned char actual[BLOCKS * MAX_BLOCK + 1];
    FILE* in = fopen(path, "rb");
    if (in == NULL) {
        fprintf(stderr, "consumer_c: cannot read %s\n", path);
        return 1;
    }
    const size_t got = fread(actual, 1, sizeof actual, in);
    fclose(in);
    if (got != size || memcmp(actual, expected, size) != 0) {
        fprintf(stderr, "consumer_c: %s does not hold the bytes written\n", path);
        return 1;
    }
    printf("consumer_c: %zu bytes in %d blocks, as written\n", size, BLOCKS);
    return 0;
}
