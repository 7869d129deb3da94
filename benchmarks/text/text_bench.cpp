// Times the FASTA text code without the interpreter in the way, on the
// instruction-set path KORVANE_KERNEL picks (benchmarks/text_bench.py runs it
// once per path, pinned to one core):
//   copy   the line-break copy of a large FASTA text (one record, lines of the
//          given width, LF or CRLF) into a 64 KiB buffer used again and again,
//          as the FASTA scan fills its buffer: the text comes from memory, the
//          copy stays in the core's cache;
//   scan   scan_fasta of the same text, one thread, one 20-base pattern and its
//          reverse complement at k = 2, against the search alone of the same
//          bases held unwrapped in memory (not on the scalar path, whose
//          search takes minutes here).
//
//   benchmarks/kernels.sh text [MIB] [WIDTH[crlf] ...]   (256 MiB; 60 and others)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dispatch/path_choice.hpp"
#include "many/pattern_set.hpp"
#include "text/fasta_scan.hpp"
#include "text/line_breaks.hpp"
#include "tool_timing.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One record of `bases` random bases in lines of `width`, each ended by `eol`.
Bytes wrapped(const Bytes& bases, std::size_t width, const char* eol) {
    Bytes text;
    const std::size_t eol_length = std::strlen(eol);
    text.reserve(bases.size() + (bases.size() / width + 2) * eol_length + 16);
    const char* header = ">chr1 generated";
    text.insert(text.end(), header, header + std::strlen(header));
    text.insert(text.end(), eol, eol + eol_length);
    for (std::size_t at = 0; at < bases.size(); at += width) {
        const std::size_t n = std::min(width, bases.size() - at);
        text.insert(text.end(), bases.begin() + static_cast<long>(at),
                    bases.begin() + static_cast<long>(at + n));
        text.insert(text.end(), eol, eol + eol_length);
    }
    return text;
}

// The copy of text[begin, end) into a 64 KiB buffer, filled and begun again.
std::size_t copy_through_buffer(const Bytes& text, std::size_t begin, Bytes& buffer) {
    std::size_t pos = begin, kept = 0;
    while (pos < text.size()) {
        const korvane::SequenceCopy copied =
            korvane::copy_sequence(text.data() + pos, text.size() - pos, buffer.data(),
                                   buffer.size(), text[pos - 1] == '\n');
        pos += copied.consumed;
        kept += copied.written;
        if (copied.header || copied.binary || copied.consumed == 0) break;
    }
    return kept;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    std::vector<std::string> shapes;
    for (int i = 2; i < argc; ++i) shapes.emplace_back(argv[i]);
    if (shapes.empty()) {
        shapes = {"60", "60crlf", "70", "80", "50", "30", "100", "120", "1000"};
    }
    const Bytes bases = [&] {
        std::mt19937_64 rng(1);
        Bytes v(mib << 20);
        for (auto& b : v) b = "ACGT"[rng() & 3];
        return v;
    }();
    const Bytes pattern(bases.begin() + 5000, bases.begin() + 5020);
    Bytes reverse(pattern.rbegin(), pattern.rend());
    for (auto& b : reverse) b = b == 'A' ? 'T' : b == 'C' ? 'G' : b == 'G' ? 'C' : 'A';
    const korvane::ByteSpan spans[2] = {{pattern.data(), pattern.size()},
                                        {reverse.data(), reverse.size()}};
    const auto set = korvane::PatternSet::build(spans, 2, 2, korvane::MatchRule::exact);
    const bool searched = korvane::active_path() != korvane::Path::scalar;
    std::size_t search_hits = 0;
    const double search = median_seconds(searched ? 5 : 0, [&] {
        CountMultiSink sink;
        set->search(0, set->size(), bases.data(), bases.size(), bases.size(), sink);
        search_hits = sink.count;
    });
    const double gb = static_cast<double>(bases.size()) / 1e9;
    std::printf("path %s, %zu MiB of bases", korvane::path_name(korvane::active_path()), mib);
    if (searched) {
        std::printf("; the search alone (2 patterns, m=20, k=2): %.2f GB/s, %zu hits", gb / search,
                    search_hits);
    }
    std::printf("\n");
    Bytes buffer(64 * 1024);
    for (const std::string& shape : shapes) {
        const bool crlf = shape.find("crlf") != std::string::npos;
        const std::size_t width = std::strtoul(shape.c_str(), nullptr, 10);
        const Bytes text = wrapped(bases, width, crlf ? "\r\n" : "\n");
        const std::size_t begin = std::find(text.begin(), text.end(), '\n') - text.begin() + 1;
        std::size_t kept = 0;
        const double copy =
            median_seconds(7, [&] { kept = copy_through_buffer(text, begin, buffer); });
        korvane::FastaScanRequest request;
        request.text = text.data();
        request.size = text.size();
        request.begin = 0;
        request.end = text.size();
        request.set = set.get();
        request.patterns = spans;
        std::size_t scan_hits = 0;
        const double scan = median_seconds(searched ? 5 : 0, [&] {
            korvane::FastaScanResult result;
            korvane::scan_fasta(request, result);
            scan_hits = result.hit_start.size();
        });
        const double text_gb = static_cast<double>(text.size() - begin) / 1e9;
        std::printf("lines of %4zu%s  copy %6.2f GB/s of text, kept %s", width,
                    crlf ? " CRLF" : "     ", text_gb / copy,
                    kept == bases.size() ? "all" : "TOO FEW");
        if (searched) {
            std::printf("  scan %5.2f GB/s of text (%5.2f GB/s of bases), hits %s", text_gb / scan,
                        gb / scan, scan_hits == search_hits ? "the same" : "DIFFER");
        }
        std::printf("\n");
    }
    return 0;
}
