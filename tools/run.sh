#!/usr/bin/env bash
# The main job until the robot server exists: the motor service serving simulated smart devices.
# The devices live on 127.0.0.x (the table's address map sends the robot's 192.168.137.x there);
# the service listens for zenoh clients on 127.0.0.1 with scouting off, so nothing leaves the
# loopback network. Stop with Ctrl-C.
#
# Job control is on, so each service runs in a process group of its own and the one in the
# foreground holds the terminal: Ctrl-C reaches the motor service alone, which stops cleanly;
# this script then stops the simulated devices and ends with status 0 (make too).
set -euo pipefail
set -m
build_dir="$1"
root="$(cd "$(dirname "$0")/.." && pwd)"
table="${VELMORA_DEVICE_TABLE:-$root/platform/devices/tables/demo.yaml}"
listen="${VELMORA_LISTEN:-tcp/127.0.0.1:7448}"

"$build_dir/platform/devices/velmora-device-sim" --devices "$table" &
sim_pid=$!
stop_sim() {
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
}
trap stop_sim EXIT
sleep 0.5  # let the simulated devices bind before discovery

status=0
"$build_dir/src/velmora_qvx/sdk/motor/velmora-qvx-motor" \
  --config "$table" --listen "$listen" --no-scouting || status=$?
stop_sim
trap - EXIT
if [[ $status -eq 0 ]]; then
  echo "make run: interrupted; the motor service and the simulated devices have stopped."
fi
exit "$status"
