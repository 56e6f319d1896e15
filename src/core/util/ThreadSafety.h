#pragma once

// Annotations for clang's thread-safety analysis (-Wthread-safety): which mutex guards a member,
// which functions must be called with it held or without it. Clang checks them at compile time;
// other compilers see nothing. See util::Mutex for a mutex the analysis understands.

#if defined(__clang__)
#define VELMORA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELMORA_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a mutex): `name` appears in the analysis' messages.
#define CAPABILITY(name) VELMORA_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their scope (a lock guard).
#define SCOPED_CAPABILITY VELMORA_THREAD_ANNOTATION(scoped_lockable)
// The member may be read or written only with the mutex held.
#define GUARDED_BY(mutex) VELMORA_THREAD_ANNOTATION(guarded_by(mutex))
// What the pointer member points to may be read or written only with the mutex held.
#define PT_GUARDED_BY(mutex) VELMORA_THREAD_ANNOTATION(pt_guarded_by(mutex))
// The function must be called with the mutexes held / not held.
#define REQUIRES(...) VELMORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VELMORA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes / lets go of the mutexes (no arguments: the object itself).
#define ACQUIRE(...) VELMORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELMORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELMORA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// Tells the analysis the mutex is held where it cannot see how (checked by nothing).
#define ASSERT_CAPABILITY(mutex) VELMORA_THREAD_ANNOTATION(assert_capability(mutex))
// The function is not checked: for the rare code whose locking the analysis cannot follow; say why.
#define NO_THREAD_SAFETY_ANALYSIS VELMORA_THREAD_ANNOTATION(no_thread_safety_analysis)
