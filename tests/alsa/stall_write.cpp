// A shim preloaded after the tap whose AudioDumpFileWrite holds the calling thread (the tap's)
// while the file STALL_WHILE exists, then passes the block on: a tap thread that cannot run.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

#include "pcm_dump_cust.h"

void AudioDumpFileWrite(void* data, unsigned int size, FILE* fp) {
    using WriteFn = void (*)(void*, unsigned int, FILE*);
    static const auto real =
        reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "_Z18AudioDumpFileWritePvjP8_IO_FILE"));
    const char* stall = getenv("STALL_WHILE");
    while (stall != nullptr && access(stall, F_OK) == 0) usleep(1000);
    if (real != nullptr) real(data, size, fp);
}
