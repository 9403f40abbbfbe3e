// Annotations for clang's thread-safety analysis (-Wthread-safety): which
// mutex guards a field, which a function needs or takes. Empty on other
// compilers. Use them with the annotated locks of kx/mutex.h.
#pragma once

#if defined(__clang__)
#define KX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KX_THREAD_ANNOTATION(x)
#endif

// A class that is a lock (a mutex), or that holds one for its lifetime.
#define KX_CAPABILITY(name) KX_THREAD_ANNOTATION(capability(name))
#define KX_SCOPED_CAPABILITY KX_THREAD_ANNOTATION(scoped_lockable)

// The field is read and written only while the mutex is held; for a pointer,
// what it points at.
#define KX_GUARDED_BY(mutex) KX_THREAD_ANNOTATION(guarded_by(mutex))
#define KX_PT_GUARDED_BY(mutex) KX_THREAD_ANNOTATION(pt_guarded_by(mutex))

// The caller holds the mutex (exclusively, or at least shared), or must not.
#define KX_REQUIRES(...) KX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KX_REQUIRES_SHARED(...) KX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define KX_EXCLUDES(...) KX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes or gives back the mutex.
#define KX_ACQUIRE(...) KX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KX_ACQUIRE_SHARED(...) KX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define KX_RELEASE(...) KX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KX_RELEASE_SHARED(...) KX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define KX_TRY_ACQUIRE(...) KX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// For the rare function the analysis cannot follow; say why beside it.
#define KX_NO_THREAD_SAFETY_ANALYSIS KX_THREAD_ANNOTATION(no_thread_safety_analysis)
