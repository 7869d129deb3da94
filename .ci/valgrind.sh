#!/usr/bin/env bash
# valgrind memcheck over the hardening harness's workload (tests/support/harness.py
# memcheck: every call of each module's table, success and error paths, allocations
# failing) against the release build, once per module and kernel that valgrind runs.
# Fails on any error or definite leak that the interpreter's suppressions do not
# cover.
#   --make-suppressions   writes tests/hardening/valgrind-python.supp anew from
#                         a run of the workload that imports no module
#   KORVANE_VALGRIND_VENV venv folder (default build/valgrind-venv)
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/hardening-common.sh
ensure_apt_packages valgrind g++ cmake

venv="${KORVANE_VALGRIND_VENV:-build/valgrind-venv}"
suppressions=tests/hardening/valgrind-python.supp
python3 -m venv "$venv"
python="$venv/bin/python"
memcheck=(valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite
          --errors-for-leak-kinds=definite --num-callers=30)
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
# Objects go straight to malloc, so that memcheck sees each one.
export PYTHONMALLOC=malloc

if [ "${1:-}" = "--make-suppressions" ]; then
    "${memcheck[@]}" --gen-suppressions=all --log-file="$logs/plain.log" \
        "$python" tests/support/harness.py memcheck --without-module
    "$python" tests/hardening/valgrind_report.py suppressions "$logs/plain.log" >"$suppressions"
    echo "valgrind: wrote $suppressions ($(grep -c '^{' "$suppressions") entries)"
    exit 0
fi

"$python" -m pip install --quiet --upgrade pip
"$python" -m pip install --quiet --force-reinstall --no-deps .

# The kernels the module finds on valgrind's virtual CPU, which has no
# AVX-512: scalar and avx2 on an AVX2 machine.
kernels=" $(supported_kernels valgrind --tool=none --log-file=/dev/null "$python" | tr '\n' ' ')"
modules="$("$python" tests/support/harness.py modules | tr '\n' ' ')"
for kernel in $kernels; do
    for module in $modules; do
        echo "valgrind: memcheck of $module with KORVANE_KERNEL=$kernel"
        log="$logs/$module-$kernel.log"
        status=0
        KORVANE_KERNEL="$kernel" "${memcheck[@]}" --error-exitcode=99 \
            --suppressions="$suppressions" --log-file="$log" \
            "$python" tests/support/harness.py memcheck "$module" || status=$?
        grep -h "ERROR SUMMARY" "$log" | head -n 1 | sed 's/^==[0-9]*== /valgrind: /'
        if [ "$status" = 99 ]; then
            echo "valgrind: errors not covered by $suppressions; those involving the modules:"
            "$python" tests/hardening/valgrind_report.py involving "$log" || true
            echo "valgrind: full log:"
            cat "$log"
            exit 1
        elif [ "$status" != 0 ]; then
            echo "valgrind: the workload failed (status $status), see above"
            exit 1
        fi
    done
done
echo "valgrind: clean on kernels:$kernels"
