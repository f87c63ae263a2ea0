#!/usr/bin/env bash
# Processor time and memory of an idle controller (no modules): runs the
# built DorvController interactively in a fresh working folder, in a network
# namespace with an "eth0" of its own when one can be made, and reads its
# processor time and resident memory from /proc.
#
#   bench/idle-controller.sh [SECONDS [WARMUP_SECONDS [BINARY]]]
#
# SECONDS (default 60) is the measured span; WARMUP_SECONDS (default 0) runs
# before it, so the throttle's settled state can be measured apart from the start.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
warmup=${2:-0}
binary=$(realpath "${3:-build/DorvController}")
[ -x "$binary" ] || { echo "idle-controller: no program at $binary (build first)"; exit 1; }

work=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null || true; [ -n "${pid:-}" ] && kill -9 "$pid" 2>/dev/null; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
mkfifo "$work/keys"

runner=()
if tests/core/netns-run.sh probe 2>/dev/null; then
  runner=("$PWD/tests/core/netns-run.sh" eth0 02:00:00:00:00:01)
fi
(cd "$work" && exec "${runner[@]}" "$binary" ${DORV_ARGS:-} <"$work/keys" >"$work/log" 2>&1) &
pid=$!
exec 3>"$work/keys"   # the keyboard: held open until "q"

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)

sleep 1
[ "$warmup" -gt 0 ] && sleep "$warmup"
t0=$(ticks)
start=$(date +%s.%N)
sleep "$seconds"
t1=$(ticks)
end=$(date +%s.%N)
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")

printf q >&3
exec 3>&-
status=0
wait "$pid" || status=$?
pid=

awk -v t0="$t0" -v t1="$t1" -v hz="$hz" -v s="$start" -v e="$end" -v rss="$rss" -v hwm="$hwm" -v w="$warmup" 'BEGIN {
  span = e - s
  cpu = (t1 - t0) / hz
  printf "idle controller: %.1f s measured after %d s: processor %.3f s = %.2f %% of one core\n", span, w + 1, cpu, 100 * cpu / span
  printf "idle controller: resident %d KiB, peak resident %d KiB (%.2f MiB)\n", rss, hwm, hwm / 1024
}'
echo "idle controller: exit status after q: $status"
[ "$status" -eq 0 ]
