#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer (asserts
# on) into its own venv, then runs the native tests against it once for every
# kernel this CPU runs, with leak detection on at interpreter exit. Native tests
# are every test but the end-to-end ones of the command and of the Dask path
# (tests/command, tests/dask). The per-kernel reruns of the suite itself are
# left out: this loop covers them.
# The suite runs in one process: LeakSanitizer stops every thread to scan at
# exit, and a test runner's worker threads that end meanwhile can crash its
# tracer.
#   KORVANE_SANITIZE_VENV     venv folder (default build/sanitize-venv)
#   KORVANE_SANITIZE_KERNELS  kernels to run (default: every supported one)
#   extra arguments go to pytest
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/hardening-common.sh
ensure_apt_packages g++ cmake

venv="${KORVANE_SANITIZE_VENV:-build/sanitize-venv}"
python3 -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet --force-reinstall '.[test]' \
    -C cmake.define.KORVANE_SANITIZE=ON -C cmake.build-type=RelWithDebInfo
module="$("$venv/bin/python" -c 'import importlib.util as u; print(u.find_spec("_korvane").origin)')"
if [ -z "$module" ] || ! ldd "$module" | grep libasan >/dev/null; then
    echo "sanitizers: the installed module is not the instrumented build: $module"
    exit 1
fi

# The interpreter is not instrumented: the sanitizer runtime must be loaded
# first, and libstdc++ with it so that its allocations are intercepted too.
# PYTHONMALLOC=malloc sends every object to the sanitizer's allocator.
# A sanitizer ends a process with status 97, which tells its stops from
# pytest's own failures (1).
# Reports go to files as well: a leak found when a test's subprocess exits
# does not change any exit status that pytest looks at.
reports="$(mktemp -d)"
trap 'rm -rf "$reports"' EXIT
sanitizer_env=(
    PYTHONMALLOC=malloc
    LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)"
    ASAN_OPTIONS="exitcode=97:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:log_path=$reports/asan"
    LSAN_OPTIONS="suppressions=$PWD/tests/hardening/lsan.supp:print_suppressions=0"
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
    KORVANE_SANITIZED=1
)
# The module's own answer, without the exit-time leak check of a run.
kernels="${KORVANE_SANITIZE_KERNELS:-$(supported_kernels env "${sanitizer_env[@]}" \
    ASAN_OPTIONS=detect_leaks=0 "$venv/bin/python" | tr '\n' ' ')}"

# True when every report is LeakSanitizer's own failure (its tracer died) and
# none is a finding: such a run checked nothing and is worth one more try.
reports_are_tool_failures() {
    local report
    for report in "$reports"/*; do
        grep -q "LeakSanitizer has encountered a fatal error" "$report" || return 1
        grep -qE "ERROR: |runtime error" "$report" && return 1
    done
    return 0
}

run_suite() {
    local kernel="$1"
    shift
    rm -f "$reports"/*
    env "${sanitizer_env[@]}" KORVANE_KERNEL="$kernel" \
        "$venv/bin/python" -m pytest -q -p no:cacheprovider \
        -m "not long_input" --ignore=tests/lowlevel/test_kernels.py \
        --ignore=tests/command --ignore=tests/dask "$@"
}

for kernel in $kernels; do
    echo "sanitizers: test suite with KORVANE_KERNEL=$kernel"
    status=0
    run_suite "$kernel" "$@" || status=$?
    # The tool's own crash comes and goes with the timing of threads that end at
    # exit: up to two more runs, each of which must then be free of it.
    for retry in 1 2; do
        if { [ "$status" = 0 ] || [ "$status" = 97 ]; } && compgen -G "$reports/*" >/dev/null && reports_are_tool_failures; then
            echo "sanitizers: LeakSanitizer itself failed with KORVANE_KERNEL=$kernel; running again ($retry of 2)"
            status=0
            run_suite "$kernel" "$@" || status=$?
        fi
    done
    if compgen -G "$reports/*" >/dev/null; then
        echo "sanitizers: reports with KORVANE_KERNEL=$kernel:"
        for report in "$reports"/*; do
            echo "--- $(basename "$report")"
            cat "$report"
        done
        status=1
    fi
    [ "$status" = 0 ] || exit "$status"
done
echo "sanitizers: clean on kernels: $kernels"
