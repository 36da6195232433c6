#!/usr/bin/python3
"""One throw-away database server for a test program not written in Python (the unit
tests of the database back ends).

    dbservers.py serve postgres|mariadb

starts the server with the shared system-test fixtures (helpers/databases.py) in a
private temporary folder on a free loopback port, prints "READY <port> <database> <user>
<password>" on standard output and keeps it running until it receives SIGTERM or SIGINT
or its parent process ends; then it stops the server and removes its folders. A server
that cannot start prints "FAILED <reason>" and exits with 1, so that the calling test
fails: nothing is skipped in silence.
"""

import os
import secrets
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from helpers.databases import start_mariadb, start_postgres  # noqa: E402
from helpers.processes import ProcessGroup  # noqa: E402

STARTERS = {"postgres": start_postgres, "mariadb": start_mariadb}


def serve(kind):
    parent = os.getppid()
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    # A private temporary folder for everything the server makes: parallel MariaDB
    # bootstraps that share /tmp collide on their temporary tables.
    private = tempfile.mkdtemp(prefix="tarvo-dbserver-")
    os.chmod(private, 0o755)  # the server may run as another user
    os.environ["TMPDIR"] = private
    tempfile.tempdir = None
    logs = tempfile.mkdtemp(prefix="logs-")
    processes = ProcessGroup(logs)
    server = None
    try:
        try:
            server = STARTERS[kind](processes, password="pw_" + secrets.token_hex(8))
        except Exception as error:  # reported to the calling test, which fails
            print("FAILED " + " ".join(str(error).split()), flush=True)
            return 1
        print("READY %s %s %s %s" % (server.port, server.database, server.user, server.password),
              flush=True)
        while not stop and os.getppid() == parent and server.process.poll() is None:
            time.sleep(0.1)
        return 0
    finally:
        processes.stop_all()
        shutil.rmtree(private, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "serve" or sys.argv[2] not in STARTERS:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(serve(sys.argv[2]))
