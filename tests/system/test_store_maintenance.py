"""The command-line maintenance of stored images (-f.., -z, -d, -ar) on a stopped server's
instance, judged by its files and rows."""

import os
import sqlite3

import pydicom
import pytest

from helpers.instance import make_instance, rows, run_tarvo, start_server
from helpers.store_peers import make_image, store, stored_files

LEVELS = ("DICOMPatients", "DICOMStudies", "DICOMSeries", "DICOMImages")


def counts(instance):
    return tuple(len(rows(instance, table)) for table in LEVELS)


@pytest.fixture
def stored(tarvo, work_folder, free_port, processes, dcmtk):
    """An instance holding two patients (PATA: two series of two images, PATB: one image),
    its server stopped."""
    instance = make_instance(work_folder, free_port())
    assert run_tarvo(tarvo, instance, "-i").returncode == 0
    server = start_server(tarvo, instance, processes)
    files = [make_image(str(work_folder / f"a{n}.dcm"), "PATA", "1.2.826.0.1.3.9.1",
                        f"1.2.826.0.1.3.9.1.{n // 2}", n + 1) for n in range(4)]
    files.append(make_image(str(work_folder / "b.dcm"), "PATB", "1.2.826.0.1.3.9.2",
                            "1.2.826.0.1.3.9.2.1", 1))
    acknowledged, _, run = store(dcmtk, instance.port, files)
    assert acknowledged == files, run.stdout + run.stderr
    processes.stop(server)
    return instance


def file_of(instance, sop):
    for path in stored_files(instance.data):
        if pydicom.dcmread(path).SOPInstanceUID == sop:
            return path
    return None


def test_maintenance_options(tarvo, stored):
    instance = stored
    first = file_of(instance, "1.2.826.0.1.3.9.1.0.1")

    run = run_tarvo(tarvo, instance, f"-f?{first}")
    assert run.returncode == 0 and run.stdout.strip().endswith("1.2.826.0.1.3.9.1.0.1"), run.stdout

    run = run_tarvo(tarvo, instance, "-v", "-d")
    assert run.returncode == 0 and "Free space on MAG   Device 0 :=" in run.stdout, run.stdout

    # Rows only: the file stays and -fe enters it again.
    assert run_tarvo(tarvo, instance, "-v", f"-fd{first}").returncode == 0
    assert counts(instance) == (2, 2, 3, 4) and os.path.exists(first)
    run = run_tarvo(tarvo, instance, "-v", f"-fe{first}")
    assert run.returncode == 0, run.stdout + run.stderr
    assert counts(instance) == (2, 2, 3, 5)

    # A whole patient, files and rows; then one series, rows only.
    before = len(stored_files(instance.data))
    assert run_tarvo(tarvo, instance, "-v", "-zPATB").returncode == 0
    assert len(stored_files(instance.data)) == before - 1
    assert ("PATB",) not in rows(instance, "DICOMPatients", "PatientID")
    assert run_tarvo(tarvo, instance, "-v", "-fsPATA:1.2.826.0.1.3.9.1.1").returncode == 0
    assert ("1.2.826.0.1.3.9.1.1",) not in rows(instance, "DICOMSeries", "SeriesInst")
    assert len(stored_files(instance.data)) == before - 1

    # Keys that would select everything are refused.
    run = run_tarvo(tarvo, instance, "-v", "-ft:")
    assert run.returncode == 1
    assert counts(instance)[3] == 2, counts(instance)

    # One device again from its files.
    run = run_tarvo(tarvo, instance, "-v", "-arMAG0")
    assert run.returncode == 0 and "Regeneration Complete" in run.stdout, run.stdout
    assert counts(instance)[3] == 4


def test_deletions_take_wildcards_and_list_what_they_removed(tarvo, stored):
    instance = stored
    # Rows only, one patient by a pattern: its file stays.
    run = run_tarvo(tarvo, instance, "-v", "-fpPATB*")
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.count("Removing database entry: [MAG0:") == 1
    assert "Images whose database entries were deleted: 1" in run.stdout
    assert counts(instance) == (1, 1, 2, 4) and len(stored_files(instance.data)) == 5
    # "*" alone selects every patient: -z deletes them with their files.
    run = run_tarvo(tarvo, instance, "-v", "-z*")
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.count("Removing object: [MAG0:") == 4
    assert "Images deleted: 4" in run.stdout
    assert counts(instance) == (0, 0, 0, 0) and len(stored_files(instance.data)) == 1


def test_an_image_row_that_cannot_be_deleted_keeps_its_file(tarvo, stored):
    instance = stored
    kept = "1.2.826.0.1.3.9.1.0.1"
    kept_file = file_of(instance, kept)
    with sqlite3.connect(instance.database) as db:
        db.executescript("CREATE TRIGGER Keep BEFORE DELETE ON DICOMImages "
                         f"WHEN old.SOPInstanc = '{kept}' BEGIN SELECT RAISE(ABORT, 'kept'); END;")
    run = run_tarvo(tarvo, instance, "-v", "-zPATA")
    assert run.returncode == 1, run.stdout
    assert "Images deleted" not in run.stdout
    assert f"***Unable to delete the database rows of image {kept}" in run.stdout
    # The other three went, files and rows; the one whose row stays keeps its file.
    assert [sop for sop, in rows(instance, "DICOMImages", "SOPInstanc")
            if sop.startswith("1.2.826.0.1.3.9.1.")] == [kept]
    assert os.path.exists(kept_file) and len(stored_files(instance.data)) == 2
