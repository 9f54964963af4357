#!/usr/bin/env bash
# Sets up everything on a fresh machine: a CPython 3.13 virtual environment,
# the pinned dependencies, the framework stand-in and the C++ plug-in build.
#
# Safe to run again at any time, offline once it has run, from any folder:
# - a virtual environment that an interruption left unfinished (no pip, an
#   interpreter that does not run, a half-installed package) is repaired;
# - dependencies are reinstalled only when requirements.txt changes, and are
#   taken as installed only once the venv itself has each of them whole and
#   importable;
# - the stand-in and the plug-in modules are built outside the checkout (in
#   the venv's build/ folder) and installed only when the build differs from
#   what is installed, so a checkout that nothing changed in may be
#   read-only;
# - each checkout set up with the venv keeps a C++ build of its own, in
#   build/plugins/<hash of the checkout's real path>/ (its path is in the
#   file named checkout there), so every one stays incremental; the folder
#   of a checkout that no longer exists goes at the next set-up;
# - one set-up of a venv runs at a time: a second one waits for the first
#   (a lock on .bremlo-setup.lock in the venv), then finds nothing to do.
#
# Arguments are further build settings for the plug-in modules (pip's
# --config-settings=...); BREMLO_BUILD_DIR names their build folder.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/settings.sh"

# The interpreter and pip run as installed: none of the caller's Python
# settings (a PYTHONPATH or PYTHONHOME would hide the venv's own packages or
# lend it another's), and none of pip's settings that send an install
# elsewhere, into another interpreter, add to it or only pretend to make it.
# pip's settings of where packages come from (index, mirror, certificate,
# find-links, config file) stay.
while IFS= read -r name; do
    case $name in PYTHON*) unset "$name" ;; esac
done < <(compgen -e)
unset PIP_TARGET PIP_PREFIX PIP_ROOT PIP_USER PIP_PYTHON PIP_DRY_RUN PIP_REQUIREMENT PIP_EDITABLE PIP_SRC

# Paths the build tools cannot take, refused before anything is made: CMake,
# pip and setuptools read some characters in a path as quoting, a list, a
# pattern, a marker or a template field (" ' ` \ ; [ ] $ { }), and the strip
# step after each link runs a shell on the build folder's path with only its
# blanks escaped, so that path (in the venv, or BREMLO_BUILD_DIR) can hold no
# shell operator either (& ( ) | < > * ?).  Further characters to refuse
# follow the path.
refuse_unusable_path() {
    local what=$1 given=$2 path char
    shift 2
    for path in "$given" "$(realpath -m -- "$given")"; do
        for char in '"' "'" '$' '`' '\' ';' '[' ']' '{' '}' "$@" ''; do
            if [ -z "$char" ] && [[ $path =~ ([[:cntrl:]]) ]]; then
                char=${BASH_REMATCH[1]}
            fi
            if [ -n "$char" ] && [[ $path == *"$char"* ]]; then
                # A control character is shown as an escape, on one line.
                [[ $path == *[[:cntrl:]]* ]] && path=$(printf '%q' "$path")
                if [[ $char == [[:cntrl:]] ]]; then
                    char=$(printf '%q' "$char")
                    char=${char#\$\'} && char=${char%\'}
                fi
                echo "Set-up cannot use $what $path: its path holds $char, which the build tools cannot take" >&2
                exit 1
            fi
        done
    done
}
refuse_unusable_path "the checkout" "$ROOT"
SHELL_OPERATORS=('&' '(' ')' '|' '<' '>' '*' '?')
refuse_unusable_path "the virtual environment" "$VENV" "${SHELL_OPERATORS[@]}"

BUILD=$VENV/build
PLUGIN_BUILDS=$BUILD/plugins
CHECKOUT=$(cd "$ROOT" && pwd -P)
if [ -n "${BREMLO_BUILD_DIR:-}" ]; then
    CMAKE_BUILD=$(full_path "$BREMLO_BUILD_DIR")
    refuse_unusable_path "the build folder" "$CMAKE_BUILD" "${SHELL_OPERATORS[@]}"
else
    CHECKOUT_BUILD=$PLUGIN_BUILDS/$(printf '%s' "$CHECKOUT" | sha256sum | cut -c1-16)
    CMAKE_BUILD="$CHECKOUT_BUILD/{wheel_tag}"
fi
STATE=$ROOT/scripts/venv_state.py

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

# Set-up removes and rewrites files in its venv, so it takes only a folder
# that is new, empty or one it made (every set-up writes its lock there
# first; older ones left their dependency record), and never the checkout
# or a folder that holds it.
refuse_venv_folder() {
    echo "Set-up will not use $(realpath -ms -- "$VENV") as its virtual environment: $1" >&2
    exit 1
}
VENV_REAL=$(realpath -m -- "$VENV")
case $CHECKOUT/ in
    "${VENV_REAL%/}"/*) refuse_venv_folder "it holds the checkout $CHECKOUT; set BREMLO_VENV to a folder of its own" ;;
esac
if [ -e "$VENV" ] || [ -L "$VENV" ]; then
    [ -d "$VENV" ] || refuse_venv_folder "it is not a folder"
    if [ ! -e "$VENV/.bremlo-setup.lock" ] && [ ! -e "$VENV/.requirements.installed" ] &&
        [ -n "$(ls -A -- "$VENV")" ]; then
        refuse_venv_folder "the folder holds files that set-up did not make; name a new or empty folder"
    fi
fi

mkdir -p "$VENV"
exec {lock}>>"$VENV/.bremlo-setup.lock"
if ! flock -n "$lock"; then
    echo "Waiting for another set-up of $VENV to finish"
    flock "$lock"
fi

# The venv's own interpreter runs as CPython 3.13.
venv_runs() {
    [ -f "$VENV/pyvenv.cfg" ] &&
        "$VENV/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13) or sys.prefix == sys.base_prefix)' \
            >/dev/null 2>&1
}
if ! venv_runs; then
    PY=$(find_python)
    if [ -f "$VENV/pyvenv.cfg" ]; then
        echo "Repairing virtual environment $VENV with $PY: its interpreter does not run as CPython 3.13"
        rm -f "$VENV/bin/python" "$VENV/bin/python3" "$VENV/bin/python3.13"
    else
        echo "Creating virtual environment $VENV with $PY"
    fi
    # pip comes next, on its own, so that a pip that an interruption cut
    # short is found and put right the same way as a missing one.
    "$PY" -m venv --without-pip "$VENV"
    # What was installed into the venv before may be gone with it.
    rm -f "$VENV/.requirements.installed"
fi

PYTHON=$VENV/bin/python
PIP=("$PYTHON" -m pip --disable-pip-version-check -q)

# pip install.  A pip configuration file that asks for per-user installs
# (user = true), which a venv cannot take, fails each install with pip's own
# words only: set-up then names the setting and its file (pip lists its
# files; set-up reads them, as pip's own listing leaves out [global] keys).
pip_install() {
    "${PIP[@]}" install "$@" && return
    local status=$? line files=() found file section value
    while IFS= read -r line; do
        case $line in
            "  "[!\ ]*", exists: True") line=${line#  } && files+=("${line%, exists: True}") ;;
        esac
    done < <("$PYTHON" -m pip config debug 2>/dev/null)
    if found=$("$PYTHON" "$STATE" user-install "${files[@]}"); then
        IFS=$'\t' read -r file section value <<< "$found"
        echo "Set-up cannot install into $VENV: the pip configuration file $file sets user = $value in its" \
            "[$section] section, a per-user install, which a virtual environment does not take; remove that" \
            "setting" >&2
        exit 1
    fi
    return $status
}

broken_text=$("$PYTHON" "$STATE" broken)
mapfile -t broken <<< "$broken_text"
if ! "$PYTHON" -c 'import pip' >/dev/null 2>&1 || [[ $'\n'$broken_text == *$'\n'"pip "* ]]; then
    echo "Installing pip into $VENV"
    "$PYTHON" "$STATE" forget pip
    "$PYTHON" -m ensurepip --default-pip >/dev/null
    rm -f "$VENV/.requirements.installed"
fi
for dist in "${broken[@]}"; do
    read -r name version <<< "$dist"
    case ${name:-} in
        "") ;;
        # Put right by their own steps below.
        pip | bremlo-purvane | bremlo-framework-standin) ;;
        *)
            echo "Reinstalling $name $version: an earlier install of it did not finish"
            pip_install --no-deps --ignore-installed "$name==$version"
            ;;
    esac
done

# requirements.txt pins every package set-up installs, those the others pull
# in too: pip installs exactly these.  They are taken as installed only once
# the venv's own interpreter, in isolated mode, has each of them whole at its
# pinned version and imports its modules; what a pip setting from a config
# file sent elsewhere is found here, not by the run that needs it.
if ! cmp -s "$ROOT/requirements.txt" "$VENV/.requirements.installed"; then
    echo "Installing dependencies"
    pip_install --no-deps -r "$ROOT/requirements.txt"
    if ! missing=$("$PYTHON" -I "$STATE" check "$ROOT/requirements.txt"); then
        echo "The dependencies did not install into $VENV (a pip setting may send them elsewhere):" >&2
        printf '%s\n' "$missing" >&2
        exit 1
    fi
    cp "$ROOT/requirements.txt" "$VENV/.requirements.installed"
fi

# Installs a wheel unless it is installed already as it is; an install that
# a pip setting sent elsewhere is found at once.
install_built() {
    local name=$1 wheel=$2 what=$3
    case $("$PYTHON" "$STATE" compare "$name" "$wheel") in
        same) return ;;
        unrecorded)
            # pip cannot uninstall what it has no record of: it writes over it.
            echo "Installing $what"
            pip_install --no-deps --ignore-installed "$wheel"
            ;;
        *)
            echo "Installing $what"
            pip_install --no-deps --force-reinstall "$wheel"
            ;;
    esac
    if [ "$("$PYTHON" "$STATE" compare "$name" "$wheel")" != same ]; then
        echo "Set-up could not install $what into $VENV (a pip setting may send it elsewhere)" >&2
        exit 1
    fi
}

# The stand-in is built from a fresh copy of its sources: setuptools writes
# its build folders next to them, and a file removed from the stand-in never
# ships again from a stale build.  Its wheel is built again only when its
# sources differ from those of the wheel at hand (the digest of every file's
# name, mode and content, recorded once the wheel is built).
standin_digest() {
    (cd "$ROOT/standin" &&
        find . \( -name build -o -name '*.egg-info' -o -name __pycache__ \) -prune -o -type f -print0 |
        LC_ALL=C sort -z | xargs -0 -r stat -c '%n %a' -- &&
        find . \( -name build -o -name '*.egg-info' -o -name __pycache__ \) -prune -o -type f -print0 |
        LC_ALL=C sort -z | xargs -0 -r sha256sum --) | sha256sum | cut -c1-64
}
digest=$(standin_digest)
wheels=("$BUILD"/wheels/standin/*.whl)
if [ "$(cat "$BUILD/standin.digest" 2>/dev/null)" != "$digest" ] || [ ${#wheels[@]} -ne 1 ] ||
    [ ! -f "${wheels[0]}" ]; then
    rm -f "$BUILD/standin.digest"
    rm -rf "$BUILD/standin" "$BUILD/wheels/standin"
    mkdir -p "$BUILD/standin" "$BUILD/wheels"
    cp -R "$ROOT/standin/." "$BUILD/standin/"
    rm -rf "$BUILD/standin/build"
    find "$BUILD/standin" -name '*.egg-info' -prune -exec rm -rf {} +
    "${PIP[@]}" wheel --no-deps --no-build-isolation -w "$BUILD/wheels/standin" "$BUILD/standin"
    wheels=("$BUILD"/wheels/standin/*.whl)
    printf '%s\n' "$digest" > "$BUILD/standin.digest"
fi
install_built bremlo-framework-standin "${wheels[0]}" "the framework stand-in"

# The run archive is deflated with zlib: its development headers come from
# the system (Debian: zlib1g-dev), installed here when set-up runs as root.
has_zlib_headers() {
    printf '#include <zlib.h>\n' | "${CXX:-c++}" -E -x c++ - >/dev/null 2>&1
}
if ! has_zlib_headers; then
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "Installing zlib's development headers (zlib1g-dev)"
        export DEBIAN_FRONTEND=noninteractive
        # An install cut short earlier leaves dpkg to finish its packages
        # before any other: done first on the retry.
        apt-get install -y -q zlib1g-dev >/dev/null 2>&1 ||
            { dpkg --configure -a >/dev/null 2>&1; apt-get update -q >/dev/null &&
                apt-get install -y -q zlib1g-dev >/dev/null; }
    fi
    if ! has_zlib_headers; then
        echo "zlib's development headers not found; install them (e.g. apt-get install zlib1g-dev)" >&2
        exit 1
    fi
fi

if [ -n "${CHECKOUT_BUILD:-}" ]; then
    # The build folders of checkouts that are gone (removed or moved), and
    # the one shared build folder of earlier set-ups.
    for folder in "$PLUGIN_BUILDS"/*/; do
        folder=${folder%/}
        [ -d "$folder" ] || continue
        recorded=$(cat "$folder/checkout" 2>/dev/null) || recorded=
        if [ -z "$recorded" ] || [ ! -d "$recorded" ]; then
            rm -rf "$folder"
        fi
    done
    for folder in "$BUILD"/cp3*/; do
        [ -f "$folder/CMakeCache.txt" ] && rm -rf "$folder"
    done
    mkdir -p "$CHECKOUT_BUILD"
    printf '%s\n' "$CHECKOUT" > "$CHECKOUT_BUILD/checkout"
fi

echo "Building the plug-in modules"
BUILD_ARGS=("--config-settings=build-dir=$CMAKE_BUILD")
if [ -n "${CI:-}" ]; then
    BUILD_ARGS+=(--config-settings=cmake.define.BREMLO_WERROR=ON)
fi
BUILD_ARGS+=("$@")
rm -rf "$BUILD/wheels/plugins"
"${PIP[@]}" wheel --no-deps --no-build-isolation "${BUILD_ARGS[@]}" -w "$BUILD/wheels/plugins" "$ROOT"
wheels=("$BUILD"/wheels/plugins/*.whl)
install_built bremlo-purvane "${wheels[0]}" "the plug-in modules"
