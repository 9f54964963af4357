#!/usr/bin/env bash
# Sets up (see bootstrap.sh) and runs the bundled examples for real:
#   1. a clean of the example lab's two simulated devices;
#   2. a clean with bring-up: the example orchestrator brings a logical
#      topology up as simulated routers on 127.0.0.1, the devices are
#      cleaned, and the topology is torn down.
# Results go to runs/ (or $BREMLO_DEMO_DIR, taken from the folder the
# command was started in).  No e-mail is sent; set
# BREMLO_SMTP_HOST/BREMLO_SMTP_PORT and drop --no-mail to get the report.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/settings.sh"
OUT=$(full_path "${BREMLO_DEMO_DIR:-$ROOT/runs}")
bash "$ROOT/scripts/bootstrap.sh" || exit 1
cd "$ROOT"
mkdir -p "$OUT" || exit 1
BIN="$VENV/bin"

newest() { ls -1dt "$1"/Purvane_* 2>/dev/null | head -n 1; }

echo
echo "=== Example 1: clean of examples/testbed.yaml with examples/clean.yaml"
"$BIN/bremlo" clean --testbed-file examples/testbed.yaml --clean-file examples/clean.yaml \
    --runinfo-dir "$OUT/clean/runinfo" --archive-dir "$OUT/clean/archive" --no-mail --no-upload
clean_status=$?

echo
echo "=== Example 2: bring-up of examples/logical_testbed.yaml, then clean"
PYTHONPATH="$ROOT/examples/orchestrator${PYTHONPATH:+:$PYTHONPATH}" \
"$BIN/bremlo" clean -logical_testbed_file=examples/logical_testbed.yaml \
    --clean-file examples/clean-bringup.yaml --orchestrator sim_topology.SimTopology \
    -tb_yaml_output_file_name="$OUT/bringup/testbed.actual.yaml" \
    --runinfo-dir "$OUT/bringup/runinfo" --archive-dir "$OUT/bringup/archive" --no-mail --no-upload
bringup_status=$?

echo
echo "=== Results"
echo "Example 1 exit status: $clean_status"
echo "  run directory: $(newest "$OUT/clean/runinfo")"
echo "  report:        $(newest "$OUT/clean/runinfo")/report.txt"
echo "  archives:      $OUT/clean/archive"
echo "Example 2 exit status: $bringup_status"
echo "  run directory: $(newest "$OUT/bringup/runinfo")"
echo "  actual testbed: $OUT/bringup/testbed.actual.yaml"
echo "  archives:      $OUT/bringup/archive"
[ "$clean_status" -eq 0 ] && [ "$bringup_status" -eq 0 ]
