// The interpreter lock released for a scope, and taken back on every way out
// of it: one style for every call that works without the lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvane {

class ReleasedLock {
public:
    ReleasedLock() noexcept : thread_state_(PyEval_SaveThread()) {}
    ~ReleasedLock() { PyEval_RestoreThread(thread_state_); }
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

    // Runs held() with the lock taken back for it (signal handlers need it),
    // then releases the lock again; returns what held() returns.
    template <typename Held>
    auto holding(Held&& held) noexcept {
        PyEval_RestoreThread(thread_state_);
        auto result = held();
        thread_state_ = PyEval_SaveThread();
        return result;
    }

private:
    PyThreadState* thread_state_;
};

// Runs work() with the lock released when `large`, else holding it (for a
// small call, taking the lock back costs more than the work).
template <typename Work>
void run_maybe_released(bool large, Work&& work) noexcept {
    if (!large) {
        work();
        return;
    }
    ReleasedLock released;
    work();
}

}  // namespace korvane
