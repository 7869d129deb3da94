// Where the searches deliver accepted start indices. One search routine serves
// both questions: a collecting sink keeps every start, a deciding sink stops at
// the first one.
#pragma once

#include <cstddef>

namespace korvane {

class MatchSink {
public:
    // Returns false when the search must stop: the question is answered, or the
    // start could not be stored.
    virtual bool accept(std::size_t start) noexcept = 0;

protected:
    MatchSink() = default;
    MatchSink(const MatchSink&) = default;
    MatchSink& operator=(const MatchSink&) = default;
    ~MatchSink() = default;
};

enum class SearchStatus {
    finished,      // every alignment was examined
    stopped,       // the sink asked to stop
    out_of_memory  // working memory could not be obtained; nothing was reported
};

// Reports 0, 1, ..., n - m: the answer when every window matches whatever its
// bytes (max_mismatches >= m). Requires n >= m.
SearchStatus report_all_alignments(std::size_t pattern_length, std::size_t text_length,
                                   MatchSink& sink) noexcept;

}  // namespace korvane
