// The short-pattern bitmap of a pattern set: which patterns take it, their
// key regions, the bitmap's building, and its pass over a text.
// docs/many-patterns.md, "The short-pattern bitmap"; the pass is
// short_scan_body.hpp.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "dispatch/path_operations.hpp"
#include "many/pattern_set_parts.hpp"

namespace korvane {
namespace {

using set_parts::drain_filter;

// A pass's cost (ns, fitted to benchmarks/many/many_kernels_bench.cpp short,
// one core) a text position, by path and stride, for a bitmap that the
// second-level cache holds (to 128 KiB, h = 10; times kBitmapFactor past it:
// 512 KiB at 11, 2 MiB at 12); and a candidate's, by key length (at 12 its
// entries spill from the caches too). The vector paths gather the bits of
// 16 (AVX-512) or 8 (AVX2) probed positions at once at strides 2 and 4; at
// the others each probed position costs about 0.2 ns past the keys.
constexpr double kAvx512PassCost[detail::kLongestShortStride + 1] = {0, 0.45, 0.32, 0.30, 0.20};
constexpr double kAvx2PassCost[detail::kLongestShortStride + 1] = {0, 0.65, 0.38, 0.52, 0.26};
constexpr double kBitTestCost = 0.2;
constexpr double kBitmapFactor[detail::kLongestShortKey + 1] = {1, 1, 1, 1, 1,   1,  1,
                                                                1, 1, 1, 1, 1.2, 1.6};
constexpr double kShortCandidateCost[detail::kLongestShortKey + 1] = {0,  0,  0,  0,  25, 25, 25,
                                                                      25, 25, 25, 25, 25, 130};
// The plain path rolls its key a position at a time.
constexpr double kPlainKeysCost = 1.0;
constexpr std::size_t kMostShortEntries = std::size_t{1} << 24;

// Strings of h bases within budget of a given one.
double keys_within(std::size_t h, std::size_t budget) noexcept {
    double total = 0, ways = 1;
    for (std::size_t i = 0; i <= budget && i <= h; ++i) {
        total += ways;
        ways = ways * 3.0 * static_cast<double>(h - i) / static_cast<double>(i + 1);
    }
    return total;
}

// The budgets of the two regions: a window within k mismatches has at most
// the first's in the first region or the second's in the second.
std::pair<std::size_t, std::size_t> region_budgets(std::size_t k) noexcept {
    const std::size_t first = k == 0 ? 0 : (k - 1) / 2;
    return {first, k == 0 ? 0 : k - 1 - first};
}

// The longest key a pattern of m bytes allows at a stride: two disjoint
// regions, or one at k = 0, of key + stride - 1 bases each (0: none).
std::size_t key_span(std::size_t m, std::size_t k, std::size_t stride) noexcept {
    const std::size_t region = k == 0 ? m : m / 2;
    return region < stride ? 0 : std::min(region - (stride - 1), detail::kLongestShortKey);
}

// A member's entries: each region's keys at each of its stride places.
double entries_of(std::size_t h, std::size_t k, std::size_t stride) noexcept {
    const auto [a, b] = region_budgets(k);
    return static_cast<double>(stride) * (k == 0 ? 1.0 : keys_within(h, a) + keys_within(h, b));
}

bool short_member_bytes(const std::uint8_t* pattern, std::size_t m) noexcept {
    for (std::size_t i = 0; i < m; ++i) {
        switch (pattern[i]) {
            case 'A':
            case 'C':
            case 'G':
            case 'T':
            case 'a':
            case 'c':
            case 'g':
            case 't':
                break;
            default:
                return false;
        }
    }
    return true;
}

// Orders (key, entry) pairs by keys of key_bits bits, stably: two passes of
// a counting sort on halves of the key (thousands of members hold hundreds
// of thousands of entries, which a comparison sort took 0.1 s to order).
void sort_by_key(std::vector<std::pair<std::uint32_t, std::uint32_t>>& keyed,
                 std::size_t key_bits) {
    const unsigned low_bits = static_cast<unsigned>((key_bits + 1) / 2);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> other(keyed.size());
    for (unsigned shift = 0; shift < key_bits; shift += low_bits) {
        const std::uint32_t mask = (1u << low_bits) - 1;
        std::vector<std::size_t> starts((std::size_t{1} << low_bits) + 1, 0);
        for (const auto& pair : keyed) ++starts[(pair.first >> shift & mask) + 1];
        for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
        for (const auto& pair : keyed) other[starts[pair.first >> shift & mask]++] = pair;
        keyed.swap(other);
    }
}

// Calls add(key) for every key of h bases within left of the member's bytes
// from offset, base i at bits 2i.
template <class Add>
void each_short_key(const std::uint8_t* bytes, std::size_t h, std::size_t i, std::uint32_t key,
                    std::size_t left, Add& add) {
    if (i == h) {
        add(key);
        return;
    }
    const std::uint32_t own = detail::short_code(bytes[i]);
    for (std::uint32_t c = 0; c < 4; ++c) {
        if (c != own && left == 0) continue;
        each_short_key(bytes, h, i + 1, key | c << (2 * i), c == own ? left : left - 1, add);
    }
}

}  // namespace

double PatternSet::short_table_cost(std::size_t key_length, std::size_t entries,
                                    std::size_t stride) noexcept {
    const Path path = active_path();
    const double strides = static_cast<double>(stride);
    const double pass = path == Path::avx512 ? kAvx512PassCost[stride]
                        : path == Path::avx2 ? kAvx2PassCost[stride]
                                             : kPlainKeysCost + kBitTestCost / strides;
    return pass * kBitmapFactor[key_length] +
           kShortCandidateCost[key_length] * static_cast<double>(entries) /
               std::pow(4.0, static_cast<double>(key_length)) / strides;
}

void PatternSet::choose_short_bitmaps(Path path, std::vector<std::uint32_t>* by_key_length) {
    if (rule_ != MatchRule::exact && rule_ != MatchRule::ignore_case) return;
    const std::size_t k = max_mismatches_;
    const std::size_t count = size();
    std::vector<std::uint32_t> eligible;
    for (std::size_t p = 0; p < count; ++p) {
        const std::size_t m = lengths_[p];
        if (k >= m || m > detail::kLongestShortPattern ||
            key_span(m, k, 1) < detail::kShortestShortKey ||
            !short_member_bytes(bytes_.data() + offsets_[p], m)) {
            continue;
        }
        eligible.push_back(static_cast<std::uint32_t>(p));
    }
    if (eligible.empty()) return;
    // What the patterns cost under the other strategies, per text byte.
    std::vector<double> present(count, 0.0);
    std::vector<bool> shared(count, false);
    const double sigma = static_cast<double>(std::max<std::size_t>(sigma_, 2));
    std::size_t sharing = 0;
    for (std::size_t q = 1; q <= detail::kLongestKey; ++q) sharing += by_key_length[q].size();
    // Fewer than kFewestShared candidates share no table: each is searched alone.
    for (std::size_t q = 1; q <= detail::kLongestKey && sharing >= set_parts::kFewestShared; ++q) {
        for (const std::uint32_t p : by_key_length[q]) {
            shared[p] = true;
            present[p] =
                20.0 * static_cast<double>(k + 1) / std::pow(sigma, static_cast<double>(q));
        }
    }
    // Searched alone, they would take the joint scan (prepare_joint_scan), a
    // few of them in one pass, unless the filtered n-gram search.
    for (const std::uint32_t p : eligible) {
        if (shared[p]) continue;
        present[p] = strategy_[p] == PatternStrategy::scan && k <= kJointMostMismatches
                         ? joint_scan_cost(path, lengths_[p])
                         : alone_cost(path, p);
    }
    // The stride and longest key whose bitmaps cost least, each member's key
    // as long as that or as its pattern allows at the stride.
    const auto key_of = [k, this](std::uint32_t p, std::size_t longest, std::size_t stride) {
        const std::size_t span = key_span(lengths_[p], k, stride);
        return span < detail::kShortestShortKey ? 0 : std::min(span, longest);
    };
    const auto tables_cost = [&](std::size_t longest, std::size_t stride) {
        double entries[detail::kLongestShortKey + 1] = {};
        for (const std::uint32_t p : eligible) {
            const std::size_t h = key_of(p, longest, stride);
            if (h == 0) return std::numeric_limits<double>::infinity();
            entries[h] += entries_of(h, k, stride);
        }
        double cost = 0;
        for (std::size_t h = 0; h <= detail::kLongestShortKey; ++h) {
            if (entries[h] > 0) {
                cost += short_table_cost(h, static_cast<std::size_t>(entries[h]), stride);
            }
        }
        return cost;
    };
    std::size_t longest = detail::kShortestShortKey, stride = 1;
    for (std::size_t s = 1; s <= detail::kLongestShortStride; ++s) {
        for (std::size_t h = detail::kShortestShortKey; h <= detail::kLongestShortKey; ++h) {
            if (tables_cost(h, s) < tables_cost(longest, stride)) {
                longest = h;
                stride = s;
            }
        }
    }
    std::vector<bool> taken(count, false);
    for (std::size_t h = detail::kShortestShortKey; h <= longest; ++h) {
        std::vector<std::uint32_t> group;
        double entries = 0, before = 0, neighbours = 0;
        bool from_shared = false, all_neighbours = true;
        for (const std::uint32_t p : eligible) {
            const std::size_t m = lengths_[p];
            if (key_of(p, longest, stride) != h) continue;
            group.push_back(p);
            entries += entries_of(h, k, stride);
            before += present[p];
            from_shared = from_shared || shared[p];
            // The neighbourhood table's keys, of up to 10 bases.
            all_neighbours = all_neighbours && m / (k + 1) < detail::kWordKey && m >= 8;
            neighbours += entries_of(std::min<std::size_t>(m / 2, 10), k, 1);
        }
        if (group.empty() || entries > static_cast<double>(kMostShortEntries)) continue;
        if (from_shared) before += set_parts::kTableProbeCost;
        if (all_neighbours && k > 0) {
            before = std::min(
                before, set_parts::kNeighbourProbeCost +
                            set_parts::kNeighbourCandidateCost * neighbours / std::pow(4.0, 10.0));
        }
        if (short_table_cost(h, static_cast<std::size_t>(entries), stride) >= before) continue;

        Filters::ShortTable table;
        table.key_length = h;
        table.stride = stride;
        const std::size_t region_length = h + stride - 1;
        const auto [a, b] = region_budgets(k);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> keyed;  // key, entry
        for (const std::uint32_t p : group) {
            const std::size_t m = lengths_[p];
            detail::ShortMember member;
            std::memset(&member, 0, sizeof(member));
            std::memcpy(member.bytes, bytes_.data() + offsets_[p], m);
            if (!exact_.empty()) {
                for (std::size_t i = exact_[p].begin; i < exact_[p].end; ++i) {
                    member.fixed |= std::uint32_t{1} << i;
                }
            }
            member.pattern = p;
            member.length = static_cast<std::uint8_t>(m);
            member.offset[0] = 0;
            member.budget[0] = static_cast<std::uint8_t>(a);
            member.offset[1] = static_cast<std::uint8_t>(m - region_length);
            member.budget[1] = k == 0 ? detail::kNoShortRegion : static_cast<std::uint8_t>(b);
            const std::uint32_t slot = static_cast<std::uint32_t>(table.patterns.size());
            for (std::uint32_t r = 0; r < 2; ++r) {
                if (member.budget[r] == detail::kNoShortRegion) continue;
                for (std::uint32_t shift = 0; shift < stride; ++shift) {
                    const std::uint32_t entry =
                        slot << detail::kShortEntryShift | r << detail::kShortShiftBits | shift;
                    auto add = [&keyed, entry](std::uint32_t key) {
                        keyed.emplace_back(key, entry);
                    };
                    each_short_key(member.bytes + member.offset[r] + shift, h, 0, 0,
                                   member.budget[r], add);
                }
            }
            table.max_offset =
                std::max(table.max_offset, (k > 0 ? m - region_length : 0) + stride - 1);
            table.patterns.push_back(member);
            table.members.push_back(p);
            strategy_[p] = PatternStrategy::short_bitmap;
            taken[p] = true;
        }
        sort_by_key(keyed, 2 * h);
        const std::size_t words = (std::size_t{1} << (2 * h)) / 64;
        table.bits.assign(words, 0);
        table.ranks.assign(words, 0);
        table.entries.reserve(keyed.size());
        for (std::size_t i = 0; i < keyed.size(); ++i) {
            const std::uint32_t key = keyed[i].first;
            if (i == 0 || keyed[i - 1].first != key) {
                table.bits[key / 64] |= std::uint64_t{1} << (key % 64);
                table.heads.push_back(static_cast<std::uint32_t>(i));
            }
            table.entries.push_back(keyed[i].second);
        }
        table.heads.push_back(static_cast<std::uint32_t>(keyed.size()));
        std::uint32_t before_word = 0;
        for (std::size_t w = 0; w < words; ++w) {
            table.ranks[w] = before_word;
            before_word += static_cast<std::uint32_t>(__builtin_popcountll(table.bits[w]));
        }
        filters_->shorts.push_back(std::move(table));
    }
    for (std::size_t q = 1; q <= detail::kLongestKey; ++q) {
        std::vector<std::uint32_t>& list = by_key_length[q];
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&taken](std::uint32_t p) { return taken[p]; }),
                   list.end());
    }
}

SearchStatus PatternSet::search_short(std::size_t table_index, std::uint32_t first,
                                      std::uint32_t last, std::size_t members,
                                      const std::uint8_t* text, std::size_t n,
                                      std::size_t start_limit,
                                      MultiMatchSink& sink) const noexcept {
    const Filters::ShortTable& table = filters_->shorts[table_index];
    if (n < table.key_length) return SearchStatus::finished;
    const std::size_t pos_end =
        set_parts::pass_end(n, table.key_length, start_limit, table.max_offset);
    const detail::ShortScan scan{table.bits.data(),
                                 table.ranks.data(),
                                 table.heads.data(),
                                 table.entries.data(),
                                 table.patterns.data(),
                                 static_cast<unsigned>(table.key_length),
                                 table.stride,
                                 rule_ == MatchRule::ignore_case,
                                 max_mismatches_,
                                 text,
                                 n,
                                 start_limit,
                                 first,
                                 last};
    const detail::ShortScanFunction scan_short = path_operations(active_path()).scan_short;
    return drain_filter(
        pos_end, table.max_offset, start_limit, members, sink,
        [&](std::size_t from, std::size_t to, std::vector<detail::PieceHit>& hits) {
            return scan_short(scan, from, to, hits);
        },
        [&](std::size_t settled) {
            return search_members_alone(table.members, first, last, text, n, start_limit, settled,
                                        sink);
        });
}

}  // namespace korvane
