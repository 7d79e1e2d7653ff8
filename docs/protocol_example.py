"""A client of the robot server (docs/protocol.md): reads the state, moves one joint and streams
a planned arm move. Runs against `make run` as it is:

    .venv/bin/python docs/protocol_example.py [--connect tcp/127.0.0.1:7447] [--namespace qv]

Needs eclipse-zenoh 0.11, msgpack and msgpack-numpy (the project's .venv has them). Ends with
status 0 once the joint and the arm got where they were sent; 1 otherwise.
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
# control/set_home and control/reboot answer only once the server's wait (10 s) is out, so their
# queries wait longer than that: query(session, f"{ns}/control/set_home",
# timeout=MAINTENANCE_TIMEOUT). The others answer well within query()'s 10 s.
MAINTENANCE_TIMEOUT = 20.0  # s


def pack(value):
    return msgpack.packb(value, default=msgpack_numpy.encode)


def unpack(data):
    return msgpack.unpackb(data, object_hook=msgpack_numpy.decode)


def query(session, key, value=None, timeout=10.0):
    """The decoded reply of a query; an error reply raises with the server's text.

    Every reply is taken, up to the query's end (at most `timeout` seconds), so that no reply of
    it is still on its way to Python when the program goes on. control/set_home and
    control/reboot need MAINTENANCE_TIMEOUT."""
    replies = list(session.get(key, zenoh.Queue(), value=None if value is None else pack(value),
                               timeout=timeout))
    for reply in replies:
        if reply.is_ok:
            return unpack(bytes(reply.ok.payload))
        raise RuntimeError(f"{key}: {bytes(reply.err.payload).decode()}")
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
    """The latest published joint positions, in degrees as the server publishes them."""

    def __init__(self, session, ns):
        self._lock = threading.Lock()
        self._position = None
        keep(session.declare_subscriber(f"{ns}/joint/position", self._on))

    def _on(self, sample):
        with self._lock:
            self._position = np.asarray(unpack(bytes(sample.payload)), dtype=float)

    def degrees(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                if self._position is not None:
                    return self._position.copy()
            if time.monotonic() > deadline:
                raise RuntimeError(f"no joint/position sample within {timeout} s")
            time.sleep(0.01)


def wait_until(reached, timeout):
    """Whether `reached()` became true within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not reached():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def move_and_plan(session, ns, state):
    info = query(session, f"{ns}/robot/info")
    print(f"robot: {info.get('robot_name')} {info.get('robot_mechanism')}, "
          f"{info.get('number_of_joint')} joints")

    # Servos on, holding the posture measured now. Not a no-op when they are on already: each
    # "ON" holds the posture measured at that moment, so a joint that gives under its load (an
    # ankle under the body's weight) is held where it has sagged to, and sags from there.
    reply = query(session, f"{ns}/control/enable", "ON")
    if reply != "OK":
        raise RuntimeError(f"control/enable: {reply!r}")

    # Move the left elbow by 0.2 rad: commands are radians, all 32 joints; the others hold.
    start = np.radians(state.degrees())
    target = start.copy()
    target[LEFT_ELBOW] -= 0.2
    publisher = keep(session.declare_publisher(f"{ns}/control/joints/position"))
    publisher.put(pack(target))
    if not wait_until(lambda: abs(math.radians(state.degrees()[LEFT_ELBOW]) -
                              target[LEFT_ELBOW]) <= 0.005, FOLLOW_TIMEOUT):
        print("the elbow did not follow", file=sys.stderr)
        return 1
    print(f"elbow at {state.degrees()[LEFT_ELBOW]:.2f} deg")

    # Plan a joint move of the left arm back to where it started: the reply is a plan (one
    # sample per 5 ms: 7 positions and 7 velocities), which moves nothing until streamed.
    now = np.radians(state.degrees())
    (plan,) = query(session, f"{ns}/control/movej",
                    {"sides": ["left"], "positions": [start[LEFT_ARM]]})
    print(f"movej plan: {len(plan)} samples, {len(plan) * 0.005:.2f} s")
    command = now.copy()
    next_time = time.monotonic()
    for positions, _velocities in plan:
        command[LEFT_ARM] = positions
        publisher.put(pack(command))
        next_time += 0.005
        time.sleep(max(0.0, next_time - time.monotonic()))
    if not wait_until(lambda: np.max(np.abs(np.radians(state.degrees()[LEFT_ARM]) -
                                            start[LEFT_ARM])) <= 0.005, FOLLOW_TIMEOUT):
        print("the arm did not follow the plan", file=sys.stderr)
        return 1
    print(f"left arm back at {np.round(state.degrees()[LEFT_ARM], 2)} deg")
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
        return move_and_plan(session, args.namespace, JointState(session, args.namespace))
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
