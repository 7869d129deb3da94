// Plain path of the neighbourhood filter's probe loop.
#define KORVANE_MULTI_TARGET
#define KORVANE_MULTI_WIDTH 0
#define KORVANE_MULTI_NAME(name) name##_scalar
#include "many/neighbour_scan_body.hpp"

namespace korvane {
namespace detail {

std::uint8_t text_class(std::uint8_t byte, bool degenerate) noexcept {
    return kLowNibbleClasses[degenerate][byte & 15] & kHighNibbleClasses[byte >> 4];
}

NeighbourSketch sketch_of(const NeighbourPattern& member) noexcept {
    NeighbourSketch sketch{};
    for (std::size_t i = 0; i < member.length && i < 32; ++i) {
        const unsigned codes = member.codes[i];
        if (__builtin_popcount(codes) != 1) continue;
        sketch.code |= static_cast<std::uint64_t>(__builtin_ctz(codes)) << (2 * i);
        sketch.care |= std::uint64_t{3} << (2 * i);
        if ((member.fixed >> i & 1u) != 0) sketch.fixed |= std::uint64_t{1} << (2 * i);
    }
    sketch.pattern = member.pattern;
    sketch.length = member.length;
    sketch.offset[0] = member.offset[0];
    sketch.offset[1] = member.offset[1];
    return sketch;
}

}  // namespace detail
}  // namespace korvane
