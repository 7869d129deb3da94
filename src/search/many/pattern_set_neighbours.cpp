// The neighbourhood table of a pattern set: which patterns take it, their key
// regions and gates, the table's building, and its pass over a text.
// docs/many-patterns.md, "The neighbourhood table"; the probe loops are
// neighbour_scan_body.hpp.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "dispatch/path_operations.hpp"
#include "many/pattern_set_parts.hpp"

namespace korvane {
namespace {

using set_parts::drain_filter;
using set_parts::kCachedBuckets;
using set_parts::kNeighbourCandidateCost;
using set_parts::kNeighbourProbeCost;

constexpr std::size_t kShortestNeighbourKey = 4;
constexpr std::size_t kLongestGatedKey = 10;
// Below this many entries per key an ungated table is probed in batches
// (measured: k = 3 on 2,000 20-mers, 0.12 a key, 20% faster batched; k = 4,
// 0.9 a key, 15% slower).
constexpr double kBatchedCandidateRate = 0.25;
constexpr std::size_t kMostNeighbourEntries = std::size_t{1} << 26;

// What the neighbourhood filter admits at each position of a pattern: false
// when a byte leaves the pattern out (under the exact, case-blind and bases
// rules, every byte must be a base; the patterns are folded under the second,
// in base letters under the third, which reads them as one-base codes).
bool neighbour_member(const std::uint8_t* pattern, std::size_t m, MatchRule rule, ExactRegion exact,
                      detail::NeighbourPattern& member) noexcept {
    std::memset(&member, 0, sizeof(member));
    static constexpr std::uint8_t kBaseCodes[4] = {1u << 0, 1u << 1, 1u << 3, 1u << 2};  // A C G T
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint8_t byte = pattern[i];
        if (reads_bases(rule)) {
            const std::uint8_t bases =
                rule == MatchRule::bases ? text_base(byte) : iupac_code_bases(byte);
            if (bases == 0) return false;
            member.allowed[i] = static_cast<std::uint8_t>(bases | bases << 4);
            for (unsigned b = 0; b < 4; ++b) {
                if ((bases >> b & 1u) != 0) member.codes[i] |= kBaseCodes[b];
            }
        } else {
            const std::uint8_t klass = detail::text_class(byte, false);
            if (klass == 0) return false;
            member.allowed[i] = rule == MatchRule::ignore_case
                                    ? static_cast<std::uint8_t>(klass | klass >> 4 | klass << 4)
                                    : klass;
            member.codes[i] = static_cast<std::uint8_t>(1u << ((byte >> 1) & 3u));
        }
        if (i >= exact.begin && i < exact.end) member.fixed |= std::uint64_t{1} << i;
    }
    member.length = static_cast<std::uint8_t>(m);
    return true;
}

// How many keys of h positions from offset lie within budget of the member.
double neighbourhood_size(const detail::NeighbourPattern& member, std::size_t offset, std::size_t h,
                          std::size_t budget) {
    std::vector<double> ways(budget + 1, 0.0);
    ways[0] = 1.0;
    for (std::size_t i = offset; i < offset + h; ++i) {
        const double inside = __builtin_popcount(member.codes[i]);
        const bool fixed = (member.fixed >> i & 1u) != 0;
        for (std::size_t j = budget + 1; j-- > 0;) {
            ways[j] = ways[j] * inside + (j > 0 && !fixed ? ways[j - 1] * (4.0 - inside) : 0.0);
        }
    }
    double total = 0;
    for (const double w : ways) total += w;
    return total;
}

// Calls add(key) for every key of the member's region.
template <class Add>
void each_key(const detail::NeighbourPattern& member, std::size_t offset, std::size_t h,
              std::size_t i, std::uint32_t key, std::size_t left, Add& add) {
    if (i == h) {
        add(key);
        return;
    }
    const std::size_t at = offset + i;
    const bool fixed = (member.fixed >> at & 1u) != 0;
    for (std::uint32_t c = 0; c < 4; ++c) {
        if ((member.codes[at] >> c & 1u) != 0) {
            each_key(member, offset, h, i + 1, key << 2 | c, left, add);
        } else if (!fixed && left > 0) {
            each_key(member, offset, h, i + 1, key << 2 | c, left - 1, add);
        }
    }
}

// The gate of a member's region at offset: its fixed positions that admit
// fewer than four bases (fewest first, at most kLongestGate), relative to the
// key's position.
detail::NeighbourPart gate_of(const detail::NeighbourPattern& member, std::size_t offset) {
    detail::NeighbourPart gate{};
    for (unsigned bases = 1; bases < 4; ++bases) {
        for (std::size_t i = 0; i < member.length && gate.gate_count < detail::kLongestGate; ++i) {
            const std::uint8_t allowed = member.allowed[i];
            if ((member.fixed >> i & 1u) == 0 || static_cast<unsigned>(__builtin_popcount(
                                                     (allowed & 0x0fu) | allowed >> 4)) != bases) {
                continue;
            }
            gate.gate_offset[gate.gate_count] =
                static_cast<std::ptrdiff_t>(i) - static_cast<std::ptrdiff_t>(offset);
            gate.gate_allowed[gate.gate_count] = allowed;
            ++gate.gate_count;
        }
    }
    return gate;
}

bool same_gate(const detail::NeighbourPart& a, const detail::NeighbourPart& b) {
    if (a.gate_count != b.gate_count) return false;
    for (std::size_t g = 0; g < a.gate_count; ++g) {
        if (a.gate_offset[g] != b.gate_offset[g] || a.gate_allowed[g] != b.gate_allowed[g]) {
            return false;
        }
    }
    return true;
}

// The member's two regions and budgets with the fewest keys; returns that
// number of keys.
double choose_regions(detail::NeighbourPattern& member, std::size_t h, std::size_t k) {
    const std::size_t m = member.length;
    const std::size_t offsets[] = {0, h, m - h, m - 2 * h, (m - 2 * h) / 2, (m - 2 * h) / 2 + h};
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t a = (k == 0 ? 0 : (k - 1) / 2); a <= k; ++a) {
        for (const std::size_t first : offsets) {
            const double keys_first = neighbourhood_size(member, first, h, a);
            if (a == k) {  // the first region alone
                if (keys_first < best) {
                    best = keys_first;
                    member.offset[0] = static_cast<std::uint8_t>(first);
                    member.budget[0] = static_cast<std::uint8_t>(a);
                    member.offset[1] = 0;
                    member.budget[1] = detail::kNoRegion;
                }
                continue;
            }
            const std::size_t b = k - 1 - a;
            for (const std::size_t second : offsets) {
                if (second < first + h && first < second + h) continue;  // overlapping
                const double keys = keys_first + neighbourhood_size(member, second, h, b);
                if (keys < best) {
                    best = keys;
                    member.offset[0] = static_cast<std::uint8_t>(first);
                    member.budget[0] = static_cast<std::uint8_t>(a);
                    member.offset[1] = static_cast<std::uint8_t>(second);
                    member.budget[1] = static_cast<std::uint8_t>(b);
                }
            }
        }
    }
    return best;
}

}  // namespace

void PatternSet::choose_neighbourhoods(Path path, std::vector<std::uint32_t>* by_key_length) {
    const std::size_t k = max_mismatches_;
    const std::size_t count = size();
    // What the patterns cost under the other strategies, per text byte.
    std::vector<double> present(count, 0.0);
    std::vector<bool> shared(count, false);
    const double sigma = static_cast<double>(std::max<std::size_t>(sigma_, 2));
    for (std::size_t q = 1; q <= detail::kLongestKey; ++q) {
        for (const std::uint32_t p : by_key_length[q]) {
            shared[p] = true;
            present[p] =
                20.0 * static_cast<double>(k + 1) / std::pow(sigma, static_cast<double>(q));
        }
    }
    for (std::size_t p = 0; p < count; ++p) {
        if (!shared[p]) present[p] = alone_cost(path, p);
    }
    std::vector<std::uint32_t> eligible;
    std::vector<detail::NeighbourPattern> members;
    for (std::size_t p = 0; p < count; ++p) {
        const std::size_t m = lengths_[p];
        if (strategy_[p] == PatternStrategy::short_bitmap || m < 2 * kShortestNeighbourKey ||
            m > detail::kLongestNeighbourPattern || k >= m || m / (k + 1) >= detail::kWordKey) {
            continue;
        }
        detail::NeighbourPattern member;
        const ExactRegion region = exact_.empty() ? ExactRegion{0, 0} : exact_[p];
        if (!neighbour_member(bytes_.data() + offsets_[p], m, rule_, region, member)) continue;
        member.pattern = static_cast<std::uint32_t>(p);
        eligible.push_back(static_cast<std::uint32_t>(p));
        members.push_back(member);
    }
    if (eligible.empty()) return;
    const std::size_t longest_key = eligible.size() > 16384 ? 12 : eligible.size() > 4096 ? 11 : 10;
    // A member whose fixed positions gate its probes goes into a table split
    // in parts of 4^h heads each: past kLongestGatedKey their heads outgrow
    // the caches (measured: 10,000 guides with NGG, k = 3, one core: 1.37 s
    // at h = 11, 0.50 s at 10; k = 5: 5.8 s and 3.2 s).
    const auto key_length_of = [longest_key](const detail::NeighbourPattern& member) {
        const bool gated = gate_of(member, 0).gate_count > 0;
        return std::min(
            {member.length / std::size_t{2}, longest_key, gated ? kLongestGatedKey : longest_key});
    };
    std::vector<bool> taken(count, false);
    for (std::size_t h = kShortestNeighbourKey; h <= longest_key; ++h) {
        std::vector<std::size_t> group;  // indices into eligible
        double keys = 0, before = 0;
        bool from_shared = false;
        for (std::size_t i = 0; i < eligible.size(); ++i) {
            if (key_length_of(members[i]) != h) continue;
            group.push_back(i);
            keys += choose_regions(members[i], h, k);
            before += present[eligible[i]];
            from_shared = from_shared || shared[eligible[i]];
        }
        // The shared table's pass, which the group would mostly spare; or
        // the joint scans the shared table would leave them to.
        if (from_shared) {
            double joint = 0;
            for (const std::size_t i : group) joint += alone_cost(path, eligible[i], true);
            before = std::min(before + set_parts::kTableProbeCost, joint);
        }
        if (group.empty() || keys > static_cast<double>(kMostNeighbourEntries)) continue;
        const double buckets = std::pow(4.0, static_cast<double>(h));
        if (kNeighbourProbeCost + kNeighbourCandidateCost * keys / buckets >= before) continue;

        Filters::NeighbourTable table;
        table.key_length = h;
        // The part of each region's entries: by its gate, the fixed positions
        // its windows need relative to the key; one part without gates once
        // there would be more than kMostParts.
        std::vector<detail::NeighbourPart> gates;
        std::vector<std::uint8_t> part_of(2 * group.size(), 0);
        for (std::size_t g = 0; g < group.size(); ++g) {
            const detail::NeighbourPattern& member = members[group[g]];
            for (std::size_t r = 0; r < 2; ++r) {
                if (member.budget[r] == detail::kNoRegion) continue;
                const detail::NeighbourPart gate = gate_of(member, member.offset[r]);
                std::size_t j = 0;
                while (j < gates.size() && !same_gate(gates[j], gate)) ++j;
                if (j == gates.size()) gates.push_back(gate);
                part_of[2 * g + r] = static_cast<std::uint8_t>(std::min(j, detail::kMostParts));
            }
        }
        // A sparse table keeps its entries in one part, whose probes its
        // gates only filter (a position is probed where one of them passes):
        // the parts' heads, 4^h each, would be fetched from as many arrays
        // (measured, 20 guides of 20 with NGG at k = 3, 100 MiB, one core:
        // parts 0.59 s, without NGG 0.27 s; 10,000 guides, 1.0 entries a
        // key: parts 0.65 s against 1.26 s without NGG).
        const bool every_region_gated =
            std::all_of(gates.begin(), gates.end(),
                        [](const detail::NeighbourPart& gate) { return gate.gate_count > 0; });
        if (gates.size() <= detail::kMostParts && keys < kBatchedCandidateRate * buckets) {
            if (every_region_gated) table.filter_gates = gates;
            gates.assign(1, detail::NeighbourPart{});
            std::fill(part_of.begin(), part_of.end(), 0);
        }
        if (gates.size() > detail::kMostParts) {
            gates.assign(1, detail::NeighbourPart{});
            std::fill(part_of.begin(), part_of.end(), 0);
        }
        table.parts.resize(gates.size());
        for (std::size_t j = 0; j < gates.size(); ++j) {
            table.parts[j].gate = gates[j];
            table.parts[j].heads.assign(static_cast<std::size_t>(buckets) + 1, 0);
        }
        for (std::size_t g = 0; g < group.size(); ++g) {
            const detail::NeighbourPattern& member = members[group[g]];
            for (std::size_t r = 0; r < 2; ++r) {
                if (member.budget[r] == detail::kNoRegion) continue;
                detail::LargeArray<std::uint32_t>& heads = table.parts[part_of[2 * g + r]].heads;
                auto add = [&heads](std::uint32_t key) { ++heads[key + 1]; };
                each_key(member, member.offset[r], h, 0, 0, member.budget[r], add);
                table.max_offset = std::max<std::size_t>(table.max_offset, member.offset[r]);
            }
        }
        std::vector<std::vector<std::uint32_t>> fills;
        // The batched pass of a sparse table reads its key bits first
        // (measured, 1,000 patterns of 24 at k = 3 on both strands, 100 MiB,
        // one core: 0.447 s without them, 0.345 s with them).
        const bool sparse = keys < kBatchedCandidateRate * buckets;
        for (Filters::NeighbourPartData& part : table.parts) {
            if (sparse) {
                part.key_bits.assign((part.heads.size() - 1 + 63) / 64, 0);
                for (std::size_t c = 0; c + 1 < part.heads.size(); ++c) {
                    if (part.heads[c + 1] != 0)
                        part.key_bits[c / 64] |= std::uint64_t{1} << (c % 64);
                }
            }
            for (std::size_t b = 1; b < part.heads.size(); ++b) part.heads[b] += part.heads[b - 1];
            part.entries.assign(part.heads.back(), 0);
            table.entries += part.entries.size();
            fills.emplace_back(part.heads.begin(), part.heads.end() - 1);
        }
        for (std::size_t g = 0; g < group.size(); ++g) {
            const std::size_t i = group[g];
            const detail::NeighbourPattern& member = members[i];
            const std::uint32_t slot = static_cast<std::uint32_t>(table.patterns.size());
            for (std::uint32_t r = 0; r < 2; ++r) {
                if (member.budget[r] == detail::kNoRegion) continue;
                const std::size_t j = part_of[2 * g + r];
                detail::LargeArray<std::uint32_t>& entries = table.parts[j].entries;
                std::vector<std::uint32_t>& fill = fills[j];
                auto add = [&](std::uint32_t key) { entries[fill[key]++] = slot * 2 + r; };
                each_key(member, member.offset[r], h, 0, 0, member.budget[r], add);
            }
            table.patterns.push_back(member);
            table.sketches.push_back(detail::sketch_of(member));
            table.members.push_back(eligible[i]);
            strategy_[eligible[i]] = PatternStrategy::neighbourhood;
            taken[eligible[i]] = true;
        }
        filters_->neighbours.push_back(std::move(table));
    }
    for (std::size_t q = 1; q <= detail::kLongestKey; ++q) {
        std::vector<std::uint32_t>& list = by_key_length[q];
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&taken](std::uint32_t p) { return taken[p]; }),
                   list.end());
    }
}

SearchStatus PatternSet::search_neighbours(std::size_t table_index, std::uint32_t first,
                                           std::uint32_t last, std::size_t members,
                                           const std::uint8_t* text, std::size_t n,
                                           std::size_t start_limit,
                                           MultiMatchSink& sink) const noexcept {
    const Filters::NeighbourTable& table = filters_->neighbours[table_index];
    if (n < table.key_length) return SearchStatus::finished;
    const std::size_t pos_end =
        set_parts::pass_end(n, table.key_length, start_limit, table.max_offset);
    detail::NeighbourPart parts[detail::kMostParts];
    for (std::size_t j = 0; j < table.parts.size(); ++j) {
        parts[j] = table.parts[j].gate;
        parts[j].heads = table.parts[j].heads.data();
        parts[j].entries = table.parts[j].entries.data();
        parts[j].key_bits =
            table.parts[j].key_bits.empty() ? nullptr : table.parts[j].key_bits.data();
    }
    const double keys = std::pow(4.0, static_cast<double>(table.key_length));
    const bool batched = table.parts.size() > 1 || table.parts[0].gate.gate_count > 0 ||
                         !table.filter_gates.empty() ||
                         static_cast<double>(table.entries) < kBatchedCandidateRate * keys;
    const detail::NeighbourScan scan{parts,
                                     table.parts.size(),
                                     table.patterns.data(),
                                     table.sketches.data(),
                                     table.max_offset,
                                     static_cast<unsigned>(table.key_length),
                                     reads_bases(rule_),
                                     table.parts[0].heads.size() > kCachedBuckets,
                                     batched,
                                     max_mismatches_,
                                     text,
                                     n,
                                     start_limit,
                                     first,
                                     last,
                                     table.filter_gates.data(),
                                     table.filter_gates.size()};
    const detail::NeighbourScanFunction scan_neighbours =
        path_operations(active_path()).scan_neighbours;
    return drain_filter(
        pos_end, table.max_offset, start_limit, members, sink,
        [&](std::size_t from, std::size_t to, std::vector<detail::PieceHit>& hits) {
            return scan_neighbours(scan, from, to, hits);
        },
        [&](std::size_t settled) {
            return search_members_alone(table.members, first, last, text, n, start_limit, settled,
                                        sink);
        });
}

}  // namespace korvane
