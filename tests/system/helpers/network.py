"""Loopback ports for tests.

Tests run side by side (pytest-xdist workers, parallel ctest cases that start database
servers), and a port is handed out some time before the program that listens on it binds it.
Two rules keep ports from colliding in that gap:

- Ports come from below the kernel's ephemeral range, so no outgoing connection of a
  parallel test is given one as its local port.
- Each port handed out is reserved with an exclusive lock on a file named after it in a
  folder shared by every test process. The lock is held until the process that took the port
  ends (the kernel drops it then, so nothing goes stale), and a process never takes the same
  port twice.
"""

import fcntl
import os
import random
import socket
import threading

LOCK_FOLDER = os.environ.get("TARVO_PORT_LOCKS", "/tmp/tarvo-test-ports")
LOWEST_PORT = 20000

_mutex = threading.Lock()
_held = {}  # port -> open lock file, kept open for the life of this process


def _ephemeral_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as file:
            return int(file.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _port_range():
    high = _ephemeral_start()
    if high - LOWEST_PORT < 1000:  # an unusual kernel setting: fall back to a fixed band
        return 40000, 50000
    return LOWEST_PORT, high


def _lock_folder():
    os.makedirs(LOCK_FOLDER, exist_ok=True)
    try:
        os.chmod(LOCK_FOLDER, 0o1777)  # shared by every user's tests, like /tmp
    except PermissionError:
        pass
    return LOCK_FOLDER


def _reserve(port, folder):
    """True when this process now holds the lock for `port`."""
    path = os.path.join(folder, str(port))
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
    except OSError:
        return False  # another user's lock file that we may not open: not ours to use
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _held[port] = fd
    return True


def _bindable(port, host):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind((host, port))
        except OSError:
            return False
    return True


def free_port(host="127.0.0.1"):
    """A TCP port on which nothing listens, that no other test process is given."""
    low, high = _port_range()
    with _mutex:
        folder = _lock_folder()
        start = random.randrange(low, high)
        for offset in range(high - low):
            port = low + (start - low + offset) % (high - low)
            if port in _held or not _reserve(port, folder):
                continue
            if _bindable(port, host):
                return port
            # In use by something outside the tests: keep the lock so we do not try it again.
        raise RuntimeError(f"no free port between {low} and {high}")
