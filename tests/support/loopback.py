"""Ports and subnets on loopback for the Python tests and measurement scripts, drawn the way the
C++ tests draw them (free_port.hpp, the device simulator's subnet search), so suites running
side by side on one machine do not take each other's.

Import it after putting this folder on the path:

    sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
    from loopback import free_port
"""

import os
import random
import socket
import threading
import time

# Above the ports services are registered on.
_LOWEST_PORT = 20000
# The discovery port of the simulated devices: a segment's simulator binds it on its subnet's
# broadcast address, so a subnet whose broadcast port is taken is in use.
_DISCOVERY_PORT = 2334

_draw = random.SystemRandom()


def _ephemeral_low():
    """Lowest port the kernel hands out by itself (32768 when the setting cannot be read)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
        return low if low > 0 else 32768
    except (OSError, ValueError, IndexError):
        return 32768


def port_is_free(port):
    """Whether a listener could bind TCP `port` on 127.0.0.1 now. No SO_REUSEADDR: a port an
    earlier connection left in TIME_WAIT counts as taken, as it would for a server binding
    without it."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now, drawn at random below the kernel's
    ephemeral range: the kernel hands ports of that range to every listener on port 0 and every
    outgoing connection (a zenoh session of a test running alongside), so one found free there
    can be taken before the server binds it."""
    high = _ephemeral_low() - 1
    if high - _LOWEST_PORT >= 1000:
        for _ in range(200):
            port = _draw.randint(_LOWEST_PORT, high)
            if port_is_free(port):
                return port
    # A machine whose ephemeral range leaves no room below it: one the kernel picks.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_loopback_subnet():
    """A loopback /24 ("127.a.b") that no simulated segment uses now, drawn at random (127.0.x.y
    is left to the machine's own services)."""
    for _ in range(256):
        prefix = f"127.{_draw.randint(1, 254)}.{_draw.randint(0, 255)}"
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind((f"{prefix}.255", _DISCOVERY_PORT))
            except OSError:
                continue
        return prefix
    raise RuntimeError("no free loopback subnet")


def _on_loopback(address_hex):
    """Whether a /proc/net table's local address (IPv4: 8 hex digits, IPv6: 32) is on loopback."""
    raw = b"".join(bytes.fromhex(address_hex[i:i + 8])[::-1]
                   for i in range(0, len(address_hex), 8))
    if len(raw) == 4:
        return raw[0] == 127
    if raw[:12] == b"\0" * 10 + b"\xff\xff":
        return raw[12] == 127  # ::ffff:127.x
    return raw == b"\0" * 15 + b"\1"  # ::1


def _read(path):
    """The whole of a /proc file in one read: each read of a socket table walks the kernel's
    table again, so reading it in pieces costs a walk per piece."""
    fd = os.open(path, os.O_RDONLY)
    try:
        chunks = []
        while chunk := os.read(fd, 1 << 20):
            chunks.append(chunk)
        return b"".join(chunks).decode()
    finally:
        os.close(fd)


def sockets_bound_off_loopback(pid):
    """One line per socket process `pid` holds bound off loopback ("udp 00000000:1D1E"): a
    listener on 0.0.0.0 or [::] counts; a socket not yet bound does not. Raises OSError once the
    process is gone."""
    inodes = set()
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = []
    if not inodes:
        return found
    for table in ("tcp", "tcp6", "udp", "udp6", "raw", "raw6"):
        for line in _read(f"/proc/{pid}/net/{table}").splitlines()[1:]:
            fields = line.split()
            address, port = fields[1].split(":")
            if fields[9] in inodes and int(port, 16) != 0 and not _on_loopback(address):
                found.append(f"{table} {fields[1]}")
    return found


class OffLoopbackWatch:
    """What sockets_bound_off_loopback says of process `pid`, sampled on a thread of its own in a
    tight loop from construction to stop() (or the process's end): a socket held off loopback for
    a moment during start-up shows, which one look once the process is up would miss.

        watch = OffLoopbackWatch(proc.pid)  # right after the process is spawned
        ...
        assert watch.stop() == []
    """

    def __init__(self, pid):
        self._pid = pid
        self._start = time.monotonic()
        self._seen = {}  # line -> seconds after construction it was first seen
        self._samples = 0
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _sample(self):
        try:
            lines = sockets_bound_off_loopback(self._pid)
        except OSError:
            return False  # the process is gone
        self._samples += 1
        for line in lines:
            self._seen.setdefault(line, time.monotonic() - self._start)
        return True

    def _run(self):
        while not self._stopping.is_set() and self._sample():
            pass

    def stop(self):
        """Ends the sampling after one last sample; one line per socket seen ("udp 00000000:CCEE
        from 0.74 s"), in the order they were first seen."""
        self._stopping.set()
        self._thread.join()
        self._sample()
        assert self._samples > 0, f"process {self._pid} was never sampled"
        return [f"{line} from {t:.2f} s" for line, t in
                sorted(self._seen.items(), key=lambda item: item[1])]
