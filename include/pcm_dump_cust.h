/*
 * ruvudidazarezu: raw PCM dump files for audio components.
 *
 * A caller opens a dump file by path, hands it blocks of bytes from its audio path and closes it.
 * The bytes land in the file verbatim and in order: no header, no conversion, one file per open.
 *
 * The first successful open starts one background thread, "pcm_dump", that does every fwrite and
 * fclose from then on (queued mode): a write copies the block to memory that the library maps
 * itself and queues it, so the caller's thread never waits for the disk. Until that thread exists
 * (before the first successful open, or while creating it fails) writes and closes run on the
 * caller's thread (direct mode).
 * The writer thread blocks every signal but those of a fault for its whole life, so it takes none
 * of the host's. It runs with the ordinary time-sharing policy (SCHED_OTHER) on the CPUs of the
 * process (those of its main thread, which taskset or a service manager narrows), whatever the
 * scheduling and the CPUs of the thread that opens first (a real-time or deadline audio thread
 * included), at nice 0, or at the opener's nice where that is above 0 and the process may not
 * lower it. What the system refuses to set (a sandbox's seccomp filter, the nice an unprivileged
 * process may not lower) is logged at WARN, and the thread keeps the opener's.
 *
 * Every message goes to the Android log under the tag "pcm_dump_cust". No function throws and no
 * error code is returned; the only failure a caller sees is a null stream from open.
 *
 * Ownership: the stream returned by open belongs to the caller until it is passed to close, and to
 * the library from then on; the caller must not use it again in any way after the close call. The
 * caller's data buffer is only read, and only during the write call.
 *
 * Exit: at normal process exit, after every exit handler registered after the library was loaded
 * (global objects' destructors included), the library lets the writer thread finish what was
 * queued, for about 2 s at most, so a dump closed before exit is complete. Past that bound it logs
 * what is left at ERROR and exit goes on: a dump that did not finish holds a prefix of its blocks,
 * in order. From then on the writer thread touches no stream, so nothing written after that
 * point reaches a file. The library then hands every dump's buffered bytes to its sink itself,
 * without waiting and with SIGPIPE and SIGXFSZ blocked, so that stdio's exit flush finds nothing
 * of a dump to write and can neither block nor kill the host; what a sink refuses is dropped, and
 * every dump that lost bytes (those, its blocks never written, an earlier failure) gets an ERROR
 * line with the count. _exit, quick_exit, abort and fatal signals skip this.
 *
 * stdio: the streams are stdio's FILEs. A host's fflush(NULL), and an fopen or fclose meanwhile,
 * waits for the writer thread's write into a stalled sink (a FIFO whose reader has paused), since
 * the C library holds its list of streams while it flushes each.
 *
 * fork: a child never waits for the parent's writer thread. It starts in direct mode (the mode
 * that holds before the first open), and its own first successful open starts its own writer
 * thread. What it inherited of the parent's dumps (their queued blocks, their streams and those
 * streams' buffered bytes) belongs to the parent, which writes them: the child drops them without
 * any I/O, and its exit writes none of them. Its copies of the dumps' descriptors are pointed at
 * /dev/null (kept open, under the same numbers), so a child that lives on holds none of the
 * parent's files: a FIFO's reader sees the end of the file when the parent closes the dump. A
 * child must not use the parent's streams.
 *
 * This header compiles as C (C99 or later) and as C++.
 */
#ifndef RUVUDIDAZAREZU_PCM_DUMP_CUST_H
#define RUVUDIDAZAREZU_PCM_DUMP_CUST_H

#include <stdio.h>

#if defined(__GNUC__)
#define PCM_DUMP_EXPORT __attribute__((visibility("default")))
#else
#define PCM_DUMP_EXPORT
#endif

#ifdef __cplusplus

/*
 * Creates every missing directory of `path` (mode 0770) and opens the file for writing, creating
 * it (mode 0666 less the umask) or emptying it, close-on-exec (no program the process starts
 * inherits it). Opening the file never blocks: a FIFO that has no reader fails at once (start the
 * reader first); once open, the writer thread's writes to it block as usual. Once the writer
 * thread has caught up with what was written, the file holds all of it; it holds every byte once
 * the stream is closed. `path` is absolute or relative to the working
 * directory, at most 4095 bytes. If a stream whose close is still queued names the same file,
 * waits (about 2 s at most) until the writer thread has closed it, so that the old dump's data
 * cannot land in the new one.
 *
 * Returns the stream, or null on failure (null or over-long path, a directory that cannot be made,
 * a file that cannot be opened, a FIFO without a reader, no memory, the earlier dump of the same
 * file still not closed); the reason is logged at ERROR. Everything the stream needs is allocated
 * before the file is opened, so a failed open leaves behind only the directories it made: an
 * existing file keeps its bytes.
 *
 * Thread safety: callable from any thread, concurrently with every other function here. Its disk
 * work runs without holding any lock of the library, so it never holds up writers. It also maps
 * and touches the memory the stream's first blocks will be copied into, on the calling thread, so
 * that writes need not: it belongs outside an audio callback.
 */
PCM_DUMP_EXPORT FILE* AudioDumpFileOpen(const char* path);

/*
 * Appends `size` bytes at `data` to `fp`. In queued mode the block is copied and queued, and the
 * call makes no file-system call; in direct mode it is written with fwrite before the call
 * returns. Null `data`, a zero `size` or a null `fp` do nothing. In queued mode a stream that is
 * not open (never opened here, or already closed) is ignored. Any size up to the 32-bit count is
 * written whole.
 *
 * A block that cannot be copied or queued (no memory) is dropped and logged at ERROR; later
 * writes work as usual, and the stream's close (for a stream never closed, the exit) counts the
 * dropped blocks and their bytes. In queued mode a stream whose write fails (a full disk, a FIFO
 * whose reader left, the file-size limit) is written no more: the failure is logged, its later
 * blocks are dropped, and its close (for a stream never closed, the exit) logs how many bytes
 * were lost, so the file holds exactly a prefix of the bytes written. In direct mode a short
 * write loses the rest of that block and the next write is tried.
 *
 * Thread safety: callable from any thread, for the same or for different streams. Blocks for one
 * stream land in the order in which their calls took the library's lock; calls made one after
 * another on one thread land in call order. In queued mode the block's record and copy are taken
 * from memory the library mapped and touched ahead (at open, and on the writer thread), and the
 * block copied, before the lock is taken; under it the call only finds the stream (a hash lookup),
 * queues the block and, if the writer thread sleeps, wakes it. No lock of the C library's
 * allocator is taken but, now and then, the queue's own. What that costs, when a call does make a
 * system call (a lock still busy after a short spin, ready memory run out) and how the writer
 * thread's work can delay it: docs/behaviour.md, "Real-time use". Must not race with
 * AudioDumpFileClose for the same stream.
 */
PCM_DUMP_EXPORT void AudioDumpFileWrite(void* data, unsigned int size, FILE* fp);

/*
 * Retires `fp`. In queued mode the close is queued behind every block queued for the stream and
 * the call returns at once; the writer thread closes the stream after writing those blocks. In
 * direct mode the stream is closed before the call returns. A null `fp` logs an ERROR line. A
 * stream that is not open is ignored in queued mode. A second close of a stream is never
 * harmless: in direct mode it is a second fclose, and in queued mode a later open may have been
 * given the same address, whose stream it then closes. If memory runs out, the close is logged
 * at ERROR and either the stream stays open (its close could not be queued: close it again
 * later) or it is closed all the same.
 *
 * Thread safety: callable from any thread; must not race with another call for the same stream.
 */
PCM_DUMP_EXPORT void AudioDumpFileClose(FILE* fp);

extern "C" {
#endif

/* C-linkage twins: each logs one INFO trace line (open and close only) and forwards its arguments
 * unchanged to the function above, with the same results, failures and thread safety. */
PCM_DUMP_EXPORT FILE* audio_dump_file_open(const char* path);
PCM_DUMP_EXPORT void audio_dump_file_write(void* data, unsigned int size, FILE* fp);
PCM_DUMP_EXPORT void audio_dump_file_close(FILE* fp);

#ifdef __cplusplus
}
#endif

#endif /* RUVUDIDAZAREZU_PCM_DUMP_CUST_H */
