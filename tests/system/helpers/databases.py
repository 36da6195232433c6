"""Throw-away PostgreSQL and MariaDB servers on loopback, for tests of the database back
ends. Each runs from a fresh data folder on a free port and is stopped when the test run
ends; none touches a server of the machine."""

import glob
import os
import pwd
import shutil
import subprocess
import tempfile
import time

from helpers.network import free_port
from helpers.processes import wait_for_port


class DatabaseServer:
    """Connection facts of a running server: host, port, user, password, database."""

    def __init__(self, kind, host, port, user, password, database, process, folder):
        self.kind = kind
        self.host = host
        self.port = port
        self.user = user
        self.password = password
        self.database = database
        self.process = process
        self.folder = folder


def _drop_root():
    """Keyword arguments that run a server program as an unprivileged user when we are
    root (PostgreSQL refuses to run as root)."""
    if os.geteuid() != 0:
        return {}, None
    for name in ("postgres", "nobody"):
        try:
            account = pwd.getpwnam(name)
            return {"user": account.pw_uid, "group": account.pw_gid}, account
        except KeyError:
            continue
    return {}, None


def postgres_binaries():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres"))
    return os.path.dirname(found[-1]) if found else None


def start_postgres(processes, user="tarvo", password="tarvo", database="tarvo"):
    """Starts a PostgreSQL server; returns a DatabaseServer or raises RuntimeError."""
    binaries = postgres_binaries()
    if not binaries:
        raise RuntimeError("PostgreSQL is not installed")
    folder = tempfile.mkdtemp(prefix="tarvo-pg-")
    data = os.path.join(folder, "data")
    identity, account = _drop_root()
    if account:
        os.chown(folder, account.pw_uid, account.pw_gid)
    password_file = os.path.join(folder, "password")
    with open(password_file, "w") as file:
        file.write(password + "\n")
    if account:
        os.chown(password_file, account.pw_uid, account.pw_gid)
    subprocess.run(
        [os.path.join(binaries, "initdb"), "-D", data, "-U", user, "-A", "md5",
         "--pwfile", password_file, "-E", "UTF8", "--no-sync"],
        check=True, capture_output=True, timeout=120, **identity)
    port = free_port()
    process = processes.start(
        [os.path.join(binaries, "postgres"), "-D", data, "-p", port, "-k", folder,
         "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off"],
        name="postgres", **identity)
    if not wait_for_port(port, timeout=60, process=process):
        raise RuntimeError("PostgreSQL did not start:\n" + processes.output(process))
    env = dict(os.environ, PGPASSWORD=password)
    deadline = time.monotonic() + 30
    while True:
        created = subprocess.run(
            [os.path.join(binaries, "createdb"), "-h", "127.0.0.1", "-p", str(port), "-U", user,
             database], env=env, capture_output=True, text=True, timeout=30)
        if created.returncode == 0:
            break
        if time.monotonic() > deadline:
            raise RuntimeError("createdb failed: " + created.stderr)
        time.sleep(0.2)
    return DatabaseServer("postgres", "127.0.0.1", port, user, password, database, process,
                          folder)


def start_mariadb(processes, user="tarvo", password="tarvo", database="tarvo"):
    """Starts a MariaDB server; returns a DatabaseServer or raises RuntimeError."""
    server = shutil.which("mariadbd") or shutil.which("mysqld") or "/usr/sbin/mariadbd"
    install = shutil.which("mariadb-install-db") or shutil.which("mysql_install_db")
    client = shutil.which("mariadb") or shutil.which("mysql")
    if not (os.path.exists(server) and install and client):
        raise RuntimeError("MariaDB is not installed")
    folder = tempfile.mkdtemp(prefix="tarvo-maria-")
    data = os.path.join(folder, "data")
    socket_path = os.path.join(folder, "socket")
    # Each server keeps its temporary files in its own folder: two bootstraps that share
    # /tmp collide.
    own_tmp = os.path.join(folder, "tmp")
    os.makedirs(own_tmp)
    run_as = ["--user=root"] if os.geteuid() == 0 else []
    subprocess.run(
        [install, "--no-defaults", "--datadir=" + data, "--auth-root-authentication-method=socket",
         "--skip-test-db", "--tmpdir=" + own_tmp, *run_as],
        check=True, capture_output=True, timeout=180)
    port = free_port()
    process = processes.start(
        [server, "--no-defaults", "--datadir=" + data, "--port=" + str(port),
         "--bind-address=127.0.0.1", "--socket=" + socket_path, "--skip-log-bin",
         # Commits reach the kernel, not the disk: a killed server loses none of them (a
         # throw-away server, as PostgreSQL's runs with fsync off).
         "--innodb-flush-log-at-trx-commit=2",
         "--pid-file=" + os.path.join(folder, "pid"), "--tmpdir=" + own_tmp, *run_as],
        name="mariadbd")
    if not wait_for_port(port, timeout=60, process=process):
        raise RuntimeError("MariaDB did not start:\n" + processes.output(process))
    setup = (f"CREATE DATABASE `{database}`;"
             f"CREATE USER '{user}'@'%' IDENTIFIED BY '{password}';"
             f"CREATE USER '{user}'@'localhost' IDENTIFIED BY '{password}';"
             f"GRANT ALL ON *.* TO '{user}'@'%';"
             f"GRANT ALL ON *.* TO '{user}'@'localhost';")
    root = "root" if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name
    subprocess.run([client, "--no-defaults", "-S", socket_path, "-u", root, "-e", setup],
                   check=True, capture_output=True, timeout=60)
    return DatabaseServer("mariadb", "127.0.0.1", port, user, password, database, process,
                          folder)
