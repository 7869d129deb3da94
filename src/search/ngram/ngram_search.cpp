#include "ngram/ngram_search.hpp"

#include "dispatch/path_operations.hpp"
#include "ngram/ngram_finder.hpp"
#include "ngram/ngram_kernels.hpp"

namespace korvane {
namespace {

// True when the window at hit - offset, whose piece at offset already agrees,
// differs from the subsequence in at most max_l_dist of the other bytes. Stops
// at the (max_l_dist + 1)-th difference.
bool within_budget(const std::uint8_t* subsequence, std::size_t m, const std::uint8_t* sequence,
                   std::size_t hit, std::size_t offset, std::size_t piece_length,
                   std::size_t max_l_dist) noexcept {
    std::size_t budget = max_l_dist + 1;
    for (std::size_t t = 1; t <= offset; ++t) {
        if (sequence[hit - t] != subsequence[offset - t] && --budget == 0) return false;
    }
    const std::size_t after = offset + piece_length;
    const std::uint8_t* window_after = sequence + hit + piece_length;
    for (std::size_t t = 0; t < m - after; ++t) {
        if (subsequence[after + t] != window_after[t] && --budget == 0) return false;
    }
    return true;
}

}  // namespace

// The plain path: one finder call per occurrence, resuming one byte after it.
bool detail::search_piece_scalar(const detail::PieceSearch& piece, MatchSink& sink) noexcept {
    const std::size_t m = piece.subsequence_length;
    const std::size_t n = piece.sequence_length;
    const std::uint8_t* const sequence = piece.sequence;
    const std::uint8_t* const ngram = piece.subsequence + piece.offset;
    // The piece can stand at sequence[offset, n - suffix_length) inside a
    // window that fits in the sequence.
    const std::size_t range_end = n - (m - piece.offset - piece.piece_length);
    std::size_t from = piece.offset;
    for (;;) {
        const std::uint8_t* found = find_exact_ngram(sequence + from, range_end - from, ngram,
                                                     piece.piece_length, piece.piece_sum);
        if (found == nullptr) return true;
        const std::size_t hit = static_cast<std::size_t>(found - sequence);
        if (within_budget(piece.subsequence, m, sequence, hit, piece.offset, piece.piece_length,
                          piece.max_l_dist) &&
            !sink.accept(hit - piece.offset)) {
            return false;
        }
        from = hit + 1;  // overlapping occurrences are found too
    }
}

SearchStatus search_ngrams(const std::uint8_t* subsequence, std::size_t subsequence_length,
                           const std::uint8_t* sequence, std::size_t sequence_length,
                           std::size_t max_l_dist, MatchSink& sink) noexcept {
    return search_ngrams_using(active_kernel(), subsequence, subsequence_length, sequence,
                               sequence_length, max_l_dist, sink);
}

SearchStatus search_ngrams_using(Kernel kernel, const std::uint8_t* subsequence,
                                 std::size_t subsequence_length, const std::uint8_t* sequence,
                                 std::size_t sequence_length, std::size_t max_l_dist,
                                 MatchSink& sink) noexcept {
    const std::size_t m = subsequence_length;
    const std::size_t n = sequence_length;
    if (m == 0 || n < m) return SearchStatus::finished;
    if (max_l_dist >= m) return report_all_alignments(m, n, sink);

    const auto search_piece = path_operations(kernel).search_piece;
    detail::PieceSearch piece{subsequence, m, sequence, n, max_l_dist, 0, m / (max_l_dist + 1), 0};
    for (; piece.offset + piece.piece_length <= m; piece.offset += piece.piece_length) {
        piece.piece_sum = ngram_byte_sum(subsequence + piece.offset, piece.piece_length);
        if (!search_piece(piece, sink)) return SearchStatus::stopped;
    }
    return SearchStatus::finished;
}

}  // namespace korvane
