// Thread-safety annotations: which lock guards a field, which a function needs or takes. clang
// checks them with -Wthread-safety (scripts/test --thread-safety); for other compilers they are
// empty. Only a lock type that is itself annotated (foundation/Mutex.h) can be named.
#pragma once

#if defined(__clang__)
#define RIZ_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define RIZ_THREAD_ATTRIBUTE(x)
#endif

// A class that is a lock.
#define CAPABILITY(name) RIZ_THREAD_ATTRIBUTE(capability(name))
// A class whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY RIZ_THREAD_ATTRIBUTE(scoped_lockable)
// A field read and written only with the lock held.
#define GUARDED_BY(lock) RIZ_THREAD_ATTRIBUTE(guarded_by(lock))
// A pointer field whose target is read and written only with the lock held.
#define PT_GUARDED_BY(lock) RIZ_THREAD_ATTRIBUTE(pt_guarded_by(lock))
// A function the caller enters holding the lock (and leaves it held).
#define REQUIRES(...) RIZ_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// A function the caller enters without the lock (it takes it itself).
#define EXCLUDES(...) RIZ_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// A function that takes the lock and returns holding it, or releases one held.
#define ACQUIRE(...) RIZ_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) RIZ_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// A function the analysis cannot follow; say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS RIZ_THREAD_ATTRIBUTE(no_thread_safety_analysis)
