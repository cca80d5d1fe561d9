// Clang thread-safety annotations. They let the compiler check the "guarded by" rules that used
// to live only in comments: a field marked QV_GUARDED_BY(mu_) may be touched only with mu_ held,
// a function marked QV_REQUIRES(mu_) only called with it held. scripts/thread-safety runs the
// analysis (clang++ -Wthread-safety) over the code base; g++ builds see empty macros.
#pragma once

#if defined(__clang__)
#define QV_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION_(x)
#endif

// On a class: its objects are capabilities (locks) named `x` in diagnostics.
#define QV_CAPABILITY(x) QV_THREAD_ANNOTATION_(capability(x))
// On a class: an RAII object that holds a capability for its lifetime.
#define QV_SCOPED_CAPABILITY QV_THREAD_ANNOTATION_(scoped_lockable)

// On a field or global: read or written only with `x` held.
#define QV_GUARDED_BY(x) QV_THREAD_ANNOTATION_(guarded_by(x))
// On a pointer field or global: the pointee is read or written only with `x` held.
#define QV_PT_GUARDED_BY(x) QV_THREAD_ANNOTATION_(pt_guarded_by(x))

// Lock order between capabilities.
#define QV_ACQUIRED_BEFORE(...) QV_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define QV_ACQUIRED_AFTER(...) QV_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))

// On a function: the caller holds the capabilities (exclusively / at least shared).
#define QV_REQUIRES(...) QV_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define QV_REQUIRES_SHARED(...) QV_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
// On a function: the caller must not hold the capabilities (the function takes them itself).
#define QV_EXCLUDES(...) QV_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))

// On a function: it takes / gives up the capabilities (no argument: the object itself).
#define QV_ACQUIRE(...) QV_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define QV_ACQUIRE_SHARED(...) QV_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define QV_RELEASE(...) QV_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define QV_RELEASE_SHARED(...) QV_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
// On a function returning bool: it took the capabilities when it returns `result`.
#define QV_TRY_ACQUIRE(...) QV_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
// On a function: the capability is held after it returns (it checks, or knows).
#define QV_ASSERT_CAPABILITY(x) QV_THREAD_ANNOTATION_(assert_capability(x))
// On a function: it returns a reference to the capability `x`.
#define QV_RETURN_CAPABILITY(x) QV_THREAD_ANNOTATION_(lock_returned(x))

// On a function: the analysis skips its body. Only where the analysis cannot follow the locking;
// say why next to it.
#define QV_NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION_(no_thread_safety_analysis)
