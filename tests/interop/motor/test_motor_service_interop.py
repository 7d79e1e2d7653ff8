"""A Python zenoh 0.11 client against the motor service (velmora-qvx-motor) running on the
simulated devices (velmora-device-sim). Devices have the robot's addresses 192.168.137.x;
the address map sends them to a loopback /24 drawn for the run (127.a.b.x). zenoh runs over tcp
on 127.0.0.1, scouting off.
"""

import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import msgpack
import msgpack_numpy
import numpy as np
import pytest
import zenoh

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "support"))
from loopback import OffLoopbackWatch, free_loopback_subnet, free_port  # noqa: E402

STATUS_OK = b"\x81\xa6status\xa2OK"
# The segment's devices and the address map to the loopback subnet `network`.
TABLE = """
device_link:
  bind_ip: 127.0.0.1
  broadcast_ip: 192.168.137.255
  discovery_timeout: 0.3
  address_map:
    - {{robot: 192.168.137.0/24, wire: {network}.0/24}}
devices:
  - {{name: hip, ip: 192.168.137.11, type: actuator, max_velocity: 1.0}}
  - {{name: knee, ip: 192.168.137.12, type: actuator, max_velocity: 6.0}}
  - {{name: hip_encoder, ip: 192.168.137.170, type: abs_encoder, position: 0.05}}
"""


class Lines:
    """The output lines of a process, read on a thread of their own."""

    def __init__(self, proc):
        self.queue = queue.Queue()
        threading.Thread(target=self._read, args=(proc.stdout,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.queue.put(line)

    def wait_for(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            try:
                line = self.queue.get(timeout=0.2)
            except queue.Empty:
                continue
            seen.append(line)
            if text in line:
                return line
        pytest.fail(f"no line with {text!r}; got {seen!r}")


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@pytest.fixture(scope="module")
def segment(tmp_path_factory):
    """The devices of TABLE simulated on a loopback subnet drawn for the run: the table's file."""
    table = tmp_path_factory.mktemp("motor") / "segment.yaml"
    table.write_text(TABLE.format(network=free_loopback_subnet()))
    sim = subprocess.Popen(
        [os.environ["VELMORA_DEVICE_SIM"], "--devices", str(table)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        Lines(sim).wait_for("devices; discovery at")
        yield table
    finally:
        stop(sim)


@pytest.fixture(scope="module")
def service(segment):
    port = free_port()
    motor = None
    try:
        motor = subprocess.Popen(
            [os.environ["VELMORA_MOTOR_SERVICE"], "--config", str(segment),
             "--listen", f"tcp/127.0.0.1:{port}", "--no-scouting"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = Lines(motor).wait_for("Motor service ready")
        assert "3 devices" in line
        yield motor, port
        assert motor.poll() is None, "the motor service ended"
    finally:
        if motor is not None:
            stop(motor)


@pytest.fixture(scope="module")
def session(service):
    _, port = service
    s = open_peer(port)
    # The service's queryables reach this peer asynchronously.
    deadline = time.monotonic() + 20
    while not get(s, "qv/motor/position/254"):
        assert time.monotonic() < deadline, "the motor service does not answer"
        time.sleep(0.05)
    yield s
    s.close()


def open_peer(port):
    """A zenoh session on loopback, scouting off, connected to the service at `port`."""
    conf = zenoh.Config()
    conf.insert_json5("mode", json.dumps("peer"))
    conf.insert_json5("scouting/multicast/enabled", "false")
    conf.insert_json5("scouting/gossip/enabled", "false")
    conf.insert_json5("listen/endpoints", json.dumps(["tcp/127.0.0.1:0"]))
    conf.insert_json5("connect/endpoints", json.dumps([f"tcp/127.0.0.1:{port}"]))
    return zenoh.open(conf)


def get(session, selector, value=None, consolidation=None, timeout=5.0):
    consolidation = consolidation or zenoh.QueryConsolidation.NONE()
    return list(session.get(selector, zenoh.Queue(), value=value,
                            consolidation=consolidation, timeout=timeout))


def oks(replies):
    return [(str(r.ok.key_expr), r.ok.payload) for r in replies if r.is_ok]


def errors(replies):
    return [r.err.payload.decode("utf-8") for r in replies if not r.is_ok]


def read_back(session, kind, motor):
    replies = get(session, f"qv/motor/{kind}/{motor}")
    assert oks(replies)[1:] == [(f"qv/motor/{kind}/{motor}", STATUS_OK)]
    return msgpack.unpackb(oks(replies)[0][1])


def test_info_of_discovered_devices(session):
    replies = get(session, "qv/motor/info/11")
    (key, info), status = oks(replies)
    assert key == "qv/motor/info/11" and status == ("qv/motor/info/11", STATUS_OK)
    assert isinstance(msgpack.unpackb(info), dict)
    # The encoder answers on its own control port.
    (_, info), _ = oks(get(session, "qv/motor/info/170"))
    assert isinstance(msgpack.unpackb(info), dict)
    # A querier that accepts replies on any key gets the status on the command's key.
    keys = sorted(k for k, _ in oks(get(session, "qv/motor/info/12?_anyke")))
    assert keys == ["qv/motor/info", "qv/motor/info/12"]
    # A querier with zenoh's default consolidation keeps the information reply.
    default = list(session.get("qv/motor/info/12", zenoh.Queue(), timeout=5.0))
    assert len(oks(default)) == 1 and isinstance(msgpack.unpackb(oks(default)[0][1]), dict)


def test_enable_setpoint_followed_readings_change_disable_reboot(session):
    assert oks(get(session, "qv/motor/enable/11")) == [("qv/motor/enable/11", STATUS_OK)]
    start = read_back(session, "position", 11)
    target = start + 0.6
    assert oks(get(session, "qv/motor/position/11", msgpack.packb(target))) == [
        ("qv/motor/position/11", STATUS_OK)]
    # At 1 rad/s the move takes 0.6 s; the readings follow it pass by pass.
    positions = []
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        p = read_back(session, "position", 11)
        if not positions or p != positions[-1]:
            positions.append(p)
        if abs(p - target) < 1e-4:
            break
        time.sleep(0.01)
    assert positions[-1] == pytest.approx(target, abs=1e-4)
    assert len(positions) >= 5
    assert positions == sorted(positions)
    # The velocity reading comes from a pass of its own, which may lag the position's by one.
    deadline = time.monotonic() + 2
    while read_back(session, "velocity", 11) != pytest.approx(0.0, abs=1e-6):
        assert time.monotonic() < deadline, "the velocity never settled at 0"
        time.sleep(0.01)

    # A numpy scalar from msgpack-numpy is a number too.
    value = msgpack.packb(np.float32(start), default=msgpack_numpy.encode)
    assert oks(get(session, "qv/motor/position/11", value)) == [
        ("qv/motor/position/11", STATUS_OK)]

    assert oks(get(session, "qv/motor/disable/11")) == [("qv/motor/disable/11", STATUS_OK)]
    assert oks(get(session, "qv/motor/reboot/11")) == [("qv/motor/reboot/11", STATUS_OK)]
    # Reboot clears the reading until the next pass reads the device again.
    assert read_back(session, "torque", 11) == 0.0


@pytest.mark.parametrize(
    "selector, value, expected",
    [
        ("qv/motor/position/12", b"", ["INVALID"]),
        ("qv/motor/position/12", b"\xc1", ["INVALID"]),
        ("qv/motor/velocity/12", msgpack.packb([1.0]), ["INVALID"]),
        ("qv/motor/torque/12", msgpack.packb("nan"), ["INVALID"]),
        ("qv/motor/torque/12", msgpack.packb(1e300), ["INVALID"]),
        ("qv/motor/*/12", None, ["INVALID"] * 7),
        ("qv/motor/enable/x", None, ["INVALID"]),
        ("qv/motor/enable/300", None, ["INVALID"]),
        ("qv/motor/torque/255", msgpack.packb(1.0), ["INVALID"]),
        ("qv/motor/info/99", None, ["Failed to read motor 99."]),
    ],
    ids=["empty", "not-msgpack", "list", "nan", "too-large", "unknown-command", "id-not-number",
         "id-beyond-address", "broadcast", "no-device"],
)
def test_bad_input_gets_an_error_and_the_service_goes_on(service, session, selector, value,
                                                         expected):
    replies = get(session, selector, value)
    assert errors(replies) == expected
    assert oks(replies) == []
    proc, _ = service
    assert proc.poll() is None
    assert read_back(session, "position", 12) == pytest.approx(0.0, abs=1e-6)


@pytest.mark.parametrize("stop_signal", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_simulate_serves_every_device_of_the_configured_robot_until_a_stop_signal(stop_signal):
    # The QV1 T1 of its configuration: 32 actuators and 15 absolute encoders, started by the
    # service itself on a free loopback subnet. Ctrl-C, a supervisor's SIGTERM and a closed
    # terminal's SIGHUP end it alike, with status 0.
    config = os.path.join(os.path.dirname(__file__), "..", "..", "..", "config", "qv1_t1.yaml")
    port = free_port()
    motor = subprocess.Popen(
        [os.environ["VELMORA_MOTOR_SERVICE"], "--config", config, "--simulate",
         "--listen", f"tcp/127.0.0.1:{port}", "--no-scouting"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        assert "47 devices" in Lines(motor).wait_for("Motor service ready")
        s = open_peer(port)
        deadline = time.monotonic() + 20
        while not oks(get(s, "qv/motor/info/70")):
            assert motor.poll() is None, "the motor service ended"
            assert time.monotonic() < deadline, "the motor service does not answer"
            time.sleep(0.05)
        for device in (70, 170):  # an actuator and an encoder
            (key, info), status = oks(get(s, f"qv/motor/info/{device}"))
            assert key == f"qv/motor/info/{device}" and status[1] == STATUS_OK
            assert isinstance(msgpack.unpackb(info), dict)
        s.close()
        motor.send_signal(stop_signal)
        assert motor.wait(timeout=15) == 0
    finally:
        stop(motor)


@pytest.mark.parametrize("devices", ["simulate", "address-map"])
def test_devices_on_loopback_with_no_endpoint_bind_nothing_off_loopback(devices, segment,
                                                                         tmp_path):
    # Devices simulated on this machine, by the service itself or by a segment that the file's
    # address map sends every device to: zenoh's own defaults (a listener on every interface,
    # multicast scouting) would open the service to other machines; it listens on
    # tcp/127.0.0.1:7450 instead and scouts nothing. Its device link, discovery included, binds
    # to loopback though the file names no bind_ip. Sampled from the spawn on: the discovery
    # socket lives only while discovery collects replies, before the service is up.
    if devices == "simulate":
        config = os.path.join(os.path.dirname(__file__), "..", "..", "..", "config",
                              "qv1_t1.yaml")
        args, count, probe = ["--config", config, "--simulate"], 47, 70
    else:
        config = tmp_path / "no_bind_ip.yaml"
        config.write_text(segment.read_text().replace("  bind_ip: 127.0.0.1\n", ""))
        assert "bind_ip" not in config.read_text()
        args, count, probe = ["--config", str(config)], 3, 11
    motor = subprocess.Popen([os.environ["VELMORA_MOTOR_SERVICE"], *args],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    watch = OffLoopbackWatch(motor.pid)
    try:
        assert f"{count} devices" in Lines(motor).wait_for("Motor service ready")
        s = open_peer(7450)
        deadline = time.monotonic() + 20
        while not oks(get(s, f"qv/motor/info/{probe}")):
            assert motor.poll() is None, "the motor service ended"
            assert time.monotonic() < deadline, "the motor service does not answer on 7450"
            time.sleep(0.05)
        s.close()
        assert watch.stop() == []
        motor.send_signal(signal.SIGINT)
        assert motor.wait(timeout=15) == 0
    finally:
        watch.stop()
        stop(motor)
