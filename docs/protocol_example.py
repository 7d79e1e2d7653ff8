"""A client of the robot server (docs/protocol.md): reads the state, moves one joint and streams
a planned arm move. Runs against `make run` as it is, from whatever posture the robot holds:

    .venv/bin/python docs/protocol_example.py [--connect tcp/127.0.0.1:7447] [--namespace qv]

Needs eclipse-zenoh 0.11, msgpack and msgpack-numpy (the project's .venv has them). Ends with
status 0 once the joint and the arm got where the PD law holds them; 1 otherwise. A joint that
carries a load settles short of its target by its load over its kp (several degrees at the
shoulder with the arm held forward), so the example checks what the protocol page promises:
the elbow rests no further from its target than its effort over its kp, and the arm, sent back
to the target it was held at, rests where that target held it.

It leaves the robot where it found it. No key reads the targets in force, and the posture it
reads is short of them by each joint's sag, so holding that posture would lower every loaded
joint by its sag at each run. It holds, on every joint, the target that holds the joint where
it rests: the measured position plus the joint's effort over its stiffness (its pd_control_kp,
through its linkage's factor on a linkage joint), set once more by where the joints rest on them.
The run ends on those targets, so the robot ends it in the posture it started it in, however
many runs come. (With the servos off when it starts, the efforts are 0: it holds the posture
measured then, and a loaded joint ends that run a little off it: from the arm held forward on
the simulated T1, the shoulder pitch 0.35 degrees, the head pitch 0.6.)
"""

import argparse
import json
import math
import os
import sys
import threading
import time
import traceback

import msgpack
import msgpack_numpy
import numpy as np
import zenoh

LEFT_ELBOW = 21          # joint index in the 32-joint vector
LEFT_ARM = slice(18, 25)  # the 7 joints of the left arm
FOLLOW_TIMEOUT = 5.0      # s; a joint settles in well under a second
AT_REST = 0.0005          # rad; a joint that moves less than this over 2 REST_WINDOWs is at rest
REST_WINDOW = 0.25        # s
TOLERANCE = 0.005         # rad
# control/set_home and control/reboot answer only once the server's wait (10 s) is out, so their
# queries wait longer than that: query(session, f"{ns}/control/set_home",
# timeout=MAINTENANCE_TIMEOUT). The others answer well within query()'s 10 s.
MAINTENANCE_TIMEOUT = 20.0  # s
# What a linkage joint's stiffness is of its pd_control_kp near the linkage's neutral pose (each
# of the pair's two actuators takes its own joint's gains; docs/protocol.md, "What is bounded
# where"), by the QV1's mechanism: the ankles' pitch and roll (4, 5 and 10, 11), the wrists' roll
# and pitch (23, 24 and 30, 31) and the T2 neck's pitch and roll (15, 16). Every other joint's is
# its kp itself.
ANKLES_AND_WRISTS = (4, 5, 10, 11, 23, 24, 30, 31)
LINKAGE_FACTORS = {
    "T1": dict(zip(ANKLES_AND_WRISTS, (2.00, 0.15, 2.00, 0.15, 2.00, 0.64, 2.00, 0.64))),
    "T2": dict(zip(ANKLES_AND_WRISTS + (15, 16),
                   (2.00, 0.43, 2.00, 0.43, 2.00, 0.64, 2.00, 0.64, 2.00, 0.80))),
    "T3": dict(zip(ANKLES_AND_WRISTS, (2.00, 0.58, 2.00, 0.58, 2.00, 1.47, 2.00, 1.47))),
}
LINKAGE_FACTORS["T1V2"] = LINKAGE_FACTORS["T1V3"] = LINKAGE_FACTORS["T1"]


def pack(value):
    return msgpack.packb(value, default=msgpack_numpy.encode)


def unpack(data):
    return msgpack.unpackb(data, object_hook=msgpack_numpy.decode)


def query(session, key, value=None, timeout=10.0):
    """The decoded reply of a query; an error reply raises with the server's text.

    Every reply is taken, up to the query's end (at most `timeout` seconds), so that no reply of
    it is still on its way to Python when the program goes on. control/set_home and
    control/reboot need MAINTENANCE_TIMEOUT."""
    start = time.monotonic()
    replies = list(session.get(key, zenoh.Queue(), value=None if value is None else pack(value),
                               timeout=timeout))
    for reply in replies:
        if reply.is_ok:
            return unpack(bytes(reply.ok.payload))
        raise RuntimeError(f"{key}: {bytes(reply.err.payload).decode()}")
    if time.monotonic() - start < timeout:
        # zenoh ends at once, without a reply, a query that nothing serves: no server has this
        # key (a wrong --namespace, or a server that serves another robot).
        raise RuntimeError(f"no server answered {key}: nothing serves that key "
                           "(is --namespace the server's?)")
    raise RuntimeError(f"{key}: no reply within {timeout} s")


# What the program makes of zenoh (the session, its subscriber and publisher) is kept here and
# never dropped or undeclared: zenoh 0.11's Python binding does that while holding the
# interpreter's lock, and deadlocks when one of its threads is at that moment handing a sample to
# Python (the state arrives 400 times a second). The program leaves through os._exit instead.
_kept = []


def keep(zenoh_object):
    _kept.append(zenoh_object)
    return zenoh_object


class JointState:
    """The latest published sample of one state key (`joint/position` in degrees, `joint/effort`
    in N·m), one entry per joint."""

    def __init__(self, session, ns, key="joint/position"):
        self._key = key
        self._lock = threading.Lock()
        self._values = None
        keep(session.declare_subscriber(f"{ns}/{key}", self._on))

    def _on(self, sample):
        with self._lock:
            self._values = np.asarray(unpack(bytes(sample.payload)), dtype=float)

    def latest(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                if self._values is not None:
                    return self._values.copy()
            if time.monotonic() > deadline:
                raise RuntimeError(f"no {self._key} sample within {timeout} s")
            time.sleep(0.01)

    def degrees(self, timeout=5.0):
        return self.latest(timeout)


def at_rest(state, timeout=FOLLOW_TIMEOUT):
    """The joint positions in radians once no joint has moved more than AT_REST over two
    REST_WINDOWs in a row (a swinging joint may pass where it was one window before); None if the
    robot has not come to rest within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    seen = [np.radians(state.degrees())]
    while True:
        time.sleep(REST_WINDOW)
        seen = seen[-2:] + [np.radians(state.degrees())]
        if len(seen) == 3 and np.max(np.ptp(seen, axis=0)) < AT_REST:
            return seen[-1]
        if time.monotonic() > deadline:
            return None


def stiffness(info, gains):
    """Each joint's PD stiffness (N·m/rad): its pd_control_kp, through its linkage's factor on a
    linkage joint."""
    if info.get("robot_name") != "QV1" or info.get("robot_mechanism") not in LINKAGE_FACTORS:
        raise RuntimeError(f"the example knows the linkages of the QV1 only, not of the "
                           f"{info.get('robot_name')} {info.get('robot_mechanism')}")
    kp = np.array(gains["pd_control_kp"], dtype=float)  # a copy: msgpack-numpy's is read-only
    for joint, factor in LINKAGE_FACTORS[info["robot_mechanism"]].items():
        kp[joint] *= factor
    return kp


def held_targets(state, effort, kp):
    """Where the robot rests now and the targets that hold every joint there (radians): in the PD
    mode a joint at rest exerts its stiffness times the distance to its target, so its target is
    its position plus its effort over its stiffness. None if the robot is not at rest."""
    position = at_rest(state)
    if position is None:
        return None, None
    load = effort.latest()
    return position, position + np.divide(load, kp, out=np.zeros_like(load), where=kp > 0)


def move_and_plan(session, ns, state, effort):
    info = query(session, f"{ns}/robot/info")
    print(f"robot: {info.get('robot_name')} {info.get('robot_mechanism')}, "
          f"{info.get('number_of_joint')} joints")

    # The targets that hold the robot where it is: read before "ON", which holds the posture it
    # measures. Held from now to the end of the run (commands are radians, all 32 joints), so the
    # run ends where it started. The positions measured are not the targets: a loaded joint rests
    # short of its target by its load over its stiffness, and held at its measured position it
    # sags by that again, run after run.
    kp = stiffness(info, query(session, f"{ns}/control/gains"))
    start, hold = held_targets(state, effort, kp)
    if hold is None:
        print("the robot is not at rest", file=sys.stderr)
        return 1

    # Servos on (as they are under `make run`), then at once the targets that held the robot.
    reply = query(session, f"{ns}/control/enable", "ON")
    if reply != "OK":
        raise RuntimeError(f"control/enable: {reply!r}")
    publisher = keep(session.declare_publisher(f"{ns}/control/joints/position"))
    publisher.put(pack(hold))
    held = at_rest(state)
    # The stiffnesses are exact on the joints an actuator drives alone, and on a linkage near its
    # neutral pose; away from it the linkage couples its two joints, and such a joint rests a
    # little off where it was (a wrist's roll 0.004 degrees with its pitch at 3 degrees). Each
    # target is moved once by what its joint rests off: the run ends where it started, run after
    # run. (With the servos off at the start, this also takes back most of a loaded joint's sag.)
    if held is not None:
        hold = hold + (start - held)
        publisher.put(pack(hold))
        held = at_rest(state)
    if held is None:
        print("the robot did not come to rest at its held posture", file=sys.stderr)
        return 1

    # Move the left elbow by 0.2 rad; the other joints keep their targets.
    target = hold.copy()
    target[LEFT_ELBOW] -= 0.2
    publisher.put(pack(target))
    moved = at_rest(state)
    load = effort.latest()[LEFT_ELBOW]
    short = target[LEFT_ELBOW] - (moved[LEFT_ELBOW] if moved is not None else math.nan)
    if not abs(short) <= abs(load) / kp[LEFT_ELBOW] + TOLERANCE:
        print("the elbow did not follow", file=sys.stderr)
        return 1
    print(f"elbow at {math.degrees(moved[LEFT_ELBOW]):.2f} deg, {abs(math.degrees(short)):.2f} "
          f"deg from its target under its load ({load:.2f} N·m at kp {kp[LEFT_ELBOW]:g})")

    # Plan a joint move of the left arm back to the target it was held at: the reply is a plan
    # (one sample per 5 ms: 7 positions and 7 velocities), which moves nothing until streamed.
    (plan,) = query(session, f"{ns}/control/movej",
                    {"sides": ["left"], "positions": [hold[LEFT_ARM]]})
    print(f"movej plan: {len(plan)} samples, {len(plan) * 0.005:.2f} s")
    command = target.copy()
    next_time = time.monotonic()
    for positions, _velocities in plan:
        command[LEFT_ARM] = positions
        publisher.put(pack(command))
        next_time += 0.005
        time.sleep(max(0.0, next_time - time.monotonic()))
    publisher.put(pack(hold))  # the plan ends there; held at the very same targets again
    back = at_rest(state)
    # The same targets hold the arm where they held it before the elbow moved, sag and all.
    if back is None or np.max(np.abs(back[LEFT_ARM] - held[LEFT_ARM])) > TOLERANCE:
        print("the arm did not follow the plan", file=sys.stderr)
        return 1
    degrees = np.array2string(np.degrees(back[LEFT_ARM]), precision=2, floatmode="fixed",
                              suppress_small=True)
    print(f"left arm back at {degrees} deg, where its held target holds it; the robot is left "
          f"on the targets that held it when the run started")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--connect", default="tcp/127.0.0.1:7447")
    parser.add_argument("--namespace", default="qv")
    args = parser.parse_args()

    conf = zenoh.Config()
    conf.insert_json5("mode", json.dumps("client"))  # dials the server, listens nowhere
    conf.insert_json5("scouting/multicast/enabled", "false")
    conf.insert_json5("scouting/gossip/enabled", "false")
    conf.insert_json5("connect/endpoints", json.dumps([args.connect]))
    try:
        session = keep(zenoh.open(conf))
    except Exception as e:  # pylint: disable=broad-except
        # zenoh 0.11's Python binding raises its own error type, which it does not export.
        print(f"error: cannot open a zenoh session to {args.connect}: {e}", file=sys.stderr)
        return 1
    try:
        return move_and_plan(session, args.namespace, JointState(session, args.namespace),
                             JointState(session, args.namespace, "joint/effort"))
    except RuntimeError as e:
        # Every wait above is bounded; what did not come in time ends here, with its reason.
        print(f"error: {e}", file=sys.stderr)
        return 1


def run():
    try:
        return main()
    except SystemExit as e:  # --help, or a wrong argument
        return 0 if e.code is None else e.code if isinstance(e.code, int) else 1
    except KeyboardInterrupt:
        return 130
    except Exception:  # pylint: disable=broad-except
        traceback.print_exc()
        return 1


if __name__ == "__main__":
    status = run()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)
