// The lock and the condition variable on which a reader's or a writer's thread, or its owner,
// sleeps once it has spun in vain for the other side's next transfer (block_io.cpp): the system's
// own, so that a sleep and a wake cost no more than the system's waits cost.
//
// On Windows they are the slim reader/writer lock and the condition variable of Windows itself.
// winpthreads builds its mutex and its condition variable on event and semaphore objects, and a
// wait on one of those, or a wake, is a call into the kernel (under Wine, a round trip through
// the Wine server), several of them in each hand-over.  An SRW lock makes no call while no other
// thread holds it, and a condition variable sleeps and wakes by address.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace marvik {

#if defined(_WIN32)

struct worker_lock {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
};

inline void lock(worker_lock* shared) { AcquireSRWLockExclusive(&shared->lock); }

inline void unlock(worker_lock* shared) { ReleaseSRWLockExclusive(&shared->lock); }

// Sleeps, the lock let go meanwhile, until a change is told, and holds the lock again on return.
// With no time limit it fails never; like a POSIX wait it may return without a change, so the
// caller tests its condition again.
inline void wait_for_change(worker_lock* shared) {
    static_cast<void>(SleepConditionVariableSRW(&shared->changed, &shared->lock, INFINITE, 0));
}

inline void tell_change(worker_lock* shared) { WakeAllConditionVariable(&shared->changed); }

#else

struct worker_lock {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
};

inline void lock(worker_lock* shared) { pthread_mutex_lock(&shared->lock); }

inline void unlock(worker_lock* shared) { pthread_mutex_unlock(&shared->lock); }

// Sleeps, the lock let go meanwhile, until a change is told, and holds the lock again on return;
// it may return without a change, so the caller tests its condition again.
inline void wait_for_change(worker_lock* shared) {
    pthread_cond_wait(&shared->changed, &shared->lock);
}

inline void tell_change(worker_lock* shared) { pthread_cond_broadcast(&shared->changed); }

#endif

// Tells the processor that the calling thread spins on a value another thread is to change, so
// that the spin yields the core's shared resources and leaves its pipeline at once when the value
// changes; nothing where the processor has no such hint.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

} // namespace marvik
