"""tarvo's database back ends for the benchmark.

`sqlite` is the shipped configuration and changes nothing. `dbase` points the data source
at a folder of table files. `postgres` and `mariadb` start one throw-away server on a free
loopback port for the whole run (the system tests' own helpers make it, with their
settings: PostgreSQL with fsync off, MariaDB syncing its log once a second) and give every
round a new, empty database on it.
"""

import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KINDS = ("sqlite", "dbase", "postgres", "mariadb")


class SQLite:
    def __init__(self, folder):
        self.folder = folder

    def start(self):
        pass

    def stop(self):
        pass

    def fresh(self, instance):
        """Settings that point a new instance at an empty database of this back end."""
        return {}


class DBase(SQLite):
    def fresh(self, instance):
        tables = os.path.join(instance, "dbase") + "/"
        os.makedirs(tables, exist_ok=True)
        return {"SqLite": "0", "SQLServer": tables}


class ServerBackEnd(SQLite):
    """A database server of the system tests' helpers; one database per round."""

    switch = ""

    def __init__(self, folder):
        super().__init__(folder)
        self.server = None
        self.processes = None
        self.count = 0

    def start(self):
        sys.path.insert(0, os.path.join(ROOT, "tests", "system"))
        from helpers.processes import ProcessGroup  # noqa: E402 (the tests' own helper)

        os.makedirs(self.folder, exist_ok=True)
        self.processes = ProcessGroup(self.folder)
        try:
            self.server = self.launch()
        except RuntimeError as error:
            from servers import NotAvailable

            raise NotAvailable(f"{self.switch} server: {error}")

    def stop(self):
        if self.processes:
            self.processes.stop_all()
        if self.server:
            shutil.rmtree(self.server.folder, ignore_errors=True)  # the helper's data folder

    def fresh(self, instance):
        self.count += 1
        name = f"bench{self.count}"
        self.create(name)
        return {"SqLite": "0", self.switch: "1", "SQLServer": name,
                "SQLHost": f"127.0.0.1:{self.server.port}", "Username": self.server.user,
                "Password": self.server.password}


class Postgres(ServerBackEnd):
    switch = "Postgres"

    def launch(self):
        from helpers.databases import start_postgres

        return start_postgres(self.processes)

    def create(self, name):
        from helpers.databases import postgres_binaries

        env = dict(os.environ, PGPASSWORD=self.server.password)
        subprocess.run([os.path.join(postgres_binaries(), "createdb"), "-h", "127.0.0.1",
                        "-p", str(self.server.port), "-U", self.server.user, name],
                       env=env, check=True, capture_output=True, timeout=60)


class MariaDB(ServerBackEnd):
    switch = "Mysql"

    def launch(self):
        from helpers.databases import start_mariadb

        return start_mariadb(self.processes)

    def create(self, name):
        subprocess.run(["mariadb", "--no-defaults", "-h", "127.0.0.1", "-P",
                        str(self.server.port), "-u", self.server.user,
                        f"-p{self.server.password}", "-e", f"CREATE DATABASE `{name}`"],
                       check=True, capture_output=True, timeout=60)


def make(kind, folder):
    return {"sqlite": SQLite, "dbase": DBase, "postgres": Postgres,
            "mariadb": MariaDB}[kind](folder)
