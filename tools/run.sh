#!/usr/bin/env bash
# The main job: the robot server for a simulated QV1 T1. Its devices are simulated on a free
# 127.0.0.x subnet inside the server program (the address map sends the robot's 192.168.137.x
# there); zenoh clients reach the server on tcp/127.0.0.1:7447 with scouting off, so nothing
# leaves the loopback network. The encoders' present angles are stored as home first (in
# $build_dir/run), then the servos come on holding the posture and the state is published at
# 400 Hz. Stop with Ctrl-C: the servos go off and the program ends with status 0.
#
# Job control is on, so the server runs in a process group of its own that holds the terminal:
# Ctrl-C reaches the server alone, which stops cleanly; this script then ends with its status.
set -euo pipefail
set -m
build_dir="$(cd "$1" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
config="${VELMORA_SERVER_CONFIG:-$root/config/qv1_t1_server.yaml}"
listen="${VELMORA_LISTEN:-tcp/127.0.0.1:7447}"

mkdir -p "$build_dir/run"
cd "$build_dir/run"  # the stored encoder offsets (sensor_offset.json) live here
cat <<TEXT
velmora-qvx: robot server for a simulated QV1 T1, listening on $listen (namespace "qv").
Clients (zenoh 0.11, msgpack with msgpack-numpy) connect to $listen with scouting off, then:
  subscribe qv/joint/position, qv/joint/velocity, qv/imu/quat, ...  (state, degrees, 400 Hz)
  put qv/control/joints/position        32 joint positions in radians
  get qv/robot/info, qv/control/enable ("ON"/"OFF"), qv/control/gains, qv/control/modes,
      qv/tf/list, qv/forward_kinematics, qv/inverse_kinematics, qv/control/movej, qv/control/movel
Ctrl-C stops the server (servos off).
TEXT
status=0
"$build_dir/src/velmora_qvx/sdk/velmora-qvx-server" --config "$config" --simulate \
  --listen "$listen" --set-home --servo-on || status=$?
exit "$status"
