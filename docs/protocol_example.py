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

import msgpack
import msgpack_numpy
import numpy as np
import zenoh

LEFT_ELBOW = 21          # joint index in the 32-joint vector
LEFT_ARM = slice(18, 25)  # the 7 joints of the left arm


def pack(value):
    return msgpack.packb(value, default=msgpack_numpy.encode)


def unpack(data):
    return msgpack.unpackb(data, object_hook=msgpack_numpy.decode)


def query(session, key, value=None, timeout=10.0):
    """The decoded reply of a query; an error reply raises with the server's text."""
    for reply in session.get(key, zenoh.Queue(), value=None if value is None else pack(value),
                             timeout=timeout):
        if reply.is_ok:
            return unpack(bytes(reply.ok.payload))
        raise RuntimeError(f"{key}: {bytes(reply.err.payload).decode()}")
    raise RuntimeError(f"{key}: no reply")


class JointState:
    """The latest published joint positions, in degrees as the server publishes them."""

    def __init__(self, session, ns):
        self._lock = threading.Lock()
        self._position = None
        self._sub = session.declare_subscriber(f"{ns}/joint/position", self._on)

    def _on(self, sample):
        with self._lock:
            self._position = np.asarray(unpack(bytes(sample.payload)), dtype=float)

    def close(self):
        self._sub.undeclare()

    def degrees(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                if self._position is not None:
                    return self._position.copy()
            if time.monotonic() > deadline:
                raise RuntimeError("no joint/position sample")
            time.sleep(0.01)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--connect", default="tcp/127.0.0.1:7447")
    parser.add_argument("--namespace", default="qv")
    args = parser.parse_args()
    ns = args.namespace

    conf = zenoh.Config()
    conf.insert_json5("mode", json.dumps("peer"))
    conf.insert_json5("scouting/multicast/enabled", "false")
    conf.insert_json5("scouting/gossip/enabled", "false")
    conf.insert_json5("connect/endpoints", json.dumps([args.connect]))
    session = zenoh.open(conf)
    try:
        info = query(session, f"{ns}/robot/info")
        print(f"robot: {info.get('robot_name')} {info.get('robot_mechanism')}, "
              f"{info.get('number_of_joint')} joints")
        state = JointState(session, ns)

        # Servos on, holding the posture (a no-op when they are on already).
        assert query(session, f"{ns}/control/enable", "ON") == "OK"

        # Move the left elbow by 0.2 rad: commands are radians, all 32 joints; the others hold.
        start = np.radians(state.degrees())
        target = start.copy()
        target[LEFT_ELBOW] -= 0.2
        publisher = session.declare_publisher(f"{ns}/control/joints/position")
        publisher.put(pack(target))
        deadline = time.monotonic() + 3.0
        while abs(math.radians(state.degrees()[LEFT_ELBOW]) - target[LEFT_ELBOW]) > 0.005:
            if time.monotonic() > deadline:
                print("the elbow did not follow")
                return 1
            time.sleep(0.01)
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
        deadline = time.monotonic() + 3.0
        while np.max(np.abs(np.radians(state.degrees()[LEFT_ARM]) - start[LEFT_ARM])) > 0.005:
            if time.monotonic() > deadline:
                print("the arm did not follow the plan")
                return 1
            time.sleep(0.01)
        print(f"left arm back at {np.round(state.degrees()[LEFT_ARM], 2)} deg")
        publisher.undeclare()
        state.close()
        return 0
    finally:
        # The program ends next and its session with it: zenoh 0.11's Python binding can wait
        # on its own threads when a session is closed or at interpreter exit, so the program
        # leaves at once (below) instead.
        sys.stdout.flush()


if __name__ == "__main__":
    os._exit(main())
