#!/usr/bin/env bash
# The main job until the robot server exists: the motor service serving simulated smart devices.
# The devices live on 127.0.0.x (the table's address map sends the robot's 192.168.137.x there);
# the service listens for zenoh clients on 127.0.0.1 with scouting off, so nothing leaves the
# loopback network. Stop with Ctrl-C.
set -euo pipefail
build_dir="$1"
root="$(cd "$(dirname "$0")/.." && pwd)"
table="${VELMORA_DEVICE_TABLE:-$root/platform/devices/tables/demo.yaml}"
listen="${VELMORA_LISTEN:-tcp/127.0.0.1:7448}"

"$build_dir/platform/devices/velmora-device-sim" --devices "$table" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null || true' EXIT
sleep 0.5  # let the simulated devices bind before discovery

"$build_dir/src/velmora_qvx/sdk/motor/velmora-qvx-motor" \
  --config "$table" --listen "$listen" --no-scouting
