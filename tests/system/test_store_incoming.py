"""Images sent with DCMTK's storescu to the real server end up on disk and in the database as
they were sent, once, on every database back end; failures reach the sender."""

import os
import random
import shutil
import signal
import sqlite3
import threading
import time

import pydicom
import pytest
from pydicom.uid import ImplicitVRLittleEndian

from helpers.instance import BACK_ENDS, make_instance, rows, run_tarvo, start_server
from helpers.store_peers import (SAMPLES, differences, find, get, make_image, store,
                                 stored_files)

LEVELS = ("DICOMPatients", "DICOMStudies", "DICOMSeries", "DICOMImages")


def counts(instance):
    return tuple(len(rows(instance, table)) for table in LEVELS)


@pytest.fixture
def serving(request, tarvo, work_folder, free_port, processes):
    """A function that makes an instance on a back end, creates its tables and serves it."""

    def serve(back_end="sqlite", settings=None):
        server = None
        if back_end in ("postgres", "mariadb"):
            server = request.getfixturevalue(f"{back_end}_server")
        instance = make_instance(work_folder, free_port(), back_end, server, settings)
        created = run_tarvo(tarvo, instance, "-i")
        assert created.returncode == 0, created.stdout + created.stderr
        instance.process = start_server(tarvo, instance, processes)
        return instance

    return serve


@pytest.mark.parametrize("back_end", BACK_ENDS)
def test_stored_as_sent_once_with_its_four_rows(serving, dcmtk, processes, work_folder,
                                                back_end):
    instance = serving(back_end)
    implicit = make_image(str(work_folder / "implicit.dcm"), "PAT0001", "1.2.826.0.1.3.1",
                          "1.2.826.0.1.3.1.1", 1, syntax=ImplicitVRLittleEndian)
    # Each in its own transfer syntax (storescu converts to explicit VR unless told to
    # propose the file's own): explicit, JPEG-LS and implicit.
    sends = [(f"{SAMPLES}/CT_small.dcm", []), (f"{SAMPLES}/MR_small_jpeg_ls_lossless.dcm", ["-xt"]),
             (implicit, ["-xi"])]
    for _ in range(2):  # sent twice: still there once
        for path, options in sends:
            acknowledged, failed, run = store(dcmtk, instance.port, [path], options=options)
            assert acknowledged == [path] and not failed, run.stdout + run.stderr
    sent = [path for path, _ in sends]

    files = stored_files(instance.data)
    assert len(files) == 3, files
    assert counts(instance) == (3, 3, 3, 3)
    by_name = {os.path.basename(f): f for f in files}
    images = rows(instance, "DICOMImages", "SOPInstanc, ObjectFile, DeviceName")
    for sop, object_file, device in images:
        assert device == "MAG0"
        stored = os.path.join(instance.data, object_file.replace("\\", "/"))
        assert os.path.basename(stored) in by_name, (object_file, files)
    for path in sent:
        sop = pydicom.dcmread(path).SOPInstanceUID
        match = [f for f in files if pydicom.dcmread(f).SOPInstanceUID == sop]
        assert len(match) == 1
        assert differences(path, match[0]) == [], path
    log = processes.output(instance.process)
    assert "Written file:" in log and "Rewritten file:" in log


def test_a_stored_file_gains_no_error_of_an_independent_verifier(serving, dcmtk, work_folder):
    if shutil.which("dciodvfy") is None:
        pytest.skip("dicom3tools is not installed")
    instance = serving()
    sent = make_image(str(work_folder / "verified.dcm"), "PAT0003", "1.2.826.0.1.3.3",
                      "1.2.826.0.1.3.3.1", 1)
    assert store(dcmtk, instance.port, [sent])[0] == [sent]
    (kept,) = stored_files(instance.data)

    def errors(path):
        run = dcmtk.run("dciodvfy", path)
        return {line for line in (run.stdout + run.stderr).splitlines()
                if line.startswith("Error")}

    assert errors(kept) <= errors(sent), errors(kept) - errors(sent)
    # The meta group's texts are padded by their VR: an odd SH with a space, a UI with a zero.
    with open(kept, "rb") as f:
        head = f.read(512)
    assert b"1.5.0/WIN32 " in head and b"1.5.0/WIN32\0" not in head


@pytest.mark.parametrize("back_end", BACK_ENDS)
def test_eight_senders_of_one_study(serving, dcmtk, work_folder, back_end):
    instance = serving(back_end)
    study = "1.2.826.0.1.3.2"
    batches = []
    for sender in range(8):
        series = f"{study}.{sender + 1}"
        batches.append([make_image(str(work_folder / f"s{sender}_{n}.dcm"), "PAT0002", study,
                                   series, n + 1) for n in range(6)])
    results = [None] * 8

    def send(index):
        results[index] = store(dcmtk, instance.port, batches[index], calling=f"SENDER{index}")

    threads = [threading.Thread(target=send, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=180)
    for batch, (acknowledged, failed, run) in zip(batches, results):
        assert acknowledged == batch and not failed, run.stdout + run.stderr
    assert counts(instance) == (1, 1, 8, 48)
    assert len(stored_files(instance.data)) == 48


# The columns that receiving fills from the image (AccessTime says when a row was written).
SNAPSHOT_COLUMNS = {
    "DICOMPatients": "PatientID, PatientNam, PatientBir, PatientSex",
    "DICOMStudies": "StudyInsta, StudyDate, StudyModal, AccessionN, PatientID",
    "DICOMSeries": "SeriesInst, Modality, SeriesNumb, StudyInsta",
    "DICOMImages": "SOPInstanc, SOPClassUI, ImageNumbe, SeriesInst, ObjectFile, DeviceName",
}


@pytest.mark.parametrize("back_end", BACK_ENDS)
def test_regeneration_rebuilds_the_rows_that_receiving_made(serving, tarvo, processes, dcmtk,
                                                            work_folder, back_end):
    instance = serving(back_end)
    files = [make_image(str(work_folder / f"r{n}.dcm"), f"PAT{n % 2:04d}", f"1.2.826.0.1.3.3.{n % 2}",
                        f"1.2.826.0.1.3.3.{n % 2}.{n % 3}", n + 1) for n in range(6)]
    files.append(f"{SAMPLES}/CT_small.dcm")
    acknowledged, _, run = store(dcmtk, instance.port, files)
    assert acknowledged == files, run.stdout + run.stderr
    processes.stop(instance.process)
    # A foreign and a damaged file in the device folder are passed over with a message.
    with open(os.path.join(instance.data, "notes.txt"), "w") as f:
        f.write("not an image\n")
    damaged = os.path.join(instance.data, "damaged.dcm")
    with open(files[0], "rb") as f:
        whole = f.read()
    with open(damaged, "wb") as f:
        f.write(whole[:200])

    def snapshot():
        return {table: sorted(rows(instance, table, columns), key=str)
                for table, columns in SNAPSHOT_COLUMNS.items()}

    before = snapshot()
    regen = run_tarvo(tarvo, instance, "-v", "-r", timeout=120)
    assert regen.returncode == 0, regen.stdout + regen.stderr
    for line in ("Step 1: Re-intialize SQL Tables", "Step 2: Load / Add DICOM Object files",
                 "Regeneration Complete"):
        assert line in regen.stdout
    assert f"***[Regen] {damaged} -FAILED: Error on Load" in regen.stdout
    assert snapshot() == before
    assert counts(instance) == (3, 3, 7, 7)


def test_failures_reach_the_sender_and_leave_no_rows(serving, dcmtk, work_folder, processes):
    instance = serving("sqlite")
    first = make_image(str(work_folder / "f1.dcm"), "PAT0003", "1.2.826.0.1.3.4",
                       "1.2.826.0.1.3.4.1", 1)
    acknowledged, _, run = store(dcmtk, instance.port, [first])
    assert acknowledged == [first], run.stdout + run.stderr
    (kept,) = stored_files(instance.data)
    with open(kept, "rb") as f:
        kept_bytes = f.read()

    # The patient's folder cannot be written: a plain file stands where it must be made.
    blocked = make_image(str(work_folder / "f2.dcm"), "PAT0004", "1.2.826.0.1.3.5",
                         "1.2.826.0.1.3.5.1", 1)
    patient_folder = os.path.join(instance.data, "PAT0004")
    with open(patient_folder, "w") as f:
        f.write("in the way\n")
    acknowledged, failed, run = store(dcmtk, instance.port, [blocked])
    assert failed == [blocked] and not acknowledged, run.stdout + run.stderr
    assert counts(instance) == (1, 1, 1, 1)
    os.unlink(patient_folder)

    # A replacement whose rows cannot be written keeps the old file.
    with sqlite3.connect(instance.database) as db:
        db.execute("DROP TABLE DICOMImages")
    acknowledged, failed, run = store(dcmtk, instance.port, [first])
    assert failed == [first] and not acknowledged, run.stdout + run.stderr
    with open(kept, "rb") as f:
        assert f.read() == kept_bytes
    assert "***" in processes.output(instance.process)
    assert not [f for f in stored_files(instance.data) if f != kept]
    shutil.rmtree(os.path.join(instance.data, "PAT0004"), ignore_errors=True)


def test_killed_at_random_moments_every_acknowledged_image_is_whole(serving, tarvo, processes,
                                                                    dcmtk, work_folder):
    instance = serving("sqlite")
    # Two versions of each image (same UIDs, other pixels), sent in turn, so that kills also
    # hit replacements.
    versions = []
    for version in range(2):
        folder = work_folder / f"version{version}"
        folder.mkdir()
        versions.append([make_image(str(folder / f"k{n}.dcm"), "PAT0005", "1.2.826.0.1.3.6",
                                    f"1.2.826.0.1.3.6.{n % 4}", n + 1, size=256,
                                    variant=version) for n in range(40)])
    pixels = {}
    for files in versions:
        for path in files:
            sent = pydicom.dcmread(path)
            pixels.setdefault(str(sent.SOPInstanceUID), []).append(sent.PixelData)
    chance = random.Random(20240102)
    started = time.monotonic()
    acknowledged = {str(pydicom.dcmread(p).SOPInstanceUID)
                    for p in store(dcmtk, instance.port, versions[0])[0]}
    whole_run = time.monotonic() - started
    interrupted = 0
    # A warm server sends faster than the first, cold run took: the window of the kills starts
    # at 60 % of that run and halves after every round whose send ended before its kill.
    window = 0.6 * whole_run
    for round_number in range(20):
        if round_number >= 10 and interrupted >= 4:
            break
        files = versions[(round_number + 1) % 2]
        result = []
        sender = threading.Thread(target=lambda: result.append(store(dcmtk, instance.port, files)))
        sender.start()
        time.sleep(chance.uniform(0.02, max(0.03, window)))
        os.kill(instance.process.pid, signal.SIGKILL)
        instance.process.wait(timeout=10)
        sender.join(timeout=120)
        acknowledged |= {str(pydicom.dcmread(p).SOPInstanceUID) for p in result[0][0]}
        if len(result[0][0]) < len(files):
            interrupted += 1
        else:
            window /= 2
        instance.process = start_server(tarvo, instance, processes)
    assert interrupted >= 4, "the kills came after the sends"

    images = rows(instance, "DICOMImages", "SOPInstanc, ObjectFile")
    by_sop = {}
    for sop, object_file in images:
        assert sop not in by_sop, sop
        by_sop[sop] = os.path.join(instance.data, object_file.replace("\\", "/"))
    # No row points at a missing or partial file; a replaced image is one version or the other.
    for sop, path in by_sop.items():
        stored = pydicom.dcmread(path)
        assert stored.SOPInstanceUID == sop
        assert stored.PixelData in pixels[sop], path
    # Every acknowledged image is found by C-FIND and retrieved whole.
    answers = work_folder / "answers"
    answers.mkdir()
    found = {str(r.SOPInstanceUID) for r in find(dcmtk, instance.port, answers, "-S", [
        "QueryRetrieveLevel=IMAGE", "StudyInstanceUID=1.2.826.0.1.3.6", "SeriesInstanceUID",
        "SOPInstanceUID"])}
    retrieved, run = get(dcmtk, instance.port, work_folder / "retrieved",
                         ["QueryRetrieveLevel=STUDY", "StudyInstanceUID=1.2.826.0.1.3.6"])
    retrieved = {str(r.SOPInstanceUID): r for r in retrieved}
    assert set(retrieved) == found == set(by_sop), run.stdout + run.stderr
    assert acknowledged <= found
    for sop in acknowledged:
        assert retrieved[sop].PixelData in pixels[sop], sop


def test_no_value_places_a_file_outside_the_device_folder(serving, dcmtk, work_folder):
    instance = serving("sqlite")
    hostile = [
        make_image(str(work_folder / "h0.dcm"), "../../../escape", "1.2.826.0.1.3.11",
                   "1.2.826.0.1.3.11.1", 1),
        make_image(str(work_folder / "h1.dcm"), "/tmp/absolute", "1.2.826.0.1.3.12",
                   "1.2.826.0.1.3.12.1", 1),
        make_image(str(work_folder / "h2.dcm"), "..", "1.2.826.0.1.3.13", "1.2.826.0.1.3.13.1",
                   1),
    ]
    absolute_before = os.path.exists("/tmp/absolute")
    acknowledged, _, run = store(dcmtk, instance.port, hostile, called="TARVO")
    assert acknowledged == hostile, run.stdout + run.stderr
    data = os.path.realpath(instance.data)
    files = stored_files(instance.data)
    assert len(files) == 3
    for path in files:
        assert os.path.realpath(path).startswith(data + os.sep), path
    for _, object_file in rows(instance, "DICOMImages", "SOPInstanc, ObjectFile"):
        assert ".." not in object_file.replace("\\", "/").split("/"), object_file
    for folder in (work_folder, instance.folder, os.path.dirname(str(work_folder))):
        assert "escape" not in os.listdir(folder)
    assert os.path.exists("/tmp/absolute") == absolute_before


def test_a_full_disk_gives_the_sender_a_failure_status(serving, dcmtk, work_folder):
    # Every device counts as full below this many MB free.
    instance = serving("sqlite", {"MAGDeviceFullThreshHold": "2000000000"})
    image = make_image(str(work_folder / "full.dcm"), "PAT0006", "1.2.826.0.1.3.14",
                       "1.2.826.0.1.3.14.1", 1)
    acknowledged, failed, run = store(dcmtk, instance.port, [image])
    assert failed == [image] and not acknowledged, run.stdout + run.stderr
    assert counts(instance) == (0, 0, 0, 0)
    assert stored_files(instance.data) == []
