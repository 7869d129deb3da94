#!/usr/bin/env bash
# Checks that the C++ sources follow .clang-format: lists every file that
# clang-format would change, with the change, and fails if there is one.
# A new folder of C++ sources goes into the list below.
#   --fix   rewrites the files instead
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/hardening-common.sh
ensure_apt_packages clang-format

folders=(src/search src/python fuzz)

files=()
for folder in "${folders[@]}"; do
    [ -d "$folder" ] || continue
    while IFS= read -r -d '' file; do files+=("$file"); done \
        < <(find "$folder" \( -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z)
done
if [ "${1:-}" = "--fix" ]; then
    clang-format -i "${files[@]}"
    exit 0
fi
status=0
for file in "${files[@]}"; do
    if ! clang-format "$file" | diff -u --label "$file" --label "$file (formatted)" "$file" -; then
        status=1
    fi
done
if [ "$status" = 0 ]; then
    echo "format: ${#files[@]} files follow .clang-format ($(clang-format --version))"
else
    echo "format: the files above differ from .clang-format; bash .ci/format.sh --fix rewrites them"
fi
exit "$status"
