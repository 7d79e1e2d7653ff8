#!/usr/bin/env bash
# The robot server on its simulated devices next to busy processes on the same two cores, as it
# runs beside other work: per run, how many ticks failed for a device that did not answer in
# time (the server's own tally, said when it closes) and whether a spell of them ended in a
# servo-off.
#
#   server_under_busy_cores.sh [--server PATH] [--config FILE] [--seconds 60] [--runs 10]
#                              [--cores 0,1] [--busy 4]
#
# Each run pins the server and `--busy` endless shell loops to `--cores` with taskset, serves
# on a free loopback port (--simulate: every device on a loopback address) with --set-home
# --servo-on, stops it with SIGINT after `--seconds` and prints one row. Measures, asserts
# nothing of the numbers: its status is 1 when a run has no tally (the server did not start,
# or did not close), 0 when every run has its row.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
server="${VELMORA_QVX_SERVER:-$root/build/release/src/velmora_qvx/sdk/server/velmora-qvx-server}"
config="$root/config/qv1_t1_server.yaml"
seconds=60
runs=10
cores=0,1
busy=4
while (($#)); do
  case "$1" in
    --server) server="$2"; shift 2 ;;
    --config) config="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --cores) cores="$2"; shift 2 ;;
    --busy) busy="$2"; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "server_under_busy_cores.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -x "$server" ]] || { echo "server_under_busy_cores.sh: no server program at $server" >&2; exit 2; }

work="$(mktemp -d)"
busy_pids=()
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill -INT "$server_pid" 2>/dev/null || true; fi
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [[ -n "$server_pid" ]]; then wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

echo "server: $server"
echo "cores $cores, $busy busy processes, $seconds s a run, $runs runs"
printf '%-4s %10s %12s %10s %9s\n' run ticks failed_ticks spells servo_off
worst=0
total_failed=0
no_tally=0
servo_offs=0
for ((run = 1; run <= runs; ++run)); do
  busy_pids=()
  for ((b = 0; b < busy; ++b)); do
    taskset -c "$cores" sh -c 'while :; do :; done' &
    busy_pids+=("$!")
  done
  log="$work/run$run.log"
  # Stored offsets go to the configuration's data path; a copy keeps the repository's own file.
  cd "$work"
  taskset -c "$cores" "$server" --config "$config" --simulate --set-home --servo-on \
    --listen "tcp/127.0.0.1:$(free_port)" >"$log" 2>&1 &
  server_pid=$!
  cd - >/dev/null
  sleep "$seconds"
  kill -INT "$server_pid" 2>/dev/null || true
  status=0
  wait "$server_pid" || status=$?
  server_pid=""
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy_pids=()

  tally="$(grep -oE '[0-9]+ ticks run; failed ticks: [0-9]+ state updates' "$log" | tail -1 || true)"
  ticks="$(sed -E 's/^([0-9]+) ticks run.*/\1/' <<<"$tally")"
  failed="$(sed -E 's/.*failed ticks: ([0-9]+) state updates/\1/' <<<"$tally")"
  spells="$(grep -c 'Tick: the state update failed' "$log" || true)"
  if grep -q 'servo off: devices do not answer' "$log"; then off=yes; servo_offs=$((servo_offs + 1)); else off=no; fi
  if [[ -z "$tally" ]]; then
    ticks="?"; failed="?"; no_tally=$((no_tally + 1))
    echo "run $run: no tally from the server (status $status); its last lines:" >&2
    tail -5 "$log" >&2
  else
    total_failed=$((total_failed + failed))
    ((failed > worst)) && worst=$failed
  fi
  printf '%-4s %10s %12s %10s %9s\n' "$run" "$ticks" "$failed" "$spells" "$off"
done
echo "worst run: $worst failed ticks; all runs: $total_failed; servo-offs: $servo_offs of $runs"
if ((no_tally)); then
  echo "server_under_busy_cores.sh: $no_tally of $runs runs without the server's tally" >&2
  exit 1
fi
