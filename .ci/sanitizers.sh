#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer (asserts
# on) into its own venv, then runs the whole test suite against it once for
# every kernel this CPU runs, with leak detection on at interpreter exit. The
# per-kernel reruns of the suite itself are left out: this loop covers them.
#   KORVANE_SANITIZE_VENV     venv folder (default build/sanitize-venv)
#   KORVANE_SANITIZE_KERNELS  kernels to run (default: every supported one)
#   extra arguments go to pytest
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/hardening-common.sh
ensure_apt_packages g++ cmake

venv="${KORVANE_SANITIZE_VENV:-build/sanitize-venv}"
kernels="${KORVANE_SANITIZE_KERNELS:-$(supported_kernels | tr '\n' ' ')}"
python3 -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet --force-reinstall '.[test]' pytest-xdist \
    -C cmake.define.KORVANE_SANITIZE=ON -C cmake.build-type=RelWithDebInfo
module="$("$venv/bin/python" -c 'import importlib.util as u; print(u.find_spec("_korvane").origin)')"
if [ -z "$module" ] || ! ldd "$module" | grep -q libasan; then
    echo "sanitizers: the installed module is not the instrumented build: $module"
    exit 1
fi

# The interpreter is not instrumented: the sanitizer runtime must be loaded
# first, and libstdc++ with it so that its allocations are intercepted too.
# PYTHONMALLOC=malloc sends every object to the sanitizer's allocator.
# Reports go to files as well: a leak found when an xdist worker or a test's
# subprocess exits does not change any exit status that pytest looks at.
reports="$(mktemp -d)"
trap 'rm -rf "$reports"' EXIT
sanitizer_env=(
    PYTHONMALLOC=malloc
    LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)"
    ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:log_path=$reports/asan"
    LSAN_OPTIONS="suppressions=$PWD/tests/hardening/lsan.supp:print_suppressions=0"
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
    KORVANE_SANITIZED=1
)
jobs="$(nproc)"
[ "$jobs" -gt 4 ] && jobs=4

for kernel in $kernels; do
    echo "sanitizers: test suite with KORVANE_KERNEL=$kernel"
    status=0
    env "${sanitizer_env[@]}" KORVANE_KERNEL="$kernel" \
        "$venv/bin/python" -m pytest -q -p no:cacheprovider -n "$jobs" \
        -m "not long_input" --ignore=tests/test_kernels.py "$@" || status=$?
    if compgen -G "$reports/*" >/dev/null; then
        echo "sanitizers: reports with KORVANE_KERNEL=$kernel:"
        cat "$reports"/*
        status=1
    fi
    [ "$status" = 0 ] || exit "$status"
done
echo "sanitizers: clean on kernels: $kernels"
