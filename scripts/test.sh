#!/usr/bin/env bash
# Sets up (see bootstrap.sh) and runs the test suite on every core
# (pytest-xdist: two workers per core, since many tests mostly wait on the
# commands they start; an idle worker takes tests queued for a busy one).
# Extra arguments go to pytest; `-n 0` runs the tests one at a time.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/settings.sh"
bash "$ROOT/scripts/bootstrap.sh"
cd "$ROOT"
workers=$(($(nproc) * 2))
exec "$VENV/bin/python" -m pytest -q -p no:cacheprovider -n "$workers" --dist worksteal tests "$@"
