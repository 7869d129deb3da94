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

}  // namespace detail
}  // namespace korvane
