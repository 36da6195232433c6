"""DCMTK's command-line tools as independent peers."""

import os
import shutil
import subprocess


class Dcmtk:
    """Runs DCMTK tools with TCP_NODELAY=1 in their environment."""

    def __init__(self, processes):
        self._processes = processes
        self.env = dict(os.environ, TCP_NODELAY="1")

    @staticmethod
    def available(tool="dcmdump"):
        return shutil.which(tool) is not None

    def run(self, tool, *args, timeout=60, check=False, cwd=None):
        """Runs `tool` to its end (bounded by `timeout` seconds); returns CompletedProcess
        with text output."""
        return subprocess.run(
            [tool, *[str(arg) for arg in args]], env=self.env, cwd=cwd, timeout=timeout,
            check=check, stdin=subprocess.DEVNULL, capture_output=True, text=True,
            errors="replace")

    def start(self, tool, *args, cwd=None):
        """Starts a long-running tool (storescp, say); it is stopped with the test."""
        return self._processes.start([tool, *args], env=self.env, cwd=cwd)
