#!/usr/bin/env bash
# The main job: the robot server for a simulated QV1 T1. Its devices are simulated on a free
# 127.0.0.x subnet inside the server program (the address map sends the robot's 192.168.137.x
# there); zenoh clients reach the server on tcp/127.0.0.1:7447 with scouting off, so nothing
# leaves the loopback network. The encoders' present angles are stored as home first (in
# $build_dir/run), then the servos come on holding the posture and the state is published at
# 400 Hz. Stop with Ctrl-C: the servos go off and the program ends with status 0.
#
# Signals. The server runs as a job of its own that holds the terminal, so Ctrl-C reaches the
# server alone (not make, which would report an interrupt), and it stops cleanly. Signals sent
# to this script's process group instead (a supervisor's SIGTERM, the SIGHUP of a closed
# terminal, a harness's SIGINT) would not reach that job: a watcher left in this group passes
# them on to the server, and the script waits for the server to end, servos off, before it
# ends itself, so nothing is left running and the port is free again. A script started with
# SIGINT ignored runs the server in its own group instead (below).
set -euo pipefail
build_dir="$(cd "$1" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
config="${VELMORA_SERVER_CONFIG:-$root/config/qv1_t1_server.yaml}"
listen="${VELMORA_LISTEN:-tcp/127.0.0.1:7447}"
server="$(find "$build_dir/src" -name velmora-qvx-server -type f -perm -u+x -print -quit)"
if [[ -z "$server" ]]; then
  echo "velmora-qvx: no velmora-qvx-server under $build_dir/src; build it first" >&2
  exit 1
fi

mkdir -p "$build_dir/run"
cd "$build_dir/run"  # the stored encoder offsets (sensor_offset.json) live here
cat <<TEXT
velmora-qvx: robot server for a simulated QV1 T1, listening on $listen (namespace "qv").
Clients (zenoh 0.11, msgpack with msgpack-numpy) connect to $listen with scouting off, then:
  subscribe qv/joint/position, qv/joint/velocity, qv/imu/quat, ...  (state, degrees, 400 Hz)
  put qv/control/joints/position        32 joint positions in radians
  get qv/robot/info, qv/control/enable ("ON"/"OFF"), qv/control/gains, qv/control/modes,
      qv/tf/list, qv/forward_kinematics, qv/inverse_kinematics, qv/control/movej, qv/control/movel
Ctrl-C stops the server (servos off). See docs/protocol.md for every key and payload.
TEXT

int_ignored=false
[[ "$(trap -p INT)" == "trap -- '' SIGINT" ]] && int_ignored=true
# The script outlives every signal until the server has ended (the trap runs once it has).
trap ':' INT TERM HUP
if $int_ignored; then
  # Started with SIGINT ignored (`make run &` from a script): a shell can neither trap an ignored
  # signal nor make a watcher that does, so a server in a job of its own would never hear a
  # SIGINT sent to this group. Here the server runs in this group instead, where a signal to the
  # group reaches it directly (it takes SIGINT whatever it inherited); the script waits for it
  # and ends with its status.
  status=0
  "$server" --config "$config" --simulate --listen "$listen" --set-home --servo-on || status=$?
  exit "$status"
fi
set -m
"$server" --config "$config" --simulate --listen "$listen" --set-home --servo-on &
server_pid=$!
set +m
(
  trap 'kill -INT "$server_pid" 2>/dev/null; exit 0' INT
  trap 'kill -TERM "$server_pid" 2>/dev/null; exit 0' TERM HUP
  while kill -0 "$server_pid" 2>/dev/null; do sleep 0.1; done
) 2>/dev/null &
watcher_pid=$!
set -m
status=0
fg %1 >/dev/null || status=$?
wait "$watcher_pid" 2>/dev/null || true
exit "$status"
