#!/usr/bin/env bash
# Checks the machine code of the wide paths: the n-gram AVX-512 object must
# hold no 512-bit (zmm) instruction. Its code uses 256-bit vectors with
# AVX-512 masks on purpose; a single 512-bit instruction, such as a store the
# compiler merged (src/search/dispatch/compiler_workarounds.hpp), lowers the
# core's clock and cost that path 10-40%. The lp AVX-512 object, which is 512-bit
# code, must show zmm registers, so that a disassembly that finds none is
# known to work.
#   KORVANE_OBJECTS_BUILD  build folder (default build/objects)
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/hardening-common.sh
ensure_apt_packages g++ cmake binutils

build="${KORVANE_OBJECTS_BUILD:-build/objects}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target korvane_search >/dev/null

zmm_instructions() {
    local object
    object="$(find "$build" -name "$1.cpp.o" | head -n 1)"
    if [ -z "$object" ]; then
        echo "objects: no object file for $1 in $build" >&2
        return 1
    fi
    objdump -d --no-show-raw-insn "$object" | grep -c '%zmm' || true
}

status=0
wide="$(zmm_instructions lp_avx512)"
if [ "$wide" = 0 ]; then
    echo "objects: lp_avx512 shows no zmm register: the disassembly check does not work"
    status=1
fi
narrow="$(zmm_instructions ngram_avx512)"
if [ "$narrow" != 0 ]; then
    echo "objects: ngram_avx512 holds $narrow instructions on zmm registers; they should be none:"
    objdump -d --no-show-raw-insn "$(find "$build" -name ngram_avx512.cpp.o | head -n 1)" |
        grep -B 8 '%zmm' | head -n 60
    status=1
fi
[ "$status" = 0 ] && echo "objects: ngram_avx512 holds no zmm instruction (lp_avx512: $wide)"
exit "$status"
