"""State publish -> Python receive latency of the robot server, next to a bare zenoh publisher ->
Python subscriber of the same generation (zenoh 0.11), both on loopback.

    python state_latency.py --server build/release/src/velmora_qvx/sdk/server/velmora-qvx-server \
        --probe build/release/bench/interop/state_latency_probe [--seconds 5]

The bare publisher stamps its put time (CLOCK_MONOTONIC) into the payload, so its latency is
read directly. The server's payload carries no stamp: a bare C++ subscriber (the probe) receives
the same samples, and a Python sample's latency is its receive time minus the probe's receive
time of the same sample (the latest probe reception before it; samples are 2.5 ms apart, far
more than the latency), plus the probe's own latency measured on the bare publisher. Prints
percentiles and the ratio of the medians; asserts nothing (a measurement, not a test).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import zenoh

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from loopback import free_port  # noqa: E402


def python_receive(port, key, seconds):
    """Monotonic receive times (and the stamp in value 0) of every sample on `key`."""
    import msgpack
    import msgpack_numpy
    conf = zenoh.Config()
    conf.insert_json5("mode", json.dumps("peer"))
    conf.insert_json5("scouting/multicast/enabled", "false")
    conf.insert_json5("scouting/gossip/enabled", "false")
    conf.insert_json5("listen/endpoints", json.dumps(["tcp/127.0.0.1:0"]))
    conf.insert_json5("connect/endpoints", json.dumps([f"tcp/127.0.0.1:{port}"]))
    session = zenoh.open(conf)
    out = []
    lock = threading.Lock()

    def on(sample):
        t = time.monotonic()
        stamp = msgpack.unpackb(bytes(sample.payload), object_hook=msgpack_numpy.decode)[0]
        with lock:
            out.append((t, float(stamp)))

    sub = session.declare_subscriber(key, on)
    time.sleep(seconds)
    sub.undeclare()
    session.close()
    with lock:
        return np.array(out)


def probe_listen(probe, port, key, seconds):
    proc = subprocess.Popen([probe, "listen", "--connect", f"tcp/127.0.0.1:{port}", "--key", key,
                             "--seconds", str(seconds)], stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    return proc


def probe_result(proc):
    out, _ = proc.communicate(timeout=60)
    return np.array([[float(v) for v in line.split()] for line in out.splitlines() if line])


def wait_for_samples(port, key, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if len(python_receive(port, key, 0.5)) > 0:
            return
    sys.exit(f"no samples on {key}")


def stats(name, values_s):
    us = np.asarray(values_s) * 1e6
    print(f"{name:44s} n={len(us):5d}  p50={np.percentile(us, 50):8.1f} us  "
          f"p90={np.percentile(us, 90):8.1f} us  p99={np.percentile(us, 99):8.1f} us")
    return np.percentile(us, 50)


def paired(python, probe):
    """Python receive minus the probe's latest earlier receive of the same stream."""
    c = probe[:, 0]
    idx = np.searchsorted(c, python[:, 0], side="right") - 1
    ok = idx >= 0
    d = python[ok, 0] - c[idx[ok]]
    return d[d < 0.002]  # a Python sample without its probe twin is left out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--config", default=os.path.join(ROOT, "config", "qv1_t1_server.yaml"))
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()

    # Bare publisher -> Python, and -> the probe.
    port = free_port()
    pub = subprocess.Popen([args.probe, "publish", "--listen", f"tcp/127.0.0.1:{port}",
                            "--key", "bare/joint/position", "--seconds", str(args.seconds + 6)],
                           stdout=subprocess.PIPE, text=True)
    assert pub.stdout.readline().strip() == "ready"
    wait_for_samples(port, "bare/joint/position")
    probe = probe_listen(args.probe, port, "bare/joint/position", args.seconds)
    bare_python = python_receive(port, "bare/joint/position", args.seconds)
    bare_probe = probe_result(probe)
    pub.wait(timeout=30)

    # The robot server on its simulated devices -> Python, and -> the probe.
    port = free_port()
    with tempfile.TemporaryDirectory() as run_dir:
        server = subprocess.Popen([args.server, "--config", args.config, "--simulate",
                                   "--set-home", "--listen", f"tcp/127.0.0.1:{port}",
                                   "--namespace", "lat"],
                                  cwd=run_dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_samples(port, "lat/joint/position")
            probe = probe_listen(args.probe, port, "lat/joint/position", args.seconds)
            server_python = python_receive(port, "lat/joint/position", args.seconds)
            server_probe = probe_result(probe)
        finally:
            server.terminate()
            server.wait(timeout=30)

    print(f"zenoh {zenoh.__version__ if hasattr(zenoh, '__version__') else '0.11'}, "
          f"{args.seconds:.0f} s per stream, 32 x float64 (msgpack-numpy)")
    bare = stats("bare publisher -> Python", bare_python[:, 0] - bare_python[:, 1])
    probe_latency = bare_probe[:, 0] - bare_probe[:, 1]
    stats("bare publisher -> C++ probe", probe_latency)
    srv = stats("robot server -> Python (probe-paired)",
                paired(server_python, server_probe) + np.median(probe_latency))
    rate = (len(server_probe) - 1) / (server_probe[-1, 0] - server_probe[0, 0])
    print(f"server joint/position rate seen by the probe: {rate:.1f} Hz")
    print(f"ratio of medians (server / bare): {srv / bare:.2f}")


if __name__ == "__main__":
    main()
