// Plain path of the shared filter's probe loop, and the choice of path.
#define KORVANE_MULTI_TARGET
#define KORVANE_MULTI_WIDTH 0
#define KORVANE_MULTI_NAME(name) name##_scalar
#include "multi_scan_body.hpp"

namespace korvane {
namespace detail {

PieceScanFunction piece_scan_for(Kernel kernel) noexcept {
#if defined(__x86_64__)
    if (kernel_supported(kernel)) {
        switch (kernel) {
            case Kernel::avx512:
                return scan_pieces_avx512;
            case Kernel::avx2:
                return scan_pieces_avx2;
            case Kernel::scalar:
                break;
        }
    }
#else
    (void)kernel;
#endif
    return scan_pieces_scalar;
}

}  // namespace detail
}  // namespace korvane
