// Clang's thread-safety attributes, so that which lock or which queue guards a piece of state
// is written where the state is declared and checked by the compiler (`make check-threads`
// builds with -Wthread-safety -Werror). Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define TARVOD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARVOD_THREAD_ANNOTATION(x)
#endif

// A type whose instances are locks or roles that code can hold (Mutex, SerialQueue).
#define CAPABILITY(name) TARVOD_THREAD_ANNOTATION(capability(name))
// An object that holds a capability for its lifetime (MutexLock).
#define SCOPED_CAPABILITY TARVOD_THREAD_ANNOTATION(scoped_lockable)
// A member read and written only while the capability is held.
#define GUARDED_BY(x) TARVOD_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is used only while the capability is held.
#define PT_GUARDED_BY(x) TARVOD_THREAD_ANNOTATION(pt_guarded_by(x))
// A function its caller must call holding the capabilities.
#define REQUIRES(...) TARVOD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function its caller must call without holding them (it takes them itself).
#define EXCLUDES(...) TARVOD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TARVOD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TARVOD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TARVOD_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that returns only when the calling thread holds the capability (checked at run
// time by the function itself).
#define ASSERT_CAPABILITY(x) TARVOD_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TARVOD_THREAD_ANNOTATION(lock_returned(x))
// For the few functions whose locking the analysis cannot follow; say why beside each use.
#define NO_THREAD_SAFETY_ANALYSIS TARVOD_THREAD_ANNOTATION(no_thread_safety_analysis)
