#include "parallel/parallel_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "lp/lp_search.hpp"
#include "ngram/ngram_filter.hpp"
#include "ngram/ngram_search.hpp"

namespace korvane {
namespace {

// Hits held past which a cancelled search frees them on a thread of its own.
constexpr std::size_t freed_aside_from = 8 << 20;
// Hits the merge copies between two looks at the cancel flag.
constexpr std::size_t merged_at_once = 1 << 20;

// A search cancelled by its caller may hold GBs of hits, whose pages take the
// system a tenth of a second or more to take back: a thread of its own frees
// them (here, when no thread can be had).
template <typename Held>
void free_aside(Held&& held) noexcept {
    Held* aside = new (std::nothrow) Held(std::move(held));
    if (aside == nullptr) return;  // not moved: its owner frees it
    try {
        std::thread([aside] { delete aside; }).detach();
    } catch (...) {
        delete aside;
    }
}

// Work per chunk: long enough that taking a chunk costs nothing beside it,
// short enough that a cancelled search stops within a few milliseconds and
// that workers on busy shared cores even out.
constexpr double chunk_work_ns = 1.5e6;
// Below this, the window overlap and the per-chunk setup would dominate.
constexpr std::size_t smallest_auto_chunk = 4096;
// But no chunk longer than this, whatever the overlap costs: a cancelled
// search must stop well inside 100 ms.
constexpr double longest_chunk_ns = 8e6;
constexpr double worker_work_ns = 1e6;

// Rough cost of one text byte in nanoseconds, fitted to this code's own
// timings on random DNA (benchmarks/package_bench.py, section auto). The
// vector rolling scan costs about 0.0128 ns per pattern byte and text byte
// (0.12 at least), the scalar one about 1 ns; the other rules' passes cost
// up to 1.25 times as much on the vector paths (benchmarks/rules_bench.py).
double lp_cost(Path path, MatchRule rule, std::size_t m) noexcept {
    const double length = static_cast<double>(m);
    if (path == Path::scalar) return length;
    const double exact = std::max(0.12, 0.0128 * length);
    return rule == MatchRule::exact ? exact : 1.25 * exact;
}

// The n-gram search costs about 0.19 ns per piece and text byte on the vector
// paths, more for pieces shorter than about 8 bytes, whose many chance
// occurrences must each be checked. On the scalar path, about 1 ns per piece
// plus 12.7 ns for each candidate a piece's chance occurrences bring
// (pieces * 4^-length of them per byte in random DNA).
double ngrams_cost(Path path, std::size_t m, std::size_t max_mismatches) noexcept {
    const std::size_t pieces = std::min(max_mismatches, m - 1) + 1;
    const int piece_length = static_cast<int>(std::min<std::size_t>(m / pieces, 64));
    const double count = static_cast<double>(pieces);
    if (path == Path::scalar) {
        return count * (0.99 + 12.7 * count * std::ldexp(1.0, -2 * piece_length));
    }
    return count * (0.19 + 0.23 * std::ldexp(1.0, 4 - piece_length));
}

double pattern_cost_per_byte(const PatternJob& job, Path path) noexcept {
    return job.algorithm == Algorithm::ngrams ? ngrams_cost(path, job.m, job.max_mismatches)
                                              : lp_cost(path, job.rule, job.m);
}

double set_cost_per_byte(const PatternSet& set, Path path) {
    return std::max(0.1, set.search_cost_per_byte(path));
}

std::size_t ceil_div(std::size_t a, std::size_t b) noexcept { return a / b + (a % b != 0); }

}  // namespace

Algorithm choose_algorithm(Path path, std::size_t m, std::size_t max_mismatches,
                           std::size_t n) noexcept {
    static_cast<void>(n);  // both costs grow with n alike
    if (m == 0 || max_mismatches >= m) return Algorithm::lp;
    // The vector kernels run the filtered n-gram search (ngram_filter.hpp),
    // which has its own rule; the scalar path runs the partition search.
    if (path != Path::scalar) {
        return ngram_filter_preferred(path, m, max_mismatches) ? Algorithm::ngrams : Algorithm::lp;
    }
    return ngrams_cost(path, m, max_mismatches) < lp_cost(path, MatchRule::exact, m)
               ? Algorithm::ngrams
               : Algorithm::lp;
}

struct ParallelSearch::ItemHits {
    std::vector<std::int64_t> starts;
    std::vector<std::uint32_t> mismatches;
    std::vector<std::uint32_t> patterns;  // a set's hits: which pattern
};

struct ParallelSearch::WorkerHits {
    ItemHits scratch;                           // count mode: starts to put in order
    std::vector<std::uint64_t> pattern_counts;  // a set in count mode
    std::uint64_t count = 0;                    // count mode
};

// Whether a worker goes on: not once the search is cancelled. The calling
// thread (the one given `between`) asks it too, at most every `poll`, so that
// Ctrl-C is seen while it stores or merges a great many hits.
class ParallelSearch::StopCheck {
public:
    StopCheck(ParallelSearch& search, Between between) noexcept
        : search_(search), between_(between), asked_(std::chrono::steady_clock::now()) {}

    bool goes_on() noexcept {
        if (search_.cancel_.load(std::memory_order_relaxed)) return false;
        if (between_ == nullptr) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now - asked_ < search_.poll_) return true;
        asked_ = now;
        if (between_(search_.between_context_)) return true;
        search_.cancel();
        return false;
    }

    // Counts `done` more steps (hits stored, copied or counted again); every
    // `step_looks` of them, whether to go on.
    bool step(std::size_t done = 1) noexcept {
        steps_ += done;
        if (steps_ < step_looks) return true;
        steps_ = 0;
        return goes_on();
    }

private:
    // Dense hits (every window of a large text) take longer to store than to
    // find: a look every few thousand keeps a cancel prompt.
    static constexpr std::size_t step_looks = 4096;

    ParallelSearch& search_;
    Between between_;
    std::chrono::steady_clock::time_point asked_;
    std::size_t steps_ = 0;
};

namespace {

// What a chunk's sink saw besides its hits: a hit in contains mode, or an
// allocation that failed (the search then stops).
struct ChunkFlags {
    bool found = false;
    bool failed = false;

    // Appends, or marks the failure; false when the value could not be kept.
    template <typename T>
    bool append(std::vector<T>& values, T value) noexcept {
        try {
            values.push_back(value);
            return true;
        } catch (const std::bad_alloc&) {
            failed = true;
            return false;
        }
    }
};

using StopCheck = ParallelSearch::StopCheck;

// One chunk's hits of one pattern, shifted to text positions.
class ChunkSink final : public MatchSink {
public:
    ChunkSink(std::vector<std::int64_t>& starts, std::int64_t offset, SearchMode mode, bool store,
              StopCheck& stop) noexcept
        : starts_(starts), offset_(offset), mode_(mode), store_(store), stop_(stop) {}

    bool accept(std::size_t start) noexcept override {
        if (mode_ == SearchMode::contains) {
            flags.found = true;
            return false;
        }
        if (!store_) {
            ++count_;
            return true;
        }
        return flags.append(starts_, offset_ + static_cast<std::int64_t>(start)) && stop_.step();
    }

    std::uint64_t count() const noexcept { return count_; }
    ChunkFlags flags;

private:
    std::vector<std::int64_t>& starts_;
    std::int64_t offset_;
    SearchMode mode_;
    bool store_;
    StopCheck& stop_;
    std::uint64_t count_ = 0;
};

// One chunk's hits of a group of a set's patterns.
class SetChunkSink final : public MultiMatchSink {
public:
    SetChunkSink(std::vector<std::int64_t>& starts, std::vector<std::uint32_t>& patterns,
                 std::vector<std::uint64_t>& pattern_counts, std::int64_t offset, SearchMode mode,
                 StopCheck& stop) noexcept
        : starts_(starts),
          patterns_(patterns),
          pattern_counts_(pattern_counts),
          offset_(offset),
          mode_(mode),
          stop_(stop) {}

    bool accept(std::uint32_t pattern, std::size_t start) noexcept override {
        switch (mode_) {
            case SearchMode::contains:
                flags.found = true;
                return false;
            case SearchMode::count:
                ++pattern_counts_[pattern];
                return true;
            case SearchMode::find:
                break;
        }
        return flags.append(starts_, offset_ + static_cast<std::int64_t>(start)) &&
               flags.append(patterns_, pattern) && stop_.step();
    }

    ChunkFlags flags;

private:
    std::vector<std::int64_t>& starts_;
    std::vector<std::uint32_t>& patterns_;
    std::vector<std::uint64_t>& pattern_counts_;
    std::int64_t offset_;
    SearchMode mode_;
    StopCheck& stop_;
};

}  // namespace

ParallelSearch::ParallelSearch(const SearchRequest& request, const PatternJob& job) noexcept
    : request_(request), pattern_(job), kernel_(active_path()) {
    const std::size_t m = job.m, n = request.n;
    if (m == 0 || n < m) {
        answered_ = true;
        return;
    }
    if (request.mode != SearchMode::find && job.max_mismatches >= m) {
        answered_ = true;
        answer_ = request.mode == SearchMode::count ? n - m + 1 : 1;
        return;
    }
    plan(n - m + 1, m - 1, pattern_cost_per_byte(job, kernel_), 1);
}

ParallelSearch::ParallelSearch(const SearchRequest& request, const PatternSetJob& job) noexcept
    : request_(request), is_set_(true), set_(job), kernel_(active_path()) {
    const PatternSet& set = *job.set;
    if (set.size() == 0 || request.n == 0) {
        answered_ = true;
        return;
    }
    plan(request.n, set.longest() - 1, set_cost_per_byte(set, kernel_), set.size());
}

ParallelSearch::~ParallelSearch() {
    cancel_.store(true);
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    // Only after Ctrl-C: short of memory, the C library may end the process
    // when a new thread cannot get its thread-local storage.
    if (!cancelled_by_caller_.load() || out_of_memory_.load()) return;
    std::size_t held = 0;
    for (const ItemHits& hits : items_hits_) held += hits.starts.capacity();
    if (held >= freed_aside_from) free_aside(std::move(items_hits_));
}

void ParallelSearch::plan(std::size_t positions, std::size_t overlap, double cost_per_byte,
                          std::size_t pattern_count) noexcept {
    positions_ = positions;
    overlap_ = overlap;
    const double total_ns = static_cast<double>(positions) * cost_per_byte;
    const bool small = total_ns < chunk_work_ns;
    // A thread costs a fraction of a millisecond to start: each worker gets a
    // millisecond of work or more (every thread asked for when tests force
    // the chunk size).
    std::size_t threads = std::max<std::size_t>(request_.threads, 1);
    if (request_.chunk_starts == 0 && total_ns < static_cast<double>(threads) * worker_work_ns) {
        threads = std::max<std::size_t>(1, static_cast<std::size_t>(total_ns / worker_work_ns));
    }
    workers_ = threads;
    std::size_t chunk = request_.chunk_starts;
    if (chunk == 0) {
        const double by_cost = chunk_work_ns / cost_per_byte;
        const double longest = std::max(1.0, longest_chunk_ns / cost_per_byte);
        std::size_t smallest = std::max(smallest_auto_chunk, 16 * overlap);
        if (static_cast<double>(smallest) > longest) smallest = static_cast<std::size_t>(longest);
        chunk = by_cost >= static_cast<double>(positions) ? positions
                                                          : static_cast<std::size_t>(by_cost);
        // Enough chunks for busy workers to even out, but none too small.
        if (threads > 1) chunk = std::min(chunk, positions / (8 * threads));
        chunk = std::max(chunk, smallest);
        if (small) chunk = positions;
    }
    chunk_starts_ = std::max<std::size_t>(1, std::min(chunk, positions));
    chunks_ = ceil_div(positions, chunk_starts_);
    // Groups of patterns give the workers more items where the text alone
    // gives too few chunks.
    groups_ = 1;
    if (pattern_count > 1 && threads > 1 && (!small || request_.chunk_starts != 0) &&
        chunks_ < 4 * threads) {
        groups_ = std::min(pattern_count, ceil_div(4 * threads, chunks_));
    }
    group_size_ = ceil_div(pattern_count, groups_);
    groups_ = ceil_div(pattern_count, group_size_);
    items_ = chunks_ * groups_;
}

ParallelSearch::ItemRange ParallelSearch::item_range(std::size_t item) const noexcept {
    const std::size_t chunk = item / groups_, group = item % groups_;
    ItemRange range{};
    range.chunk_begin = chunk * chunk_starts_;
    range.start_limit = std::min(chunk_starts_, positions_ - range.chunk_begin);
    range.slice_length = std::min(request_.n - range.chunk_begin, range.start_limit + overlap_);
    range.first_pattern = group * group_size_;
    range.last_pattern =
        is_set_ ? std::min(set_.set->size(), range.first_pattern + group_size_) : 0;
    return range;
}

SearchStatus ParallelSearch::run_pattern_item(ItemHits& hits, WorkerHits& worker,
                                              const ItemRange& range, StopCheck& stop) noexcept {
    const PatternJob& job = pattern_;
    const SearchMode mode = request_.mode;
    const std::uint8_t* const slice = request_.text + range.chunk_begin;
    // The n-gram search repeats starts: they are kept to be put in order.
    const bool store = mode == SearchMode::find || job.algorithm == Algorithm::ngrams;
    const std::size_t first = hits.starts.size();
    ChunkSink sink(hits.starts, static_cast<std::int64_t>(range.chunk_begin), mode, store, stop);
    const SearchStatus status =
        job.algorithm == Algorithm::lp
            ? search_lp_rule_using(kernel_, job.rule, job.pattern, job.m, slice, range.slice_length,
                                   job.max_mismatches, sink)
        : kernel_ != Path::scalar
            ? search_ngrams_filtered_using(kernel_, job.pattern, job.m, slice, range.slice_length,
                                           job.max_mismatches, sink)
            : search_ngrams_using(kernel_, job.pattern, job.m, slice, range.slice_length,
                                  job.max_mismatches, sink);
    if (status == SearchStatus::out_of_memory || sink.flags.failed)
        return SearchStatus::out_of_memory;
    if (mode == SearchMode::contains) {
        if (sink.flags.found) found_.store(true);
        return SearchStatus::finished;
    }
    if (job.algorithm == Algorithm::ngrams) {
        const auto begin = hits.starts.begin() + static_cast<std::ptrdiff_t>(first);
        std::sort(begin, hits.starts.end());
        hits.starts.erase(std::unique(begin, hits.starts.end()), hits.starts.end());
    }
    if (mode == SearchMode::count) {
        worker.count += store ? hits.starts.size() - first : sink.count();
        hits.starts.resize(first);
        return SearchStatus::finished;
    }
    if (request_.want_mismatches) {
        try {
            hits.mismatches.resize(hits.starts.size());
        } catch (const std::bad_alloc&) {
            return SearchStatus::out_of_memory;
        }
        for (std::size_t i = first; i < hits.starts.size(); ++i) {
            hits.mismatches[i] = static_cast<std::uint32_t>(
                window_mismatches(job.rule, job.pattern, request_.text + hits.starts[i], job.m));
            if (!stop.step()) break;
        }
    }
    return SearchStatus::finished;
}

SearchStatus ParallelSearch::run_set_item(ItemHits& hits, WorkerHits& worker,
                                          const ItemRange& range, StopCheck& stop) noexcept {
    const SearchMode mode = request_.mode;
    const std::size_t first = hits.starts.size();
    SetChunkSink sink(hits.starts, hits.patterns, worker.pattern_counts,
                      static_cast<std::int64_t>(range.chunk_begin), mode, stop);
    const SearchStatus status =
        set_.set->search(range.first_pattern, range.last_pattern, request_.text + range.chunk_begin,
                         range.slice_length, range.start_limit, sink);
    if (status == SearchStatus::out_of_memory || sink.flags.failed)
        return SearchStatus::out_of_memory;
    if (mode == SearchMode::contains && sink.flags.found) found_.store(true);
    if (mode != SearchMode::find || !request_.want_mismatches) return SearchStatus::finished;
    try {
        hits.mismatches.resize(hits.starts.size());
    } catch (const std::bad_alloc&) {
        return SearchStatus::out_of_memory;
    }
    const MatchRule rule = set_.set->rule();
    for (std::size_t i = first; i < hits.starts.size(); ++i) {
        const ByteSpan& pattern = set_.patterns[hits.patterns[i]];
        hits.mismatches[i] = static_cast<std::uint32_t>(
            window_mismatches(rule, pattern.data, request_.text + hits.starts[i], pattern.length));
        if (!stop.step()) break;
    }
    return SearchStatus::finished;
}

SearchStatus ParallelSearch::run_item(WorkerHits& worker, std::size_t item,
                                      StopCheck& stop) noexcept {
    const ItemRange range = item_range(item);
    ItemHits& hits = request_.mode == SearchMode::find ? items_hits_[item] : worker.scratch;
    return is_set_ ? run_set_item(hits, worker, range, stop)
                   : run_pattern_item(hits, worker, range, stop);
}

void ParallelSearch::work(std::size_t worker, Between between, void* context,
                          std::chrono::milliseconds poll) noexcept {
    WorkerHits& hits = workers_hits_[worker];
    StopCheck stop(*this, between);
    auto asked = std::chrono::steady_clock::now();
    while (!cancel_.load(std::memory_order_acquire)) {
        const std::size_t item = next_item_.fetch_add(1, std::memory_order_relaxed);
        if (item >= items_) break;
        if (run_item(hits, item, stop) == SearchStatus::out_of_memory) {
            out_of_memory_.store(true);
            cancel_.store(true);
            break;
        }
        if (found_.load(std::memory_order_relaxed)) cancel_.store(true);
        if (between != nullptr) {
            const auto now = std::chrono::steady_clock::now();
            if (now - asked >= poll) {
                asked = now;
                if (!between(context)) cancel();
            }
        }
    }
}

void ParallelSearch::worker_ended() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--running_ == 0) all_ended_.notify_all();
}

std::size_t ParallelSearch::prepare() noexcept {
    if (answered_ || prepared_) {
        ended_ = true;
        return 0;
    }
    prepared_ = true;
    const std::size_t workers = std::min(workers_, items_);
    try {
        workers_hits_.resize(workers);
        if (request_.mode == SearchMode::find) items_hits_.resize(items_);
        if (is_set_ && request_.mode == SearchMode::count) {
            for (WorkerHits& hits : workers_hits_) hits.pattern_counts.assign(set_.set->size(), 0);
        }
        threads_.reserve(workers);
    } catch (const std::bad_alloc&) {
        out_of_memory_.store(true);
        ended_ = true;
        return 0;
    }
    return workers;
}

void ParallelSearch::spawn(std::size_t first, std::size_t workers) noexcept {
    for (std::size_t worker = first; worker < workers; ++worker) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++running_;
        }
        try {
            threads_.emplace_back([this, worker] {
                work(worker, nullptr, nullptr, std::chrono::milliseconds(0));
                worker_ended();
            });
        } catch (...) {
            // No more threads to be had: those started take every item.
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
            break;
        }
    }
}

void ParallelSearch::start() noexcept {
    const std::size_t workers = prepare();
    if (workers == 0) return;
    if (items_ > 1) spawn(0, workers);
    if (threads_.empty()) {
        work(0, nullptr, nullptr, std::chrono::milliseconds(0));
        ended_ = true;
    }
}

void ParallelSearch::run(Between between, void* context, std::chrono::milliseconds poll) noexcept {
    between_ = between;
    between_context_ = context;
    poll_ = poll;
    const std::size_t workers = prepare();
    if (workers != 0) {
        spawn(1, workers);
        work(0, between, context, poll);
    }
    while (!wait_for(poll)) {
        if (between != nullptr && !cancelled_by_caller_.load() && !between(context)) cancel();
    }
}

bool ParallelSearch::wait_for(std::chrono::milliseconds timeout) noexcept {
    if (ended_) return true;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!all_ended_.wait_for(lock, timeout, [this] { return running_ == 0; })) return false;
    }
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    ended_ = true;
    return true;
}

void ParallelSearch::cancel() noexcept {
    cancelled_by_caller_.store(true);
    cancel_.store(true);
}

SearchStatus ParallelSearch::finish(SearchResult& result) noexcept {
    if (out_of_memory_.load()) return SearchStatus::out_of_memory;
    if (cancelled_by_caller_.load()) return SearchStatus::stopped;
    result = SearchResult();
    if (answered_) {
        result.hits = answer_;
        const std::size_t patterns = is_set_ ? set_.set->size() : 0;
        if (request_.mode == SearchMode::find) {
            if (!result.starts.allocate(0) ||
                (request_.want_mismatches && !result.mismatches.allocate(0))) {
                return SearchStatus::out_of_memory;
            }
        }
        if (is_set_ && request_.mode != SearchMode::contains) {
            const std::size_t size = request_.mode == SearchMode::find ? patterns + 1 : patterns;
            if (!result.per_pattern.allocate(size)) return SearchStatus::out_of_memory;
            std::fill_n(result.per_pattern.data(), size, 0);
        }
        return SearchStatus::finished;
    }
    const SearchStatus status = merge(result);
    if (status == SearchStatus::stopped) free_aside(std::move(result));
    return status;
}

SearchStatus ParallelSearch::merge(SearchResult& result) noexcept {
    if (request_.mode == SearchMode::contains) {
        result.hits = found_.load() ? 1 : 0;
        return SearchStatus::finished;
    }
    if (request_.mode == SearchMode::count) {
        if (is_set_) {
            const std::size_t patterns = set_.set->size();
            if (!result.per_pattern.allocate(patterns)) return SearchStatus::out_of_memory;
            std::int64_t* counts = result.per_pattern.data();
            std::fill_n(counts, patterns, 0);
            for (const WorkerHits& hits : workers_hits_) {
                for (std::size_t p = 0; p < patterns; ++p) {
                    counts[p] += static_cast<std::int64_t>(hits.pattern_counts[p]);
                    result.hits += hits.pattern_counts[p];
                }
            }
        } else {
            for (const WorkerHits& hits : workers_hits_) result.hits += hits.count;
        }
        return SearchStatus::finished;
    }
    std::size_t total = 0;
    for (const ItemHits& hits : items_hits_) total += hits.starts.size();
    if (!result.starts.allocate(total) ||
        (request_.want_mismatches && !result.mismatches.allocate(total))) {
        return SearchStatus::out_of_memory;
    }
    result.hits = total;
    if (is_set_) return merge_set(result);
    StopCheck stop(*this, between_);
    std::size_t at = 0;
    for (ItemHits& hits : items_hits_) {
        const std::size_t count = hits.starts.size();
        for (std::size_t from = 0; from < count; from += merged_at_once) {
            const std::size_t n = std::min(merged_at_once, count - from);
            std::copy_n(hits.starts.data() + from, n, result.starts.data() + at + from);
            if (request_.want_mismatches) {
                std::copy_n(hits.mismatches.data() + from, n, result.mismatches.data() + at + from);
            }
            if (!stop.step(n)) return SearchStatus::stopped;
        }
        hits = ItemHits();  // freed as it goes: the hits are held twice only briefly
        at += count;
    }
    return SearchStatus::finished;
}

SearchStatus ParallelSearch::merge_set(SearchResult& result) noexcept {
    const std::size_t patterns = set_.set->size();
    HeapArray<std::int64_t> cursor;
    if (!result.per_pattern.allocate(patterns + 1) || !cursor.allocate(patterns)) {
        return SearchStatus::out_of_memory;
    }
    // Each pattern's hits, counted, give where its run of starts begins.
    std::int64_t* offsets = result.per_pattern.data();
    std::fill_n(offsets, patterns + 1, 0);
    StopCheck stop(*this, between_);
    for (const ItemHits& hits : items_hits_) {
        for (std::uint32_t pattern : hits.patterns) ++offsets[pattern + 1];
        if (!stop.step(hits.patterns.size())) return SearchStatus::stopped;
    }
    for (std::size_t p = 0; p < patterns; ++p) offsets[p + 1] += offsets[p];
    std::copy_n(offsets, patterns, cursor.data());
    // Items in chunk order keep each pattern's starts ascending.
    for (ItemHits& hits : items_hits_) {
        for (std::size_t i = 0; i < hits.starts.size(); ++i) {
            const std::int64_t to = cursor.data()[hits.patterns[i]]++;
            result.starts.data()[to] = hits.starts[i];
            if (request_.want_mismatches) result.mismatches.data()[to] = hits.mismatches[i];
        }
        const std::size_t count = hits.starts.size();
        hits = ItemHits();
        if (!stop.step(count)) return SearchStatus::stopped;
    }
    return SearchStatus::finished;
}

namespace {

template <typename Job>
SearchStatus run_to_end(const SearchRequest& request, const Job& job,
                        SearchResult& result) noexcept {
    ParallelSearch search(request, job);
    search.run(nullptr, nullptr, std::chrono::milliseconds(1000));
    return search.finish(result);
}

}  // namespace

SearchStatus run_parallel_search(const SearchRequest& request, const PatternJob& job,
                                 SearchResult& result) noexcept {
    return run_to_end(request, job, result);
}

SearchStatus run_parallel_search(const SearchRequest& request, const PatternSetJob& job,
                                 SearchResult& result) noexcept {
    return run_to_end(request, job, result);
}

}  // namespace korvane
