// Lock annotations that Clang's -Wthread-safety checks at compile time.
//
// A member declared GUARDED_BY(mu_) may only be read or written while mu_ is
// held; a function declared REQUIRES(mu_) may only be called with it held,
// and one declared EXCLUDES(mu_) only without. The annotations name the
// locks of base/mutex.h (libstdc++'s are not annotated, so the analysis
// cannot see them). Compilers without the attributes (GCC) get empty macros:
// the annotations are then comments, and Clang builds check them.
#ifndef QV_01_VOCAB_BASE_THREAD_ANNOTATIONS_H_
#define QV_01_VOCAB_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define QV_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION_(x)
#endif

// A class whose objects are locks; the name shows in the diagnostics.
#ifndef CAPABILITY
#define CAPABILITY(x) QV_THREAD_ANNOTATION_(capability(x))
#endif

// A class whose constructor takes a lock and whose destructor gives it back.
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY QV_THREAD_ANNOTATION_(scoped_lockable)
#endif

// The member may only be used while the lock is held (shared for reading).
#ifndef GUARDED_BY
#define GUARDED_BY(x) QV_THREAD_ANNOTATION_(guarded_by(x))
#endif

// What the pointer member points to may only be used while the lock is held.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) QV_THREAD_ANNOTATION_(pt_guarded_by(x))
#endif

// Lock order: this lock is taken before / after the named ones.
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) QV_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) QV_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#endif

// The caller must hold the locks, exclusively or at least shared.
#ifndef REQUIRES
#define REQUIRES(...) QV_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#endif
#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) QV_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#endif

// The function takes the locks and returns holding them.
#ifndef ACQUIRE
#define ACQUIRE(...) QV_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#endif
#ifndef ACQUIRE_SHARED
#define ACQUIRE_SHARED(...) QV_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#endif

// The function gives back locks its caller held.
#ifndef RELEASE
#define RELEASE(...) QV_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#endif
#ifndef RELEASE_SHARED
#define RELEASE_SHARED(...) QV_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#endif
#ifndef RELEASE_GENERIC
#define RELEASE_GENERIC(...) QV_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
#endif

// The function takes the lock when it returns the first argument.
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) QV_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#endif
#ifndef TRY_ACQUIRE_SHARED
#define TRY_ACQUIRE_SHARED(...) QV_THREAD_ANNOTATION_(try_acquire_shared_capability(__VA_ARGS__))
#endif

// The caller must not hold the locks (the function takes them itself).
#ifndef EXCLUDES
#define EXCLUDES(...) QV_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#endif

// The function checks at run time that the lock is held; after the call the
// analysis takes it as held.
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) QV_THREAD_ANNOTATION_(assert_capability(x))
#endif
#ifndef ASSERT_SHARED_CAPABILITY
#define ASSERT_SHARED_CAPABILITY(x) QV_THREAD_ANNOTATION_(assert_shared_capability(x))
#endif

// The function returns a reference to the named lock.
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) QV_THREAD_ANNOTATION_(lock_returned(x))
#endif

// Turns the analysis off for one function, where it cannot follow the locking
// (a lock handed between functions); say why beside each use.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION_(no_thread_safety_analysis)
#endif

#endif  // QV_01_VOCAB_BASE_THREAD_ANNOTATIONS_H_
