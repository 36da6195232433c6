"""Archival from outside: the -a utility letters on an instance that storescu filled, judged by
the image rows (read with the back end's own client), the files, movescu and dcmdump."""

import os
import re
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import time

import pydicom
import pytest

from helpers.instance import make_instance, rows, run_tarvo, start_server
from helpers.processes import wait_for_port
from helpers.store_peers import make_image, store, stored_files

STUDIES = {"PA": "1.2.826.0.1.3.11.1", "PB": "1.2.826.0.1.3.11.2", "12*": "1.2.826.0.1.3.11.3",
           "123": "1.2.826.0.1.3.11.4"}


def images_of(folder, patients, per_patient=3, size=16):
    images = []
    for patient in patients:
        study = STUDIES[patient]
        for n in range(per_patient):
            name = f"{patient.replace('*', 'x')}_{n}.dcm"
            images.append(make_image(str(folder / name), patient, study, study + ".1", n + 1,
                                     size=size))
    return images


class Archive:
    """An instance with MAG0 (and optionally MAG1, MIRROR0, a cache and a jukebox), filled by
    storescu; the server runs only around stores and moves."""

    def __init__(self, request, tarvo, work_folder, free_port, processes, dcmtk,
                 back_end="sqlite", settings=None, cache_root=None):
        server = None
        if back_end in ("postgres", "mariadb"):
            server = request.getfixturevalue(f"{back_end}_server")
        self.tarvo, self.processes, self.dcmtk, self.work = tarvo, processes, dcmtk, work_folder
        root = str(work_folder)
        self.mag1 = os.path.join(root, "mag1")
        self.mirror = os.path.join(root, "mirror0")
        cache_root = cache_root or os.path.join(root, "cache")
        self.cache_root = cache_root
        self.jukebox_root = os.path.join(root, "jukebox")
        for folder in (self.mag1, self.mirror, cache_root, self.jukebox_root):
            os.makedirs(folder, exist_ok=True)
        keys = {"CACHEDevices": "1", "CACHEDevice0": cache_root + "/jb%d_cd%04d",
                "JUKEBOXDevices": "1", "JUKEBOXDevice0": self.jukebox_root + "/cd%04d",
                "MAGDeviceFullThreshHold": "0"}
        keys.update(settings or {})
        self.instance = make_instance(work_folder, free_port(), back_end, server, keys)
        self.receiver_port = free_port()
        with open(os.path.join(self.instance.folder, "acrnema.map"), "a") as f:
            f.write(f"RECEIVER 127.0.0.1 {self.receiver_port} un\n")
        created = run_tarvo(tarvo, self.instance, "-i")
        assert created.returncode == 0, created.stdout + created.stderr
        self.sent = []

    def set_key(self, key, value):
        text = open(self.instance.ini).read()
        text = re.sub(rf"(?mi)^{key}\s*=.*$", f"{key} = {value}", text)
        open(self.instance.ini, "w").write(text)

    def store(self, images):
        server = start_server(self.tarvo, self.instance, self.processes)
        acknowledged, _, run = store(self.dcmtk, self.instance.port, images)
        self.processes.stop(server)
        assert acknowledged == images, run.stdout + run.stderr
        self.sent += images

    def run(self, option, code=None):
        # With -v the console is standard output; "***" lines also go to standard error.
        run = run_tarvo(self.tarvo, self.instance, "-v", option, timeout=120)
        output = run.stdout
        if code is not None:
            assert run.returncode == code, output + run.stderr
        return run.returncode, output

    def devices(self):
        return sorted(rows(self.instance, "DICOMImages", "ImagePat, DeviceName"))

    def device_names(self):
        return sorted({device for _, device in self.devices()})

    def retrieve(self, keys=("QueryRetrieveLevel=STUDY", "StudyInstanceUID=*")):
        """What movescu gets back for the keys: {SOP instance UID: data set}."""
        received = tempfile.mkdtemp(dir=str(self.work))
        receiver = self.dcmtk.start("storescp", "+xa", "-od", received, str(self.receiver_port))
        assert wait_for_port(self.receiver_port, process=receiver)
        server = start_server(self.tarvo, self.instance, self.processes)
        args = ["-S", "-aec", "TARVO", "-aem", "RECEIVER"]
        for key in keys:
            args += ["-k", key]
        move = self.dcmtk.run("movescu", *args, "127.0.0.1", str(self.instance.port), timeout=120)
        self.processes.stop(server)
        self.processes.stop(receiver)
        assert move.returncode == 0, move.stdout + move.stderr
        got = {}
        for name in os.listdir(received):
            ds = pydicom.dcmread(os.path.join(received, name))
            got[ds.SOPInstanceUID] = ds
        return got

    def assert_all_retrievable(self):
        got = self.retrieve()
        sent = {pydicom.dcmread(p).SOPInstanceUID: pydicom.dcmread(p) for p in self.sent}
        assert set(got) == set(sent)
        for uid, original in sent.items():
            assert got[uid].PixelData == original.PixelData, uid
            assert got[uid].PatientID == original.PatientID, uid


@pytest.fixture
def archive(request, tarvo, work_folder, free_port, processes, dcmtk):
    def make(**options):
        return Archive(request, tarvo, work_folder, free_port, processes, dcmtk, **options)

    return make


def patient_folder_of(data, patient):
    for path in stored_files(data):
        if pydicom.dcmread(path).PatientID == patient:
            return os.path.relpath(path, data).split(os.sep)[0]
    return None


def patient_folders(folder):
    return sorted(n for n in os.listdir(folder) if os.path.isdir(os.path.join(folder, n))
                  and stored_files(os.path.join(folder, n)))


@pytest.mark.parametrize("back_end", ["sqlite", "postgres", "mariadb", "dbase"])
def test_jukebox_cycle(archive, back_end):
    a = archive(back_end=back_end)
    a.store(images_of(a.work, ["PA", "PB"]))
    data = a.instance.data

    # A fresh selection is undone by -au.
    a.run("-as100000,0", 0)
    assert a.device_names() == ["MAG0.Archiving"]
    a.run("-au", 0)
    assert a.device_names() == ["MAG0"]

    code, output = a.run("-as100000,0", 0)
    assert "Archival: total archive amount:" in output, output
    code, output = a.run("-abJUKEBOX0.1,0", 0)
    assert "Archival: moved data of patient: PA" in output, output  # one file system
    assert a.device_names() == ["JUKEBOX0.1"]
    stage = os.path.join(a.cache_root, "jb0_cd0001")
    assert len(stored_files(stage)) == 6 and patient_folders(data) == []
    a.assert_all_retrievable()

    # The burn, then the checks.
    shutil.copytree(stage, os.path.join(a.jukebox_root, "cd0001"))
    code, output = a.run("-acJUKEBOX0.1", 0)
    assert output.count("Archival: verified jukebox data for patient:") == 2, output
    a.run("-adJUKEBOX0.1", 0)
    assert not os.path.exists(stage)
    a.assert_all_retrievable()

    # A used CD is refused.
    a.run("-as100000,0", 1)  # nothing left on MAG0
    code, output = a.run("-abJUKEBOX0.1,0", 1)


def test_jukebox_copy_path_on_another_file_system(archive):
    shm = tempfile.mkdtemp(dir="/dev/shm")
    try:
        a = archive(cache_root=shm)
        a.store(images_of(a.work, ["PA"]))
        a.run("-as100000,0", 0)
        code, output = a.run("-abJUKEBOX0.2,0", 0)
        assert "Archival: copied image data for patient: PA" in output, output
        assert "Archival: compared image data for patient: PA" in output, output
        assert "Archival: deleted on-line image data for patient: PA" in output, output
        assert a.device_names() == ["JUKEBOX0.2"]
        assert len(stored_files(os.path.join(shm, "jb0_cd0002"))) == 3
        a.assert_all_retrievable()
    finally:
        shutil.rmtree(shm, ignore_errors=True)


@pytest.mark.parametrize("lru_sort", ["", "StudyDate"])
def test_a_purge_frees_mag_space_and_keeps_archived_images(archive, lru_sort):
    a = archive(settings={"LRUSort": lru_sort})
    a.store(images_of(a.work, ["PA"]))
    a.run("-as100000,0", 0)
    a.run("-abJUKEBOX0.1,0", 0)
    stage = os.path.join(a.cache_root, "jb0_cd0001")
    study = STUDIES["PA"]
    a.store([make_image(str(a.work / "PA_new.dcm"), "PA", study, study + ".1", 10)]
            + images_of(a.work, ["PB"]))
    code, output = a.run("-ff100000000", 0)
    # PA's image on MAG0 and all of PB go; PA's three staged images stay, files and rows.
    assert "kept 3 images of patient PA on JUKEBOX or CACHE devices" in output, output
    assert a.devices() == [("PA", "JUKEBOX0.1")] * 3
    assert stored_files(a.instance.data) == [] and len(stored_files(stage)) == 3
    assert_every_rows_file(a, {"JUKEBOX0.1": stage})


@pytest.mark.parametrize("back_end", ["sqlite", "postgres", "mariadb", "dbase"])
def test_move_between_devices(archive, back_end):
    a = archive(back_end=back_end, settings={"MAGDevices": "2", "MAGDevice1": "MAG1_FOLDER"})
    a.set_key("MAGDevice1", a.mag1 + "/")
    a.store(images_of(a.work, ["PA", "PB"]))
    data = a.instance.data

    # One target patient folder that cannot be made (a file holds its name): nothing changes.
    before, files_before = a.devices(), stored_files(data)
    pb_folder = patient_folder_of(data, "PB")
    blocker = os.path.join(a.mag1, pb_folder)
    open(blocker, "w").close()
    code, output = a.run("-amMAG0,MAG1", 1)
    assert a.devices() == before and stored_files(data) == files_before, output
    os.remove(blocker)

    code, output = a.run("-amMAG0,MAG1", 0)
    assert a.device_names() == ["MAG1"], output
    assert patient_folders(data) == []
    assert len(stored_files(a.mag1)) == 6
    a.assert_all_retrievable()

    # The same folder under two names is refused before anything changes.
    a.run("-as100000,1", 0)
    code, output = a.run("-amMAG1.Archiving,MAG1", 1)
    assert "MoveDataToDevice: *** invalid to-device: MAG1" in output, output
    assert a.device_names() == ["MAG1.Archiving"]
    assert len(stored_files(a.mag1)) == 6


def test_test_read_and_mirror_verification(archive, work_folder):
    a = archive(settings={"MIRRORDevices": "1", "MIRRORDevice0": str(work_folder / "mirror0")})
    a.store(images_of(a.work, ["PA", "PB"]))
    data = a.instance.data
    a.run("-atMAG0", 0)

    # A mirror copy of every file; one byte changed in one patient's copy.
    for path in stored_files(data):
        target = os.path.join(a.mirror, os.path.relpath(path, data))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(path, target)
    a.run("-avMAG0", 0)
    pa_copy = [p for p in stored_files(a.mirror) if pydicom.dcmread(p).PatientID == "PA"][0]
    with open(pa_copy, "r+b") as f:
        f.seek(-1, os.SEEK_END)
        last = f.read(1)
        f.seek(-1, os.SEEK_END)
        f.write(bytes([last[0] ^ 0xFF]))
    code, output = a.run("-avMAG0", 1)
    assert "Archival: *** error comparing mirror data for patient: PA" in output, output
    assert "Archival: verified mirror data for patient: PB" in output, output

    # One file without its SOP instance UID, one compressed file cut short.
    pa = [p for p in stored_files(data) if pydicom.dcmread(p).PatientID == "PA"]
    ds = pydicom.dcmread(pa[0])
    del ds.SOPInstanceUID
    ds.save_as(pa[0])
    compressed = work_folder / "jls.dcm"
    source = pydicom.dcmread(pa[1])
    run = subprocess.run(["dcmcjpls", pa[1], str(compressed)], capture_output=True, text=True,
                         env=dict(os.environ, TCP_NODELAY="1"))
    assert run.returncode == 0, run.stderr
    blob = compressed.read_bytes()
    with open(pa[1], "wb") as f:
        f.write(blob[: len(blob) - 200])
    assert source.SOPInstanceUID
    code, output = a.run("-atMAG0", 1)
    assert re.search(r"\*\*\*Test read failed for file: .* \(SOPInstanceUID missing\)", output), output
    assert re.search(r"\*\*\*Test read failed for file: .*\((failed to read|decompression or CRC error)\)",
                     output), output
    assert output.count("***Test read failed") == 2, output
    assert "Archival: test read all data for patient: PB" in output


def test_names_and_patterns(archive, work_folder):
    a = archive(settings={"MAGDevices": "2", "MAGDevice1": "MAG1_FOLDER"})
    a.set_key("MAGDevice1", a.mag1 + "/")
    a.store(images_of(a.work, ["12*", "123"], per_patient=2, size=64))

    # A renamed device is stored as it stands, quotes and all.
    a.run("-aeMAG0,x'y", 0)
    assert a.device_names() == ["x'y"]
    a.run("-aex'y,MAG0", 0)

    # "12*" is a patient ID, not a pattern: an amount that fits it alone leaves "123" alone.
    size = os.path.getsize(stored_files(a.instance.data)[0])
    amount = (2 * size) // 1024 + 2
    code, output = a.run(f"-as{amount},0", 0)
    assert sorted(a.devices()) == [("12*", "MAG0.Archiving")] * 2 + [("123", "MAG0")] * 2, output
    a.run("-au", 0)
    assert a.device_names() == ["MAG0"]

    # Without a device number every MAG device's rows keep their own number: "123" lives on
    # MAG1, "12*" on MAG0.
    data = a.instance.data
    folder = patient_folder_of(data, "123")
    shutil.move(os.path.join(data, folder), os.path.join(a.mag1, folder))
    import sqlite3
    with sqlite3.connect(a.instance.database) as db:
        db.execute("UPDATE DICOMImages SET DeviceName = 'MAG1' WHERE ImagePat = '123'")
    a.run("-as100000", 0)
    assert sorted(a.devices()) == [("12*", "MAG0.Archiving")] * 2 + [("123", "MAG1.Archiving")] * 2
    a.run("-au", 0)
    assert sorted(a.devices()) == [("12*", "MAG0")] * 2 + [("123", "MAG1")] * 2


def wait_for(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


@pytest.mark.parametrize("back_end", ["sqlite", "postgres", "mariadb", "dbase"])
def test_prefetch_after_a_patient_query(archive, back_end):
    a = archive(back_end=back_end, settings={"Prefetcher": "1"})
    a.store(images_of(a.work, ["PA", "PB"]))
    server = start_server(a.tarvo, a.instance, a.processes)

    def query():
        run = a.dcmtk.run("findscu", "-P", "-aec", "TARVO", "-k", "QueryRetrieveLevel=PATIENT",
                          "-k", "PatientID=PA", "-k", "PatientName", "127.0.0.1",
                          str(a.instance.port), timeout=60)
        assert run.returncode == 0, run.stdout + run.stderr

    query()
    assert wait_for(lambda: "Prefetch done: read 3 images" in a.processes.output(server)), \
        a.processes.output(server)[-3000:]
    query()
    time.sleep(1.5)
    output = a.processes.output(server)
    assert output.count("Prefetching patient PA") == 1, output[-3000:]
    assert "Started prefetcher queue thread" in output
    a.processes.stop(server)


def zip_day():
    now = time.time()
    return time.strftime("%Y%m%d", time.localtime(now - 86400 if time.localtime().tm_hour < 8
                                                   else now))


LOGS = ("serverstatus.log", "PacsTrouble.log", "PacsUser.log", "maintenance.log",
        "installation.log", "pinewooddicomserver.log")


@pytest.mark.parametrize("zipper", ["7za", "exits 2", "absent"])
def test_daily_log_zip(archive, zipper):
    while time.localtime().tm_min == 59 and time.localtime().tm_sec > 50:
        time.sleep(1)
    a = archive(settings={"ziptime": time.strftime("%H")})
    folder = a.instance.folder
    os.makedirs(os.path.join(folder, "logs"))
    for name in LOGS:
        with open(os.path.join(folder, name), "w") as f:
            f.write(f"MARKER {name}\n")
    if zipper != "7za":
        bin_folder = os.path.join(str(a.work), "bin")
        os.makedirs(bin_folder)
        if zipper == "exits 2":
            fake = os.path.join(bin_folder, "7za")
            with open(fake, "w") as f:
                f.write("#!/bin/sh\nexit 2\n")
            os.chmod(fake, 0o755)
        a.instance.env = dict(a.instance.env, PATH=bin_folder)
    server = start_server(a.tarvo, a.instance, a.processes, log_option="-^serverstatus.log")
    zip_path = os.path.join(folder, "logs", f"logs_{zip_day()}.zip")

    def marked():
        found = []
        for name in LOGS:
            path = os.path.join(folder, name)
            if os.path.exists(path) and f"MARKER {name}" in open(path).read():
                found.append(name)
        return found

    if zipper == "7za":
        assert wait_for(lambda: os.path.exists(zip_path) and not marked()), marked()
        listing = subprocess.run(["7za", "l", zip_path], capture_output=True, text=True).stdout
        for name in LOGS + ("dicom.ini", "dicom.sql", "acrnema.map", "tarvosop.lst"):
            assert name in listing, (name, listing)
        ini_mode = os.stat(a.instance.ini).st_mode & 0o777
        assert os.stat(zip_path).st_mode & 0o777 & ~ini_mode == 0
    else:
        assert wait_for(lambda: "***" in open(os.path.join(folder, "serverstatus.log")).read())
        assert marked() == list(LOGS)
        assert not os.path.exists(zip_path)
    a.processes.stop(server)


def test_move_runs_the_move_device_converter(archive):
    a = archive(settings={"MAGDevices": "2", "MAGDevice1": "MAG1_FOLDER",
                          "MoveDeviceConverter0": 'set 0008,103e to "MOVED"'})
    a.set_key("MAGDevice1", a.mag1 + "/")
    a.store(images_of(a.work, ["PA"]))
    code, output = a.run("-amMAG0,MAG1", 0)
    assert a.device_names() == ["MAG1"], output
    moved = stored_files(a.mag1)
    assert len(moved) == 3 and stored_files(a.instance.data) == [], output
    for path in moved:
        dump = a.dcmtk.run("dcmdump", "+P", "0008,103e", path)
        assert "MOVED" in dump.stdout, dump.stdout + output


def test_background_script_runs_on_the_zip_thread(archive):
    a = archive()
    marks = os.path.join(a.instance.folder, "background.txt")
    with open(a.instance.ini, "a") as f:
        f.write("\n[lua]\nbackground = local f = io.open('background.txt', 'a') "
                "f:write('ran\\n') f:close()\n")
    server = start_server(a.tarvo, a.instance, a.processes, log_option="-^serverstatus.log")
    assert wait_for(lambda: os.path.exists(marks) and open(marks).read().count("\n") >= 2), \
        open(os.path.join(a.instance.folder, "serverstatus.log")).read()[-2000:]
    a.processes.stop(server)
    assert open(marks).read().splitlines()[0] == "ran"


FAIL_THIRD_REPOINT = (
    "CREATE TABLE Repoints (N integer); INSERT INTO Repoints VALUES (0); "
    "CREATE TRIGGER Third BEFORE UPDATE OF DeviceName ON DICOMImages BEGIN "
    "UPDATE Repoints SET N = N + 1; "
    "SELECT RAISE(ABORT, 'third row') WHERE (SELECT N FROM Repoints) >= 3; END;")


def sql(instance, script):
    with sqlite3.connect(instance.database) as db:
        db.executescript(script)


def assert_every_rows_file(a, folders):
    """Each image row's file is in the folder of the device the row names."""
    for device, name in rows(a.instance, "DICOMImages", "DeviceName, ObjectFile"):
        path = os.path.join(folders[device], name.replace("\\", "/"))
        assert os.path.isfile(path), (device, path)


def moving_archive(archive, mag1=None):
    a = archive(settings={"MAGDevices": "2", "MAGDevice1": "MAG1_FOLDER"})
    a.mag1 = mag1 or a.mag1
    a.set_key("MAGDevice1", a.mag1 + "/")
    return a


@pytest.mark.parametrize("across", [False, True])
def test_a_move_whose_repointing_fails_changes_nothing(archive, across):
    shm = tempfile.mkdtemp(dir="/dev/shm") if across else None
    try:
        a = moving_archive(archive, shm)
        a.store(images_of(a.work, ["PA", "PB"]))
        data = a.instance.data
        before, files_before = a.devices(), stored_files(data)
        sql(a.instance, FAIL_THIRD_REPOINT)
        code, output = a.run("-amMAG0,MAG1", 1)
        assert "MoveDataToDevice: *** could not set new device name" in output, output
        assert a.devices() == before and stored_files(data) == files_before, output
        assert_every_rows_file(a, {"MAG0": data, "MAG1": a.mag1})
        assert stored_files(a.mag1) == []  # the second names and copies are taken away again
        sql(a.instance, "DROP TRIGGER Third;")

        # A file that cannot be made in the target (a file holds the name of PB's folder) fails
        # the move after PA's files were made there: those go again too.
        blocker = os.path.join(a.mag1, patient_folder_of(data, "PB"))
        open(blocker, "w").close()
        code, output = a.run("-amMAG0,MAG1", 1)
        assert "MoveDataToDevice: copied image data for patient: PA" in output, output
        assert a.devices() == before and stored_files(a.mag1) == [], output
        os.remove(blocker)

        code, output = a.run("-amMAG0,MAG1", 0)
        for line in ("copied image data for patient: PA", "compared image data for patient: PB",
                     "deleted source data for patient: PA"):
            assert "MoveDataToDevice: " + line in output, output
        assert a.device_names() == ["MAG1"]
        assert stored_files(data) == [] and len(stored_files(a.mag1)) == 6
        assert_every_rows_file(a, {"MAG1": a.mag1})
        a.assert_all_retrievable()
    finally:
        if shm:
            shutil.rmtree(shm, ignore_errors=True)


def run_until(a, option, marker):
    """Runs the utility and kills it (SIGKILL) as soon as `marker` is on its console."""
    process = subprocess.Popen([str(a.tarvo), f"-w{a.instance.folder}", "-v", option],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                               cwd=a.instance.folder, env=a.instance.env)
    seen = ""
    try:
        for line in process.stdout:
            seen += line
            if marker in line:
                process.kill()
                break
    finally:
        process.kill()
        process.wait(timeout=30)
        process.stdout.close()
    return seen


@pytest.mark.parametrize("moment", ["copied image data", "compared image data",
                                    "deleted source data"])
def test_a_move_killed_at_any_moment_leaves_every_row_with_its_file(archive, moment):
    a = moving_archive(archive)
    a.store(images_of(a.work, ["PA", "PB", "12*", "123"], per_patient=75))
    data = a.instance.data
    seen = run_until(a, "-amMAG0,MAG1", "MoveDataToDevice: " + moment)
    assert moment in seen, seen
    assert_every_rows_file(a, {"MAG0": data, "MAG1": a.mag1})
    # The next run completes what is left, the deletes of re-pointed rows too.
    a.run("-amMAG0,MAG1", 0 if "MAG0" in a.device_names() else None)
    assert a.device_names() == ["MAG1"]
    assert len(rows(a.instance, "DICOMImages", "ObjectFile")) == 300
    assert_every_rows_file(a, {"MAG1": a.mag1})
    assert stored_files(data) == []


def test_a_jukebox_staging_that_fails_or_is_killed_keeps_every_row_with_its_file(archive):
    a = archive()
    a.store(images_of(a.work, ["PA", "PB", "12*", "123"], per_patient=75))
    data = a.instance.data
    stage = os.path.join(a.cache_root, "jb0_cd0001")
    a.run("-as100000000,0", 0)
    before = a.devices()
    sql(a.instance, FAIL_THIRD_REPOINT)
    code, output = a.run("-abJUKEBOX0.1,0", 1)
    assert "Archival: *** could not set new device name" in output, output
    assert a.devices() == before
    assert stored_files(stage) == [] and len(stored_files(data)) == 300
    sql(a.instance, "DROP TRIGGER Third;")

    seen = run_until(a, "-abJUKEBOX0.1,0", "Archival: moved data of patient:")
    assert "moved data of patient" in seen, seen
    folders = {"MAG0.Archiving": data, "JUKEBOX0.1": stage}
    assert_every_rows_file(a, folders)
    assert a.device_names() == ["JUKEBOX0.1"]
    # The next staging first finishes the on-line deletes of the one that was killed.
    code, output = a.run("-abJUKEBOX0.2,0")
    assert "finished the deletes of an interrupted move to JUKEBOX0.1" in output, output
    assert stored_files(data) == [] and len(stored_files(stage)) == 300
    assert_every_rows_file(a, folders)


def tz_at(hour, minute, second):
    """A TZ value under which the local time is now hour:minute:second."""
    utc = time.gmtime()
    offset = (utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec
              - (hour * 3600 + minute * 60 + second)) % 86400
    return f"TVO+{offset // 3600}:{offset // 60 % 60:02d}:{offset % 60:02d}"


def test_nightly_and_background_scripts_see_their_titles(archive):
    a = archive()
    marks = os.path.join(a.instance.folder, "titles.txt")
    script = ("local f = io.open('titles.txt', 'a') "
              "f:write(Association.Calling .. ' ' .. Association.Called .. '\\n') f:close()")
    with open(a.instance.ini, "a") as f:
        f.write(f"\n[lua]\nnightly = {script}\nbackground = {script}\n")
    a.instance.env["TZ"] = tz_at(2, 59, 57)
    server = start_server(a.tarvo, a.instance, a.processes, log_option="-^serverstatus.log")
    assert wait_for(lambda: os.path.exists(marks) and "nightly" in open(marks).read()), \
        open(marks).read() if os.path.exists(marks) else "no script ran"
    a.processes.stop(server)
    lines = set(open(marks).read().splitlines())
    assert lines == {"global background", "global nightly"}, lines


def test_log_on_returns_while_the_log_zip_hangs(archive):
    a = archive(settings={"ziptime": "05:17"})
    started = os.path.join(a.instance.folder, "zip_started")
    bin_folder = os.path.join(a.instance.folder, "bin")
    os.makedirs(bin_folder)
    with open(os.path.join(bin_folder, "7za"), "w") as f:
        f.write(f"#!/bin/sh\necho started > {started}\nexec /bin/sleep 20\n")
    os.chmod(os.path.join(bin_folder, "7za"), 0o755)
    os.makedirs(os.path.join(a.instance.folder, "logs"))
    a.instance.env["PATH"] = bin_folder + ":" + a.instance.env.get("PATH", "/usr/bin:/bin")
    a.instance.env["TZ"] = tz_at(5, 16, 59)
    server = start_server(a.tarvo, a.instance, a.processes, log_option="-^serverstatus.log")
    assert wait_for(lambda: os.path.exists(started)), "7za never started"
    begin = time.monotonic()
    answered = run_tarvo(a.tarvo, a.instance, f"-p{a.instance.port}", "--log_on:9")
    elapsed = time.monotonic() - begin
    assert answered.returncode == 0, answered.stdout + answered.stderr
    assert elapsed < 3, elapsed
    a.processes.stop(server)


# Maintenance beside live traffic: a server command runs a move or a deletion while the test
# drives stores, deletions or a regeneration at the moment the server's own lines announce.
# Afterwards every row's file exists, every file has its row, every object answered success
# is stored as it was sent, and nothing of a deleted patient is left.

BUSY_PATIENTS = [f"BUSY{n}" for n in range(8)]


def busy_study(patient):
    return f"1.2.826.0.1.3.12.{BUSY_PATIENTS.index(patient) + 1}"


def busy_images(folder, variant=0, per_patient=250):
    os.makedirs(folder / f"v{variant}", exist_ok=True)
    return [make_image(str(folder / f"v{variant}" / f"{patient}_{n}.dcm"), patient,
                       busy_study(patient), busy_study(patient) + ".1", n + 1, variant=variant)
            for patient in BUSY_PATIENTS for n in range(per_patient)]


class Traffic:
    """A running server over a filled MAG0 (and an empty MAG1) and what was sent to it."""

    def __init__(self, a):
        self.a = a
        self.data = a.instance.data
        self.server = start_server(a.tarvo, a.instance, a.processes)
        originals = busy_images(a.work)
        acknowledged, _, run = store(a.dcmtk, a.instance.port, originals)
        assert acknowledged == originals, run.stdout + run.stderr
        self.pixels = {}  # SOP instance UID -> the pixels of the version last answered success
        self.note(originals)
        self.deleted = set()

    def note(self, acknowledged):
        for path in acknowledged:
            ds = pydicom.dcmread(path)
            self.pixels[ds.SOPInstanceUID] = ds.PixelData

    def log(self):
        return self.a.processes.output(self.server)

    def command(self, text):
        """Starts a server command; its client runs until the server has answered."""
        return subprocess.Popen([str(self.a.tarvo), f"-w{self.a.instance.folder}", text],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                cwd=self.a.instance.folder, env=self.a.instance.env)

    def wait_for_line(self, text, running):
        """Waits until the server has written `text`, or `running` (a process or a thread)
        has ended."""
        alive = running.is_alive if hasattr(running, "is_alive") else lambda: running.poll() is None
        while text not in self.log() and alive():
            time.sleep(0.01)
        assert text in self.log(), text

    def resend(self, versions):
        """Sends changed versions of every third object, in the background."""
        changed = [p for v in range(1, versions + 1)
                   for i, p in enumerate(busy_images(self.a.work, v)) if i % 3 == 0]

        def send():
            acknowledged, _, _ = store(self.a.dcmtk, self.a.instance.port, changed, timeout=300)
            self.note(acknowledged)
        sender = threading.Thread(target=send)
        sender.start()
        return sender

    def finish(self, *running):
        for process in running:
            if hasattr(process, "join"):
                process.join(timeout=300)
            else:
                assert process.wait(timeout=300) == 0
        self.a.processes.stop(self.server)

    def assert_sound(self):
        folders = {"MAG0": self.data, "MAG1": self.a.mag1}
        named = {}
        for device, name, sop, patient in rows(self.a.instance, "DICOMImages",
                                               "DeviceName, ObjectFile, SOPInstanc, ImagePat"):
            path = os.path.join(folders[device], name.replace("\\", "/"))
            assert os.path.isfile(path), (device, path)
            assert patient not in self.deleted, (patient, path)
            named[path] = sop
        on_disk = stored_files(self.data) + stored_files(self.a.mag1)
        assert sorted(named) == sorted(on_disk), sorted(set(on_disk) ^ set(named))[:5]
        path_of = {sop: path for path, sop in named.items()}
        gone = tuple(busy_study(p) + "." for p in self.deleted)
        for sop, pixels in self.pixels.items():
            if sop.startswith(gone):
                assert sop not in path_of, sop
            else:
                assert pydicom.dcmread(path_of[sop]).PixelData == pixels, (sop, path_of[sop])


def stores_during_a_move(t):
    sender = t.resend(versions=3)
    t.wait_for_line("Rewritten file: ", sender)
    move = t.command("--movedatatodevice:MAG1,MAG0")
    t.finish(move, sender)
    assert "MoveDataToDevice: ***" not in t.log()


def deletion_during_a_move(t):
    move = t.command("--movedatatodevice:MAG1,MAG0")
    t.wait_for_line("MoveDataToDevice: copied image data for patient: ", move)
    t.deleted = {BUSY_PATIENTS[-1]}
    deletion = t.command(f"--deletepatient:{BUSY_PATIENTS[-1]}")
    t.finish(move, deletion)
    assert "MoveDataToDevice: ***" not in t.log()


def regeneration_beside_a_deletion(t):
    t.deleted = set(BUSY_PATIENTS[:4])  # the first that the regeneration walks
    deletions = [t.command(f"--deletepatient:{p}") for p in BUSY_PATIENTS[:4]]
    t.wait_for_line("Removing object: [MAG0:", deletions[0])
    regen = subprocess.run([str(t.a.tarvo), f"-w{t.a.instance.folder}", "-arMAG0"],
                           capture_output=True, text=True, timeout=300,
                           cwd=t.a.instance.folder, env=t.a.instance.env)
    assert regen.returncode == 0, regen.stdout + regen.stderr
    t.finish(*deletions)


def regeneration_beside_a_move(t):
    move = t.command("--movedatatodevice:MAG1,MAG0")
    t.wait_for_line("MoveDataToDevice: compared image data for patient: ", move)
    regen = subprocess.run([str(t.a.tarvo), f"-w{t.a.instance.folder}", "-arMAG0"],
                           capture_output=True, text=True, timeout=300,
                           cwd=t.a.instance.folder, env=t.a.instance.env)
    assert regen.returncode == 0, regen.stdout + regen.stderr
    t.finish(move)


@pytest.mark.parametrize("case", [stores_during_a_move, deletion_during_a_move,
                                  regeneration_beside_a_deletion, regeneration_beside_a_move],
                         ids=lambda c: c.__name__)
def test_maintenance_beside_traffic(archive, case):
    t = Traffic(moving_archive(archive))
    case(t)
    t.assert_sound()
