// The number of CPUs this process may run on: its affinity mask, else the
// machine's count, never 0. Read anew on each call (the mask can change).
#pragma once

#include <cstddef>

namespace korvane {

std::size_t usable_cpus() noexcept;

}  // namespace korvane
