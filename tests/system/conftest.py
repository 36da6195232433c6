"""Fixtures shared by every system test.

System tests drive the built program from outside. They run with Debian's Python
(/usr/bin/python3 -m pytest tests/system), which has pydicom, numpy and PIL.

Fixtures:
  source_dir   the repository
  build_dir    the release build (TARVO_BUILD_DIR overrides)
  tarvo        path of the built program; the test is skipped while it is not built
  free_port    a function giving a TCP port free on loopback
  processes    starts programs by argument vector and stops them (by pid, bounded)
               when the test ends
  dcmtk        DCMTK tools with TCP_NODELAY=1; skips when DCMTK is missing
  work_folder  a fresh temporary folder (pytest's tmp_path)
"""

import os
import pathlib

import pytest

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
