"""docs/protocol_example.py, the protocol page's client, run as a user runs it: against the server
as `make run` starts it, and after a client left the arm forward under its load, it moves the
elbow, streams a movej plan and ends with status 0; run again and again, on the T1 and the T2, it
leaves the robot where the run before left it; under a namespace the server does not serve,
it says at once that no server answered the key; against a peer that refuses it midway, it ends
with status 1 and the peer's reason, in bounded time."""

import json
import math
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import zenoh

from server_rig import LatestState, ROOT, free_port, open_session, pack, start_server, stop

NS = f"ex{os.getpid()}"
EXAMPLE = os.path.join(ROOT, "docs", "protocol_example.py")


def run_example(port, ns, timeout=60):
    """The example's run; one that has not ended after `timeout` seconds fails the test with the
    stacks of its threads."""
    proc = subprocess.Popen(
        [sys.executable, EXAMPLE, "--connect", f"tcp/127.0.0.1:{port}", "--namespace", ns],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONFAULTHANDLER="1"))
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGABRT)  # the fault handler writes every thread's stack
        out, err = proc.communicate()
        raise AssertionError(f"the example hangs after {timeout} s:\n{out}\n{err}") from None
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def leave_the_arm_forward(session, ns, head_pitch=None):
    """The left arm held forward as the protocol page holds it (shoulder pitch -1.0 rad, elbow
    -0.6 rad, by PD position commands), settled under its weight; the joint `head_pitch`, when
    given, held 1 degree off where it was."""
    state = LatestState(session, ns, ("joint/position",))
    target = np.radians(state.get("joint/position", timeout=10.0))
    target[18], target[21] = -1.0, -0.6
    if head_pitch is not None:
        target[head_pitch] += math.radians(1.0)
    session.put(f"{ns}/control/joints/position", pack(target))
    time.sleep(2.0)
    shoulder = math.radians(state.get("joint/position")[18])
    state.close()
    # It settles short of its target by its load over its kp: several degrees.
    assert -1.0 + 0.03 < shoulder < -0.8, math.degrees(shoulder)


@pytest.mark.parametrize("posture", ["as the server holds it", "the left arm forward"])
def test_the_protocol_example_runs_against_the_server(tmp_path, posture):
    port = free_port()
    proc, lines = start_server(tmp_path, port, NS, "--set-home", "--servo-on")
    try:
        def alive():
            assert proc.poll() is None, "the server ended:\n" + lines.text()[-4000:]

        session = open_session(port, NS, alive)
        if posture == "the left arm forward":
            leave_the_arm_forward(session, NS)
        session.close()
        example = run_example(port, NS)
        assert example.returncode == 0, example.stdout + example.stderr
        out = example.stdout
        assert "robot: QV1 T1, 32 joints" in out, out
        assert "elbow at" in out and "movej plan:" in out and "left arm back at" in out, out
        alive()
    finally:
        stop(proc)


def resting_posture(session, ns, timeout=10.0):
    """Every joint's position (degrees) once none has moved more than 0.005 degrees over 0.5 s."""
    state = LatestState(session, ns, ("joint/position",))
    deadline = time.monotonic() + timeout
    last = state.get("joint/position", timeout=5.0)
    while True:
        time.sleep(0.5)
        now = state.get("joint/position")
        if np.max(np.abs(now - last)) < 0.005:
            state.close()
            return now
        assert time.monotonic() < deadline, f"not at rest: {np.max(np.abs(now - last))} deg"
        last = now


# A new user runs the example again and again against a server that stays up. Each run that
# held the posture it read lowered every loaded joint by its sag, and the next run held it lower
# still: from the arm forward the T1's shoulder pitch fell 4.6 degrees a run and the waist pitch,
# which the example never moves, 1.7 to 2.3 degrees a run. Each run must end where the run before
# it ended, the linkage joints (ankles, wrists, the T2's neck) and the head held off its rest
# included.
@pytest.mark.parametrize("config, mechanism, head_pitch", [
    ("qv1_t1_server.yaml", "T1", 16),
    ("qv1_t2_server.yaml", "T2", 15),
], ids=["T1", "T2"])
def test_runs_back_to_back_leave_the_robot_where_the_first_left_it(tmp_path, config, mechanism,
                                                                   head_pitch):
    port = free_port()
    proc, lines = start_server(tmp_path, port, NS, "--set-home", "--servo-on",
                               config=os.path.join(ROOT, "config", config))
    try:
        def alive():
            assert proc.poll() is None, "the server ended:\n" + lines.text()[-4000:]

        session = open_session(port, NS, alive)
        leave_the_arm_forward(session, NS, head_pitch)
        ended = []
        for run in range(4):
            example = run_example(port, NS)
            assert example.returncode == 0, f"run {run + 1}:\n{example.stdout}{example.stderr}"
            assert f"robot: QV1 {mechanism}, 32 joints" in example.stdout, example.stdout
            ended.append(resting_posture(session, NS))
        alive()
        session.close()
    finally:
        stop(proc)
    first = ended[0]
    for run, posture in enumerate(ended[1:], start=2):
        drift = np.abs(posture - first)
        assert drift.max() < 0.5, (
            f"run {run} ended {drift.max():.2f} deg from where run 1 left joint "
            f"{int(drift.argmax())}: {np.round(posture - first, 2).tolist()}")


def test_under_a_namespace_nobody_serves_the_example_names_the_key_at_once(tmp_path):
    port = free_port()
    proc, lines = start_server(tmp_path, port, NS, "--set-home", "--servo-on")
    try:
        def alive():
            assert proc.poll() is None, "the server ended:\n" + lines.text()[-4000:]

        open_session(port, NS, alive).close()
        start = time.monotonic()
        example = run_example(port, NS + "other")
        took = time.monotonic() - start
        alive()
    finally:
        stop(proc)
    assert example.returncode == 1, example.stdout + example.stderr
    assert example.stderr.startswith(f"error: no server answered {NS}other/robot/info"), \
        example.stderr
    assert "no reply within" not in example.stderr, example.stderr
    assert took < 8.0, took  # not the query's 10 s time-out


def test_the_example_ends_with_the_reason_when_refused_after_subscribing():
    # A peer that streams joint states and answers robot/info and control/gains, but refuses
    # servo on: the example fails while its state subscribers are declared, which must not keep
    # it from ending.
    port = free_port()
    conf = zenoh.Config()
    conf.insert_json5("mode", json.dumps("peer"))
    conf.insert_json5("scouting/multicast/enabled", "false")
    conf.insert_json5("scouting/gossip/enabled", "false")
    conf.insert_json5("listen/endpoints", json.dumps([f"tcp/127.0.0.1:{port}"]))
    session = zenoh.open(conf)
    ns = NS + "refuse"
    info = pack({"robot_name": "QV1", "robot_mechanism": "T1", "number_of_joint": 32})
    gains = pack({"pd_control_kp": [10.0] * 32, "pd_control_kd": [1.0] * 32})
    queryables = [
        session.declare_queryable(f"{ns}/robot/info",
                                  lambda q: q.reply(zenoh.Sample(f"{ns}/robot/info", info))),
        session.declare_queryable(f"{ns}/control/gains",
                                  lambda q: q.reply(zenoh.Sample(f"{ns}/control/gains", gains))),
        session.declare_queryable(f"{ns}/control/enable",
                                  lambda q: q.reply_err("servo on refused: emergency stop")),
    ]
    done = threading.Event()

    def stream():
        while not done.wait(0.0025):
            session.put(f"{ns}/joint/position", pack([0.0] * 32))
            session.put(f"{ns}/joint/effort", pack([0.0] * 32))

    streamer = threading.Thread(target=stream, daemon=True)
    streamer.start()
    try:
        example = run_example(port, ns)
    finally:
        done.set()
        streamer.join()
        for queryable in queryables:
            queryable.undeclare()
    assert example.returncode == 1, example.stdout + example.stderr
    assert "error: " in example.stderr and "servo on refused: emergency stop" in example.stderr, \
        example.stderr
    assert "Traceback" not in example.stderr, example.stderr


def test_the_example_without_a_server_says_so_in_one_line():
    port = free_port()  # nothing listens there
    example = run_example(port, NS + "none")
    assert example.returncode == 1, example.stdout + example.stderr
    assert example.stdout == "", example.stdout
    assert example.stderr.startswith(
        f"error: cannot open a zenoh session to tcp/127.0.0.1:{port}: "), example.stderr
    assert example.stderr.count("\n") == 1, example.stderr
