"""Starting programs for a test and stopping exactly those, by pid, in bounded time."""

import os
import signal
import socket
import subprocess
import time


class ProcessGroup:
    """Programs started by one test. Each is started from an argument vector (no shell)
    and stopped at the end of the test: SIGTERM, then SIGKILL after `grace` seconds."""

    def __init__(self, log_folder, grace=5.0):
        self.log_folder = log_folder
        self.grace = grace
        self._started = []

    def start(self, argv, env=None, cwd=None, name=None, **popen):
        """Starts `argv`; its standard output and error go to <log_folder>/<name>.log.
        Further keyword arguments go to subprocess.Popen (user=, group=, ...).
        Returns the subprocess.Popen."""
        argv = [str(part) for part in argv]
        name = name or os.path.basename(argv[0])
        log_path = os.path.join(str(self.log_folder), f"{name}-{len(self._started)}.log")
        log = open(log_path, "wb")
        process = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            env=env, cwd=cwd, **popen)
        process.log_path = log_path
        self._started.append((process, log))
        return process

    @staticmethod
    def output(process):
        """What a started program has written so far."""
        with open(process.log_path, "rb") as log:
            return log.read().decode("utf-8", "replace")

    def stop(self, process):
        """Stops one program that this group started; returns its exit code."""
        if process.poll() is None:
            try:
                os.kill(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                process.wait(timeout=self.grace)
            except subprocess.TimeoutExpired:
                os.kill(process.pid, signal.SIGKILL)
                process.wait(timeout=self.grace)
        return process.returncode

    def stop_all(self):
        for process, log in reversed(self._started):
            try:
                self.stop(process)
            finally:
                log.close()
        self._started.clear()


def wait_for_port(port, host="127.0.0.1", timeout=10.0, process=None):
    """Waits until something accepts TCP connections on host:port. False on time-out or
    when `process` ends first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            return False
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def wait_until(test, limit=60.0, step=0.2):
    """Calls `test` every `step` seconds until it is true or `limit` seconds have passed; its
    last result."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if test():
            return True
        time.sleep(step)
    return test()
