"""`make run` (tools/run.sh) and the signals a user, a terminal or a supervisor sends it.

The run target is run by make itself, from a one-line makefile (so make's own signal handling is
in the picture without building anything), in a session of its own. Each signal goes to make's
whole process group; Ctrl-C is typed on a pseudo-terminal whose foreground the server holds.
Every way ends with the server's servos switched off, its port free and no process left.

Run with -s to see the signal table."""

import fcntl
import os
import pty
import signal
import subprocess
import termios
import time

import pytest

from server_rig import ROOT, Lines, free_port, port_is_free

BUILD_DIR = os.environ["VELMORA_BUILD_DIR"]
READY = "You can start playing with the robot right now."
SERVOS_OFF = "stopped, servos off."
RESULTS = []


def makefile(tmp_path):
    path = tmp_path / "Makefile"
    path.write_text(f"run:\n\t@bash {ROOT}/tools/run.sh {BUILD_DIR}\n")
    return path


def group_is_gone(pgid, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


def server_pids():
    """Every velmora-qvx-server process of this test's run.sh (found by its listen port)."""
    out = subprocess.run(["ps", "-eo", "pid=,args="], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines()
            if "velmora-qvx-server" in line and os.environ["VELMORA_LISTEN"] in line]


def cleanup(proc):
    """Ends what a failed run left: make's group, and a server that escaped it."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    for pid in server_pids():
        os.kill(int(pid), signal.SIGKILL)


@pytest.fixture(autouse=True)
def listen(monkeypatch):
    port = free_port()
    monkeypatch.setenv("VELMORA_LISTEN", f"tcp/127.0.0.1:{port}")
    return port


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_a_signal_to_make_runs_group_stops_the_server(tmp_path, listen, sig):
    proc = subprocess.Popen(["make", "--no-print-directory", "-f", str(makefile(tmp_path)), "run"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
    lines = Lines(proc.stdout)
    try:
        assert lines.wait_for(READY, 120), lines.text()[-4000:]
        os.killpg(proc.pid, sig)
        status = proc.wait(timeout=30)
        gone = group_is_gone(proc.pid)
        left = server_pids()
        RESULTS.append((sig.name, "make run (group)", status, SERVOS_OFF in lines.text(),
                        len(left) + (0 if gone else 1)))
        # make ends by the signal it was sent, once the server has ended.
        assert status == -sig, lines.text()[-4000:]
        assert SERVOS_OFF in lines.text(), lines.text()[-4000:]
        assert gone and not left
        assert port_is_free(listen)
    finally:
        cleanup(proc)


def test_sigint_reaches_a_make_run_started_with_sigint_ignored(tmp_path, listen):
    """`make run &` from a script: make, the script and the server start with SIGINT ignored."""
    proc = subprocess.Popen(["make", "--no-print-directory", "-f", str(makefile(tmp_path)), "run"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    lines = Lines(proc.stdout)
    try:
        assert lines.wait_for(READY, 120), lines.text()[-4000:]
        os.killpg(proc.pid, signal.SIGINT)
        status = proc.wait(timeout=30)
        gone = group_is_gone(proc.pid)
        left = server_pids()
        RESULTS.append(("SIGINT", "make run (INT ignored)", status, SERVOS_OFF in lines.text(),
                        len(left) + (0 if gone else 1)))
        # make ignores it and ends with the server's status once the server has stopped.
        assert status == 0, lines.text()[-4000:]
        assert SERVOS_OFF in lines.text(), lines.text()[-4000:]
        assert gone and not left
        assert port_is_free(listen)
    finally:
        cleanup(proc)


def test_ctrl_c_on_the_terminal_ends_make_run_with_status_0(tmp_path, listen):
    master, slave = pty.openpty()
    proc = subprocess.Popen(
        ["make", "--no-print-directory", "-f", str(makefile(tmp_path)), "run"],
        stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
        preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    os.close(slave)
    output = b""

    def read_until(text, timeout):
        nonlocal output
        deadline = time.monotonic() + timeout
        while text.encode() not in output and time.monotonic() < deadline:
            try:
                output += os.read(master, 4096)
            except OSError:
                break
        return text.encode() in output

    try:
        assert read_until(READY, 120), output.decode(errors="replace")[-4000:]
        os.write(master, b"\x03")
        status = proc.wait(timeout=30)
        read_until("\0", 0.5)  # what is left to read
        text = output.decode(errors="replace")
        after = text[text.index(READY) + len(READY):]
        gone = group_is_gone(proc.pid)
        RESULTS.append(("Ctrl-C", "make run (terminal)", status, SERVOS_OFF in after,
                        len(server_pids()) + (0 if gone else 1)))
        assert status == 0, text[-4000:]
        # The run ends on one line, the server's own, and make reports no interrupt.
        said = [line for line in after.replace("^C", "").splitlines() if line.strip()]
        assert SERVOS_OFF in said[-1] and sum(SERVOS_OFF in line for line in said) == 1, said
        assert not any("make" in line or "Interrupt" in line for line in said), said
        assert gone and not server_pids()
        assert port_is_free(listen)
    finally:
        os.close(master)
        cleanup(proc)


def teardown_module():
    print("\nsignal   program                 exit status  servos off  processes left")
    for name, program, status, off, left in RESULTS:
        print(f"{name:8} {program:23} {status:>11}  {str(off):>10}  {left:>14}")
