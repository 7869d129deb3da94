#include "helper_pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <new>
#include <thread>

namespace korvane {

HelperPool::HelperPool() noexcept : owner_(getpid()) {}

HelperPool* HelperPool::get() noexcept {
    static std::mutex made;
    static HelperPool* pool = nullptr;
    std::lock_guard<std::mutex> lock(made);
    if (pool == nullptr || pool->owner_ != getpid()) {
        pool = new (std::nothrow) HelperPool();  // an old pool is the parent's
    }
    return pool;
}

std::size_t HelperPool::reserve(std::size_t wanted) noexcept {
    if (!use_.try_lock()) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    while (helpers_ < wanted) {
        try {
            // The batch it was made in, which it must not miss.
            std::thread(&HelperPool::serve, this, batch_).detach();
        } catch (...) {
            break;
        }
        ++helpers_;
    }
    // Set for the next batch only when run() starts it: a helper still waking
    // from the last batch reads that batch's count, so it cannot take a task
    // (and a context) that is gone.
    next_reserved_ = std::min(wanted, helpers_);
    if (next_reserved_ == 0) use_.unlock();
    return next_reserved_;
}

void HelperPool::run(Task task, void* context) noexcept {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        task_ = task;
        context_ = context;
        reserved_ = next_reserved_;
        next_ = 0;
        pending_ = reserved_;
        ++batch_;
    }
    wake_.notify_all();
    task(context, 0);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait(lock, [&] { return pending_ == 0; });
    }
    use_.unlock();
}

void HelperPool::serve(std::size_t seen) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return batch_ != seen; });
        seen = batch_;
        if (next_ >= reserved_) continue;
        const std::size_t index = ++next_;
        const Task task = task_;
        void* const context = context_;
        lock.unlock();
        task(context, index);
        lock.lock();
        if (--pending_ == 0) ended_.notify_all();
    }
}

}  // namespace korvane
