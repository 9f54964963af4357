#!/usr/bin/env bash
# Line coverage of the C++ modules (src/) under the test suite.
#
# Builds an instrumented copy of the modules in a venv of its own
# (build/coverage/venv, or $BREMLO_COVERAGE_VENV) with a build folder of its
# own, so the everyday .venv and its build stay as they are; runs the suite
# with that venv; then writes a gcovr report of src/ to build/coverage/report
# (or $BREMLO_COVERAGE_OUT): coverage.txt, and index.html with every source
# file line by line.  Extra arguments go to pytest.  The exit status is the
# suite's.
#
# Forked children (the clean workers, tests' own children) leave through
# os._exit, which skips writing the counters; a start-up hook installed into
# the coverage venv only writes them first (scripts/coverage/).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BREMLO_VENV=${BREMLO_COVERAGE_VENV:-$ROOT/build/coverage/venv}
source "$ROOT/scripts/settings.sh"
BUILD=$ROOT/build/coverage/cmake
OUT=$(full_path "${BREMLO_COVERAGE_OUT:-$ROOT/build/coverage/report}")
GCOVR_VERSION=8.9

# Unoptimised, so that lines map one to one onto what ran.  The settings go
# as arguments: the checkout's path may hold blanks.
BREMLO_BUILD_DIR=$BUILD bash "$ROOT/scripts/bootstrap.sh" \
    --config-settings=cmake.build-type=Debug --config-settings=cmake.define.BREMLO_COVERAGE=ON

PY=$VENV/bin/python
"$PY" -m pip --disable-pip-version-check -q install "gcovr==$GCOVR_VERSION"
SITE=$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
cp "$ROOT/scripts/coverage/bremlo_coverage_hooks.py" "$SITE/"
echo "import bremlo_coverage_hooks" > "$SITE/bremlo_coverage_hooks.pth"

# Counters of an earlier run would add up with this one.
find "$BUILD" -name '*.gcda' -delete

cd "$ROOT"
status=0
"$PY" -m pytest -q -p no:cacheprovider tests "$@" || status=$?

mkdir -p "$OUT"
"$VENV/bin/gcovr" --root "$ROOT" --filter "$ROOT/src/" \
    --txt "$OUT/coverage.txt" --html-details "$OUT/index.html" --print-summary "$BUILD"
echo "Coverage report: $OUT/coverage.txt and $OUT/index.html"
exit "$status"
