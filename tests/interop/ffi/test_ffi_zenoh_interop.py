"""A Python zenoh 0.11 client against the C++ interop_echo_server.

The server decodes float64 arrays published with msgpack-numpy, answers
queries about them, echoes arrays back in msgpack-numpy form and replies
errors as raw UTF-8 text. Everything runs on 127.0.0.1.
"""

import json
import os
import select
import subprocess
import sys
import time

import msgpack
import msgpack_numpy
import numpy as np
import pytest
import zenoh

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "support"))
from loopback import free_port  # noqa: E402

PREFIX = "velmora/interop"
FAILURE_TEXT = "joint limit exceeded: 1.5 rad > 1.2 rad (Δ=0.3)"


def pack(array):
    return msgpack.packb(array, default=msgpack_numpy.encode)


@pytest.fixture(scope="module")
def server():
    program = os.environ["VELMORA_INTEROP_ECHO_SERVER"]
    port = free_port()
    proc = subprocess.Popen(
        [program, "--port", str(port), "--lifetime-s", "120"],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 30)
        assert ready and proc.stdout.readline().strip() == "ready", "server did not start"
        yield proc, port
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.fixture(scope="module")
def session(server):
    _, port = server
    conf = zenoh.Config()
    conf.insert_json5("mode", json.dumps("peer"))
    conf.insert_json5("scouting/multicast/enabled", "false")
    conf.insert_json5("listen/endpoints", json.dumps(["tcp/127.0.0.1:0"]))
    conf.insert_json5("connect/endpoints", json.dumps([f"tcp/127.0.0.1:{port}"]))
    s = zenoh.open(conf)
    yield s
    s.close()


def get(session, selector, value=None, timeout=5.0):
    return list(session.get(selector, zenoh.Queue(), value=value, timeout=timeout))


def get_until_answered(session, selector, value=None, deadline_s=20.0):
    """The server's queryable reaches this peer asynchronously."""
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        replies = get(session, selector, value)
        if replies:
            return replies
        time.sleep(0.05)
    pytest.fail(f"no reply to {selector}")


@pytest.mark.parametrize("shape", [(32,), (4, 8)], ids=["1d", "2d"])
def test_published_array_is_decoded_by_the_server(session, shape):
    array = np.linspace(-1.5, 2.5, int(np.prod(shape))).reshape(shape)
    publisher = session.declare_publisher(f"{PREFIX}/array")
    deadline = time.monotonic() + 20
    summary = None
    while time.monotonic() < deadline:
        publisher.put(pack(array))
        replies = get(session, f"{PREFIX}/summary")
        if replies and replies[0].is_ok:
            summary = msgpack.unpackb(replies[0].ok.payload)
            if summary["shape"] == list(shape):
                break
        time.sleep(0.05)
    publisher.undeclare()
    assert summary is not None and summary["shape"] == list(shape)
    assert summary["first"] == array.flat[0]
    assert summary["sum"] == pytest.approx(float(array.sum()), rel=1e-12, abs=1e-12)


def test_query_payload_array_is_echoed_doubled_in_msgpack_numpy_form(session):
    array = np.array([0.0, -1.25, 3.5, 1e300, -0.0, np.pi])
    replies = get_until_answered(session, f"{PREFIX}/echo", pack(array))
    assert len(replies) == 1 and replies[0].is_ok
    payload = replies[0].ok.payload
    # Byte for byte what msgpack-numpy writes, so Python peers read it as their own.
    assert payload == pack(array * 2)
    decoded = msgpack.unpackb(payload, object_hook=msgpack_numpy.decode)
    np.testing.assert_array_equal(decoded, array * 2)
    assert decoded.dtype == np.float64


def test_error_reply_is_raw_utf8_text(session):
    replies = get_until_answered(session, f"{PREFIX}/fail")
    assert len(replies) == 1 and not replies[0].is_ok
    assert replies[0].err.payload.decode("utf-8") == FAILURE_TEXT


@pytest.mark.parametrize(
    "payload, text",
    [
        (b"\x01\x02", "payload is not a float64 array: not a map"),
        (pack(np.arange(3, dtype=np.int32)), "payload is not a float64 array: type is not <f8"),
        (None, "echo needs a float64 array as query payload"),
    ],
    ids=["not-msgpack", "int32-array", "no-payload"],
)
def test_bad_echo_payload_gets_an_error_reply(session, payload, text):
    replies = get_until_answered(session, f"{PREFIX}/echo", payload)
    assert len(replies) == 1 and not replies[0].is_ok
    assert replies[0].err.payload.decode("utf-8") == text


def test_server_stops_on_request(server, session):
    proc, _ = server
    get_until_answered(session, f"{PREFIX}/stop")
    assert proc.wait(timeout=30) == 0
