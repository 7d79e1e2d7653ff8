"""Every program as a user first meets it: `--help` prints at once (no banner, no pause) with
status 0 and offers --log-level; a wrong argument ends it at once with status 2 and says what
was wrong on standard error; nothing is left running."""

import os
import subprocess
import threading
import time

import pytest

PROGRAMS = [p for p in os.environ.get("VELMORA_PROGRAMS", "").split(":") if p]
# A program's start-up (the shared libraries it loads, libtorch among them for a few), without
# the time it waited for a processor: a bound for a hang, not for speed.
AT_ONCE_S = 10.0


def run(program, *args, timeout=60):
    """The program's run, and how long it took less the time its main thread was ready to run but
    waited for a processor (which a loaded machine stretches at will): read from the scheduler's
    count while the ended process is not yet reaped."""
    t0 = time.monotonic()
    proc = subprocess.Popen([program, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, text=True)
    outputs = {}

    def read(name, pipe):
        outputs[name] = pipe.read()

    readers = [threading.Thread(target=read, args=item)
               for item in (("out", proc.stdout), ("err", proc.stderr))]
    for reader in readers:
        reader.start()
    while os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT | os.WNOHANG) is None:
        if time.monotonic() - t0 > timeout:
            proc.kill()
            proc.wait()
            raise AssertionError(f"{program} {' '.join(args)} still runs after {timeout} s")
        time.sleep(0.005)
    ended = time.monotonic()
    with open(f"/proc/{proc.pid}/schedstat", encoding="ascii") as stat:
        waited_s = int(stat.read().split()[1]) * 1e-9
    proc.wait()
    for reader in readers:
        reader.join()
    done = subprocess.CompletedProcess(proc.args, proc.returncode, outputs["out"], outputs["err"])
    return done, ended - t0 - waited_s


@pytest.mark.parametrize("program", PROGRAMS, ids=[os.path.basename(p) for p in PROGRAMS])
def test_help_wrong_argument_and_log_level(program):
    helped, took = run(program, "--help")
    assert helped.returncode == 0, helped.stdout + helped.stderr
    assert took < AT_ONCE_S, took
    assert "--log-level" in helped.stdout, helped.stdout
    assert "#####" not in helped.stdout  # no banner before the help

    wrong, took = run(program, "--no-such-option")
    assert wrong.returncode == 2, wrong.stdout + wrong.stderr
    assert took < AT_ONCE_S, took
    # One line says what is wrong: the unknown option, or a required one missing first.
    name = os.path.basename(program)
    assert wrong.stderr.startswith(f"{name}: error: "), wrong.stderr
    assert "--no-such-option" in wrong.stderr or "is required" in wrong.stderr, wrong.stderr


def test_every_program_is_checked():
    assert len(PROGRAMS) >= 15, PROGRAMS


def test_load_sensor_offset_fails_without_its_input(tmp_path):
    program = next((p for p in PROGRAMS if p.endswith("/velmora-qvx-load-sensor-offset")), None)
    assert program is not None
    done = subprocess.run([program], capture_output=True, text=True, timeout=60, cwd=tmp_path,
                          env={**os.environ, "HOME": str(tmp_path)}, stdin=subprocess.DEVNULL)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "absAngle.json: no such file; nothing written" in done.stderr, done.stderr
    assert str(tmp_path) in done.stderr
    assert not (tmp_path / "sensor_offset.json").exists()
