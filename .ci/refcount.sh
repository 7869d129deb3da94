#!/usr/bin/env bash
# Builds both modules against Debian's debug interpreter and checks with the
# hardening harness (tests/support/harness.py refcount) that sys.gettotalrefcount()
# stays flat over many calls of every call in each module's table, once per kernel
# this CPU runs.
#   KORVANE_REFCOUNT_BUILD  build folder (default build/refcount)
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/hardening-common.sh
ensure_apt_packages python3-dbg g++ cmake

build="${KORVANE_REFCOUNT_BUILD:-build/refcount}"
python_dbg="$(command -v python3-dbg)"
# Debian's debug headers are links to the release ones, so Python.h finds the
# release pyconfig.h beside its real path; Py_DEBUG is the one difference that
# matters to a module (it turns on the reference totals in Py_INCREF/DECREF).
cmake -S . -B "$build" -DPython_EXECUTABLE="$python_dbg" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS=-DPy_DEBUG >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target _korvane _engine >/dev/null
# grep reads all of nm's output: with -q it would stop at the match, and nm, cut off,
# fail the pipeline.
for module in "$build"/_korvane*.so "$build"/_engine*.so; do
    if ! nm -D "$module" | grep _Py_RefTotal >/dev/null; then
        echo "refcount: $module was not built with the debug interpreter's reference totals"
        exit 1
    fi
done

for kernel in $(supported_kernels env PYTHONPATH="$(cd "$build" && pwd)" "$python_dbg"); do
    echo "refcount: KORVANE_KERNEL=$kernel"
    KORVANE_KERNEL="$kernel" PYTHONPATH="$(cd "$build" && pwd)" "$python_dbg" \
        tests/support/harness.py refcount
done
