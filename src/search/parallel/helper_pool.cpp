#include "parallel/helper_pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#include "parallel/usable_cpus.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace korvane {
namespace {

// How long a helper (or the caller, for the batch's end) spins before it
// sleeps: longer than a caller takes between the batches of one scan.
constexpr auto spin_time = std::chrono::microseconds(200);

inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Spins until done() or spin_time has passed; returns done().
template <class Done>
bool spin_until(Done done) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + spin_time;
    for (unsigned i = 1;; ++i) {
        if (done()) return true;
        spin_pause();
        if (i % 64 == 0 && std::chrono::steady_clock::now() > deadline) return done();
    }
}

}  // namespace

HelperPool::HelperPool() noexcept : owner_(getpid()), cpus_(usable_cpus()) {}

HelperPool* HelperPool::get() noexcept {
    static std::mutex made;
    static HelperPool* pool = nullptr;
    std::lock_guard<std::mutex> lock(made);
    if (pool == nullptr || pool->owner_ != getpid()) {
        pool = new (std::nothrow) HelperPool();  // an old pool is the parent's
    }
    return pool;
}

bool HelperPool::spinning() const noexcept {
    return helpers_.load(std::memory_order_relaxed) < cpus_;
}

std::size_t HelperPool::reserve(std::size_t wanted) noexcept {
    if (!use_.try_lock()) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    wanted = std::min(wanted, kMostHelpers);
    while (helpers_ < wanted) {
        try {
            // The batch it was made after, which it must not take a task of.
            std::thread(&HelperPool::serve, this, batch_of(state_.load())).detach();
        } catch (...) {
            break;
        }
        ++helpers_;
    }
    next_reserved_ = std::min(wanted, helpers_.load());
    if (next_reserved_ == 0) use_.unlock();
    return next_reserved_;
}

void HelperPool::run(Task task, void* context) noexcept {
    const std::size_t reserved = next_reserved_;
    task_ = task;
    context_ = context;
    pending_.store(reserved, std::memory_order_relaxed);
    {
        // Published under the lock, so that a helper about to sleep sees it.
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t batch = batch_of(state_.load(std::memory_order_relaxed)) + 1u;
        state_.store((batch << (2 * kCountBits)) | (std::uint64_t{reserved} << kCountBits),
                     std::memory_order_release);
    }
    wake_.notify_all();
    task(context, 0);
    const auto ended = [&] { return pending_.load(std::memory_order_acquire) == 0; };
    if (!spinning() || !spin_until(ended)) {
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait(lock, ended);
    }
    use_.unlock();
}

// The state once a batch after `seen` is published.
std::uint64_t HelperPool::next_batch(std::uint32_t seen) noexcept {
    std::uint64_t state = 0;
    const auto published = [&] {
        state = state_.load(std::memory_order_acquire);
        return batch_of(state) != seen;
    };
    if (spinning() && spin_until(published)) return state;
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, published);
    return state;
}

void HelperPool::serve(std::uint32_t seen) noexcept {
    for (;;) {
        std::uint64_t state = next_batch(seen);
        seen = batch_of(state);
        // Takes one task of the batch in `state`; a failed exchange reloads
        // it, perhaps of a later batch, of which this helper has taken none.
        while (taken_of(state) < reserved_of(state)) {
            if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
                task_(context_, taken_of(state) + 1);
                if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                    // The caller may be asleep: wake it under the lock it
                    // tested the count under.
                    std::lock_guard<std::mutex> lock(mutex_);
                    ended_.notify_all();
                }
                break;
            }
            seen = batch_of(state);
        }
    }
}

}  // namespace korvane
