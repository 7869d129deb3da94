#include "ngram/ngram_search.hpp"

#include "dispatch/path_operations.hpp"
#include "ngram/ngram_finder.hpp"
#include "ngram/ngram_kernels.hpp"

namespace korvane {
namespace {

// True when the window at hit - offset, whose piece at offset already agrees,
// differs from the pattern in at most max_mismatches of the other bytes. Stops
// at the (max_mismatches + 1)-th difference.
bool within_budget(const std::uint8_t* pattern, std::size_t m, const std::uint8_t* text,
                   std::size_t hit, std::size_t offset, std::size_t piece_length,
                   std::size_t max_mismatches) noexcept {
    std::size_t budget = max_mismatches + 1;
    for (std::size_t t = 1; t <= offset; ++t) {
        if (text[hit - t] != pattern[offset - t] && --budget == 0) return false;
    }
    const std::size_t after = offset + piece_length;
    const std::uint8_t* window_after = text + hit + piece_length;
    for (std::size_t t = 0; t < m - after; ++t) {
        if (pattern[after + t] != window_after[t] && --budget == 0) return false;
    }
    return true;
}

}  // namespace

// The plain path: one finder call per occurrence, resuming one byte after it.
bool detail::search_piece_scalar(const detail::PieceSearch& piece, MatchSink& sink) noexcept {
    const std::size_t m = piece.pattern_length;
    const std::size_t n = piece.text_length;
    const std::uint8_t* const text = piece.text;
    const std::uint8_t* const ngram = piece.pattern + piece.offset;
    // The piece can stand at text[offset, n - suffix_length) inside a
    // window that fits in the text.
    const std::size_t range_end = n - (m - piece.offset - piece.piece_length);
    std::size_t from = piece.offset;
    for (;;) {
        const std::uint8_t* found = find_exact_ngram(text + from, range_end - from, ngram,
                                                     piece.piece_length, piece.piece_sum);
        if (found == nullptr) return true;
        const std::size_t hit = static_cast<std::size_t>(found - text);
        if (within_budget(piece.pattern, m, text, hit, piece.offset, piece.piece_length,
                          piece.max_mismatches) &&
            !sink.accept(hit - piece.offset)) {
            return false;
        }
        from = hit + 1;  // overlapping occurrences are found too
    }
}

SearchStatus search_ngrams(const std::uint8_t* pattern, std::size_t pattern_length,
                           const std::uint8_t* text, std::size_t text_length,
                           std::size_t max_mismatches, MatchSink& sink) noexcept {
    return search_ngrams_using(active_path(), pattern, pattern_length, text, text_length,
                               max_mismatches, sink);
}

SearchStatus search_ngrams_using(Path path, const std::uint8_t* pattern, std::size_t pattern_length,
                                 const std::uint8_t* text, std::size_t text_length,
                                 std::size_t max_mismatches, MatchSink& sink) noexcept {
    const std::size_t m = pattern_length;
    const std::size_t n = text_length;
    if (m == 0 || n < m) return SearchStatus::finished;
    if (max_mismatches >= m) return report_all_alignments(m, n, sink);

    const auto search_piece = path_operations(path).search_piece;
    detail::PieceSearch piece{pattern, m, text, n, max_mismatches, 0, m / (max_mismatches + 1), 0};
    for (; piece.offset + piece.piece_length <= m; piece.offset += piece.piece_length) {
        piece.piece_sum = ngram_byte_sum(pattern + piece.offset, piece.piece_length);
        if (!search_piece(piece, sink)) return SearchStatus::stopped;
    }
    return SearchStatus::finished;
}

}  // namespace korvane
