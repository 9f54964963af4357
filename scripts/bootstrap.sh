#!/usr/bin/env bash
# Sets up everything on a fresh machine: a CPython 3.13 virtual environment,
# the pinned dependencies, the framework stand-in and the C++ plug-in build.
# Safe to run again: dependencies are reinstalled only when they change, and
# the C++ build is incremental.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV=${BREMLO_VENV:-$ROOT/.venv}

find_python() {
    local candidate
    for candidate in /usr/bin/python3.13 python3.13; do
        if "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then
            command -v "$candidate"
            return
        fi
    done
    if command -v pyenv >/dev/null 2>&1; then
        for candidate in "$(pyenv root)"/versions/3.13*/bin/python3.13; do
            if [ -x "$candidate" ] && "$candidate" -c 'import sys' >/dev/null 2>&1; then
                echo "$candidate"
                return
            fi
        done
        if PYENV_VERSION=3.13.0 python3.13 -c 'import sys' >/dev/null 2>&1; then
            PYENV_VERSION=3.13.0 python3.13 -c 'import sys; print(sys.executable)'
            return
        fi
    fi
    echo "CPython 3.13 not found; install python3.13 (e.g. apt-get install python3.13 python3.13-venv python3.13-dev)" >&2
    exit 1
}

if [ ! -x "$VENV/bin/python" ]; then
    PY=$(find_python)
    echo "Creating virtual environment $VENV with $PY"
    "$PY" -m venv "$VENV"
fi

PIP=("$VENV/bin/python" -m pip --disable-pip-version-check -q)
if ! cmp -s "$ROOT/requirements.txt" "$VENV/.requirements.installed"; then
    echo "Installing dependencies"
    "${PIP[@]}" install -r "$ROOT/requirements.txt"
    cp "$ROOT/requirements.txt" "$VENV/.requirements.installed"
fi

echo "Installing the framework stand-in"
# setuptools keeps a build folder; start from the sources alone so a file
# removed from the stand-in never ships again from a stale copy.
rm -rf "$ROOT/standin/build"
"${PIP[@]}" install --no-deps --no-build-isolation --force-reinstall "$ROOT/standin"

# The run archive is deflated with zlib: its development headers come from
# the system (Debian: zlib1g-dev), installed here when set-up runs as root.
has_zlib_headers() {
    printf '#include <zlib.h>\n' | "${CXX:-c++}" -E -x c++ - >/dev/null 2>&1
}
if ! has_zlib_headers; then
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "Installing zlib's development headers (zlib1g-dev)"
        export DEBIAN_FRONTEND=noninteractive
        apt-get install -y -q zlib1g-dev >/dev/null 2>&1 ||
            { apt-get update -q >/dev/null && apt-get install -y -q zlib1g-dev >/dev/null; }
    fi
    if ! has_zlib_headers; then
        echo "zlib's development headers not found; install them (e.g. apt-get install zlib1g-dev)" >&2
        exit 1
    fi
fi

echo "Building the plug-in modules"
BUILD_ARGS=()
if [ -n "${CI:-}" ]; then
    BUILD_ARGS+=(--config-settings=cmake.define.BREMLO_WERROR=ON)
fi
# Further build settings, blank-separated (scripts/coverage.sh uses them).
if [ -n "${BREMLO_BUILD_ARGS:-}" ]; then
    read -r -a EXTRA_BUILD_ARGS <<< "$BREMLO_BUILD_ARGS"
    BUILD_ARGS+=("${EXTRA_BUILD_ARGS[@]}")
fi
"${PIP[@]}" install --no-deps --no-build-isolation "${BUILD_ARGS[@]}" "$ROOT"
