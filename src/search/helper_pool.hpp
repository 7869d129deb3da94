// Threads kept for the whole process, for the work that its callers split
// into tasks of their own (the line-break copy, the FASTA scan): starting a
// dozen threads costs a millisecond or more on a busy virtual machine, as
// long as copying 64 MiB. Each helper takes at most one task per batch, so
// the tasks of a batch run side by side (they may wait for each other). One
// batch at a time; a caller that finds the pool busy gets no helpers. The
// pool is never destroyed (its threads may be blocked at exit), and a child
// process made by fork starts a pool of its own.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace korvane {

class HelperPool {
public:
    using Task = void (*)(void* context, std::size_t index) noexcept;

    // The process's pool; null when it cannot be made.
    static HelperPool* get() noexcept;

    // Reserves the pool and up to `wanted` helpers: the number had, 0 when
    // the pool is busy or no thread can be had. A reservation of 1 or more
    // ends with run().
    std::size_t reserve(std::size_t wanted) noexcept;

    // task(context, 1) .. task(context, reserved) on helpers, task(context, 0)
    // in the calling thread; returns when every one ended.
    void run(Task task, void* context) noexcept;

private:
    HelperPool() noexcept;
    void serve(std::size_t seen) noexcept;

    const pid_t owner_;
    std::mutex use_;
    std::mutex mutex_;
    std::condition_variable wake_, ended_;
    std::size_t helpers_ = 0;        // guarded by mutex_, as everything below
    std::size_t next_reserved_ = 0;  // had by the reservation, for the next batch
    std::size_t reserved_ = 0;       // tasks of the current batch
    std::size_t batch_ = 0;
    std::size_t next_ = 0;
    std::size_t pending_ = 0;
    Task task_ = nullptr;
    void* context_ = nullptr;
};

}  // namespace korvane
