#!/usr/bin/python3
"""Real PostgreSQL and MariaDB servers for tests, each in a temporary folder
on a free loopback port, started and stopped by the tests themselves.

As a module:

    with dbservers.postgres() as server:    # or dbservers.mariadb()
        server.port, server.database, server.user, server.password

As a program, for tests written in other languages:

    dbservers.py serve postgres|mariadb

starts the server, prints "READY <port> <database> <user> <password>" on
standard output and keeps it running until it receives SIGTERM or SIGINT or
its parent process ends; then it stops the server and removes the folder.
A server that cannot start prints "FAILED <reason>" and exits with 1.

PostgreSQL refuses to run as root: when run as root both servers run as an
unprivileged user (postgres, mysql or nobody).
"""

import contextlib
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

START_TIMEOUT = 60.0
STOP_TIMEOUT = 20.0


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _postgres_bin():
    base = "/usr/lib/postgresql"
    if os.path.isdir(base):
        for version in sorted(os.listdir(base), key=lambda v: int(v) if v.isdigit() else 0, reverse=True):
            candidate = os.path.join(base, version, "bin")
            if os.path.exists(os.path.join(candidate, "postgres")):
                return candidate
    raise RuntimeError("no PostgreSQL server binaries under /usr/lib/postgresql")


def _run_as():
    """(uid, gid) to run a server as, or None to stay the current user."""
    if os.geteuid() != 0:
        return None
    for name in ("postgres", "mysql", "nobody"):
        try:
            entry = pwd.getpwnam(name)
            return entry.pw_uid, entry.pw_gid
        except KeyError:
            continue
    raise RuntimeError("running as root and no unprivileged user to run the server as")


def _wait_for_port(port, process, log):
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("server exited with %s: %s" % (process.returncode, _tail(log)))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("server did not listen on port %d within %.0f s" % (port, START_TIMEOUT))


def _tail(path):
    try:
        with open(path, "rb") as f:
            return f.read()[-2000:].decode("latin-1")
    except OSError:
        return ""


def _checked(args, user, log, env=None, input_text=None):
    kwargs = {}
    if user:
        kwargs["user"], kwargs["group"] = user
        kwargs["extra_groups"] = []
    with open(log, "ab") as out:
        result = subprocess.run(args, stdout=out, stderr=subprocess.STDOUT, env=env,
                                input=input_text.encode() if input_text else None,
                                timeout=START_TIMEOUT, **kwargs)
    if result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (os.path.basename(args[0]), result.returncode,
                                                   _tail(log)))


class Server:
    kind = ""
    database = "tarvo"
    user = "tarvo"

    def __init__(self):
        self.password = "pw_" + secrets.token_hex(8)
        self.folder = tempfile.mkdtemp(prefix="tarvo_%s_" % self.kind)
        os.chmod(self.folder, 0o755)
        self.run_as = _run_as()
        if self.run_as:
            os.chown(self.folder, *self.run_as)
        self.log = os.path.join(self.folder, "server.log")
        self.port = _free_port()
        self.process = None

    def _popen(self, args):
        kwargs = {}
        if self.run_as:
            kwargs["user"], kwargs["group"] = self.run_as
            kwargs["extra_groups"] = []
        out = open(self.log, "ab")
        try:
            return subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL, start_new_session=True, **kwargs)
        finally:
            out.close()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(self._stop_signal)
            try:
                self.process.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()


class Postgres(Server):
    kind = "postgres"
    _stop_signal = signal.SIGINT  # fast shutdown

    def start(self):
        binaries = _postgres_bin()
        data = os.path.join(self.folder, "data")
        pwfile = os.path.join(self.folder, "pw")
        with open(pwfile, "w") as f:
            f.write(self.password + "\n")
        if self.run_as:
            os.chown(pwfile, *self.run_as)
        _checked([os.path.join(binaries, "initdb"), "-D", data, "-U", self.user, "-A", "scram-sha-256",
                  "--pwfile", pwfile, "-E", "UTF8", "--locale", "C", "--no-sync"], self.run_as, self.log)
        os.remove(pwfile)
        self.process = self._popen([os.path.join(binaries, "postgres"), "-D", data, "-p", str(self.port),
                                    "-k", self.folder, "-c", "listen_addresses=127.0.0.1",
                                    "-c", "fsync=off", "-c", "max_connections=50"])
        _wait_for_port(self.port, self.process, self.log)
        env = dict(os.environ, PGPASSWORD=self.password)
        _checked([os.path.join(binaries, "createdb") if os.path.exists(os.path.join(binaries, "createdb"))
                  else "createdb", "-h", "127.0.0.1", "-p", str(self.port), "-U", self.user, self.database],
                 None, self.log, env=env)


class MariaDB(Server):
    kind = "mariadb"
    _stop_signal = signal.SIGTERM

    def start(self):
        data = os.path.join(self.folder, "data")
        sock = os.path.join(self.folder, "sock")
        install = shutil.which("mariadb-install-db") or "/usr/bin/mariadb-install-db"
        server = shutil.which("mariadbd") or "/usr/sbin/mariadbd"
        client = shutil.which("mariadb") or "/usr/bin/mariadb"
        args = [install, "--no-defaults", "--datadir=" + data, "--auth-root-authentication-method=normal",
                "--skip-test-db"]
        if self.run_as:
            args.append("--user=" + pwd.getpwuid(self.run_as[0]).pw_name)
        _checked(args, self.run_as, self.log)
        self.process = self._popen([server, "--no-defaults", "--datadir=" + data, "--socket=" + sock,
                                    "--port=%d" % self.port, "--bind-address=127.0.0.1",
                                    "--skip-networking=0", "--pid-file=" + os.path.join(self.folder, "pid"),
                                    "--innodb-flush-log-at-trx-commit=0", "--skip-log-bin",
                                    "--log-error=" + os.path.join(self.folder, "error.log")])
        _wait_for_port(self.port, self.process, self.log)
        setup = ("CREATE DATABASE %s CHARACTER SET latin1; CREATE USER '%s'@'%%' IDENTIFIED BY '%s'; "
                 "GRANT ALL ON %s.* TO '%s'@'%%'; FLUSH PRIVILEGES;" %
                 (self.database, self.user, self.password, self.database, self.user))
        _checked([client, "--no-defaults", "--socket=" + sock, "-uroot"], None, self.log,
                 input_text=setup)


@contextlib.contextmanager
def postgres():
    with Postgres() as server:
        yield server


@contextlib.contextmanager
def mariadb():
    with MariaDB() as server:
        yield server


def _serve(kind):
    parent = os.getppid()
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    server = {"postgres": Postgres, "mariadb": MariaDB}[kind]()
    try:
        server.start()
    except Exception as error:  # reported to the test, which fails
        server.stop()
        print("FAILED " + " ".join(str(error).split()), flush=True)
        return 1
    print("READY %d %s %s %s" % (server.port, server.database, server.user, server.password), flush=True)
    try:
        while not stop and os.getppid() == parent and server.process.poll() is None:
            time.sleep(0.1)
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "serve" or sys.argv[2] not in ("postgres", "mariadb"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(_serve(sys.argv[2]))
