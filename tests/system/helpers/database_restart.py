"""Starting a throw-away database server of helpers/databases.py again on its own data
folder and port, after a test stopped it."""

import os
import shutil

from helpers.databases import _drop_root, postgres_binaries
from helpers.processes import wait_for_port


def restart_database(processes, server):
    """Starts `server` (a DatabaseServer whose process has ended) again; its process is
    replaced by the new one. Raises RuntimeError when it does not come up."""
    folder = server.folder
    data = os.path.join(folder, "data")
    if server.kind == "postgres":
        identity, _ = _drop_root()
        process = processes.start(
            [os.path.join(postgres_binaries(), "postgres"), "-D", data, "-p", server.port,
             "-k", folder, "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off"],
            name="postgres", **identity)
    else:
        program = shutil.which("mariadbd") or shutil.which("mysqld") or "/usr/sbin/mariadbd"
        run_as = ["--user=root"] if os.geteuid() == 0 else []
        process = processes.start(
            [program, "--no-defaults", "--datadir=" + data, "--port=" + str(server.port),
             "--bind-address=127.0.0.1", "--socket=" + os.path.join(folder, "socket"),
             "--skip-log-bin", "--pid-file=" + os.path.join(folder, "pid"),
             "--tmpdir=" + os.path.join(folder, "tmp"), *run_as],
            name="mariadbd")
    if not wait_for_port(server.port, timeout=60, process=process):
        raise RuntimeError(f"{server.kind} did not start again:\n" + processes.output(process))
    server.process = process
    return server
