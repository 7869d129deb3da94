#include "common/match_sink.hpp"

namespace korvane {

SearchStatus report_all_alignments(std::size_t pattern_length, std::size_t text_length,
                                   MatchSink& sink) noexcept {
    const std::size_t last_start = text_length - pattern_length;
    for (std::size_t start = 0; start <= last_start; ++start) {
        if (!sink.accept(start)) return SearchStatus::stopped;
    }
    return SearchStatus::finished;
}

}  // namespace korvane
