// Threads kept for the whole process, for the work that its callers split
// into tasks of their own (the line-break copy, the FASTA scan): starting a
// dozen threads costs a millisecond or more on a busy virtual machine, as
// long as copying 64 MiB. Each helper takes at most one task per batch, so
// the tasks of a batch run side by side (they may wait for each other). One
// batch at a time; a caller that finds the pool busy gets no helpers. The
// pool is never destroyed (its threads may be blocked at exit), and a child
// process made by fork starts a pool of its own.
//
// Helpers take their tasks without a lock, and after a batch they spin for a
// short while before they sleep: a caller that scans a file in stretches
// starts a batch every few milliseconds, and waking a dozen sleeping threads
// (one after another, each through the path) cost a quarter of a
// millisecond a batch. They sleep at once when the process has fewer CPUs
// than threads, so that spinning never takes a CPU from the work.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
    void serve(std::uint32_t seen) noexcept;
    std::uint64_t next_batch(std::uint32_t seen) noexcept;
    bool spinning() const noexcept;

    // The batch's number, its task count and the tasks taken so far, in one
    // word so that a helper takes a task of the batch it saw, or none.
    static constexpr unsigned kCountBits = 16;
    static constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kCountBits) - 1;
    static constexpr std::size_t kMostHelpers = kCountMask;
    static std::uint32_t batch_of(std::uint64_t state) noexcept {
        return static_cast<std::uint32_t>(state >> (2 * kCountBits));
    }
    static std::size_t reserved_of(std::uint64_t state) noexcept {
        return static_cast<std::size_t>((state >> kCountBits) & kCountMask);
    }
    static std::size_t taken_of(std::uint64_t state) noexcept {
        return static_cast<std::size_t>(state & kCountMask);
    }

    const pid_t owner_;
    const std::size_t cpus_;  // CPUs the process may run on
    std::mutex use_;
    std::atomic<std::uint64_t> state_{0};
    std::atomic<std::size_t> pending_{0};  // tasks of the batch not yet ended
    // Set before the batch's state is published, and kept until its tasks end.
    Task task_ = nullptr;
    void* context_ = nullptr;
    std::mutex mutex_;  // for sleeping and waking, and guards what follows
    std::condition_variable wake_, ended_;
    std::atomic<std::size_t> helpers_{0};  // changed under mutex_ only
    std::size_t next_reserved_ = 0;        // had by the reservation, for the next batch
};

}  // namespace korvane
