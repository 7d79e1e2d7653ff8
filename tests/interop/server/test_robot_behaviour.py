"""The simulated QV1 T1 behind the robot server, as a client sees it once `make run` has it
standing with the servos on: every joint group follows a position step in the default PD mode
(short of it by what the weight it carries pulls against the PD's stiffness) and in POSITION
mode, and the standing robot's attitude, gravity direction and acceleration agree.

Run with -s to see the settling table (joint group x mode: settling time, final error)."""

import math
import os
import time

import numpy as np
import pytest

from server_rig import (LatestState, free_port, open_session, pack, query, start_server, stop,
                        unpack)

NS = f"beh{os.getpid()}"
PD, POSITION = 9, 4
# Joint groups of the 32-joint robot; the ankles and wrists are driven through their linkages.
GROUPS = {
    "left leg": range(0, 6), "right leg": range(6, 12), "waist": range(12, 15),
    "head": range(15, 18), "left arm": range(18, 25), "right arm": range(25, 32),
}
STEP_DEG = 2.0
# Settled: every joint of the group within 5 % of the step of its target, and staying there.
TOLERANCE_DEG = 0.05 * STEP_DEG
# The linkage joints are read back through a fitted forward network (a few hundredths of a
# degree); the server keeps the wrists within their clamp.
FINAL_ERROR_DEG = 0.06
# PD holds a joint short of its target by the weight it carries over its stiffness; the most at
# this posture is the head's, about 1 degree (10 N·m/rad under a 3 kg head above its axes). The
# position loops hold against the weight.
SAG_DEG = {PD: 1.5, POSITION: 0.0}


@pytest.fixture(scope="module")
def robot(tmp_path_factory):
    """The server as `make run` starts it: home set, servos on, holding the posture."""
    port = free_port()
    proc, lines = start_server(tmp_path_factory.mktemp("behaviour"), port, NS, "--set-home",
                               "--servo-on")

    def alive():
        assert proc.poll() is None, "the server ended:\n" + lines.text()[-4000:]

    def log():
        """The server's output for a failure message: its own lines, then the latest of the
        tick's lines, which count the ticks whose devices did not answer in time."""
        own = "".join(line for line in lines.lines if "] Tick: " not in line)
        ticks = [line for line in lines.lines if "] Tick: " in line]
        return "\nserver output:\n" + own[-3000:] + "".join(ticks[-2:])

    try:
        session = open_session(port, NS, alive)
        # The server answers before its start-up has ended; setting home and servo on, which
        # holds the measured posture over whatever was commanded meanwhile, come after.
        assert lines.wait_for("You can start playing with the robot right now.", 120), log()
        state = LatestState(session, NS, keys=("joint/position", "imu/*"))
        yield session, state, alive, log
        state.close()
        session.close()
        alive()
    finally:
        stop(proc)


def set_modes(session, mode):
    ok, payload = query(session, f"{NS}/control/modes", pack([mode] * 32))
    assert ok, payload
    assert unpack(payload) == [mode] * 32


def settle(session, state, joints, step_deg, sag_deg=0.0, timeout=3.0):
    """Steps `joints` by `step_deg` from where the robot stands (the other joints hold) and
    measures: (seconds until the group stays within the tolerance, widened by the sag the mode
    allows, largest final error, largest motion in the last tenth of a second)."""
    start = state.get("joint/position", newer_than=time.monotonic())
    target = start.copy()
    target[list(joints)] += step_deg
    publisher = session.declare_publisher(f"{NS}/control/joints/position")
    t0 = time.monotonic()
    publisher.put(pack(np.radians(target)))
    settled_at = None
    while time.monotonic() - t0 < timeout:
        now = time.monotonic()
        position = state.get("joint/position", newer_than=now)
        error = np.max(np.abs(position[list(joints)] - target[list(joints)]))
        if error > max(TOLERANCE_DEG, 0.05 * abs(step_deg)) + sag_deg:
            settled_at = None
        elif settled_at is None:
            settled_at = now - t0
        if settled_at is not None and now - t0 > settled_at + 0.5:
            break
    final = state.get("joint/position", newer_than=time.monotonic())
    time.sleep(0.1)
    later = state.get("joint/position", newer_than=time.monotonic())
    publisher.undeclare()
    return (settled_at, float(np.max(np.abs(final[list(joints)] - target[list(joints)]))),
            float(np.max(np.abs(later[list(joints)] - final[list(joints)]))))


def test_every_joint_group_follows_a_step_in_pd_and_in_position_mode(robot):
    session, state, alive, log = robot
    table = []
    for mode_name, mode in (("PD", PD), ("POSITION", POSITION)):
        set_modes(session, mode)
        for group, joints in GROUPS.items():
            result = settle(session, state, joints, STEP_DEG, SAG_DEG[mode])
            table.append((group, mode, f"{STEP_DEG:+.1f}", *result))
        # The large elbow step of a client moving an arm (0.5 rad).
        result = settle(session, state, [21], -math.degrees(0.5), SAG_DEG[mode])
        table.append(("left elbow", mode, f"{-math.degrees(0.5):+.1f}", *result))
        # And back, so the next mode starts from the same posture.
        settle(session, state, [21], math.degrees(0.5), SAG_DEG[mode])
    set_modes(session, PD)
    alive()
    names = {PD: "PD", POSITION: "POSITION"}
    print("\ngroup        mode      step(deg)  settled(s)  final error(deg)  motion(deg)")
    for group, mode, step, settled_at, error, motion in table:
        shown = "never" if settled_at is None else f"{settled_at:.3f}"
        print(f"{group:12} {names[mode]:9} {step:>9}  {shown:>10}  {error:16.4f}  {motion:.4f}")
    for group, mode, step, settled_at, error, motion in table:
        assert settled_at is not None and settled_at < 1.0, \
            f"{group} in {names[mode]} settled after {settled_at} s{log()}"
        assert error < FINAL_ERROR_DEG + SAG_DEG[mode], \
            f"{group} in {names[mode]}: final error {error}{log()}"
        # At rest where it settled: held, not creeping under its weight.
        assert motion < 0.05, f"{group} in {names[mode]}: still moving {motion} deg{log()}"


def test_standing_robot_attitude_gravity_and_acceleration_agree(robot):
    session, state, alive, _ = robot
    now = time.monotonic()
    quat = state.get("imu/quat", newer_than=now)              # x, y, z, w
    euler = state.get("imu/euler_angle", newer_than=now)      # roll, pitch, yaw, degrees
    acceleration = state.get("imu/acceleration", newer_than=now)  # m/s², gravity's sign
    rate = state.get("imu/angular_velocity", newer_than=now)
    print(f"\nstanding: quat {quat} euler {euler} acceleration {acceleration} rate {rate}")
    # Upright: the identity attitude (a quaternion and its negative are one).
    assert abs(abs(quat[3]) - 1.0) < 1e-9 and np.allclose(quat[:3], 0.0, atol=1e-9)
    np.testing.assert_allclose(euler, [0.0, 0.0, 0.0], atol=1e-9)
    # The gravity the attitude says (the base's down axis) is the acceleration read.
    x, y, z, w = quat
    down = -9.81 * np.array([2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)])
    np.testing.assert_allclose(acceleration, down, atol=1e-9)
    np.testing.assert_allclose(acceleration, [0.0, 0.0, -9.81], atol=1e-9)
    np.testing.assert_allclose(rate, [0.0, 0.0, 0.0], atol=1e-9)
    alive()
