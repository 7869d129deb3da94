// Many patterns searched in one pass of the text: a set prepared once and
// used for any number of texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/match_rule.hpp"
#include "common/match_sink.hpp"
#include "lp/lp_joint.hpp"

namespace korvane {

struct ByteSpan {
    const std::uint8_t* data;
    std::size_t length;
};

// Where a many-pattern search delivers its hits.
class MultiMatchSink {
public:
    // Returns false when the search must stop.
    virtual bool accept(std::uint32_t pattern, std::size_t start) noexcept = 0;

protected:
    MultiMatchSink() = default;
    MultiMatchSink(const MultiMatchSink&) = default;
    MultiMatchSink& operator=(const MultiMatchSink&) = default;
    ~MultiMatchSink() = default;
};

// How the set searches one of its patterns.
enum class PatternStrategy : std::uint8_t {
    scan,             // the rolling scan under the set's rule, on its own
    filtered_ngrams,  // the filtered n-gram search (ngram_filter.hpp), on its own
    shared_filter,    // through the pieces' table, in one pass with its peers
    neighbourhood,    // through the neighbourhood table (neighbour_filter.hpp), with its peers
    short_bitmap,     // through the short-pattern bitmap (short_filter.hpp), with its peers
};

class PatternSet {
public:
    ~PatternSet();

    // Copies the patterns (each at least one byte; under the degenerate rule
    // every byte a code) and prepares their search. exact, when given, holds
    // one region per pattern (within it) whose positions must match: a window
    // is a hit when those match and the rest has at most max_mismatches
    // mismatches. Null when memory for it cannot be had.
    static std::unique_ptr<PatternSet> build(const ByteSpan* patterns, std::size_t count,
                                             std::size_t max_mismatches, MatchRule rule,
                                             const ExactRegion* exact = nullptr) noexcept;

    std::size_t size() const noexcept { return lengths_.size(); }
    std::size_t pattern_length(std::size_t pattern) const noexcept { return lengths_[pattern]; }
    std::size_t longest() const noexcept { return longest_; }
    std::size_t max_mismatches() const noexcept { return max_mismatches_; }
    MatchRule rule() const noexcept { return rule_; }
    // Bytes held by the prepared set.
    std::size_t memory_bytes() const noexcept;
    PatternStrategy strategy(std::size_t pattern) const noexcept { return strategy_[pattern]; }
    // Whether the pattern is searched in one pass with its peers.
    bool in_table(std::size_t pattern) const noexcept {
        return strategy_[pattern] == PatternStrategy::shared_filter ||
               strategy_[pattern] == PatternStrategy::neighbourhood ||
               strategy_[pattern] == PatternStrategy::short_bitmap;
    }
    // Rough nanoseconds per text byte that search() over every pattern costs
    // on the path, for sizing chunks of parallel work.
    double search_cost_per_byte(Path path) const noexcept;

    // Reports every (pattern p, start s) of text[0, n) with s < start_limit,
    // s + length(p) <= n and at most max_mismatches mismatches, each pair once,
    // for the patterns [first, last). Within one pattern starts ascend; across
    // patterns the order is free. start_limit lets a caller cut the text into
    // chunks that overlap by longest() - 1 bytes without doubled hits.
    // Patterns of the shared filter are searched in one pass for the whole
    // range, so a caller gains nothing by splitting them into groups; chunks
    // of the text split the work instead. May report some hits before
    // returning out_of_memory.
    SearchStatus search(std::size_t first, std::size_t last, const std::uint8_t* text,
                        std::size_t n, std::size_t start_limit,
                        MultiMatchSink& sink) const noexcept;

private:
    struct Filters;

    PatternSet();
    // The steps of build, in order. Stores the patterns in the rule's form
    // and counts their distinct bytes.
    void store_patterns(const ByteSpan* patterns, std::size_t count);
    // Chooses each pattern's strategy before the filters are built, and
    // lists the shared filter's candidates by key length.
    void choose_strategies(Path path, std::vector<std::uint32_t>* by_key_length);
    // Gives every candidate the shortest key when that keeps them rare.
    void merge_key_lengths(std::vector<std::uint32_t>* by_key_length) const;
    // The shared filter's table of key length q, when its members are enough
    // to share one and their own searches cost more; they then take the
    // shared filter.
    void add_shared_table(Path path, std::size_t q, std::vector<std::uint32_t>& members);
    // Rough nanoseconds per text byte of a shared table's pass: a probe a
    // position and the candidates of its pieces.
    double table_cost(std::size_t key_length, std::size_t pieces) const noexcept;
    // Rough nanoseconds per text byte of a short-pattern bitmap's pass.
    static double short_table_cost(std::size_t key_length, std::size_t entries,
                                   std::size_t stride) noexcept;
    // Moves the patterns that gain from the neighbourhood filter out of the
    // shared filter's candidates into its tables.
    void choose_neighbourhoods(Path path, std::vector<std::uint32_t>* by_key_length);
    // Moves short patterns of bases that gain from the short-pattern bitmap
    // out of the shared filter's candidates into its tables, before the
    // neighbourhood filter sees them.
    void choose_short_bitmaps(Path path, std::vector<std::uint32_t>* by_key_length);
    // Rough nanoseconds per text byte that pattern p costs searched on its
    // own on the path; with as_joint, in the joint scan wherever it may take
    // one (before prepare_joint_scan has chosen).
    double alone_cost(Path path, std::size_t p, bool as_joint = false) const noexcept;
    SearchStatus search_alone(std::size_t pattern, const std::uint8_t* text, std::size_t n,
                              std::size_t start_limit, std::size_t base,
                              MultiMatchSink& sink) const noexcept;
    // Whether search_alone runs the rolling scan for pattern p.
    bool scanned_alone(Path path, std::size_t p) const noexcept;
    // Rough nanoseconds per text byte of a pattern of m bytes in the joint scan.
    static double joint_scan_cost(Path path, std::size_t m) noexcept;
    // Gives the patterns that the rolling scan searches alone their keys for
    // the joint scan, where they fit in it.
    void prepare_joint_scan(Path path);
    // The patterns [begin, end) searched on their own, as search_alone does,
    // those of the joint scan a few at a time in one pass.
    SearchStatus search_each_alone(const std::uint32_t* begin, const std::uint32_t* end,
                                   const std::uint8_t* text, std::size_t n, std::size_t start_limit,
                                   std::size_t base, MultiMatchSink& sink) const noexcept;
    SearchStatus search_shared(std::size_t table, std::uint32_t first, std::uint32_t last,
                               std::size_t members, const std::uint8_t* text, std::size_t n,
                               std::size_t start_limit, MultiMatchSink& sink) const noexcept;
    // search_shared over the text mapped for the bases rule, a segment at a time.
    SearchStatus search_shared_mapped(std::size_t table, std::uint32_t first, std::uint32_t last,
                                      std::size_t members, const std::uint8_t* text, std::size_t n,
                                      std::size_t start_limit, MultiMatchSink& sink) const noexcept;
    SearchStatus search_neighbours(std::size_t table, std::uint32_t first, std::uint32_t last,
                                   std::size_t members, const std::uint8_t* text, std::size_t n,
                                   std::size_t start_limit, MultiMatchSink& sink) const noexcept;
    SearchStatus search_short(std::size_t table, std::uint32_t first, std::uint32_t last,
                              std::size_t members, const std::uint8_t* text, std::size_t n,
                              std::size_t start_limit, MultiMatchSink& sink) const noexcept;
    // The members in [first, last) searched on their own from text position
    // settled on: a table's pass that met a dense text.
    SearchStatus search_members_alone(const std::vector<std::uint32_t>& members,
                                      std::uint32_t first, std::uint32_t last,
                                      const std::uint8_t* text, std::size_t n,
                                      std::size_t start_limit, std::size_t settled,
                                      MultiMatchSink& sink) const noexcept;

    std::vector<std::uint8_t> bytes_;   // the patterns, one after another (in the rule's form)
    std::vector<std::size_t> offsets_;  // where each pattern starts in bytes_
    std::vector<std::size_t> lengths_;
    std::size_t longest_ = 0;
    std::size_t max_mismatches_ = 0;
    MatchRule rule_ = MatchRule::exact;
    std::size_t sigma_ = 0;  // distinct byte values over the patterns
    std::vector<PatternStrategy> strategy_;
    // Ascending, the patterns that no table takes: a search's cost does not
    // grow with the patterns the tables hold.
    std::vector<std::uint32_t> alone_;
    std::vector<ExactRegion> exact_;  // empty when no pattern has one
    // The joint scan's keys, and each byte of bytes_ as a key number (empty
    // when no pattern takes the joint scan); which patterns take it.
    JointKeys joint_keys_;
    std::vector<std::uint8_t> joint_key_of_;
    std::vector<bool> joint_;
    std::unique_ptr<Filters> filters_;
};

}  // namespace korvane
