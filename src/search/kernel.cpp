#include "kernel.hpp"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace korvane {
namespace {

Kernel best_supported_kernel() noexcept {
    if (kernel_supported(Kernel::avx512)) return Kernel::avx512;
    if (kernel_supported(Kernel::avx2)) return Kernel::avx2;
    return Kernel::scalar;
}

Kernel choose_kernel() noexcept {
    const char* requested = std::getenv("KORVANE_KERNEL");
    if (requested != nullptr) {
        for (Kernel kernel : {Kernel::scalar, Kernel::avx2, Kernel::avx512}) {
            if (std::strcmp(requested, kernel_name(kernel)) == 0 && kernel_supported(kernel)) {
                return kernel;
            }
        }
    }
    return best_supported_kernel();
}

}  // namespace

bool kernel_supported(Kernel kernel) noexcept {
    switch (kernel) {
        case Kernel::scalar:
            return true;
#if defined(__x86_64__) || defined(__i386__)
        case Kernel::avx2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
        case Kernel::avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("bmi2");
#else
        case Kernel::avx2:
        case Kernel::avx512:
            return false;
#endif
    }
    return false;
}

Kernel active_kernel() noexcept {
    static const Kernel chosen = choose_kernel();
    return chosen;
}

const char* kernel_name(Kernel kernel) noexcept {
    switch (kernel) {
        case Kernel::scalar:
            return "scalar";
        case Kernel::avx2:
            return "avx2";
        case Kernel::avx512:
            return "avx512";
    }
    return "scalar";
}

}  // namespace korvane
