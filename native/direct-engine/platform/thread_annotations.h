// Clang thread-safety annotations; no-ops for other compilers.
#pragma once

#if defined(__clang__)
#define ORB_TSA(x) __attribute__((x))
#else
#define ORB_TSA(x)
#endif

#define CAPABILITY(x) ORB_TSA(capability(x))
#define SCOPED_CAPABILITY ORB_TSA(scoped_lockable)
#define GUARDED_BY(x) ORB_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ORB_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ORB_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORB_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ORB_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ORB_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ORB_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORB_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORB_TSA(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ORB_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ORB_TSA(no_thread_safety_analysis)
