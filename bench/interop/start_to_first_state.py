"""Time from a program's start to the first joint state a zenoh subscriber receives from it:
the robot server (simulated devices, loopback) next to the bare publisher of the timing probe.

    python start_to_first_state.py --server build/release/src/velmora_qvx/sdk/server/velmora-qvx-server \
        --probe build/release/bench/interop/state_latency_probe [--repeats 5]

The runs alternate (server, probe, server, ...) so both see the same machine load. A subscriber
tries to connect every 10 ms from the moment the program is started; the time printed is from
the start of the program to the first sample received. Prints medians and their ratio; asserts
nothing (a measurement, not a test). Loopback only, scouting off.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import zenoh

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from loopback import free_port  # noqa: E402


def connect_config(port):
    conf = zenoh.Config()
    conf.insert_json5("mode", json.dumps("peer"))
    conf.insert_json5("scouting/multicast/enabled", "false")
    conf.insert_json5("scouting/gossip/enabled", "false")
    conf.insert_json5("listen/endpoints", json.dumps([]))
    conf.insert_json5("connect/endpoints", json.dumps([f"tcp/127.0.0.1:{port}"]))
    conf.insert_json5("connect/timeout_ms", "0")
    conf.insert_json5("connect/exit_on_failure", "true")
    return conf


def first_sample(command, port, key, timeout=30.0):
    """Seconds from starting `command` to the first sample on `key`, or None."""
    got = threading.Event()
    t0 = time.monotonic()
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            cwd=tempfile.gettempdir())
    received = []
    session = None
    try:
        while time.monotonic() - t0 < timeout and proc.poll() is None:
            try:
                session = zenoh.open(connect_config(port))
                break
            except Exception:  # nothing listens yet
                time.sleep(0.01)
        if session is None:
            return None

        def on(_sample):
            if not received:
                received.append(time.monotonic())
                got.set()

        sub = session.declare_subscriber(key, on)
        got.wait(max(0.0, timeout - (time.monotonic() - t0)))
        sub.undeclare()
        return received[0] - t0 if received else None
    finally:
        if session is not None:
            session.close()
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--config", default=os.path.join(ROOT, "config", "qv1_t1_server.yaml"))
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    args.server, args.probe = os.path.abspath(args.server), os.path.abspath(args.probe)
    server_times, probe_times = [], []
    for _ in range(args.repeats):
        port = free_port()
        t = first_sample([args.server, "--config", args.config, "--simulate", "--listen",
                          f"tcp/127.0.0.1:{port}"], port, "qv/joint/position")
        server_times.append(t)
        port = free_port()
        t = first_sample([args.probe, "publish", "--listen", f"tcp/127.0.0.1:{port}", "--key",
                          "qv/joint/position", "--seconds", "30"], port, "qv/joint/position")
        probe_times.append(t)
    print("server start to first state [s]:", [round(t, 3) if t else t for t in server_times])
    print("bare publisher start to first state [s]:", [round(t, 3) if t else t for t in probe_times])
    s = [t for t in server_times if t]
    p = [t for t in probe_times if t]
    if s and p:
        print(f"medians: server {statistics.median(s):.3f} s, bare publisher "
              f"{statistics.median(p):.3f} s, ratio {statistics.median(s) / statistics.median(p):.2f}")


if __name__ == "__main__":
    main()
