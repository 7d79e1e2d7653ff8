"""A Python zenoh 0.11 client (msgpack, msgpack-numpy) against the robot server
(velmora-qvx-server) running a simulated QV1 T1 on loopback devices.

Every key of the server's protocol is asked or sent: the published state (keys, payload form,
rate), the two command subscriptions and the eleven queryables with their success and error
replies, compared byte for byte where the reply is fixed. Bad input on every key (no payload,
wrong type, wrong length, NaN, a msgpack header announcing 2**32 elements, unknown keys) must be
answered with the server's error text, or dropped where the server drops it, while the server
keeps its rate and the robot does not move.

zenoh runs over tcp on 127.0.0.1 with scouting off; the devices are simulated on 127.0.0.x.
"""

import bisect
import concurrent.futures
import json
import math
import os
import queue
import subprocess
import sys
import threading
import time

import msgpack
import msgpack_numpy
import numpy as np
import pytest
import zenoh

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
CONFIG = os.path.join(ROOT, "config", "qv1_t1_server.yaml")

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from loopback import free_port  # noqa: E402
NS = f"it{os.getpid()}"
FREQ = 400
STATE_KEYS = {
    "imu/quat", "imu/euler_angle", "imu/angular_velocity", "imu/acceleration",
    "joint/position", "joint/velocity", "joint/effort", "joint/current",
    "base/estimate_xyz", "base/estimate_xyz_vel",
}
GAIN_NAMES = ["position_control_kp", "velocity_control_kp", "velocity_control_ki",
              "pd_control_kp", "pd_control_kd"]
OK = b"\xa2OK"                       # msgpack "OK"
STATUS_OK = b"\x81\xa6status\xa2OK"  # msgpack {"status": "OK"}
HUGE_ARRAY = b"\xdd\xff\xff\xff\xff"  # an array32 header announcing 2**32 - 1 elements, no body
HUGE_MAP = b"\xdf\xff\xff\xff\xff"


def pack(value):
    return msgpack.packb(value, default=msgpack_numpy.encode)


def unpack(data):
    return msgpack.unpackb(data, object_hook=msgpack_numpy.decode)


def unpack_pairs(data):
    """A map as its list of (key, value) pairs, in wire order."""
    return msgpack.unpackb(data, object_pairs_hook=list, object_hook=None)


def canonical(data):
    """The payload as Python's msgpack with msgpack-numpy writes the same content."""
    return pack(unpack(data))


class Lines:
    """A process's output lines, read on a thread of their own and kept."""

    def __init__(self, proc):
        self.lines = []
        self._queue = queue.Queue()
        threading.Thread(target=self._read, args=(proc.stdout,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.lines.append(line)
            self._queue.put(line)

    def text(self):
        return "".join(self.lines)


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    run_dir = tmp_path_factory.mktemp("server")
    port = free_port()
    proc = subprocess.Popen(
        [os.environ["VELMORA_ROBOT_SERVER"], "--config", CONFIG, "--simulate", "--set-home",
         "--listen", f"tcp/127.0.0.1:{port}", "--namespace", NS, "--freq", str(FREQ)],
        cwd=run_dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = Lines(proc)
    try:
        yield proc, port, lines
        assert proc.poll() is None, "the server ended:\n" + lines.text()[-4000:]
    finally:
        stop(proc)


@pytest.fixture(scope="module")
def session(server):
    proc, port, lines = server
    conf = zenoh.Config()
    conf.insert_json5("mode", json.dumps("peer"))
    conf.insert_json5("scouting/multicast/enabled", "false")
    conf.insert_json5("scouting/gossip/enabled", "false")
    conf.insert_json5("listen/endpoints", json.dumps(["tcp/127.0.0.1:0"]))
    conf.insert_json5("connect/endpoints", json.dumps([f"tcp/127.0.0.1:{port}"]))
    deadline = time.monotonic() + 60
    s = None
    while s is None:
        try:
            s = zenoh.open(conf)
        except Exception:  # zenoh 0.11 raises an error type it does not export
            assert proc.poll() is None, "the server ended:\n" + lines.text()[-4000:]
            assert time.monotonic() < deadline, "the server does not listen"
            time.sleep(0.2)
    while not oks(get(s, f"{NS}/robot/info", timeout=1.0)):
        assert proc.poll() is None, "the server ended:\n" + lines.text()[-4000:]
        assert time.monotonic() < deadline, "the server does not answer"
        time.sleep(0.1)
    yield s
    s.close()


class StateRecorder:
    """Every state sample under the namespace: (monotonic receive time, key, payload)."""

    def __init__(self, session):
        self.samples = []
        self._lock = threading.Lock()
        self._sub = session.declare_subscriber(f"{NS}/**", self._on)

    def _on(self, sample):
        t = time.monotonic()
        key = str(sample.key_expr)[len(NS) + 1:]
        if key in STATE_KEYS:
            with self._lock:
                self.samples.append((t, key, bytes(sample.payload)))

    def close(self):
        # A subscriber left declared keeps zenoh's threads alive past the session.
        self._sub.undeclare()

    def since(self, t0):
        with self._lock:
            return [s for s in self.samples if s[0] >= t0]

    def latest(self, key):
        with self._lock:
            for t, k, p in reversed(self.samples):
                if k == key:
                    return unpack(p)
        return None

    def capable(self):
        """The rate this build keeps up undisturbed, measured now: a sanitized build ticks slower
        than FREQ, and a loaded machine slower still (a third of FREQ has been seen), so rates
        are held against this. This itself only has to be a loop that runs: samples all through
        the window without a stall, and not above FREQ."""
        t0 = time.monotonic()
        rate = self.rate("joint/position", 1.0)
        times = [t for t, k, _ in self.since(t0) if k == "joint/position"]
        assert 0.1 * FREQ < rate < 1.1 * FREQ, rate
        assert np.diff(times).max() < 0.25, np.diff(times).max()
        return rate

    def rate(self, key, seconds=1.0):
        t0 = time.monotonic()
        time.sleep(seconds)
        times = [t for t, k, _ in self.since(t0) if k == key]
        return (len(times) - 1) / (times[-1] - times[0]) if len(times) > 1 else 0.0


@pytest.fixture(scope="module")
def states(session):
    rec = StateRecorder(session)
    deadline = time.monotonic() + 10
    while rec.latest("joint/position") is None:
        assert time.monotonic() < deadline, "no state published"
        time.sleep(0.05)
    yield rec
    rec.close()


def get(session, selector, value=None, timeout=10.0):
    return list(session.get(selector, zenoh.Queue(), value=value,
                            consolidation=zenoh.QueryConsolidation.NONE(), timeout=timeout))


def oks(replies):
    return [(str(r.ok.key_expr), bytes(r.ok.payload)) for r in replies if r.is_ok]


def errors(replies):
    return [bytes(r.err.payload).decode("utf-8") for r in replies if not r.is_ok]


def one_ok(session, key, value=None, timeout=10.0):
    """The payload of the one success reply of a query on `key`, and no error."""
    replies = get(session, f"{NS}/{key}", value, timeout)
    assert errors(replies) == []
    (got_key, payload), = oks(replies)
    assert got_key == f"{NS}/{key}"
    # Python writes the same content the same way: the server encodes as a Python peer does.
    assert canonical(payload) == payload
    return payload


def one_error(session, key, value=None, timeout=10.0):
    replies = get(session, f"{NS}/{key}", value, timeout)
    assert oks(replies) == []
    (text,) = errors(replies)
    return text


def measured_rad(states):
    return np.radians(states.latest("joint/position"))


# ---- published state -------------------------------------------------------------------------

def test_state_keys_payloads_and_rate(states):
    capable = states.capable()
    t0 = time.monotonic()
    time.sleep(1.0)
    samples = states.since(t0)
    assert {k for _, k, _ in samples} == STATE_KEYS
    for _, key, payload in samples[:40]:
        # msgpack-numpy's map: binary keys nd, type, kind, shape, data, in this order.
        pairs = unpack_pairs(payload)
        assert [k for k, _ in pairs] == [b"nd", b"type", b"kind", b"shape", b"data"], key
        assert dict(pairs)[b"type"] == "<f8" and dict(pairs)[b"kind"] == b""
        assert canonical(payload) == payload
    position = states.latest("joint/position")
    assert position.dtype == np.float64 and position.shape == (32,)
    assert states.latest("imu/quat").shape == (4,)
    assert states.latest("base/estimate_xyz").shape == (3,)
    # Every key at the server's rate.
    counts = {k: sum(1 for _, key, _ in samples if key == k) for k in STATE_KEYS}
    duration = samples[-1][0] - samples[0][0]
    for key, n in counts.items():
        assert n / duration > 0.8 * capable, (key, n / duration, capable)
        assert n / duration < 1.1 * FREQ, (key, n / duration)


def test_published_positions_are_degrees(session, states):
    # The kinematic model at the published positions converted from degrees gives the pose the
    # server's model holds for the measured state.
    q = measured_rad(states)
    at_current = unpack(one_ok(session, "forward_kinematics", pack({"chain_names": ["left_arm"]})))
    at_q = unpack(one_ok(session, "forward_kinematics",
                         pack({"chain_names": ["left_arm"], "q": q})))
    np.testing.assert_allclose(at_q[0], at_current[0], atol=2e-3)


# ---- info, servo, gains, modes ----------------------------------------------------------------

def test_robot_info_with_and_without_payload(session):
    plain = unpack(one_ok(session, "robot/info"))
    with_value = unpack(one_ok(session, "robot/info", pack("anything")))
    assert isinstance(plain, dict) and plain
    assert with_value.keys() == plain.keys()


def test_enable_replies_ok_and_holds_the_posture(session, states):
    assert one_ok(session, "control/enable", pack("ON")) == OK
    assert one_ok(session, "control/enable", pack("OFF")) == OK
    assert one_ok(session, "control/enable", pack("ON")) == OK
    before = measured_rad(states)
    time.sleep(0.5)
    np.testing.assert_allclose(measured_rad(states), before, atol=math.radians(0.5))


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, "Invalid value."),
        (pack("on"), "Invalid value on."),
        (pack("On"), "Invalid value On."),
        (pack(1), "Invalid value 1."),
    ],
    ids=["no-payload", "lower-case", "capitalised", "number"],
)
def test_enable_refuses_other_values(session, value, expected):
    assert one_error(session, "control/enable", value) == expected


def test_gains_read_set_and_read_back(session):
    read = one_ok(session, "control/gains")
    pairs = unpack_pairs(read)
    assert [k for k, _ in pairs] == GAIN_NAMES
    gains = unpack(read)
    assert all(len(gains[name]) == 32 for name in GAIN_NAMES)

    kp = np.full(32, 123.0)
    kd = [4.5] * 32
    reply = unpack(one_ok(session, "control/gains", pack({"pd_control_kp": kp, "pd_control_kd": kd})))
    assert list(reply) == GAIN_NAMES
    np.testing.assert_array_equal(reply["pd_control_kp"], kp)
    np.testing.assert_array_equal(reply["pd_control_kd"], kd)
    for name in GAIN_NAMES[:3]:
        np.testing.assert_array_equal(reply[name], gains[name])
    # Pairs are accepted too; invalid entries are skipped and the others applied.
    reply = unpack(one_ok(session, "control/gains", pack(
        [["pd_control_kp", gains["pd_control_kp"]], ["kp", [1.0] * 32],
         ["pd_control_kd", [1.0] * 31], ["velocity_control_ki", None]])))
    np.testing.assert_array_equal(reply["pd_control_kp"], gains["pd_control_kp"])
    np.testing.assert_array_equal(reply["pd_control_kd"], kd)
    np.testing.assert_array_equal(reply["velocity_control_ki"], gains["velocity_control_ki"])
    # Put the robot's gains back for the tests after this one.
    one_ok(session, "control/gains", pack({"pd_control_kd": gains["pd_control_kd"]}))


def test_modes_read_set_and_wrong_length(session):
    read = one_ok(session, "control/modes")
    assert read == b"\xdc\x00\x20" + b"\x09" * 32  # 32 x PD, as msgpack integers
    modes = [9] * 12 + [4] * 20
    assert unpack(one_ok(session, "control/modes", pack(modes))) == modes
    assert unpack(one_ok(session, "control/modes", pack([1] * 31))) == modes  # unchanged
    assert one_ok(session, "control/modes", pack([9] * 32)) == read


# ---- kinematics ---------------------------------------------------------------------------

def test_tf_list_one_frame_two_frames_and_errors(session):
    frames = unpack(one_ok(session, "tf/list", pack("ignored")))
    assert {"base_link", "left_end_effector_link", "right_end_effector_link",
            "head_yaw_link"} <= set(frames)
    # At given joint positions the swapped query is the inverse transform.
    q = np.full(32, 0.1)
    forward = unpack(one_ok(session, "tf/base_link/left_end_effector_link", pack(q)))
    backward = unpack(one_ok(session, "tf/left_end_effector_link/base_link", pack(q)))
    assert forward.shape == (4, 4) and forward.dtype == np.float64
    np.testing.assert_allclose(forward @ backward, np.eye(4), atol=1e-12)
    # At the measured state (which moves a little between two queries).
    current = unpack(one_ok(session, "tf/base_link/left_end_effector_link"))
    current_back = unpack(one_ok(session, "tf/left_end_effector_link/base_link"))
    np.testing.assert_allclose(current @ current_back, np.eye(4), atol=1e-6)
    assert not np.allclose(current, forward, atol=1e-3)  # q was used
    assert one_error(session, "tf/base_link/foo") == (
        "Failed to get transform: 'Frame foo not found in the robot.'")
    assert one_error(session, "tf/a/b/c") == "INVALID QUERY: ['a', 'b', 'c']"
    assert one_error(session, "tf") == "INVALID QUERY: []"


def test_forward_kinematics_chains_and_errors(session):
    poses = unpack(one_ok(session, "forward_kinematics",
                          pack({"chain_names": ["left_arm", "right_arm", "head"]})))
    assert len(poses) == 3 and all(p.shape == (4, 4) for p in poses)
    tf = unpack(one_ok(session, "tf/base_link/left_end_effector_link"))
    np.testing.assert_allclose(poses[0], tf, atol=1e-6)
    assert one_error(session, "forward_kinematics") == "Invalid value."
    assert one_error(session, "forward_kinematics", pack({"chain_names": ["arm"]})) == (
        "Failed to get forward kinematics: 'Chain arm not found in the robot.'")
    assert one_error(session, "forward_kinematics",
                     pack({"chain_names": ["left_arm"], "dt": 0.1})).startswith(
        "Failed to get forward kinematics: ")


def test_inverse_kinematics_solution_and_errors(session, states):
    pose = unpack(one_ok(session, "forward_kinematics", pack({"chain_names": ["left_arm"]})))[0]
    before = states.latest("joint/position")
    solution = unpack(one_ok(session, "inverse_kinematics", pack(
        {"chain_names": ["left_arm"], "targets": [pose], "convergence_threshold": 1e-3})))
    assert solution.shape == (32,) and solution.dtype == np.float64
    np.testing.assert_allclose(solution[18:25], measured_rad(states)[18:25], atol=0.05)
    assert one_error(session, "inverse_kinematics") == "Invalid value."
    assert one_error(session, "inverse_kinematics", pack(
        {"chain_names": ["left_arm"], "targets": [pose]})) == (
        "Failed to get inverse kinematics: 'convergence_threshold'")
    assert one_error(session, "inverse_kinematics", pack(
        {"chain_names": ["left_arm"], "targets": [np.zeros(3)], "convergence_threshold": 1e-3})
    ) == "Failed to get inverse kinematics: Invalid target shape: (3,)"
    assert one_error(session, "inverse_kinematics", pack(
        {"chain_names": ["left_arm"], "targets": [[0.0] * 7], "convergence_threshold": 1e-3})
    ).startswith("Failed to get inverse kinematics: ")
    # Without "move" nothing is commanded.
    time.sleep(0.2)
    np.testing.assert_allclose(states.latest("joint/position"), before, atol=0.5)


# ---- planned motions ------------------------------------------------------------------------

def test_movej_samples_and_errors(session, states):
    left = measured_rad(states)[18:25]
    target = left + 0.05
    (trajectory,) = unpack(one_ok(session, "control/movej",
                                  pack({"sides": ["left"], "positions": [target]})))
    assert len(trajectory) >= 1
    for positions, velocities in trajectory:
        assert positions.shape == (7,) and velocities.shape == (7,)
    np.testing.assert_allclose(trajectory[-1][0], target, atol=1e-6)
    np.testing.assert_allclose(trajectory[-1][1], np.zeros(7), atol=1e-6)
    right_target = measured_rad(states)[25:32] - 0.05
    both = unpack(one_ok(session, "control/movej", pack(
        {"sides": ["right", "left"], "positions": [right_target, target]})))
    assert len(both) == 2
    np.testing.assert_allclose(both[0][-1][0], right_target, atol=1e-6)
    np.testing.assert_allclose(both[1][-1][0], target, atol=1e-6)
    assert unpack(one_ok(session, "control/movej", pack({"sides": [], "positions": []}))) == []
    assert one_error(session, "control/movej") == "Invalid value."
    assert one_error(session, "control/movej",
                     pack({"sides": ["left", "up"], "positions": [left, left]})) == "Invalid side: up"
    assert one_error(session, "control/movej",
                     pack({"sides": [1], "positions": [left]})) == "Invalid side: 1"
    assert one_error(session, "control/movej",
                     pack({"sides": ["left"], "positions": [left], "speed": 1})).startswith(
        f"Failed service call on '{NS}/control/movej': ")


def test_movel_path_and_errors(session, states):
    pose = unpack(one_ok(session, "forward_kinematics", pack({"chain_names": ["left_arm"]})))[0]
    start = np.concatenate([pose[:3, 3], [0.0, 0.0, 0.0, 1.0]])
    # Keep the orientation the arm has: a quaternion from the rotation block.
    r = pose[:3, :3]
    w = math.sqrt(max(0.0, 1.0 + r[0, 0] + r[1, 1] + r[2, 2])) / 2.0
    if w > 1e-6:
        start[3:] = [(r[2, 1] - r[1, 2]) / (4 * w), (r[0, 2] - r[2, 0]) / (4 * w),
                     (r[1, 0] - r[0, 1]) / (4 * w), w]
    end = start.copy()
    end[2] += 0.02
    path = unpack(one_ok(session, "control/movel", pack(
        {"sides": ["left"], "start_poses": [start], "end_poses": [end], "dt": 0.01}), timeout=30))
    assert len(path) >= 1 and all(q.shape == (32,) for q in path)
    assert one_error(session, "control/movel") == "Invalid value."
    assert one_error(session, "control/movel", pack(
        {"sides": ["x"], "start_poses": [start], "end_poses": [end]})) == "Invalid side: x"
    assert one_error(session, "control/movel", pack(
        {"sides": [None], "start_poses": [start], "end_poses": [end]})) == "Invalid side: None"
    assert one_error(session, "control/movel", pack(
        {"sides": ["left"], "start_poses": [start]})).startswith(
        f"Failed service call on '{NS}/control/movel': ")


# ---- bad input on every key: answered or dropped, rate kept, nothing moves -----------------------

NAN32 = np.full(32, np.nan)
BAD_QUERIES = [
    # (key, payload, expected error text, or a prefix ending in ": ", or None for "no reply")
    ("control/enable", b"", "Failed to enable: "),
    ("control/enable", b"\xc1", "Failed to enable: "),
    ("control/enable", HUGE_ARRAY, "Failed to enable: "),
    ("control/gains", pack(3.5), "Failed to set gains: "),
    ("control/gains", pack({"pd_control_kp": 3.5}), "Failed to set gains: "),
    ("control/gains", HUGE_MAP, "Failed to set gains: "),
    ("control/modes", pack(3), "Failed to set modes: "),
    ("control/modes", pack(None), "Failed to set modes: "),
    ("control/modes", HUGE_ARRAY, "Failed to set modes: "),
    ("tf/base_link", pack("x"), "Failed to get transform: "),
    ("tf/base_link/left_end_effector_link", pack(np.zeros(5)), "Failed to get transform: "),
    ("tf/base_link/left_end_effector_link", pack(NAN32), "Failed to get transform: "),
    ("tf/base_link/left_end_effector_link", HUGE_ARRAY, "Failed to get transform: "),
    ("forward_kinematics", pack([1, 2]), "Failed to get forward kinematics: "),
    ("forward_kinematics", pack({"chain_names": ["left_arm"], "q": NAN32}),
     "Failed to get forward kinematics: "),
    ("forward_kinematics", HUGE_MAP, "Failed to get forward kinematics: "),
    ("inverse_kinematics", pack("x"), "Failed to get inverse kinematics: "),
    ("inverse_kinematics", pack({"chain_names": ["left_arm"], "targets": [np.full(7, np.nan)],
                                 "convergence_threshold": 1e-3}),
     "Failed to get inverse kinematics: "),
    ("inverse_kinematics", HUGE_ARRAY, "Failed to get inverse kinematics: "),
    ("control/movej", pack(1.0), f"Failed service call on '{NS}/control/movej': "),
    ("control/movej", pack({"sides": ["left"], "positions": [np.zeros(6)]}),
     f"Failed service call on '{NS}/control/movej': "),
    ("control/movej", pack({"sides": ["left"], "positions": [np.full(7, np.nan)]}),
     f"Failed service call on '{NS}/control/movej': "),
    ("control/movej", HUGE_MAP, f"Failed service call on '{NS}/control/movej': "),
    ("control/movel", pack([]), f"Failed service call on '{NS}/control/movel': "),
    ("control/movel", pack({"sides": ["left"], "start_poses": [np.zeros(7)],
                            "end_poses": [np.full(7, np.nan)]}),
     f"Failed service call on '{NS}/control/movel': "),
    ("control/movel", HUGE_ARRAY, f"Failed service call on '{NS}/control/movel': "),
    ("control/unknown", None, None),
    ("robot/unknown", pack(1), None),
]
BAD_COMMANDS = [
    ("control/joints/position", b""),
    ("control/joints/position", b"\xc1"),
    ("control/joints/position", pack("x")),
    ("control/joints/position", pack(np.zeros(31))),
    ("control/joints/velocity", pack([0.0] * 33)),
    ("control/joints/position", pack(NAN32)),
    ("control/joints/current", pack(np.full(32, np.inf))),
    ("control/joints/effort", HUGE_ARRAY),
    ("control/joints/Position", pack(np.zeros(32))),
    ("control/joints/torque", pack(np.zeros(32))),
    ("control/impedance", b""),
    ("control/impedance", pack([0.0] * 32)),
    ("control/impedance", pack({"position": np.zeros(32), "extra": 1})),
    ("control/impedance", pack({"velocity": np.zeros(32)})),
    ("control/impedance", pack({"position": NAN32})),
    ("control/impedance", HUGE_MAP),
]


def expect_error(text, expected):
    if expected.endswith(": ") or expected.endswith(" "):
        assert text.startswith(expected), (text, expected)
        assert len(text) > len(expected), text
    else:
        assert text == expected


@pytest.mark.parametrize("key, value, expected", BAD_QUERIES,
                         ids=[f"{k}-{i}" for i, (k, _, _) in enumerate(BAD_QUERIES)])
def test_bad_query_gets_the_error_text(session, key, value, expected):
    replies = get(session, f"{NS}/{key}", value, timeout=3.0)
    if expected is None:
        assert replies == [] or (oks(replies) == [] and errors(replies) == [])
        return
    assert oks(replies) == []
    (text,) = errors(replies)
    expect_error(text, expected)


class Watcher:
    """What the host did to the test and to the server while the state came: a thread that wakes
    every millisecond and keeps the times it ran, with how long the server's threads had waited
    for a core by then (their run delays, /proc's schedstat). Where it ran at most 5 ms apart, the
    host let this process run and no thread of it held the interpreter, so the state samples of
    that stretch came in as the server sent them; and what the server's threads waited for a
    core in a stretch is the host's share, not the server's doing."""

    PAUSE = 0.001
    WHOLE = 0.005

    def __init__(self, server_pid):
        self.times = []
        self.waited = []  # s, the server's threads' run delays summed
        self._files = []
        tasks = f"/proc/{server_pid}/task"
        for task in os.listdir(tasks):
            try:
                self._files.append(os.open(f"{tasks}/{task}/schedstat", os.O_RDONLY))
            except OSError:  # a thread that ended, or a kernel without schedstat
                pass
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _waited(self):
        total = 0
        for fd in self._files:
            try:
                total += int(os.pread(fd, 64, 0).split()[1])
            except (OSError, IndexError, ValueError):
                pass
        return total * 1e-9

    def _run(self):
        while not self._done.is_set():
            waited = self._waited()
            self.times.append(time.monotonic())
            self.waited.append(waited)
            time.sleep(self.PAUSE)

    def stop(self):
        self._done.set()
        self._thread.join()
        for fd in self._files:
            os.close(fd)

    def held(self, start, end):
        """How long the server held back the sample that ended [start, end] (seconds), less what
        its threads waited for a core meanwhile; None unless the watcher ran all through it, never
        more than WHOLE apart."""
        i = bisect.bisect_right(self.times, start)
        j = bisect.bisect_left(self.times, end)
        if i == 0 or j == len(self.times):
            return None
        if max(np.diff(self.times[i - 1:j + 1]), default=0.0) > self.WHOLE:
            return None
        return (end - start) - (self.waited[j] - self.waited[i - 1])


def longest_hold(times, watcher):
    """The longest the server held back the state between two samples, seen whole (seconds)."""
    held = [watcher.held(a, b) for a, b in zip(times, times[1:])]
    return max((h for h in held if h is not None), default=0.0)


# Bad input on every key, five times over, must not hold the tick: the state goes on coming. How
# many samples a second come during the burst is the host's share of the cores as much as the
# server's: a 2-core sanitizer build beside other tests got 160 a second during the burst against
# 257 just before, with no tick held. What is judged is the longest the state stopped, less what
# the server's threads waited for a core meanwhile, in stretches the test itself was let run all
# through, against 5 ticks (12.5 ms): a lock that the bad input's path holds holds the tick for as
# long. A burst of the host's own load can still stop the server once, so the burst is tried up
# to three times; only a tick held by the bad input stops every time.
HELD_TICK = 0.0125  # s


def test_bad_input_everywhere_keeps_the_rate_and_nothing_moves(server, session, states):
    assert one_ok(session, "control/enable", pack("ON")) == OK
    gains_before = one_ok(session, "control/gains")
    modes_before = one_ok(session, "control/modes")
    time.sleep(0.3)
    before = states.latest("joint/position")
    states.capable()
    proc, _, _ = server
    held = []
    for _ in range(3):
        watcher = Watcher(proc.pid)
        t0 = time.monotonic()
        for _ in range(5):
            for key, payload in BAD_COMMANDS:
                session.put(f"{NS}/{key}", payload)
            for key, value, _ in BAD_QUERIES:
                get(session, f"{NS}/{key}", value, timeout=0.5)
        time.sleep(0.2)  # the last sample's successor
        watcher.stop()
        times = [t for t, k, _ in states.since(t0) if k == "joint/position"]
        held.append(longest_hold(times, watcher))
        # Whatever the host: the state never stops for long.
        assert np.diff(times).max() < 0.25, np.diff(times).max()
        if held[-1] < HELD_TICK:
            break
    assert held[-1] < HELD_TICK, f"the state stopped {[round(h * 1e3, 1) for h in held]} ms"
    np.testing.assert_allclose(states.latest("joint/position"), before, atol=0.5)
    assert one_ok(session, "control/gains") == gains_before
    assert one_ok(session, "control/modes") == modes_before
    assert proc.poll() is None


def test_a_valid_command_moves_the_joint_it_names(session, states):
    # The check above means something: the same path with a good command moves the robot.
    assert one_ok(session, "control/enable", pack("ON")) == OK
    q = measured_rad(states)
    target = q.copy()
    target[21] += 0.05  # left elbow
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        session.put(f"{NS}/control/joints/position", pack(target))
        time.sleep(0.02)
        if abs(measured_rad(states)[21] - target[21]) < 0.01:
            break
    assert measured_rad(states)[21] == pytest.approx(target[21], abs=0.01)
    session.put(f"{NS}/control/joints/position", pack(q))


def test_impedance_samples_switch_the_upper_body_modes_a_joint_command_restores_them(session, states):
    modes_before = unpack(one_ok(session, "control/modes"))
    q = measured_rad(states)
    deadline = time.monotonic() + 5
    modes = modes_before
    while modes == modes_before and time.monotonic() < deadline:
        session.put(f"{NS}/control/impedance", pack({"position": q}))
        time.sleep(0.005)
        modes = unpack(one_ok(session, "control/modes"))
    assert modes != modes_before
    assert modes[:12] == modes_before[:12]  # the legs keep theirs
    assert sorted(set(modes[12:])) == [1, 9]  # current and PD on the upper body
    session.put(f"{NS}/control/joints/position", pack(measured_rad(states)))
    deadline = time.monotonic() + 5
    while modes != modes_before and time.monotonic() < deadline:
        time.sleep(0.02)
        modes = unpack(one_ok(session, "control/modes"))
    assert modes == modes_before


# ---- maintenance services, last: a reboot leaves the actuators to be switched on again ------------

def test_set_home_and_reboot_reply_status_ok_after_their_wait(session):
    # Each service has a worker of its own: asked at once, both wait out their 10 s side by side.
    def ask(key):
        t0 = time.monotonic()
        status = one_ok(session, key, pack("ignored"), timeout=60.0)
        return status, time.monotonic() - t0

    keys = ["control/set_home", "control/reboot"]
    with concurrent.futures.ThreadPoolExecutor(len(keys)) as pool:
        answers = dict(zip(keys, pool.map(ask, keys)))
    for key, (status, waited) in answers.items():
        assert status == STATUS_OK, key
        assert waited > 9.0, (key, waited)


def test_a_motor_query_on_another_segment_is_invalid(session):
    # "set_$*" reaches the set-home queryable only, with another last segment.
    assert one_error(session, "control/set_$*") == "INVALID"
