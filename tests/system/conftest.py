"""Fixtures shared by every system test.

System tests drive the built program from outside. They run with Debian's Python
(/usr/bin/python3 -m pytest tests/system), which has pydicom, numpy and PIL.

Fixtures:
  source_dir   the repository
  build_dir    the release build (TARVO_BUILD_DIR overrides)
  tarvo        path of the built program; the test is skipped while it is not built
  free_port    a function giving a TCP port free on loopback, below the ephemeral range and
               reserved for this process, so parallel tests never get the same one
               (helpers/network.py)
  processes    starts programs by argument vector and stops them (by pid, bounded)
               when the test ends
  dcmtk        DCMTK tools with TCP_NODELAY=1; skips when DCMTK is missing
  work_folder  a fresh temporary folder (pytest's tmp_path)
  postgres_server, mariadb_server
               a throw-away database server on a free loopback port, shared by the
               whole test run (helpers.databases.DatabaseServer: host, port, user,
               password, database); skips when the server is not installed

scripts/test runs the tests in parallel with pytest-xdist (-n JOBS) where it is installed.
Each worker is a process of its own with its own session fixtures (so its own database
servers, started only when one of its tests asks) and its own tmp_path folders; tests share
no file and no port.
"""

import os
import pathlib
import shutil

import pytest

from helpers.databases import start_mariadb, start_postgres
from helpers.dcmtk import Dcmtk
from helpers.network import free_port as _free_port
from helpers.processes import ProcessGroup

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def source_dir():
    return SOURCE_DIR


@pytest.fixture(scope="session")
def build_dir():
    return pathlib.Path(os.environ.get("TARVO_BUILD_DIR", SOURCE_DIR / "build" / "release"))


@pytest.fixture(scope="session")
def tarvo(build_dir):
    program = build_dir / "tarvo"
    if not program.exists():
        pytest.skip(f"{program} is not built")
    return program


@pytest.fixture
def free_port():
    return _free_port


@pytest.fixture
def work_folder(tmp_path):
    return tmp_path


@pytest.fixture
def processes(tmp_path):
    group = ProcessGroup(tmp_path)
    yield group
    group.stop_all()


@pytest.fixture
def dcmtk(processes):
    if not Dcmtk.available("dcmdump"):
        pytest.skip("DCMTK is not installed")
    return Dcmtk(processes)


@pytest.fixture(scope="session")
def session_processes(tmp_path_factory):
    group = ProcessGroup(tmp_path_factory.mktemp("servers"))
    yield group
    group.stop_all()


def _database_server(start, processes):
    try:
        server = start(processes)
    except RuntimeError as error:
        if "not installed" in str(error):
            pytest.skip(str(error))
        raise
    yield server
    processes.stop(server.process)
    shutil.rmtree(server.folder, ignore_errors=True)


@pytest.fixture(scope="session")
def postgres_server(session_processes):
    yield from _database_server(start_postgres, session_processes)


@pytest.fixture(scope="session")
def mariadb_server(session_processes):
    yield from _database_server(start_mariadb, session_processes)
