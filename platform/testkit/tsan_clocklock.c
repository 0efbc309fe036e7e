// For the thread sanitizer's test runs only: pthread_mutex_clocklock made
// visible to the sanitizer. Its runtime (GCC 12's) does not intercept
// pthread_mutex_clocklock, which the timed locks use
// (std::recursive_timed_mutex::try_lock_for of the engine's critical
// sections, the named mutexes' waits with a time-out): a lock taken so is
// one it never saw, and it then reports the unlock of a mutex it thinks
// free, lock cycles that are none and races on what the lock guards.
// Preloaded (LD_PRELOAD) into every process of a test, this takes the lock
// with the C library's own call and tells the sanitizer of it through its
// mutex annotations, as its interceptor of pthread_mutex_timedlock does: a
// lock with a time-out, taken (also one that a process which ended left
// abandoned) or not. In a process without the sanitizer it only passes the
// call on; it is built without the sanitizer, so that any program (a shell,
// the bus daemon) loads it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <time.h>

// The sanitizer's annotations (sanitizer/tsan_interface.h): there only in a
// process that has its runtime.
void __tsan_mutex_pre_lock(void* addr, unsigned flags) __attribute__((weak));
void __tsan_mutex_post_lock(void* addr, unsigned flags, int recursion) __attribute__((weak));
enum {
    kTryLock = 1 << 4,        // __tsan_mutex_try_lock: a lock that does not wait for ever
    kTryLockFailed = 1 << 5,  // __tsan_mutex_try_lock_failed
};

typedef int (*ClockLock)(pthread_mutex_t*, clockid_t, const struct timespec*);
static ClockLock gClockLock;  // the C library's

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline) {
    ClockLock next = __atomic_load_n(&gClockLock, __ATOMIC_ACQUIRE);
    if (!next) {
        next = (ClockLock)dlsym(RTLD_NEXT, "pthread_mutex_clocklock");
        if (!next) return ENOSYS;
        __atomic_store_n(&gClockLock, next, __ATOMIC_RELEASE);
    }
    if (!__tsan_mutex_pre_lock || !__tsan_mutex_post_lock) return next(mutex, clock, deadline);
    __tsan_mutex_pre_lock(mutex, kTryLock);
    const int rc = next(mutex, clock, deadline);
    __tsan_mutex_post_lock(mutex, kTryLock | (rc == 0 || rc == EOWNERDEAD ? 0 : kTryLockFailed), 0);
    return rc;
}
