#!/usr/bin/env bash
# Checks the layout of the C++ sources (clang-format, .clang-format) and the
# Python code (ruff, pyproject.toml) without changing any file.  Exits
# non-zero when a file needs reformatting or a lint rule fails.
# clang-format and ruff come pinned with the set-up (requirements.txt, see
# bootstrap.sh); a copy on PATH is used when the virtual environment has none.
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/settings.sh"
cd "$ROOT"

find_tool() {
    if [ -x "$VENV/bin/$1" ]; then
        echo "$VENV/bin/$1"
    elif command -v "$1" >/dev/null 2>&1; then
        command -v "$1"
    else
        echo "lint: $1 not found ($2)" >&2
        return 1
    fi
}

CLANG_FORMAT=$(find_tool clang-format "run scripts/bootstrap.sh") || exit 2
RUFF=$(find_tool ruff "run scripts/bootstrap.sh") || exit 2
PY_DIRS=(tests standin bench examples scripts)

status=0
mapfile -t cxx_files < <(git ls-files -- 'src/*.cpp' 'src/*.hpp')
echo "clang-format: ${#cxx_files[@]} C++ files"
"$CLANG_FORMAT" --dry-run -Werror "${cxx_files[@]}" || status=1
echo "ruff check"
"$RUFF" check "${PY_DIRS[@]}" || status=1
echo "ruff format --check"
"$RUFF" format --check "${PY_DIRS[@]}" || status=1
exit $status
