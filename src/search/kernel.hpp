// Which instruction-set path the searches run. Chosen once per process: the
// best the CPU offers, unless KORVANE_KERNEL names another supported one
// ("scalar", "avx2", "avx512"), so that tests and benchmarks can force a path.
#pragma once

namespace korvane {

enum class Kernel { scalar, avx2, avx512 };

bool kernel_supported(Kernel kernel) noexcept;

// The kernel the searches use: KORVANE_KERNEL where it names a supported
// kernel, otherwise the best supported one. Fixed on first use.
Kernel active_kernel() noexcept;

const char* kernel_name(Kernel kernel) noexcept;

}  // namespace korvane
