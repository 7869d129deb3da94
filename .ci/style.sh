#!/usr/bin/env bash
# Checks the Python code's habits, as configured in pyproject.toml: ruff's format,
# ruff's lint rules, and mypy --strict on the package. Installs the pinned tools of
# the `lint` extra into the active venv (else ./.venv) with pip; the package and its
# dask extra must be installed there, since mypy reads their annotations.
#   --fix   rewrites what ruff can fix (the format, then the safe lint fixes) first
set -uo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VIRTUAL_ENV:-}" ] && [ -f .venv/bin/activate ]; then
    . .venv/bin/activate
fi

# The pins stand once, in the lint extra.
mapfile -t tools < <(python - <<'EOF'
import tomllib

with open("pyproject.toml", "rb") as file:
    print("\n".join(tomllib.load(file)["project"]["optional-dependencies"]["lint"]))
EOF
) || exit 1
python -m pip install --quiet "${tools[@]}" || exit 1

if [ "${1:-}" = "--fix" ]; then
    ruff format . && ruff check --fix . || true
fi
status=0
started=$SECONDS
echo "style: $(ruff --version), $(mypy --version)"
ruff format --check --diff . || {
    echo "style: ruff format would change the files above; bash .ci/style.sh --fix does"
    status=1
}
ruff check . || status=1
mypy || status=1
echo "style: done in $((SECONDS - started)) s"
exit "$status"
