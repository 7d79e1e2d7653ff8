"""`make run` (tools/run.sh) and the signals a user, a terminal or a supervisor sends it.

The run target is run by make itself, from a one-line makefile (so make's own signal handling is
in the picture without building anything), in a session of its own. A signal goes to make's whole
process group, or to make's process or the script's alone (a supervisor's SIGTERM or SIGHUP);
Ctrl-C is typed on a pseudo-terminal whose foreground the server holds. Every way ends with the
server's servos switched off, its port free and no process left.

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


def start_make_run(tmp_path, preexec_fn=None, debug_jobs=False):
    """make run from the one-line makefile, in a session of its own, its output in one pipe."""
    args = ["make", "--no-print-directory"] + (["--debug=j"] if debug_jobs else [])
    return subprocess.Popen(args + ["-f", str(makefile(tmp_path)), "run"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True,
                            preexec_fn=preexec_fn)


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
    # -ww: without a terminal ps may cut each line at 80 columns, before the port.
    out = subprocess.run(["ps", "-ww", "-eo", "pid=,args="], capture_output=True,
                         text=True).stdout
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
    proc = start_make_run(tmp_path)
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


def children(pid):
    """The processes whose parent is `pid`."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            out.append(int(entry))
    return out


# A supervisor's signal to one process, not to the group: make passes SIGTERM on to its job and
# nothing else (it waits for the job, then ends by the signal), the script passes on whatever it
# gets. With SIGINT inherited ignored the script runs the server otherwise, so both ways count.
@pytest.mark.parametrize("int_ignored", [False, True], ids=["INT-default", "INT-ignored"])
@pytest.mark.parametrize("to", ["make", "script"])
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_a_signal_to_make_or_to_the_script_alone_stops_the_server(tmp_path, listen, sig, to,
                                                                   int_ignored):
    ignore = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if int_ignored else None
    proc = start_make_run(tmp_path, ignore)
    lines = Lines(proc.stdout)
    try:
        assert lines.wait_for(READY, 120), lines.text()[-4000:]
        target = proc.pid if to == "make" else children(proc.pid)[0]
        os.kill(target, sig)
        try:
            status = proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            status = None
        gone = group_is_gone(proc.pid, 5)
        left = server_pids()
        RESULTS.append((sig.name, f"{to} pid" + (" (INT ignored)" if int_ignored else ""), status,
                        SERVOS_OFF in lines.text(), len(left) + (0 if gone else 1)))
        assert status is not None, f"still running 5 s after {sig.name}\n" + lines.text()[-4000:]
        # make dies of a signal it was sent once its job has ended; a script that was sent one
        # ends with the server's status.
        assert status == (-sig if to == "make" else 0), lines.text()[-4000:]
        assert SERVOS_OFF in lines.text(), lines.text()[-4000:]
        assert gone and not left
        assert port_is_free(listen)
    finally:
        cleanup(proc)


# make says when it has forked the run's job (`--debug=j`), the moment the delays count from.
FORKED = "Putting child"


# A signal to make's process just as the run starts: make is handling it before the script has
# set a trap or looked at make, at 0 ms even before the script runs. Whenever it comes, the run
# ends (the server stopped, servos off, or never started) and make dies of the signal.
@pytest.mark.parametrize("delay_ms", [0, 5, 20, 100])
@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGINT], ids=["SIGHUP", "SIGINT"])
def test_a_signal_to_make_as_the_run_starts_ends_the_run(tmp_path, listen, sig, delay_ms):
    proc = start_make_run(tmp_path, lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
                          debug_jobs=True)
    lines = Lines(proc.stdout)
    try:
        assert lines.wait_for(FORKED, 60), lines.text()[-4000:]
        time.sleep(delay_ms / 1000)
        os.kill(proc.pid, sig)
        try:
            status = proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            status = None
        gone = group_is_gone(proc.pid, 5)
        left = server_pids()
        text = lines.text()
        RESULTS.append((sig.name, f"make pid at {delay_ms} ms", status, SERVOS_OFF in text,
                        len(left) + (0 if gone else 1)))
        assert status is not None, f"still running 20 s after {sig.name}\n" + text[-4000:]
        assert status == -sig, text[-4000:]
        if READY in text:
            assert SERVOS_OFF in text, text[-4000:]
        assert gone and not left
        assert port_is_free(listen)
    finally:
        cleanup(proc)


# A SIGHUP make inherited ignored (`nohup make run`) stays ignored, one it inherited blocked it
# unblocks and catches: neither is one make is handling, and the server serves on until stopped.
@pytest.mark.parametrize("inherited", ["ignored", "blocked"])
def test_a_hangup_make_inherited_ignored_or_blocked_leaves_the_run_serving(tmp_path, listen,
                                                                           inherited):
    def set_up():
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        if inherited == "ignored":
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
        else:
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGHUP})

    proc = start_make_run(tmp_path, set_up)
    lines = Lines(proc.stdout)
    try:
        assert lines.wait_for(READY, 120), lines.text()[-4000:]
        # The script looks at make every 0.1 s: several looks, and the server still serves.
        time.sleep(0.5)
        assert proc.poll() is None and server_pids(), lines.text()[-4000:]
        assert SERVOS_OFF not in lines.text()
        os.kill(proc.pid, signal.SIGTERM)
        assert proc.wait(timeout=10) == -signal.SIGTERM, lines.text()[-4000:]
        assert SERVOS_OFF in lines.text(), lines.text()[-4000:]
        assert group_is_gone(proc.pid, 5) and not server_pids()
        assert port_is_free(listen)
    finally:
        cleanup(proc)


def test_sigint_reaches_a_make_run_started_with_sigint_ignored(tmp_path, listen):
    """`make run &` from a script: make, the script and the server start with SIGINT ignored."""
    proc = start_make_run(tmp_path, lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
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
    print("\nsignal   program                     exit status  servos off  processes left")
    for name, program, status, off, left in RESULTS:
        print(f"{name:8} {program:27} {str(status):>11}  {str(off):>10}  {left:>14}")
