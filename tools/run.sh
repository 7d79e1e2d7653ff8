#!/usr/bin/env bash
# The main job: the robot server for a simulated QV1 T1. Its devices are simulated on a free
# 127.0.0.x subnet inside the server program (the address map sends the robot's 192.168.137.x
# there); zenoh clients reach the server on tcp/127.0.0.1:7447 with scouting off, so nothing
# leaves the loopback network. The encoders' present angles are stored as home first (in
# $build_dir/run), then the servos come on holding the posture and the state is published at
# 400 Hz. Stop with Ctrl-C: the servos go off and the program ends with status 0.
#
# Signals. The server runs as a job of its own that holds the terminal, so Ctrl-C reaches the
# server alone (not make, which would report an interrupt), and it stops cleanly. Every INT, TERM
# and HUP this script receives (sent to make's process group, to this script's process, or passed
# on by make) goes on to the server, and the script waits for the server to end, servos off,
# before it ends itself with the server's status, so nothing is left running and the port is
# free again. The job that holds the terminal is kept by a subshell: bash runs no trap while it
# waits for a job in the foreground, so this script itself only pauses in reads, during which a
# trap runs at once.
# make passes on only SIGTERM; sent SIGHUP or SIGINT alone it waits for this script in its
# handler, which has set the signal back to its default and keeps it blocked until then. So a
# signal that make's status shows blocked but neither caught nor ignored is one make is handling,
# whenever it came (also before this script could set a trap), unlike one make inherited blocked
# (make still catches it) or ignored. The script reads make's status before it starts the server
# and every 0.1 s while it waits, and passes such a signal on as if it had been sent it; one that
# came before the server started means the server is not started. A script started with SIGINT
# ignored runs the server in its own group instead (below).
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
[[ "$(cat "/proc/$PPID/comm" 2>/dev/null)" == *make ]] && make_pid=$PPID

int_ignored=false
[[ "$(trap -p INT)" == "trap -- '' SIGINT" ]] && int_ignored=true
server_pid=""
pending=()
passed=" "
pass_on() {
  [[ "$passed" == *" $1 "* ]] && return 0  # once is enough: the server stops at the first
  passed+="$1 "
  if [[ -n "$server_pid" ]]; then
    kill -"$1" "$server_pid" 2>/dev/null || true
  else
    pending+=("$1")  # the server is starting: it gets the signal once its process is known
  fi
}
# An ignored SIGINT cannot be trapped; the other two always can.
trap 'pass_on INT' INT
trap 'pass_on TERM' TERM
trap 'pass_on HUP' HUP
# The HUP, INT and TERM that make is handling (signal n is bit n-1 of each set).
pass_on_what_make_handles() {
  [[ -n "$make_pid" ]] || return 0
  local key value blocked=0 caught=0 ignored=0
  {
    while read -r key value; do
      case "$key" in
        SigBlk:) blocked=$((16#$value)) ;;
        SigIgn:) ignored=$((16#$value)) ;;
        SigCgt:) caught=$((16#$value)) ;;
      esac
    done <"/proc/$make_pid/status"
  } 2>/dev/null || return 0  # make has gone
  local handled=$((blocked & ~(caught | ignored)))
  if ((handled & (1 << 0))); then pass_on HUP; fi
  if ((handled & (1 << 1))); then pass_on INT; fi
  if ((handled & (1 << 14))); then pass_on TERM; fi
}
# Only ever started in the background: the server takes the subshell's process, so its PID is $!.
run_server() {
  exec "$server" --config "$config" --simulate --listen "$listen" --set-home --servo-on
}

# A signal that came before the traps were set, or since.
pass_on_what_make_handles
if ((${#pending[@]})); then
  echo "velmora-qvx: SIG${pending[0]} before the server started; not starting it" >&2
  exit $((128 + $(kill -l "${pending[0]}")))
fi
if $int_ignored; then
  # Started with SIGINT ignored (`make run &` from a script): a shell can neither trap an ignored
  # signal nor make a subshell that does, so a server in a job of its own would never hear a
  # SIGINT sent to this group. Here the server runs in this group instead, where a signal to the
  # group reaches it directly (it takes SIGINT whatever it inherited). Standard input stays the
  # script's, not the /dev/null of a background command.
  run_server <&0 &
  server_pid=$!
  waited_pid=$server_pid
else
  pid_dir="$(mktemp -d "${TMPDIR:-/tmp}/velmora-run.XXXXXX")"
  (
    # Outlives a TERM or HUP to the group until the server has ended (the trap runs then).
    trap ':' TERM HUP
    set -m
    run_server &
    echo "$!" >"$pid_dir/pid.new" && mv "$pid_dir/pid.new" "$pid_dir/pid"
    status=0
    fg %1 >/dev/null || status=$?
    exit "$status"
  ) <&0 &
  waited_pid=$!
  trap 'rm -rf "$pid_dir"' EXIT
  while [[ ! -s "$pid_dir/pid" ]] && kill -0 "$waited_pid" 2>/dev/null; do sleep 0.02; done
  server_pid="$(cat "$pid_dir/pid" 2>/dev/null || true)"
fi
if [[ -n "$server_pid" ]]; then
  for signal in "${pending[@]}"; do kill -"$signal" "$server_pid" 2>/dev/null || true; done
fi
pending=()

# Waits out every trap until the server's job has ended, looking at make's signals every 0.1 s
# (a read from a pipe nobody writes to: a pause that runs no process), then takes its status.
exec {never}<> <(:)
while kill -0 "$waited_pid" 2>/dev/null; do
  pass_on_what_make_handles
  read -r -t 0.1 -u "$never" || true
done
status=0
wait "$waited_pid" 2>/dev/null || status=$?
exit "$status"
