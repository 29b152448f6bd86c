/*
 * The wake-up hand-shake between producers (AudioDumpFileWrite, AudioDumpFileClose) and the
 * writer thread's idle steps (PCMDumpThread), in src/pcm_dump_cust.cpp.
 *
 * Property: the writer thread never stays blocked while a request is queued. Two checks:
 * - safety (pan built with -DNOCLAIM): whenever nothing in the system can move any more, the
 *   queue is empty (the Watch process asserts it), and no other process is stuck (a writer or
 *   producer waiting for a mutex is an invalid end state);
 * - liveness (spin -DNO_WATCH, pan -a -f, the ltl claim below, weak fairness among processes): a
 *   queued request is always taken at last.
 *
 * The model follows the code step by step:
 * - writer: when the idle counter has reached the limit (a pass that may block), clear the
 *   polling flag and, under the notify mutex, reset the pending flag, both before the check;
 *   lock the dump mutex, test the queue, unlock; an empty queue then leads to a poll step (set
 *   the polling flag, sleep, count) or, at the limit, a block step (lock the notify mutex,
 *   wait while nothing is pending, unlock); otherwise every queued request is taken at once and
 *   the counter reset;
 * - producer, per request (the wake rule): lock the dump mutex, push, read the polling flag, and
 *   if it is clear lock the notify mutex, set pending, signal, unlock it; unlock the dump mutex.
 * The idle limit is 2 here instead of 999: the limit only decides when a block step comes, and
 * every interleaving around the pass that may block is reached already with 2.
 *
 * Mutexes are a holder variable taken atomically when free. The condition variable has the
 * writer as its only waiter: a wait releases the mutex and becomes a waiter in one step and
 * blocks until a signal reaches it; a signal wakes the waiter or is lost if there is none; and a
 * waiter may also wake without a signal (at most SPURIOUS times in a run, so that a run can still
 * block for good, as a real one can).
 *
 * The flags are plain shared variables, read and written in single steps, that is, sequentially
 * consistent, while the code uses a relaxed atomic for the polling flag. That is faithful because
 * every read of it that matters is ordered by the dump mutex: the comment at PCMDumpThread gives
 * the argument, with the two windows that the steps close.
 * The pending flag is only touched under the notify mutex, like any mutex-guarded variable.
 *
 * Broken variants, each of which both checks must reject (scripts/model_check.sh runs them all):
 *   -DCLEAR_AFTER    clear the polling flag in the block step, after the check (a producer that
 *                    queues just after the check still sees it set and does not signal);
 *   -DNO_PREDICATE   wait once, without the pending flag (a signal sent between the check and the
 *                    wait reaches nobody);
 *   -DRESET_AFTER    reset the pending flag in the block step, after the check (it throws away the
 *                    signal of a request queued just after the check).
 */

#define LIMIT 2      /* poll steps before the writer may block */
#define PRODUCERS 2
#define REQUESTS 2   /* per producer */
#ifndef SPURIOUS
#define SPURIOUS 1   /* spurious wake-ups allowed in a run */
#endif

#define FREE 0
#define WRITER 1

byte dumpMutex = FREE;    /* g_pcmDumpMutex: 0 or the holder's number */
byte notifyMutex = FREE;  /* g_pcmDataNotifyMutex */
byte queued = 0;          /* requests in g_pcmDumpBufferQueue */
bool polling = false;     /* g_pcmDumpThreadPolling */
bool pending = false;     /* g_pcmDataNotifyPending */
bool waiting = false;     /* the writer waits on g_pcmDataNotifyEvent */
bool woken = false;       /* a signal has reached the waiting writer */
byte spurious = SPURIOUS;
byte producersDone = 0;

inline lock(m, me) {
    atomic { m == FREE -> m = me }
}

inline unlock(m, me) {
    assert(m == me);
    m = FREE
}

/* pthread_cond_wait on g_pcmDataNotifyEvent, holding g_pcmDataNotifyMutex. */
inline cond_wait() {
    atomic { waiting = true; woken = false; unlock(notifyMutex, WRITER) };
end_blocked:
    atomic {
        if
        :: woken -> skip
        :: spurious > 0 -> spurious--; waiting = false
        fi
    };
    lock(notifyMutex, WRITER)
}

/* pthread_cond_signal on g_pcmDataNotifyEvent, holding g_pcmDataNotifyMutex. */
inline cond_signal() {
    if
    :: waiting -> waiting = false; woken = true
    :: else -> skip  /* nobody waits: the signal is lost */
    fi
}

active proctype Writer() {
    byte idle = 0;
    bool mayBlock;
    do
    :: mayBlock = (idle >= LIMIT);
       if
       :: mayBlock ->
#ifndef CLEAR_AFTER
          polling = false;
#endif
#ifndef RESET_AFTER
          lock(notifyMutex, WRITER);
          pending = false;
          unlock(notifyMutex, WRITER)
#else
          skip
#endif
       :: else -> skip
       fi;

       lock(dumpMutex, WRITER);
       if
       :: queued == 0 ->
          unlock(dumpMutex, WRITER);
          if
          :: !mayBlock ->  /* poll step */
             polling = true;
             idle++
          :: else ->       /* block step */
#ifdef CLEAR_AFTER
             polling = false;
#endif
             assert(dumpMutex != WRITER);  /* never both mutexes */
             lock(notifyMutex, WRITER);
#ifdef RESET_AFTER
             pending = false;
#endif
#ifdef NO_PREDICATE
             cond_wait();
#else
             do
             :: pending -> break
             :: else -> cond_wait()
             od;
#endif
             unlock(notifyMutex, WRITER)
          fi
       :: else ->          /* take step: the whole queue, carried out afterwards without any lock */
          queued = 0;
          unlock(dumpMutex, WRITER);
          idle = 0
       fi
    od
}

active [PRODUCERS] proctype Producer() {
    byte me = _pid + 1;  /* 2, 3, ...: never WRITER or FREE */
    byte n = 0;
    do
    :: n < REQUESTS ->
       lock(dumpMutex, me);
       queued++;
       if
       :: !polling ->
          lock(notifyMutex, me);
          pending = true;
          cond_signal();
          unlock(notifyMutex, me)
       :: else -> skip
       fi;
       unlock(dumpMutex, me);
       n++
    :: else -> break
    od;
    producersDone++
}

/* Once nothing can move any more, no request may be left in the queue. Left out of the liveness
 * run (-DNO_WATCH), so that the claim alone has to find what goes wrong. */
#ifndef NO_WATCH
active proctype Watch() {
end_watch:
    timeout -> assert(queued == 0)
}
#endif

ltl no_lost_wakeup { [] ((queued > 0) -> <> (queued == 0)) }
