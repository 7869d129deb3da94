#include "common/match_sink.hpp"

namespace korvane {

SearchStatus report_all_alignments(std::size_t subsequence_length, std::size_t sequence_length,
                                   MatchSink& sink) noexcept {
    const std::size_t last_start = sequence_length - subsequence_length;
    for (std::size_t start = 0; start <= last_start; ++start) {
        if (!sink.accept(start)) return SearchStatus::stopped;
    }
    return SearchStatus::finished;
}

}  // namespace korvane
