"""docs/protocol_example.py, the protocol page's client, run as a user runs it: against the server
as `make run` starts it, and after a client left the arm forward under its load, it moves the
elbow, streams a movej plan and ends with status 0; under a namespace the server does not serve,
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


def leave_the_arm_forward(session, ns):
    """The left arm held forward as the protocol page holds it (shoulder pitch -1.0 rad, elbow
    -0.6 rad, by PD position commands), settled under its weight."""
    state = LatestState(session, ns, ("joint/position",))
    target = np.radians(state.get("joint/position", timeout=10.0))
    target[18], target[21] = -1.0, -0.6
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
    # A peer that streams joint states and answers robot/info, but refuses servo on: the
    # example fails while its state subscriber is declared, which must not keep it from ending.
    port = free_port()
    conf = zenoh.Config()
    conf.insert_json5("mode", json.dumps("peer"))
    conf.insert_json5("scouting/multicast/enabled", "false")
    conf.insert_json5("scouting/gossip/enabled", "false")
    conf.insert_json5("listen/endpoints", json.dumps([f"tcp/127.0.0.1:{port}"]))
    session = zenoh.open(conf)
    ns = NS + "refuse"
    info = pack({"robot_name": "QV1", "robot_mechanism": "T1", "number_of_joint": 32})
    queryables = [
        session.declare_queryable(f"{ns}/robot/info",
                                  lambda q: q.reply(zenoh.Sample(f"{ns}/robot/info", info))),
        session.declare_queryable(f"{ns}/control/enable",
                                  lambda q: q.reply_err("servo on refused: emergency stop")),
    ]
    done = threading.Event()

    def stream():
        while not done.wait(0.0025):
            session.put(f"{ns}/joint/position", pack([0.0] * 32))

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
