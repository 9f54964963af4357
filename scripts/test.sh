#!/usr/bin/env bash
# Sets up (see bootstrap.sh) and runs the test suite.  Extra arguments go to pytest.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV=${BREMLO_VENV:-$ROOT/.venv}
bash "$ROOT/scripts/bootstrap.sh"
cd "$ROOT"
exec "$VENV/bin/python" -m pytest -q -p no:cacheprovider tests "$@"
