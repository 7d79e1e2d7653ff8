"""Python's side of the payload codec interop test.

emit <dir>   writes <dir>/<case>.bin: each case packed by msgpack with msgpack-numpy's patch.
check <dir>  decodes <dir>/<case>.bin (written by the C++ codec) with the same patch and
             compares the result with the case's Python value; prints every difference and
             exits non-zero when there is one.
"""

import math
import pathlib
import sys

import msgpack
import msgpack_numpy
import numpy as np

msgpack_numpy.patch()

JOINTS = np.array([0.0, 0.0, -0.2618, 0.5236, -0.2618, 0.0] * 2 + [0.0] * 6
                  + [0.0, 0.2, 0.0, -0.3, 0.0, 0.0, 0.0, 0.0, -0.2, 0.0, -0.3, 0.0, 0.0, 0.0])

# Cases written by both sides; their bytes must agree exactly.
EXACT = {
    "f8_1d": np.array([0.5, -1.25, 3e10], dtype="<f8"),
    "f8_joints": JOINTS,
    "f8_2d": np.arange(6, dtype="<f8").reshape(3, 2),
    "f8_empty": np.zeros(0),
    "f4_1d": np.array([1.5, -2.0, 0.1], dtype="<f4"),
    "f2_1d": np.array([0.5, -2.0, 65504.0], dtype="<f2"),
    "i1_1d": np.array([-128, 127], dtype="i1"),
    "i2_1d": np.array([-300, 300], dtype="<i2"),
    "i4_2d": np.array([[1, -2], [3, 4]], dtype="<i4"),
    "i8_1d": np.array([2**40, -5], dtype="<i8"),
    "u1_1d": np.array([0, 255], dtype="u1"),
    "u2_1d": np.array([1, 65535], dtype="<u2"),
    "u4_1d": np.array([7, 2**32 - 1], dtype="<u4"),
    "u8_1d": np.array([2**64 - 1], dtype="<u8"),
    "bool_1d": np.array([True, False, True]),
    "ints": [0, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63 - 1, 2**64 - 1,
             -1, -32, -33, -128, -129, -32768, -32769, -2**31, -2**31 - 1, -2**63],
    "floats": [0.0, -0.0, 1e-300, 12.5, float("inf"), float("-inf"), float("nan")],
    "texts": ["", "ünïcödé ✓", "a" * 31, "a" * 40, "b" * 300, "c" * 70000],
    "bytes": [b"", b"\x00\x01", b"\xff" * 300, b"\x10" * 70000],
    "mixed_list": [1, -1, 2**33, 1.5, "text", b"\x00\x01", None, False, True, [], {}],
    "nested_state": {
        "joint": {"position": np.arange(3.0), "velocity": [0.1, 0.2]},
        "imu": {"quat": np.array([0.0, 0.0, 0.0, 1.0]),
                "angular_velocity": np.array([[0.1, 0.2, 0.3]], dtype="<f4")},
        "ok": True,
        "none": None,
    },
    # ServiceStatus.OK, ControlMode.PD and ControlGroup.HEAD travel as their plain values.
    "enums": {"status": "OK", "mode": 9, "group": [15, 3], "result": -1},
    "movej": {"sides": ["left", "right"],
              "positions": [np.zeros(7), np.ones(7)],
              "max_velocity": [np.full(7, 0.5), np.full(7, 0.25)]},
    "big_map": {f"k{i:03d}": i for i in range(20)},
}

# Cases only Python writes (the C++ codec reads them; it writes its own arrays little-endian
# and never writes numpy scalars).
DECODE_ONLY = {
    "f8_fortran": np.asfortranarray(np.arange(6.0).reshape(2, 3)),
    "i4_big_endian": np.array([1, -2, 3], dtype=">i4"),
    "f8_big_endian": np.array([[1.5], [-2.5]], dtype=">f8"),
    "scalar_f4": np.float32(1.5),
    "scalar_i8": np.int64(-7),
    "scalar_u2": np.uint16(65535),
    "scalar_bool": np.bool_(True),
    "f8_slice": np.arange(10.0)[::3],
}


def same(a, b, path="value"):
    """Differences between two decoded values, type-exact, in map order."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        if not (isinstance(a, np.ndarray) and isinstance(b, np.ndarray)):
            return [f"{path}: {type(a).__name__} != {type(b).__name__}"]
        if a.dtype.str != b.dtype.str or a.shape != b.shape:
            return [f"{path}: {a.dtype.str}{a.shape} != {b.dtype.str}{b.shape}"]
        if not np.array_equal(a, b, equal_nan=a.dtype.kind == "f"):
            return [f"{path}: {a!r} != {b!r}"]
        return []
    if type(a) is not type(b):
        return [f"{path}: {type(a).__name__} != {type(b).__name__}"]
    if isinstance(a, dict):
        if list(a.keys()) != list(b.keys()):
            return [f"{path}: keys {list(a.keys())} != {list(b.keys())}"]
        return [d for k in a for d in same(a[k], b[k], f"{path}[{k!r}]")]
    if isinstance(a, list):
        if len(a) != len(b):
            return [f"{path}: length {len(a)} != {len(b)}"]
        return [d for i, (x, y) in enumerate(zip(a, b)) for d in same(x, y, f"{path}[{i}]")]
    if isinstance(a, float) and math.isnan(a) and math.isnan(b):
        return []
    if isinstance(a, float) and a == b and math.copysign(1, a) != math.copysign(1, b):
        return [f"{path}: {a!r} != {b!r}"]
    return [] if a == b else [f"{path}: {a!r} != {b!r}"]


def main():
    mode, folder = sys.argv[1], pathlib.Path(sys.argv[2])
    if mode == "emit":
        folder.mkdir(parents=True, exist_ok=True)
        for name, obj in {**EXACT, **DECODE_ONLY}.items():
            (folder / f"{name}.bin").write_bytes(msgpack.packb(obj))
        return 0
    if mode == "check":
        problems = []
        for name, expected in EXACT.items():
            path = folder / f"{name}.bin"
            if not path.exists():
                problems.append(f"{name}: not written")
                continue
            got = msgpack.unpackb(path.read_bytes())
            # Python decodes its own encoding the same way; compare against that.
            problems += same(msgpack.unpackb(msgpack.packb(expected)), got, name)
        for p in problems:
            print(p)
        return 1 if problems else 0
    print(f"unknown mode {mode}")
    return 2


if __name__ == "__main__":
    sys.exit(main())
