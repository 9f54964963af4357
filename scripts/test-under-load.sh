#!/usr/bin/env bash
# Runs the test suite (scripts/test.sh; extra arguments go to it) beside three
# CPU-bound processes per core (24 on 8 cores), as on a busy shared machine,
# and ends with the suite's exit status.  The busy processes end when this
# script ends, however it ends: each is stopped on the way out, and dies with
# the script should it be killed outright.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/settings.sh"

busy=()
stop_busy() {
    if ((${#busy[@]})); then
        kill "${busy[@]}" 2>/dev/null || true
        wait "${busy[@]}" 2>/dev/null || true
    fi
}
trap stop_busy EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# setpriv makes each busy process's parent's death end it too.
with_parent=()
if command -v setpriv >/dev/null && setpriv --pdeathsig KILL true 2>/dev/null; then
    with_parent=(setpriv --pdeathsig KILL --)
fi
count=$((3 * $(nproc)))
for ((i = 0; i < count; i++)); do
    "${with_parent[@]}" sh -c 'while :; do :; done' &
    busy+=("$!")
done
echo "Running the tests beside $count CPU-bound processes"

status=0
bash "$ROOT/scripts/test.sh" "$@" || status=$?
exit "$status"
