"""docs/protocol_example.py, the protocol page's client, run as a user runs it against the server
as `make run` starts it: it must move the elbow, stream a movej plan and end with status 0."""

import os
import subprocess
import sys

from server_rig import ROOT, free_port, open_session, start_server, stop

NS = f"ex{os.getpid()}"


def test_the_protocol_example_runs_against_the_server(tmp_path):
    port = free_port()
    proc, lines = start_server(tmp_path, port, NS, "--set-home", "--servo-on")
    try:
        def alive():
            assert proc.poll() is None, "the server ended:\n" + lines.text()[-4000:]

        open_session(port, NS, alive).close()
        example = subprocess.run(
            [sys.executable, os.path.join(ROOT, "docs", "protocol_example.py"),
             "--connect", f"tcp/127.0.0.1:{port}", "--namespace", NS],
            capture_output=True, text=True, timeout=120)
        assert example.returncode == 0, example.stdout + example.stderr
        out = example.stdout
        assert "robot: QV1 T1, 32 joints" in out, out
        assert "elbow at" in out and "movej plan:" in out and "left arm back at" in out, out
        alive()
    finally:
        stop(proc)
