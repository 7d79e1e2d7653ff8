"""What the Python tests of the robot server share: starting the server program on simulated
devices, a zenoh 0.11 client session on 127.0.0.1 with scouting off, the payload codec and the
state as it is published."""

import json
import os
import queue
import subprocess
import sys
import threading
import time

import msgpack
import msgpack_numpy
import numpy as np
import zenoh

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
CONFIG = os.path.join(ROOT, "config", "qv1_t1_server.yaml")

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from loopback import free_port, port_is_free  # noqa: E402  (re-exported for the tests)


def pack(value):
    return msgpack.packb(value, default=msgpack_numpy.encode)


def unpack(data):
    return msgpack.unpackb(data, object_hook=msgpack_numpy.decode)


class Lines:
    """A process's output lines, read on a thread of their own and kept."""

    def __init__(self, stream):
        self.lines = []
        self._queue = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.lines.append(line)
            self._queue.put(line)

    def text(self):
        return "".join(self.lines)

    def wait_for(self, text, timeout):
        """Whether a line holding `text` came within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        if any(text in line for line in self.lines):
            return True
        while time.monotonic() < deadline:
            try:
                if text in self._queue.get(timeout=0.1):
                    return True
            except queue.Empty:
                pass
        return False


def start_server(run_dir, port, ns, *extra, config=CONFIG):
    """The server program on the simulated QV1 T1 (or the robot `config` names), with `extra`
    arguments."""
    proc = subprocess.Popen(
        [os.environ["VELMORA_ROBOT_SERVER"], "--config", config, "--simulate",
         "--listen", f"tcp/127.0.0.1:{port}", "--namespace", ns, *extra],
        cwd=run_dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return proc, Lines(proc.stdout)


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def open_session(port, ns, alive):
    """A client session that the server at `port` answers; `alive()` asserts it still runs."""
    conf = zenoh.Config()
    conf.insert_json5("mode", json.dumps("peer"))
    conf.insert_json5("scouting/multicast/enabled", "false")
    conf.insert_json5("scouting/gossip/enabled", "false")
    conf.insert_json5("listen/endpoints", json.dumps(["tcp/127.0.0.1:0"]))
    conf.insert_json5("connect/endpoints", json.dumps([f"tcp/127.0.0.1:{port}"]))
    deadline = time.monotonic() + 60
    session = None
    while session is None:
        try:
            session = zenoh.open(conf)
        except Exception:  # zenoh 0.11 raises an error type it does not export
            alive()
            assert time.monotonic() < deadline, "the server does not listen"
            time.sleep(0.2)
    # Every reply is taken, up to the query's end: a query left open hands its end to Python on
    # zenoh's thread later, which deadlocks with a session dropped under the GIL meanwhile.
    while not any(r.is_ok for r in list(session.get(f"{ns}/robot/info", zenoh.Queue(),
                                                    timeout=1.0))):
        alive()
        assert time.monotonic() < deadline, "the server does not answer"
        time.sleep(0.1)
    return session


def query(session, key, payload=None, timeout=10.0):
    """The one reply of a query: (ok, payload bytes)."""
    replies = list(session.get(key, zenoh.Queue(), value=payload, timeout=timeout))
    assert len(replies) == 1, f"{key}: {len(replies)} replies"
    reply = replies[0]
    if reply.is_ok:
        return True, bytes(reply.ok.payload)
    return False, bytes(reply.err.payload)


class LatestState:
    """The latest sample of the state keys `keys` (key expressions under the namespace), with its
    receive time. A test names the keys it reads: the server publishes ten at 400 Hz, and
    decoding them all costs the client a fifth of a core that a loaded machine takes from the
    server."""

    def __init__(self, session, ns, keys=("**",)):
        self._ns = ns
        self._lock = threading.Lock()
        self._latest = {}
        self._subs = [session.declare_subscriber(f"{ns}/{key}", self._on) for key in keys]

    def _on(self, sample):
        key = str(sample.key_expr)[len(self._ns) + 1:]
        if key.startswith(("joint/", "imu/", "base/")):
            value = unpack(bytes(sample.payload))
            with self._lock:
                self._latest[key] = (time.monotonic(), np.asarray(value, dtype=float))

    def get(self, key, newer_than=None, timeout=2.0):
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                item = self._latest.get(key)
            if item is not None and (newer_than is None or item[0] > newer_than):
                return item[1]
            assert time.monotonic() < deadline, f"no {key} sample"
            time.sleep(0.002)

    def close(self):
        for sub in self._subs:
            sub.undeclare()
