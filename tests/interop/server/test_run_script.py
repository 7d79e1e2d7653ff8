"""`make run` (tools/run.sh) and the signals a user, a terminal or a supervisor sends it.

The run target is run by make itself, from a one-line makefile (so make's own signal handling is
in the picture without building anything), in a session of its own. A signal goes to make's whole
process group, or to make's process or the script's alone (a supervisor's SIGTERM or SIGHUP);
Ctrl-C is typed on a pseudo-terminal whose foreground make holds. Last, `make run` from the
project's Makefile is typed at an interactive shell on a pseudo-terminal. Every way ends with
the server's servos switched off, its port free and no process left.

Run with -s to see the signal table."""

import fcntl
import os
import pty
import select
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


def processes():
    """(pid, command, the fields of /proc/<pid>/stat after the command) of every process."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        command = stat[stat.index("(") + 1:stat.rindex(")")]
        yield int(entry), command, stat[stat.rindex(")") + 2:].split()


def children(pid):
    """The processes whose parent is `pid`."""
    return [child for child, _, fields in processes() if int(fields[1]) == pid]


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


# make the session leader on a terminal (a terminal window running `make run` itself): Ctrl-C
# reaches make and the server at once, and make ends of it once the server has stopped.
def test_ctrl_c_on_the_terminal_ends_make_run_once_the_servos_are_off(tmp_path, listen):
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
        assert status == -signal.SIGINT, text[-4000:]
        # The run ends on one line, the server's own: make adds nothing (its job ended with 0).
        said = [line for line in after.replace("^C", "").splitlines() if line.strip()]
        assert SERVOS_OFF in said[-1] and sum(SERVOS_OFF in line for line in said) == 1, said
        assert not any("make" in line or "Interrupt" in line for line in said), said
        assert gone and not server_pids()
        assert port_is_free(listen)
    finally:
        os.close(master)
        cleanup(proc)


# `make run` as a user types it: the project's own Makefile, at the prompt of an interactive bash
# with job control on a pseudo-terminal of its own (bash the session leader, make its foreground
# job). The build step is taken as done (`-o build-run`): the test runs the server the suite was
# built with and never builds. Stopped by Ctrl-C, by a supervisor's SIGTERM to make, or by
# closing the terminal; every way the run ends in 5 s with the servos off, and the shell's prompt
# comes back with no job left (none stopped on the terminal).
PROMPT = "velmora-prompt> "
SERVO_OFF_CONFIRMED = "servo off confirmed"


class Terminal:
    """An interactive bash on a pseudo-terminal: typed lines in, everything shown kept."""

    def __init__(self, cwd):
        env = dict(os.environ, PS1=PROMPT, PROMPT_COMMAND="", HISTFILE="/dev/null", TERM="dumb")
        self.pid, self.fd = pty.fork()  # the child: a session of its own, the terminal its own
        if self.pid == 0:
            try:
                # What Python ignores, a shell on a terminal does not.
                signal.signal(signal.SIGPIPE, signal.SIG_DFL)
                signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
                os.chdir(cwd)
                os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], env)
            finally:
                os._exit(127)
        self.shown = b""
        self.status = None

    def text(self):
        return self.shown.decode(errors="replace").replace("\r", "")

    def read_until(self, text, timeout, start=0):
        """Whether `text` was shown (past `start`) within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while text not in self.text()[start:]:
            left = deadline - time.monotonic()
            if left <= 0 or self.fd < 0:
                return False
            if select.select([self.fd], [], [], left)[0]:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:  # EIO: the shell has gone
                    data = b""
                if not data:
                    return text in self.text()[start:]
                self.shown += data
        return True

    def run(self, line, timeout=10):
        """Types `line` and returns what it printed up to the next prompt."""
        start = len(self.text())
        os.write(self.fd, line.encode() + b"\n")
        assert self.read_until(PROMPT, timeout, start), self.text()[-4000:]
        shown = self.text()[start:]
        return shown[shown.index("\n") + 1:shown.rindex(PROMPT)]

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def reap(self, timeout):
        deadline = time.monotonic() + timeout
        while self.status is None and time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
            else:
                time.sleep(0.05)
        return self.status is not None


def session_processes(sid):
    """(pid, state, command) of every live process of session `sid` but its leader."""
    return [(pid, fields[0], command) for pid, command, fields in processes()
            if int(fields[3]) == sid and pid != sid and fields[0] != "Z"]


def make_of(shell_pid):
    return next(pid for pid in children(shell_pid) if open(f"/proc/{pid}/comm").read() == "make\n")


def ctrl_c(term):
    os.write(term.fd, b"\x03")


# name, what follows `make run` on the command line, how it is stopped, the command line's status
# in `$?` (None: the terminal has gone, and the shell with it), and whether the server's last
# lines can be read (on the terminal or in run.log).
TERMINAL_CASES = [
    ("ctrl-c", "", ctrl_c, 128 + signal.SIGINT, True),
    ("sigterm-to-make", "", lambda term: os.kill(make_of(term.pid), signal.SIGTERM),
     128 + signal.SIGTERM, True),
    # The server's log on the terminal that has gone, make's and the server's complaints kept.
    ("terminal-closed", " 2>run.log", Terminal.close, None, False),
    # Everything kept, to show the servos went off once the terminal had gone.
    ("terminal-closed-output-logged", " >run.log 2>&1", Terminal.close, None, True),
    # Ctrl-C ends tee at once: the server's log goes on into a pipe nobody reads.
    ("ctrl-c-output-through-tee", " 2>run.log | tee", ctrl_c, 128 + signal.SIGINT, False),
]


@pytest.mark.parametrize("name,redirect,stop,status,seen", TERMINAL_CASES,
                         ids=[case[0] for case in TERMINAL_CASES])
def test_make_run_at_an_interactive_shell_ends_and_gives_the_prompt_back(tmp_path, listen, name,
                                                                        redirect, stop, status,
                                                                        seen):
    term = Terminal(ROOT)
    log = tmp_path / "run.log"
    logged = redirect.startswith(" >")  # the server's log is in the file, not on the terminal

    def output():
        kept = log.read_text() if log.exists() else ""
        return kept if logged else term.text()[run_start:] + kept

    try:
        assert term.read_until(PROMPT, 30), term.text()[-4000:]
        assert "on" in term.run("set -o | grep monitor"), "no job control"
        os.write(term.fd, f"make -o build-run run BUILD_DIR={BUILD_DIR}"
                 f"{redirect.replace('run.log', str(log))}\n".encode())
        run_start = len(term.text())
        deadline = time.monotonic() + 120
        while READY not in output() and time.monotonic() < deadline:
            term.read_until(READY, 0.1)
        assert READY in output(), term.text()[-4000:]
        stop(term)
        stopped_at = time.monotonic()
        if status is not None:
            assert term.read_until(PROMPT, 5, run_start), term.text()[-4000:]
            said = term.run('echo "status=$?"; jobs').split("\n")
        else:
            assert term.reap(5), "the shell outlived its terminal by 5 s"
            said = ["-"]
        left = session_processes(term.pid)
        while left and time.monotonic() < stopped_at + 5:
            time.sleep(0.05)
            left = session_processes(term.pid)
        text = output()
        RESULTS.append((name, "make run (bash -i)", said[0],
                        SERVO_OFF_CONFIRMED in text if seen else "-", len(left)))
        assert not left, f"left after 5 s (pid, state, command): {left}\n" + text[-4000:]
        assert not server_pids()
        if status is not None:
            assert said[0] == f"status={status}", said
            assert not any(line.strip() for line in said[1:]), f"jobs left: {said}"
        if seen:
            assert SERVO_OFF_CONFIRMED in text, text[-4000:]
        # The server ends with 0 only once every actuator confirmed its servo off, and make names
        # a job that ended otherwise ("make: *** ... Error 1").
        assert "not confirmed" not in text, text[-4000:]
        assert "make: ***" not in text, text[-4000:]
        assert port_is_free(listen)
    finally:
        term.close()
        for pid, _, _ in session_processes(term.pid):
            os.kill(pid, signal.SIGKILL)
        if not term.reap(5):
            os.kill(term.pid, signal.SIGKILL)
            term.reap(5)
        for pid in server_pids():
            os.kill(int(pid), signal.SIGKILL)


def teardown_module():
    print("\nsignal                         program                     exit status  servos off"
          "  processes left")
    for name, program, status, off, left in RESULTS:
        print(f"{name:30} {program:27} {str(status):>11}  {str(off):>10}  {left:>14}")
