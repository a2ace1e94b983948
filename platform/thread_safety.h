// platform/thread_safety.h — lock-rule annotations the compiler checks, and the small mutex wrappers that
// carry them (libstdc++'s std::mutex and lock guards are not annotated).
//
// Under clang with -Wthread-safety (scripts/thread-safety-check) a read or write of a GUARDED_BY member
// without its mutex, or a call to a REQUIRES function without it, is a compile error; elsewhere the
// macros expand to nothing and the wrappers cost what std::mutex and its guards cost.
//
//   struct Inbox { Mutex mutex; std::vector<std::string> lines GUARDED_BY(mutex); };
//   void file_line_locked(Inbox& box, std::string line) REQUIRES(box.mutex);
//   { MutexLock lock(box.mutex); file_line_locked(box, line); }
#pragma once
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define BRINDLE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BRINDLE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) BRINDLE_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY BRINDLE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(m) BRINDLE_THREAD_ANNOTATION(guarded_by(m))
#define PT_GUARDED_BY(m) BRINDLE_THREAD_ANNOTATION(pt_guarded_by(m))
#define REQUIRES(...) BRINDLE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) BRINDLE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) BRINDLE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BRINDLE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BRINDLE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) BRINDLE_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS BRINDLE_THREAD_ANNOTATION(no_thread_safety_analysis)

// std::mutex with the capability attached. `native()` hands the std::mutex to a condition variable
// (through CondLock below), never to code that locks it by hand.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    std::mutex& native() { return mutex_; }

private:
    std::mutex mutex_;
};

// Holds the mutex for the enclosing scope, like std::lock_guard.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

// Holds the mutex for the enclosing scope and lets a std::condition_variable wait on it (the wait lets go
// of the mutex and has it again before it returns, which the analysis rightly treats as held throughout),
// or lets go of it early for a stretch of work that must not hold it.
class SCOPED_CAPABILITY CondLock {
public:
    explicit CondLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
    ~CondLock() RELEASE() {}
    CondLock(const CondLock&) = delete;
    CondLock& operator=(const CondLock&) = delete;

    void unlock() RELEASE() { lock_.unlock(); }
    void lock() ACQUIRE() { lock_.lock(); }

    template <class Predicate>
    void wait(std::condition_variable& changed, Predicate done) {
        changed.wait(lock_, done);
    }
    template <class Duration, class Predicate>
    bool wait_for(std::condition_variable& changed, const Duration& limit, Predicate done) {
        return changed.wait_for(lock_, limit, done);
    }

private:
    std::unique_lock<std::mutex> lock_;
};
