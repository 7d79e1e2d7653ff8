#!/usr/bin/env bash
# The main job: the robot server for a simulated QV1 T1. Its devices are simulated on a free
# 127.0.0.x subnet inside the server program (the address map sends the robot's 192.168.137.x
# there); zenoh clients reach the server on tcp/127.0.0.1:7447 with scouting off, so nothing
# leaves the loopback network. The encoders' present angles are stored as home first (in
# $build_dir/run), then the servos come on holding the posture and the state is published at
# 400 Hz. Stop with Ctrl-C: the servos go off, the server ends with status 0, and make, which
# the Ctrl-C reached too, ends of the interrupt (status 130).
#
# Signals. The script ends by becoming the server (exec), in make's process group: under an
# interactive shell that group is the terminal's foreground job, and it keeps the terminal (a
# group that has lost it is stopped when it next sets the terminal's modes or writes to it). So
# Ctrl-C and a closed terminal's SIGHUP reach make and the server at once; make waits for the
# server, which switches the servos off and ends with status 0, then ends of the same signal
# (status 130 after Ctrl-C). The server takes SIGINT even when it inherited it ignored (`make
# run &` from a script). A SIGTERM to make is passed on by make itself; one to the script's
# process reaches the server, which has that process. Only SIGHUP and SIGINT sent to make's
# process alone make does not pass on: it waits for its job in its handler, which has set the
# signal back to its default and keeps it blocked until then. So a signal that make's status
# shows blocked but neither caught nor ignored is one make is handling, whenever it came, unlike
# one make inherited blocked (make still catches it) or ignored. The script reads make's status
# before it starts the server, which is not started if make is handling one, and a watcher left
# beside the server reads it every 0.1 s and passes such a signal on.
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

make_pid=""
read -r parent_name 2>/dev/null <"/proc/$PPID/comm" || true
[[ "${parent_name:-}" == *make ]] && make_pid=$PPID

# The HUP and INT that make is handling, in `handled` (signal n is bit n-1 of each set); fails
# once make has gone. Reads a file, starts no process.
read_make_status() {
  local key value blocked=0 caught=0 ignored=0
  handled=()
  { while read -r key value; do
    case "$key" in
      SigBlk:) blocked=$((16#$value)) ;;
      SigIgn:) ignored=$((16#$value)) ;;
      SigCgt:) caught=$((16#$value)) ;;
    esac
  done <"/proc/$make_pid/status"; } 2>/dev/null || return 1
  local bits=$((blocked & ~(caught | ignored)))
  if ((bits & (1 << 0))); then handled+=(HUP); fi
  if ((bits & (1 << 1))); then handled+=(INT); fi
  return 0
}

if [[ -n "$make_pid" ]]; then
  if read_make_status && ((${#handled[@]})); then
    echo "velmora-qvx: SIG${handled[0]} before the server started; not starting it" >&2
    exit $((128 + $(kill -l "${handled[0]}")))
  fi
  # The watcher, beside the server ($$ once the script has become it), until the server or make
  # has ended. A signal to the whole group reached the server too and ends the watcher: SIGINT,
  # which a shell leaves ignored in a command it starts in the background, is set back first.
  (
    trap - INT
    exec {never}<> <(:)  # a pipe nobody writes to: a pause that runs no process
    passed=" "
    while kill -0 $$ 2>/dev/null && read_make_status; do
      for signal in "${handled[@]}"; do
        [[ "$passed" == *" $signal "* ]] && continue  # once: the server stops at the first
        passed+="$signal "
        kill -"$signal" $$ 2>/dev/null || true
      done
      read -r -t 0.1 -u "$never" || true
    done
  ) </dev/null >/dev/null &
fi
exec "$server" --config "$config" --simulate --listen "$listen" --set-home --servo-on
