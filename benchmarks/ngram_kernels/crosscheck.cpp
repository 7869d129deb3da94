// Checks the wide n-gram kernels against the scalar path, on random inputs in
// buffers that end (or start) at a PROT_NONE page, so that a read past either
// end faults. Run it before trusting a timing; build it with sanitizers too:
//
//   cmake -S . -B build/check -DKORVANE_BENCHMARKS=ON -DKORVANE_SANITIZE=ON
//   cmake --build build/check --target crosscheck && build/check/benchmarks/crosscheck 20000
#include <sys/mman.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>
#include "ngram/ngram_finder.hpp"
#include "ngram/ngram_search.hpp"

using namespace korvane;

// Makes random searches and runs them on the scalar path and on each wide kernel this CPU
// supports, ending with 1 at the first difference. Guarded holds a copy of an input against an
// inaccessible page, and Collect records the starts and can ask for an early stop. Each iteration
// first compares status and starts of the whole n-gram search, then the pointer returned by the
// exact finder on a part of the same sequence. All choices come from one generator, so adding or
// removing a draw changes every later case.
struct Guarded {
    uint8_t* base; size_t total; uint8_t* data;
    Guarded(const std::vector<uint8_t>& v, bool at_end) {
        size_t page = sysconf(_SC_PAGESIZE);
        // Rounds up to whole pages and adds one, so even an empty input has a mapped page between
        // the guards. With 4096-byte pages, 5000 bytes give a body of 12288 and a total of 20480.
        size_t body = (v.size() + page - 1) / page * page + page;
        total = body + 2 * page;
        base = (uint8_t*)mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        mprotect(base, page, PROT_NONE);
        mprotect(base + page + body, page, PROT_NONE);
        // At the end, the byte after the last one is in the upper guard page; at the start, the
        // byte before the first is in the lower one. One buffer tests one side only.
        data = at_end ? base + page + body - v.size() : base + page;
        if (!v.empty()) memcpy(data, v.data(), v.size());
    }
    ~Guarded() { munmap(base, total); }
};

// The start is stored before the limit is tested, so stop_after = 2 keeps two starts and returns
// false on the second. The default limit is never reached.
struct Collect final : MatchSink {
    std::vector<size_t> starts; size_t stop_after = SIZE_MAX;
    bool accept(size_t s) noexcept override { starts.push_back(s); return starts.size() < stop_after; }
};

static std::mt19937_64 rng(12345);
// Both ends are included, and hi must not be below lo.
static size_t pick(size_t lo, size_t hi) { return lo + rng() % (hi - lo + 1); }

// The styles range from small alphabets, where near matches are common, to a single repeated byte,
// where every window matches. Styles 3 and 5 favour extreme byte values and so give very small or
// very large byte sums.
static std::vector<uint8_t> make_bytes(size_t n, int style) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        switch (style) {
            case 0: b = "ACGT"[rng() % 4]; break;
            case 1: b = 'a' + rng() % 2; break;
            case 2: b = rng() % 256; break;
            case 3: b = (rng() % 8 == 0) ? rng() % 256 : ((rng() & 1) ? 0xff : 0x00); break;
            case 4: b = 'x'; break;
            default: b = (rng() % 3 == 0) ? 0xff : 0xfe; break;
        }
    }
    return v;
}

int main(int argc, char** argv) {
    long iterations = argc > 1 ? atol(argv[1]) : 20000;
    const Path kernels[] = {Path::avx2, Path::avx512};
    const size_t straddle[] = {0,1,2,3,15,16,17,31,32,33,47,63,64,65,66,95,127,128,129,130,200,255,256,257,1000};
    long checked = 0, nonempty = 0;
    for (long it = 0; it < iterations; ++it) {
        int style = rng() % 6;
        size_t n = (rng() % 3 == 0) ? straddle[rng() % (sizeof straddle / sizeof *straddle)] + pick(0, 2)
                                     : pick(0, (rng() % 8 == 0) ? 5000 : 300);
        auto seq = make_bytes(n, style);
        size_t m;
        std::vector<uint8_t> sub;
        if (rng() % 4 == 0) m = straddle[1 + rng() % (sizeof straddle / sizeof *straddle - 1)];
        else if (rng() % 16 == 0) m = pick(250, 700);
        else m = pick(1, rng() % 4 == 0 ? 140 : 40);
        if (m > 250 && n < m) n = pick(m, 3 * m), seq = make_bytes(n, style);
        if (n >= m && rng() % 2) {  // take it from the sequence and mutate a few bytes
            size_t at = pick(0, n - m);
            sub.assign(seq.begin() + at, seq.begin() + at + m);
            size_t muts = pick(0, 3);
            for (size_t i = 0; i < muts; ++i) sub[rng() % m] = make_bytes(1, style)[0];
        } else {
            sub = make_bytes(m, rng() % 3 == 0 ? (int)(rng() % 6) : style);
        }
        size_t k = (rng() % 5 == 0) ? pick(0, m + 1) : pick(0, m / 2 < 8 ? m / 2 : 8);
        bool at_end = rng() & 1;
        Guarded gs(seq, at_end), gp(sub, !at_end);
        size_t stop_after = (rng() % 4 == 0) ? pick(1, 3) : SIZE_MAX;
        Collect want; want.stop_after = stop_after;
        SearchStatus ws = search_ngrams_using(Path::scalar, gp.data, m, gs.data, n, k, want);
        for (Path kern : kernels) {
            if (!path_supported(kern)) continue;
            Collect got; got.stop_after = stop_after;
            SearchStatus gs2 = search_ngrams_using(kern, gp.data, m, gs.data, n, k, got);
            if (gs2 != ws || got.starts != want.starts) {
                printf("MISMATCH search kernel=%s n=%zu m=%zu k=%zu style=%d stop=%zu: %zu vs %zu starts\n",
                       path_name(kern), n, m, k, style, stop_after, got.starts.size(), want.starts.size());
                return 1;
            }
        }
        if (!want.starts.empty()) ++nonempty;
        // The finder alone, on a sub-range and a needle taken from the haystack or not.
        size_t hay_from = n ? pick(0, n) : 0, hay_len = n - hay_from;
        size_t d = pick(0, rng() % 8 == 0 ? 700 : rng() % 4 == 0 ? 100 : 20);
        std::vector<uint8_t> needle;
        if (hay_len >= d && rng() % 2) { size_t at = hay_from + pick(0, hay_len - d); needle.assign(seq.begin() + at, seq.begin() + at + d); }
        else needle = make_bytes(d, style);
        Guarded gn(needle, rng() & 1);
        uint32_t sum = ngram_byte_sum(gn.data, d);
        switch (rng() % 8) {  // a sum that is not the needle's: results must still agree
            case 0: sum = (uint32_t)rng(); break;
            case 1: sum += (uint32_t)pick(0, 600) - 300; break;
            case 2: sum += 65536; break;
            default: break;
        }
        const uint8_t* want_p = find_exact_ngram(gs.data + hay_from, hay_len, gn.data, d, sum);
        for (Path kern : kernels) {
            if (!path_supported(kern)) continue;
            const uint8_t* got_p = find_exact_ngram_using(kern, gs.data + hay_from, hay_len, gn.data, d, sum);
            if (got_p != want_p) {
                printf("MISMATCH finder kernel=%s hay=%zu d=%zu style=%d\n", path_name(kern), hay_len, d, style);
                return 1;
            }
        }
        ++checked;
    }
    printf("ok: %ld cases, %ld with matches\n", checked, nonempty);
    return 0;
}
