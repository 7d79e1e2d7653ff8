"""Writes the Python-side checkpoint fixtures of test_checkpoint.cpp.

They are laid out as the Python network library's save writes them (a zip archive with
<name>/data.pkl, pickle protocol 2, tensors rebuilt by torch._utils._rebuild_tensor_v2 from
storages stored as <name>/data/<key>), made here without that library, so the fixtures stay
a few hundred bytes and need nothing installed:

  python_plain.pt     {"model_state_dict": {"a.weight": (2, 3), "a.bias": (2,)}, "iter": 3500,
                       "infos": None, "encoder_state_dict": {}}: readable
  python_ordered.pt   the same with the state dictionary an OrderedDict carrying _metadata, as
                      Module.state_dict() returns it: not among the containers the reader builds
  python_code.pt      a pickle that calls os.system when unpickled: must be refused

Run from this folder: python3 make_python_checkpoints.py
"""
import collections
import io
import os
import pickle
import struct
import sys
import types
import zipfile

torch = types.ModuleType("torch")
torch_utils = types.ModuleType("torch._utils")


class FloatStorage:
    pass


def _rebuild_tensor_v2(*args):
    raise AssertionError("never called: only pickled by name")


FloatStorage.__module__ = "torch"
_rebuild_tensor_v2.__module__ = "torch._utils"
torch.FloatStorage = FloatStorage
torch_utils._rebuild_tensor_v2 = _rebuild_tensor_v2
torch._utils = torch_utils
sys.modules["torch"] = torch
sys.modules["torch._utils"] = torch_utils


class Storage:
    def __init__(self, key, values):
        self.key, self.values = key, values


class Tensor:
    def __init__(self, storage, size):
        self.storage, self.size = storage, size

    def __reduce_ex__(self, protocol):
        stride, acc = [], 1
        for s in reversed(self.size):
            stride.insert(0, acc)
            acc *= s
        return (_rebuild_tensor_v2,
                (self.storage, 0, tuple(self.size), tuple(stride), False,
                 collections.OrderedDict()))


class Pickler(pickle.Pickler):
    def persistent_id(self, obj):
        if isinstance(obj, Storage):
            return ("storage", FloatStorage, obj.key, "cpu", len(obj.values))
        return None


class RunsCode:
    def __reduce__(self):
        return (os.system, ("touch velmora_checkpoint_ran_code",))


def write(path, root, storages):
    buf = io.BytesIO()
    Pickler(buf, protocol=2).dump(root)
    name = os.path.splitext(os.path.basename(path))[0]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr(f"{name}/data.pkl", buf.getvalue())
        z.writestr(f"{name}/byteorder", "little")
        for s in storages:
            z.writestr(f"{name}/data/{s.key}", struct.pack(f"<{len(s.values)}f", *s.values))
        z.writestr(f"{name}/version", "3\n")


def checkpoint(ordered):
    storages = [Storage("0", [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]), Storage("1", [0.5, -0.5])]
    parameters = collections.OrderedDict() if ordered else {}
    parameters["a.weight"] = Tensor(storages[0], [2, 3])
    parameters["a.bias"] = Tensor(storages[1], [2])
    if ordered:
        parameters._metadata = collections.OrderedDict([("", {"version": 1})])
    root = {"model_state_dict": parameters, "iter": 3500, "infos": None,
            "encoder_state_dict": {}}
    return root, storages


write("python_plain.pt", *checkpoint(ordered=False))
write("python_ordered.pt", *checkpoint(ordered=True))
write("python_code.pt", {"model_state_dict": RunsCode()}, [])
