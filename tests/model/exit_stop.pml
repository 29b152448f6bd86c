/*
 * The exit stop's hand-over of the dump streams, in src/pcm_dump_cust.cpp: the writer thread
 * announces each stream it is about to touch (EnterStream, from CarryOut) and the exit stop
 * (StopWriterLocked, from DrainAtExit) stops it, settles every stream the writer thread is not in
 * (HandOverStream: non-blocking, then flushed) and leaves the rest to stdio's exit flush.
 *
 * Properties, all checked as assertions (pan built with -DNOCLAIM), together with the end states
 * (no thread stuck on the mutex):
 * - the stop never touches a FILE that fclose has freed (its fileno, fcntl and flush of a stream,
 *   and its purge of a stuck one);
 * - the stop's fcntl and flush never meet the writer thread inside that stream;
 * - stdio's exit flush never meets the writer thread inside a write or a flush of a stream,
 *   unless the stop gave that stream up as stuck (its buffered bytes purged, its descriptor on
 *   /dev/null); a stream whose fclose has begun has an empty buffer, which the flush leaves alone;
 * - once the stop has handed the streams over, the writer thread never begins to touch a stream.
 *
 * The hand-over is a store-load pattern: the writer thread stores the stream word, then loads
 * the stop flag; the stop stores the stop flag, then loads the stream word. The model gives each
 * thread a store buffer (first in, first out), so that a store may become visible to the other
 * thread after the same thread's later load, as on real CPUs:
 * - a plain store (relaxed or release) goes into the thread's buffer, which drains into memory
 *   in the background;
 * - a sequentially consistent store waits until the buffer is empty and then goes to memory, as
 *   an exchange instruction, or a store and a full fence, does;
 * - a load reads memory: neither thread loads a variable that it stores itself;
 * - taking or releasing the mutex waits until the thread's buffer is empty, as a locked
 *   instruction does.
 *
 * The writer thread carries out three requests in order: a block for stream 1, the close of
 * stream 1 and a block for stream 2, which stays open. Per request, as CarryOut does: announce
 * the stream; a write (or, for the close, a flush, then the announcement again with the closing
 * bit, then fclose, which takes the FILE out of stdio's list and then frees it; then, under the
 * mutex, the stream's entry goes); a release store of 0; then, after the pop, a relaxed look at
 * the stop flag. An announcement that finds the stop stores 0 and parks (under the mutex, so the
 * stop learns of it).
 *
 * The stop runs at any moment, holding the mutex except inside its waits: store the stop flag,
 * load the stream word; while the word is not 0 and the writer thread has not parked, either
 * the word has changed (the writer thread left that stream) or the grace period passes (a
 * choice: the model has no clock) or it waits (releasing the mutex). Then, over the stream
 * entries: the stream of the word is the stuck one and is left alone; every other stream has its
 * descriptor made non-blocking and is flushed, in one step of the model. A stuck stream without
 * the closing bit is purged. Then stdio's exit flush goes over the FILEs still in its list.
 *
 * Variants (scripts/model_check.sh runs them all):
 *   (none)             as the code has it: sequentially consistent announcement and stop flag;
 *   -DRELEASE_ACQUIRE  the announcement and the stop flag's store with release order only: each
 *                      side can miss the other's store, and the stop touches a stream that the
 *                      writer thread works on or has freed; must fail;
 *   -DNO_CLOSING_BIT   the announcement before fclose without the closing bit: a stop whose grace
 *                      runs out while the writer thread is between its fclose and the removal of
 *                      the entry purges a freed FILE; must fail.
 */

#define STREAMS 2
#define CLOSING 1               /* kClosingBit: a stream's word is twice its number, plus the bit */
#define WORD(f, c) (2 * (f) + (c))
#define STREAM_OF(w) ((w) / 2)

#define FREE 0
#define WRITER 1
#define STOP 2

#define NOT_TOUCHING 0
#define WRITING 1               /* inside fwrite or fflush of the stream */
#define CLOSING_IT 2            /* inside fclose, the stream's buffer already flushed */

#define BUF 5

byte mutex = FREE;              /* g_pcmDumpMutex */
byte word = 0;                  /* g_pcmDumpWriterStream, in memory */
bool stopped = false;           /* g_pcmDumpStopped, in memory */
bool parked = false;            /* g_pcmDumpWriterParked, under the mutex */
byte buffered[BUF];             /* the writer thread's buffered stores of the word, oldest first */
byte pending = 0;               /* how many */
bool stopBuffered = false;      /* the stop's store of the stop flag, not yet in memory */

bool listed[STREAMS + 1] = true;  /* the FILE is in stdio's list (fclose takes it out first) */
bool alive[STREAMS + 1] = true;   /* the FILE is not freed yet */
bool entry[STREAMS + 1] = true;   /* the stream's entry in g_pcmDumpFileInfo, under the mutex */

/* What really happens, for the assertions only. */
byte touching = 0;              /* the stream the writer thread works on */
byte how = NOT_TOUCHING;
bool handedOver = false;        /* the stop has let go of the mutex: the exit flush may run */
byte givenUp = 0;               /* the stream the stop purged as stuck */

/* The writer thread's plain store of the word. */
inline storeWord(v) {
    atomic { pending < BUF -> buffered[pending] = v; pending++ }
}

/* EnterStream's store of the word. */
inline announce(v) {
#ifdef RELEASE_ACQUIRE
    storeWord(v)
#else
    atomic { pending == 0 -> word = v }
#endif
}

/* EnterStream: announce the stream, then look at the stop flag. */
inline enter(f, c, ok) {
    announce(WORD(f, c));
    atomic {
        if
        :: stopped -> ok = false
        :: else ->
           ok = true;
           assert(!handedOver);
           touching = f;
           how = (c == CLOSING -> CLOSING_IT : WRITING)
        fi
    }
}

inline leave() {
    atomic { touching = 0; how = NOT_TOUCHING }
}

inline writerLock() {
    atomic { pending == 0 && mutex == FREE -> mutex = WRITER }
}

inline writerUnlock() {
    atomic { pending == 0 -> assert(mutex == WRITER); mutex = FREE }
}

inline stopLock() {
    atomic { !stopBuffered && mutex == FREE -> mutex = STOP }
}

inline stopUnlock() {
    atomic { !stopBuffered -> assert(mutex == STOP); mutex = FREE }
}

active proctype Writer() {
    bool ok;

    /* a block for stream 1 */
    enter(1, 0, ok);
    if :: !ok -> goto refused :: else -> skip fi;
    leave();
    storeWord(0);
    if :: stopped -> goto park :: else -> skip fi;

    /* the close of stream 1: the flush, then fclose */
    enter(1, 0, ok);
    if :: !ok -> goto refused :: else -> skip fi;
    leave();
#ifdef NO_CLOSING_BIT
    enter(1, 0, ok);
#else
    enter(1, CLOSING, ok);
#endif
    if :: !ok -> goto refused :: else -> skip fi;
    listed[1] = false;
    atomic { alive[1] = false; leave() };
    writerLock();
    entry[1] = false;
    writerUnlock();
    storeWord(0);
    if :: stopped -> goto park :: else -> skip fi;

    /* a block for stream 2, which stays open */
    enter(2, 0, ok);
    if :: !ok -> goto refused :: else -> skip fi;
    leave();
    storeWord(0);
    goto done;   /* the writer thread is idle: it touches no stream until a request comes */

refused:
    storeWord(0);
park:
    writerLock();
    parked = true;
    writerUnlock();
end_parked:
    false;
done:
    skip
}

/* The writer thread's store buffer drains into memory, oldest store first. */
active proctype WriterStoreBuffer() {
    byte i;
end_draining:
    do
    :: d_step {
           pending > 0 ->
           word = buffered[0];
           i = 0;
           do
           :: i + 1 < pending -> buffered[i] = buffered[i + 1]; i++
           :: else -> break
           od;
           pending--;
           buffered[pending] = 0;
           i = 0
       }
    od
}

active proctype StopStoreBuffer() {
end_draining:
    do
    :: atomic { stopBuffered -> stopped = true; stopBuffered = false }
    od
}

active proctype Stop() {
    byte inUse, stuck = 0, f;

    stopLock();  /* DrainAtExit holds the mutex */
#ifdef RELEASE_ACQUIRE
    stopBuffered = true;
#else
    atomic { !stopBuffered -> stopped = true }
#endif
    inUse = word;
    do
    :: inUse != 0 && !parked ->
       if
       :: word != inUse -> inUse = 0; break  /* it left that stream, and will touch no other */
       :: else ->
          if
          :: break                     /* the grace period has passed */
          :: stopUnlock(); stopLock()  /* a wait: a broadcast, or a step of 1 ms */
          fi
       fi
    :: else -> break
    od;
    if :: parked -> inUse = 0 :: else -> skip fi;

    f = 1;
    do
    :: f <= STREAMS ->
       if
       :: entry[f] && f == STREAM_OF(inUse) -> stuck = f
       :: entry[f] && f != STREAM_OF(inUse) ->
          assert(alive[f] && touching != f)  /* fileno, the fcntl, the flush: HandOverStream */
       :: else -> skip
       fi;
       f++
    :: else -> break
    od;
    if
    :: stuck != 0 && inUse % 2 != CLOSING ->
       assert(alive[stuck]);  /* __fpurge, and /dev/null on its descriptor */
       givenUp = stuck
    :: else -> skip
    fi;
    stopUnlock();
    handedOver = true;

    /* stdio's exit flush: it holds the lock of stdio's list, which fclose takes to unlist the
     * FILE, so it looks at each listed FILE in one step */
    f = 1;
    do
    :: f <= STREAMS ->
       atomic {
           if
           :: listed[f] -> assert(alive[f] && !(touching == f && how == WRITING && f != givenUp))
           :: else -> skip
           fi
       };
       f++
    :: else -> break
    od
}
