"""Merging, export and submit, and batch deletion, driven through tests/tools' uidmods_run
on a real instance and judged by its files, rows and archives."""

import os
import re
import shutil
import sqlite3
import subprocess
import threading
import time

import pydicom
import pytest

from helpers.instance import make_instance, rows, run_tarvo, start_server
from helpers.processes import wait_for_port
from helpers.ssh import sshd_available, start_sshd
from helpers.store_peers import make_image, store, stored_files

PREFIX = "1.2.826.0.1.78"


def tool(build_dir, instance, *args, env=None, timeout=120):
    """Runs uidmods_run on the instance: (output, results of the operations)."""
    program = build_dir / "tests" / "tools" / "uidmods" / "uidmods_run"
    run = subprocess.run([str(program), f"-w{instance.folder}", *args], capture_output=True,
                         timeout=timeout, cwd=instance.folder, env=env or instance.env)
    out = run.stdout.decode("latin-1") + run.stderr.decode("latin-1")
    return out, [int(r) for r in re.findall(r"^result=(-?\d+)$", out, re.M)]


def image(folder, patient, study, series, number, **keys):
    path = make_image(str(folder / f"{patient}_{series}_{number}.dcm"), patient, study, series,
                      number, **{k: v for k, v in keys.items() if k in ("name", "date")})
    if "modality" in keys or "charset" in keys:
        ds = pydicom.dcmread(path)
        if "modality" in keys:
            ds.Modality = keys["modality"]
        if "charset" in keys:
            ds.SpecificCharacterSet = keys["charset"]
        ds.save_as(path, write_like_original=False)
    return path


@pytest.fixture
def archive(tarvo, work_folder, free_port, processes, dcmtk):
    """make(images, settings): a fresh instance holding the images, its server stopped; with
    a mirror device whose copies of the stored files are made here."""

    def make(images, settings=None, name="inst", keep_running=False):
        folder = work_folder / name
        folder.mkdir()
        mirror = folder / "mirror"
        keys = {"UIDPrefix": PREFIX, "MIRRORDevices": "1", "MIRRORDevice0": f"{mirror}/",
                "MAGDeviceFullThreshHold": "0"}
        keys.update(settings or {})
        instance = make_instance(folder, free_port(), "sqlite", None, keys)
        instance.mirror = str(mirror)
        assert run_tarvo(tarvo, instance, "-i").returncode == 0
        server = start_server(tarvo, instance, processes)
        acknowledged, _, run = store(dcmtk, instance.port, images)
        assert acknowledged == images, run.stdout + run.stderr
        if keep_running:
            instance.process = server
        else:
            processes.stop(server)
        for path in stored_files(instance.data):
            copy = os.path.join(instance.mirror, os.path.relpath(path, instance.data))
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            shutil.copy(path, copy)
        return instance

    return make


def files_by_sop(instance):
    """SOP instance UID -> stored file; names are bytes as stored (Latin-1 names too)."""
    with sqlite3.connect(instance.database) as db:
        db.text_factory = os.fsdecode
        found = db.execute("SELECT SOPInstanc, ObjectFile FROM DICOMImages").fetchall()
    return {sop: os.path.join(instance.data, name.replace("\\", "/")) for sop, name in found}


def series_of(instance):
    return dict(rows(instance, "DICOMImages", "SOPInstanc, SeriesInst"))


def merged(instance):
    """Old UID -> new UID of the merge stage."""
    return {old: new for old, new, stage in rows(instance, "UIDMODS", "OldUID, NewUID, Stage")
            if stage == "(merge)"}


def empty_folders(top):
    return [root for root, dirs, files in os.walk(top)
            if root != str(top) and not dirs and not files and "printer_files" not in root]


def test_series_merge(build_dir, work_folder, archive):
    study = "1.2.826.0.1.3.23.1"
    images = [image(work_folder, "MERGE", study, f"{study}.{s}", n)
              for s, count in ((1, 2), (2, 2), (3, 1)) for n in range(1, count + 1)]
    instance = archive(images)
    old = files_by_sop(instance)
    a1, a2, b1, b2, c1 = (old[f"{study}.{s}.{n}"] for s, n in
                          ((1, 1), (1, 2), (2, 1), (2, 2), (3, 1)))

    # A first merge of series 1 and 2, one file of it; then, in the same process, a new
    # merge list takes series 1 elsewhere: its remaining file follows the new mapping.
    out, results = tool(build_dir, instance, "mergeuids", "SeriesUID", f"{study}.1", f"{study}.2",
                        "--", "mergefile", "SeriesUID", a1,
                        "--", "mergeuids", "SeriesUID", f"{study}.1", f"{study}.3",
                        "--", "mergefile", "SeriesUID", a2, b1, b2, c1)
    assert results == [1, 1, 1, 1], out
    first, second = re.findall(r"^uid=(.*)$", out, re.M)
    assert first.startswith(PREFIX + ".7.") and second != first
    sops = merged(instance)
    now = series_of(instance)
    new = {n: sops[f"{study}.{s}.{i}"] for n, (s, i) in
           {"a1": (1, 1), "a2": (1, 2), "b1": (2, 1), "b2": (2, 2), "c1": (3, 1)}.items()}
    assert [now[new[k]] for k in ("a1", "b1", "b2")] == [first] * 3
    assert [now[new[k]] for k in ("a2", "c1")] == [second] * 2
    assert {s for (s,) in rows(instance, "DICOMSeries", "SeriesInst")} == {first, second}
    assert {s for (s,) in rows(instance, "DICOMStudies", "StudyInsta")} == {study}
    for path in (a1, a2, b1, b2, c1):
        assert not os.path.exists(path)
        assert not os.path.exists(os.path.join(instance.mirror,
                                               os.path.relpath(path, instance.data)))
    assert empty_folders(instance.data) == [] and empty_folders(instance.mirror) == []
    stored = files_by_sop(instance)
    for sop in new.values():
        ds = pydicom.dcmread(stored[sop])
        assert ds.StudyInstanceUID == study and ds.SOPInstanceUID == sop

    # Without room on the device nothing can be stored again: the image stays as it was.
    target = stored[new["a1"]]
    with open(instance.ini) as f:
        text = f.read()
    with open(instance.ini, "w") as f:
        f.write(text.replace("MAGDeviceFullThreshHold = 0", "MAGDeviceFullThreshHold = 99999999"))
    out, results = tool(build_dir, instance, "mergeuids", "SeriesUID", first, "--",
                        "mergefile", "SeriesUID", target)
    assert results == [1, 0], out
    assert os.path.exists(target) and new["a1"] in series_of(instance)


def test_study_merge_and_delayed_merge(build_dir, work_folder, archive):
    t1, t2, u = "1.2.826.0.1.3.24.1", "1.2.826.0.1.3.24.2", "1.2.826.0.1.3.24.3"
    images = [image(work_folder, "PTWO", t1, f"{t1}.1", 1), image(work_folder, "PTWO", t1,
                                                                  f"{t1}.1", 2),
              image(work_folder, "PTWO", t1, f"{t1}.2", 1), image(work_folder, "PTWO", t2,
                                                                  f"{t2}.1", 1),
              image(work_folder, "PTRI", u, f"{u}.1", 1), image(work_folder, "PTRI", u,
                                                                f"{u}.2", 1)]
    instance = archive(images)
    old = files_by_sop(instance)
    two = [old[s] for s in (f"{t1}.1.1", f"{t1}.1.2", f"{t1}.2.1", f"{t2}.1.1")]
    out, results = tool(build_dir, instance, "mergeuids", "StudyUID", t1, t2, "--",
                        "mergefile", "StudyUID", *two, "--", "mergestudies", "local", "PTRI", u)
    assert results == [1, 1, 1], out
    study = re.search(r"^uid=(.*)$", out, re.M).group(1)
    studies = {p: s for s, p in rows(instance, "DICOMStudies", "StudyInsta, PatientID")}
    assert studies["PTWO"] == study
    series = {s: st for s, st in rows(instance, "DICOMSeries", "SeriesInst, StudyInsta")}
    ptwo = [s for s, st in series.items() if st == study]
    assert len(ptwo) == 3 and not set(ptwo) & {f"{t1}.1", f"{t1}.2", f"{t2}.1"}
    by_image = series_of(instance)
    sops = merged(instance)
    assert by_image[sops[f"{t1}.1.1"]] == by_image[sops[f"{t1}.1.2"]]
    # The delayed merge: one new series in the kept study, and none of its rows are left.
    ptri = [s for s, st in series.items() if st == u]
    assert len(ptri) == 1 and ptri[0] not in (f"{u}.1", f"{u}.2"), series
    assert not [t for (t,) in rows(instance, "UIDMODS", "MODType") if t.startswith("mergst.")]


def archive_listing(path):
    run = subprocess.run(["7za", "l", "-slt", path], capture_output=True, timeout=60)
    out = run.stdout.decode("latin-1")
    return re.findall(r"^Path = (.*)$", out, re.M)[1:], re.search(r"^Type = (.*)$", out, re.M)


def test_export_archives(build_dir, work_folder, archive):
    study = "1.2.826.0.1.3.25.1"
    images = [image(work_folder, "EXP", study, f"{study}.1", n) for n in (1, 2)]
    images.append(image(work_folder, "LAT", "1.2.826.0.1.3.25.2", "1.2.826.0.1.3.25.2.1", 1,
                        name="M\u00fcller^Anna", charset="ISO_IR 100"))
    instance = archive(images, {"FileNameSyntax": "0"})
    stored = files_by_sop(instance)
    out_folder = work_folder / "out"
    out_folder.mkdir()
    (out_folder / "old.zip").write_text("not an archive")
    for name, kind in (("old.zip", "zip"), ("set.7Z", "7z"), ("set.tar", "tar")):
        target = str(out_folder / name)
        out, results = tool(build_dir, instance, "export", "EXP", "", "", "", "zip", target,
                            "--process=4")
        assert results == [1], out
        names, found_type = archive_listing(target)
        assert sorted(names) == sorted(os.path.basename(stored[f"{study}.1.{n}"])
                                       for n in (1, 2)), out
        assert found_type.group(1) == kind
    steps = re.findall(r"^Process=4, (.*)$", out, re.M)
    assert steps == ["Type='export', Active=1", "Total=10, Current=1", "Total=10, Current=5",
                     "Total=10, Current=9", "Type='export', Active=0"], out

    # A patient folder named in Latin-1 is packed too.
    latin = str(out_folder / "latin.zip")
    out, results = tool(build_dir, instance, "export", "LAT", "", "", "", "zip", latin)
    names, _ = archive_listing(latin)
    assert names == [os.path.basename(stored["1.2.826.0.1.3.25.2.1.1"])], out
    assert b"M\xfcller" in os.fsencode(stored["1.2.826.0.1.3.25.2.1.1"])

    # With a script the archive holds processed copies, named by their SOP instance UIDs;
    # the copies themselves are gone afterwards.
    scripted = str(out_folder / "scripted.zip")
    out, results = tool(build_dir, instance, "export", "EXP", "", "", "", "zip", scripted,
                        '--script=set 0010,0010 to "Processed^Copy"', "--process=5")
    names, _ = archive_listing(scripted)
    assert sorted(names) == [f"{study}.1.{n}.dcm" for n in (1, 2)], out
    unpacked = work_folder / "unpacked"
    subprocess.run(["7za", "x", "-y", f"-o{unpacked}", scripted], capture_output=True,
                   timeout=60, check=True)
    assert str(pydicom.dcmread(str(unpacked / f"{study}.1.1.dcm")).PatientName) == \
        "Processed^Copy"
    assert "Process=5, Total=12, Current=11" in out
    assert "status=Deleting processed images" in out
    assert not [n for n in os.listdir(instance.folder) if n.endswith(".dcm")]

    # "other": the command's values stay data for the shell.
    out, results = tool(build_dir, instance, "export", "EXP", "", "", "", "other", "x; touch P",
                        'cp "%s" "%s"')
    assert results == [1] and "status=\n" in out, out
    assert os.path.exists(os.path.join(instance.folder, "x; touch P"))
    assert not os.path.exists(os.path.join(instance.folder, "P"))
    assert not [n for n in os.listdir(os.path.join(instance.data, "printer_files"))
                if n.endswith(".zip")]


@pytest.mark.skipif(not sshd_available(), reason="needs sshd, pscp, unshare and root")
def test_submit_by_sftp(build_dir, work_folder, archive, processes, free_port):
    study = "1.2.826.0.1.3.26.1"
    instance = archive([image(work_folder, "SUB", study, f"{study}.1", 1)])
    password = "pw-" + str(os.getpid())
    _, home = start_sshd(processes, work_folder / "ssh", free_port(), password)
    env = dict(instance.env, HOME=home)
    dest = work_folder / "dest"
    dest.mkdir()
    temp = os.path.join(instance.data, "printer_files")

    seen, done = [], threading.Event()

    def watch():
        while not done.is_set():
            seen.append(subprocess.run(["ps", "-eo", "args"], capture_output=True,
                                       text=True).stdout)
            time.sleep(0.01)

    right, wrong = work_folder / "right.txt", work_folder / "wrong.txt"
    right.write_text(password + "\n")
    wrong.write_text("wrong-" + password + "\n")
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        out, results = tool(build_dir, instance, "export", "SUB", "", "", "", "sftp",
                            f"root@tarvotest:{dest}/", f"--parameter-file={right}", env=env)
        assert results == [1] and "status=\n" in out, out
        arrived = os.listdir(dest)
        assert len(arrived) == 1 and arrived[0].endswith(".zip")
        assert not [n for n in os.listdir(temp) if n.endswith(".zip")]

        out, results = tool(build_dir, instance, "export", "SUB", "", "", "", "sftp",
                            f"root@tarvotest:{dest}/", f"--parameter-file={wrong}", env=env)
        assert "*** Failed uploading archive to submit" in out
        assert "status=*** Failed uploading archive to submit" in out
        assert len([n for n in os.listdir(temp) if n.endswith(".zip")]) == 1
    finally:
        done.set()
        watcher.join()
    assert any("pscp" in listing for listing in seen)
    assert not any(password in listing for listing in seen)


def test_deletion_by_date_range_and_by_modality(build_dir, work_folder, archive):
    images = [image(work_folder, "DA", "1.2.826.0.1.3.27.1", "1.2.826.0.1.3.27.1.1", 1,
                    date="20240105"),
              image(work_folder, "DB", "1.2.826.0.1.3.27.2", "1.2.826.0.1.3.27.2.1", 1,
                    date="20240120"),
              image(work_folder, "DC", "1.2.826.0.1.3.27.3", "1.2.826.0.1.3.27.3.1", 1,
                    date="20240201"),
              image(work_folder, "DM", "1.2.826.0.1.3.27.4", "1.2.826.0.1.3.27.4.1", 1,
                    date="20240301"),
              image(work_folder, "DM", "1.2.826.0.1.3.27.4", "1.2.826.0.1.3.27.4.2", 1,
                    date="20240301", modality="MR")]
    instance = archive(images)
    before = files_by_sop(instance)
    out, results = tool(build_dir, instance, "deleteondate", "20240101-20240131")
    assert results == [1], out
    assert {s for (s,) in rows(instance, "DICOMStudies", "StudyInsta")} == {
        "1.2.826.0.1.3.27.3", "1.2.826.0.1.3.27.4"}
    for sop in ("1.2.826.0.1.3.27.1.1.1", "1.2.826.0.1.3.27.2.1.1"):
        path = before[sop]
        assert not os.path.exists(path)
        assert not os.path.exists(os.path.join(instance.mirror,
                                               os.path.relpath(path, instance.data)))
    assert os.path.exists(before["1.2.826.0.1.3.27.3.1.1"])
    # Database entries only: the rows of that date go, the file stays.
    out, results = tool(build_dir, instance, "deleteondate", "20240201", "1")
    assert results == [1] and "Deleting database entries for studies on date: 20240201" in out
    assert "1.2.826.0.1.3.27.3" not in {s for (s,) in rows(instance, "DICOMStudies",
                                                           "StudyInsta")}
    assert os.path.exists(before["1.2.826.0.1.3.27.3.1.1"])
    out, results = tool(build_dir, instance, "deleteondate", "")
    assert results == [0]

    out, results = tool(build_dir, instance, "deletebykeys", "DM", "", "", "MR", "", "", "")
    assert results == [1], out
    assert {s for (s,) in rows(instance, "DICOMSeries", "SeriesInst")} >= {"1.2.826.0.1.3.27.4.1"}
    assert "1.2.826.0.1.3.27.4.2" not in {s for (s,) in rows(instance, "DICOMSeries",
                                                             "SeriesInst")}
    assert os.path.exists(before["1.2.826.0.1.3.27.4.1.1"])
    assert not os.path.exists(before["1.2.826.0.1.3.27.4.2.1"])
    # A key that no table holds would select everything: refused.
    out, results = tool(build_dir, instance, "deletebykeys", "DM", "", "", "", "", "", "ORIGINAL")
    assert results == [0] and "no table holds it" in out, out
    assert os.path.exists(before["1.2.826.0.1.3.27.4.1.1"])


def start_dcmqrscp(dcmtk, folder, port, tarvo_port, images):
    """dcmqrscp serving `images` as QRSCP, knowing TARVO as a move destination."""
    db = folder / "qrdb"
    db.mkdir(parents=True)
    config = folder / "dcmqrscp.cfg"
    config.write_text(
        f"NetworkTCPPort = {port}\nMaxPDUSize = 16384\nMaxAssociations = 16\n"
        f"HostTable BEGIN\ntarvo = (TARVO, 127.0.0.1, {tarvo_port})\nHostTable END\n"
        "VendorTable BEGIN\nVendorTable END\n"
        f"AETable BEGIN\nQRSCP {db} RW (100, 64mb) ANY\nAETable END\n")
    for path in images:
        copy = db / os.path.basename(path)
        shutil.copy(path, copy)
        assert dcmtk.run("dcmqridx", str(db), str(copy)).returncode == 0
    process = dcmtk.start("dcmqrscp", "-c", str(config), str(port))
    assert wait_for_port(port, process=process)
    return process


def test_clonedb_and_bridge_from_dcmqrscp(build_dir, work_folder, archive, free_port, dcmtk):
    study = "1.2.826.0.1.3.28.1"
    remote = [image(work_folder, "REM", study, f"{study}.1", n) for n in (1, 2)]
    local = [image(work_folder, "LOC", "1.2.826.0.1.3.28.2", "1.2.826.0.1.3.28.2.1", 1)]
    instance = archive(local, keep_running=True)
    qr_port = free_port()
    with open(os.path.join(instance.folder, "acrnema.map"), "a") as f:
        f.write(f"QRSCP 127.0.0.1 {qr_port} un\n")
    start_dcmqrscp(dcmtk, work_folder / "qr", qr_port, instance.port, remote)
    files_before = stored_files(instance.data)

    out, results = tool(build_dir, instance, "clonedb", "QRSCP")
    assert results == [1] and "cloning db for patient id=REM" in out, out
    assert "clone db done" in out
    images = {sop for sop, patient in rows(instance, "DICOMImages", "SOPInstanc, ImagePat")
              if patient == "REM"}
    assert images == {f"{study}.1.1", f"{study}.1.2"}
    assert stored_files(instance.data) == files_before

    # The bridge: the object comes back through this server's own store into a file that the
    # look-up reads and deletes; the archive does not take it.
    bridge = os.path.join(instance.data, "printer_files")
    out, results = tool(build_dir, instance, "bridge", f"{study}\\{study}.1\\{study}.1.2",
                        "QRSCP")
    assert results == [1] and f"sop={study}.1.2" in out, out
    assert not os.path.exists(os.path.join(bridge, f"{study}.1.2"))
    assert stored_files(instance.data) == files_before

    marker = os.path.join(instance.data, "x")
    with open(marker, "w") as f:
        f.write("keep")
    out, results = tool(build_dir, instance, "bridge", f"{study}\\{study}.1\\../x", "QRSCP")
    assert results == [0] and "Attempting to locate" not in out, out
    assert os.path.exists(marker)
    out, results = tool(build_dir, instance, "bridge", f"{study}\\{study}.1", "QRSCP")
    assert results == [0]


def test_modify_images_replaces_or_copies(build_dir, work_folder, archive):
    study = "1.2.826.0.1.3.29.1"
    images = [image(work_folder, "MOD", study, f"{study}.1", n) for n in (1, 2)]
    instance = archive(images)
    before = files_by_sop(instance)
    out, results = tool(build_dir, instance, "modifyimages", "MOD", "", "", "",
                        'set 0010,0010 to "Mod^Ified"', "1")
    assert results == [1], out
    after = files_by_sop(instance)
    assert set(after) == set(before)
    assert all(str(pydicom.dcmread(p).PatientName) == "Mod^Ified" for p in after.values())

    # Any flag but 1 keeps: a script that gives new UIDs adds copies beside the old images.
    out, results = tool(build_dir, instance, "modifyimages", "MOD", study, "", "", "newuids", "2")
    assert results == [1], out
    copies = files_by_sop(instance)
    assert len(copies) == 4 and set(after) <= set(copies)
    assert all(sop.startswith(PREFIX + ".7.") for sop in set(copies) - set(after))

    # A file of another study attached to a stored series: the sample's patient, study and
    # series, a new SOP instance UID; twice the same file gives the same UIDs.
    other = image(work_folder, "ELSE", "1.2.826.0.1.3.29.9", "1.2.826.0.1.3.29.9.1", 1)
    for _ in range(2):
        out, results = tool(build_dir, instance, "attach", "series", other,
                            after[f"{study}.1.1"])
        assert results == [1] and "Attached image to series: " in out, out
    attached = [r for r in rows(instance, "DICOMImages", "SOPInstanc, SeriesInst, ImagePat")
                if r[0] not in copies]
    assert len(attached) == 1, attached
    assert attached[0][1:] == (f"{study}.1", "MOD") and attached[0][0].startswith(PREFIX + ".7.")
    out, results = tool(build_dir, instance, "attach", "study", other,
                        os.path.join(instance.data, "missing.dcm"))
    assert results == [0] and "***[AttachAnyToStudy]" in out, out
