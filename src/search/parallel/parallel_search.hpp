// The parallel driver: one search cut into chunks of the text (and, for a
// pattern set, groups of patterns) that worker threads take from a shared
// counter. Chunks overlap by the longest pattern less one byte, so that every
// window lies whole in exactly one chunk; each item's hits go to buffers of
// their own (so that no reallocation copies more than one item's hits, however
// dense they are) and are merged in chunk order into one block of exactly the
// right size. The caller starts the search, waits on it with a timeout (to
// look at signals between waits, the merge too) and may cancel it; workers
// look at the cancel flag between items and while they store hits. Nothing
// here throws.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/match_rule.hpp"
#include "common/match_sink.hpp"
#include "dispatch/path_choice.hpp"
#include "many/pattern_set.hpp"

namespace korvane {

enum class SearchMode : std::uint8_t {
    find,     // every hit's start (and, when asked, its mismatch count)
    count,    // the number of hits; no per-hit data is kept
    contains  // whether there is a hit; every worker stops soon after the first
};

enum class Algorithm : std::uint8_t { lp, ngrams };

// The faster algorithm for a pattern of length m with max_mismatches over n
// text bytes on the path, by cost estimates fitted to this code's own
// benchmark (benchmarks/package_bench.py, the grid of the automatic choice):
// the rolling scan costs about 0.0128 ns per pattern byte and text byte on the
// vector paths (0.12 at least; 1 ns on the scalar one), the n-gram search
// 0.19 ns per piece and text byte, more for pieces shorter than 8 bytes
// (0.19 + 0.23 * 2^(4 - piece length)), and on the scalar path
// pieces * (0.99 + 12.7 * pieces * 4^-(piece length)).
Algorithm choose_algorithm(Path path, std::size_t m, std::size_t max_mismatches,
                           std::size_t n) noexcept;

// A block of trivially copyable items from malloc, freed with std::free.
template <typename T>
class HeapArray {
public:
    HeapArray() = default;
    HeapArray(HeapArray&&) noexcept = default;
    HeapArray& operator=(HeapArray&&) noexcept = default;

    // Replaces the block with one of `size` uninitialised items; false when
    // memory cannot be had.
    bool allocate(std::size_t size) noexcept {
        block_.reset();
        size_ = 0;
        if (size > SIZE_MAX / sizeof(T)) return false;
        // One item at least, so that an empty block is not a null pointer.
        block_.reset(static_cast<T*>(std::malloc((size == 0 ? 1 : size) * sizeof(T))));
        if (!block_) return false;
        size_ = size;
        return true;
    }
    T* data() const noexcept { return block_.get(); }
    std::size_t size() const noexcept { return size_; }
    explicit operator bool() const noexcept { return block_ != nullptr; }
    // Hands the block (to be freed with std::free) to the caller.
    T* release() noexcept {
        size_ = 0;
        return block_.release();
    }

private:
    struct FreeDeleter {
        void operator()(T* block) const noexcept { std::free(block); }
    };
    std::unique_ptr<T, FreeDeleter> block_;
    std::size_t size_ = 0;
};

// One pattern against the text.
struct PatternJob {
    Algorithm algorithm;
    MatchRule rule;  // ngrams: exact only
    const std::uint8_t* pattern;
    std::size_t m;  // at least 1
    std::size_t max_mismatches;
};

// A prepared set against the text. `patterns` holds the set's own patterns in
// its order (for the mismatch counts, which the set does not give out).
struct PatternSetJob {
    const PatternSet* set;
    const ByteSpan* patterns;
};

struct SearchRequest {
    SearchMode mode = SearchMode::find;
    bool want_mismatches = false;  // find mode: each hit's mismatch count too
    std::size_t threads = 1;       // workers at most; 1 or more
    // Window starts per chunk; 0 sizes chunks from the search's cost (a few
    // milliseconds of work each). Tests force tiny chunks with it.
    std::size_t chunk_starts = 0;
    const std::uint8_t* text = nullptr;
    std::size_t n = 0;
};

struct SearchResult {
    // find: number of hits; count: the number of hits; contains: 0 or 1.
    std::size_t hits = 0;
    HeapArray<std::int64_t> starts;       // find: ascending (per pattern for a set)
    HeapArray<std::uint32_t> mismatches;  // find with want_mismatches: one per start
    // A set, find: size() + 1 offsets into starts, pattern p's hits being
    // starts[offsets[p], offsets[p + 1]). A set, count: each pattern's count.
    HeapArray<std::int64_t> per_pattern;
};

class ParallelSearch {
public:
    // Prepares the search; nothing runs and nothing is allocated for hits yet.
    // The pattern, the set and the text must outlive the search.
    ParallelSearch(const SearchRequest& request, const PatternJob& job) noexcept;
    ParallelSearch(const SearchRequest& request, const PatternSetJob& job) noexcept;
    // Cancels and joins workers still running.
    ~ParallelSearch();
    ParallelSearch(const ParallelSearch&) = delete;
    ParallelSearch& operator=(const ParallelSearch&) = delete;

    // A worker's look at the cancel flag (and the caller's at its signals),
    // for the sinks that store hits.
    class StopCheck;

    // Number of work items (chunks times pattern groups).
    std::size_t items() const noexcept { return items_; }

    // Called by run() between items of the calling thread's work and while it
    // waits, at most every `poll`; false cancels the search.
    using Between = bool (*)(void* context) noexcept;

    // Runs the search to its end (or its cancellation), the calling thread
    // working as one of the workers; between(context) lets the caller look
    // at signals meanwhile (null: never asked).
    void run(Between between, void* context, std::chrono::milliseconds poll) noexcept;

    // Or, for a caller that waits itself: runs the search in the calling
    // thread when it is one item (and returns when it ended), else starts
    // every worker on a thread of its own and returns.
    void start() noexcept;
    // Waits at most `timeout` for the workers; true once every one ended.
    bool wait_for(std::chrono::milliseconds timeout) noexcept;
    // Asks the workers to stop after their current item.
    void cancel() noexcept;
    // After the end (wait_for returned true): finished with the result filled
    // in, stopped when cancelled, or out_of_memory. After run(), the merge asks
    // its `between` too, and stops when that says to.
    SearchStatus finish(SearchResult& result) noexcept;

private:
    struct ItemHits;
    struct WorkerHits;
    struct ItemRange {
        std::size_t chunk_begin;   // first window start of the chunk
        std::size_t start_limit;   // window starts in the chunk
        std::size_t slice_length;  // text bytes the chunk reads from chunk_begin
        std::size_t first_pattern, last_pattern;
    };

    void plan(std::size_t positions, std::size_t overlap, double cost_per_byte,
              std::size_t pattern_count) noexcept;
    ItemRange item_range(std::size_t item) const noexcept;
    std::size_t prepare() noexcept;
    void spawn(std::size_t first, std::size_t workers) noexcept;
    void work(std::size_t worker, Between between, void* context,
              std::chrono::milliseconds poll) noexcept;
    SearchStatus run_item(WorkerHits& worker, std::size_t item, StopCheck& stop) noexcept;
    SearchStatus run_pattern_item(ItemHits& hits, WorkerHits& worker, const ItemRange& range,
                                  StopCheck& stop) noexcept;
    SearchStatus run_set_item(ItemHits& hits, WorkerHits& worker, const ItemRange& range,
                              StopCheck& stop) noexcept;
    void worker_ended() noexcept;

    SearchStatus merge(SearchResult& result) noexcept;
    SearchStatus merge_set(SearchResult& result) noexcept;

    SearchRequest request_;
    bool is_set_ = false;
    PatternJob pattern_{};
    PatternSetJob set_{};
    Path kernel_ = Path::scalar;
    // Answered without a search (no window fits, or every window matches in
    // count or contains mode).
    bool answered_ = false;
    std::size_t answer_ = 0;

    std::size_t chunk_starts_ = 0;
    std::size_t chunks_ = 0;
    std::size_t overlap_ = 0;
    std::size_t positions_ = 0;
    std::size_t group_size_ = 0;
    std::size_t groups_ = 1;
    std::size_t items_ = 0;
    std::size_t workers_ = 1;

    std::vector<WorkerHits> workers_hits_;
    std::vector<ItemHits> items_hits_;  // find mode: each item's hits
    Between between_ = nullptr;         // run()'s, for the merge
    void* between_context_ = nullptr;
    std::chrono::milliseconds poll_{0};
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_item_{0};
    std::atomic<bool> cancel_{false};
    std::atomic<bool> cancelled_by_caller_{false};
    std::atomic<bool> out_of_memory_{false};
    std::atomic<bool> found_{false};
    bool prepared_ = false;  // buffers set up for the workers
    bool ended_ = false;

    std::mutex mutex_;
    std::condition_variable all_ended_;
    std::size_t running_ = 0;  // guarded by mutex_
};

// Runs a search to its end, for callers with no signals to look at (the fuzz
// target, the C++ benchmarks).
SearchStatus run_parallel_search(const SearchRequest& request, const PatternJob& job,
                                 SearchResult& result) noexcept;
SearchStatus run_parallel_search(const SearchRequest& request, const PatternSetJob& job,
                                 SearchResult& result) noexcept;

}  // namespace korvane
