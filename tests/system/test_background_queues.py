"""The background work, judged from outside: mirror copies of stored files, files dropped
into the incoming folder, HL7 messages into the worklist and the self tests of -fa. Every
time-driven setting is short."""

import io
import os
import shutil
import struct
import subprocess
import tarfile
import threading
import time
import zipfile
import zlib

import hl7
import pydicom
import pytest

from helpers.instance import make_instance, rows, run_tarvo, start_server
from helpers.processes import ProcessGroup, wait_for_port, wait_until
from helpers.store_peers import SAMPLES, differences, find, make_image, store, stored_files

QUICK = {"FailHoldOff": "1", "RetryDelay": "2"}


def log_of(instance):
    """What the serving program has written so far."""
    with open(instance.process.log_path, "rb") as log:
        return log.read().decode("utf-8", "replace")


@pytest.fixture
def serving(request, tarvo, work_folder, free_port, processes):
    """Makes an instance (tables created) and, unless told otherwise, serves it."""

    def serve(settings=None, back_end="sqlite", start=True):
        server = None
        if back_end in ("postgres", "mariadb"):
            server = request.getfixturevalue(f"{back_end}_server")
        keys = dict(QUICK)
        keys.update(settings or {})
        instance = make_instance(work_folder, free_port(), back_end, server, keys)
        instance.tarvo, instance.processes = tarvo, processes
        created = run_tarvo(tarvo, instance, "-i")
        assert created.returncode == 0, created.stdout + created.stderr
        if start:
            instance.process = start_server(tarvo, instance, processes)
        return instance

    return serve


def images(folder, count, patient="MIR0001", study="1.2.826.0.1.3.7"):
    return [make_image(str(folder / f"i{n}.dcm"), patient, study, study + ".1", n)
            for n in range(1, count + 1)]


def twins(instance, mirror):
    out = {}
    for path in stored_files(instance.data):
        twin = os.path.join(mirror, os.path.relpath(path, instance.data))
        out[path] = twin
    return out


def test_mirror_copies_are_byte_equal_and_caught_up_when_the_folder_returns(
        serving, dcmtk, work_folder, processes):
    mirror = str(work_folder / "mirror")
    # A plain file where the mirror folder should be: every copy fails.
    with open(mirror, "w") as f:
        f.write("not a folder")
    instance = serving({"MIRRORDevices": "1", "MIRRORDevice0": mirror + "/"})
    sent = images(work_folder, 3)
    acknowledged, failed, run = store(dcmtk, instance.port, sent)
    assert len(acknowledged) == 3 and not failed, run.stdout + run.stderr
    failures = os.path.join(instance.folder, f"CopyFailures{instance.port}")
    assert wait_until(lambda: os.path.exists(failures) and os.path.getsize(failures) == 3 * 2050)
    assert "***Writing mirror copy failed" in log_of(instance)
    assert oct(os.stat(failures).st_mode & 0o777) == "0o600"

    os.remove(mirror)
    os.mkdir(mirror)
    assert wait_until(lambda: not os.path.exists(failures)), log_of(instance)
    pairs = twins(instance, mirror)
    assert len(pairs) == 3
    for stored, twin in pairs.items():
        with open(stored, "rb") as a, open(twin, "rb") as b:
            assert a.read() == b.read()

    # Stored with the mirror in place: copied at once.
    more = images(work_folder, 1, patient="MIR0002", study="1.2.826.0.1.3.8")
    store(dcmtk, instance.port, more)
    assert wait_until(lambda: len([t for t in twins(instance, mirror).values()
                                   if os.path.exists(t)]) == 4)


def stored_sops(instance):
    return {pydicom.dcmread(p).SOPInstanceUID: p for p in stored_files(instance.data)
            if "/incoming/" not in p and "/printer_files/" not in p}


def test_dropped_files_archives_and_trees_are_imported_whole(serving, tarvo, processes,
                                                             work_folder):
    # MAG0 named relative to the base folder, as the shipped configuration names it.
    instance = serving({"MAGDevice0": "data/"}, start=False)
    incoming = os.path.join(instance.data, "incoming")
    os.makedirs(os.path.join(incoming, "a", "b", "c"))
    made = work_folder / "made"
    made.mkdir()
    study = "1.2.826.0.1.3.9"
    sent = {}

    def image(n, patient="DROP0001"):
        path = make_image(str(made / f"d{n}.dcm"), patient, study, study + ".1", n)
        sent[f"{study}.1.{n}"] = path
        return path

    shutil.copy(image(1), os.path.join(incoming, "a", "b", "c", "one.dcm"))
    shutil.copy(image(2), os.path.join(incoming, "a", "two.dcm"))
    # A name is a name: ':' and '*' in it name no stored object.
    shutil.copy(image(11), os.path.join(incoming, "scan 12:30:00.dcm"))
    shutil.copy(image(12), os.path.join(incoming, "a", "star*.dcm"))
    with zipfile.ZipFile(os.path.join(incoming, "pair.zip"), "w") as z:
        z.write(image(3), "inner/three.dcm")
        z.write(image(4), "../escape.dcm")  # must stay inside the unpack folder
    with tarfile.open(os.path.join(incoming, "pair.tar.gz"), "w:gz") as t:
        t.add(image(5), "five.dcm")
        t.add(image(6), "/deep/six.dcm")  # an absolute name, kept inside too
    # A link to a folder outside: removed, never followed.
    outside = work_folder / "outside"
    outside.mkdir()
    shutil.copy(image(10, "OUTSIDE"), outside / "ten.dcm")
    del sent[f"{study}.1.10"]
    os.symlink(outside, os.path.join(incoming, "link"))
    kept_readonly = os.path.join(incoming, "readonly.dcm")
    shutil.copy(image(7, "READONLY"), kept_readonly)
    os.chmod(kept_readonly, 0o444)
    del sent[f"{study}.1.7"]
    kept_partial = os.path.join(incoming, "x.partial")
    shutil.copy(image(8, "PARTIAL"), kept_partial)
    del sent[f"{study}.1.8"]
    with open(os.path.join(incoming, "junk.txt"), "w") as f:
        f.write("this is no DICOM object\n")

    instance.process = start_server(tarvo, instance, processes)
    # A writer that holds the file open for 3 s between its halves.
    with open(image(9), "rb") as f:
        whole = f.read()
    held = os.path.join(incoming, "held.dcm")

    def writer():
        with open(held, "wb") as out:
            out.write(whole[: len(whole) // 2])
            out.flush()
            time.sleep(3)
            out.write(whole[len(whole) // 2:])

    thread = threading.Thread(target=writer)
    thread.start()
    thread.join()

    assert wait_until(lambda: set(stored_sops(instance)) >= set(sent), 60), log_of(instance)
    assert wait_until(lambda: sorted(os.listdir(incoming)) == ["readonly.dcm", "x.partial"], 60), \
        (os.listdir(incoming), log_of(instance))
    stored = stored_sops(instance)
    for sop, path in sent.items():
        assert not differences(path, stored[sop]), sop
    log = log_of(instance)
    assert log.count("Error on Load") == 4, log
    assert (outside / "ten.dcm").exists() and "OUTSIDE" not in str(
        [pydicom.dcmread(p).PatientID for p in stored.values()])
    printer_files = os.path.join(instance.data, "printer_files")
    assert not os.path.exists(os.path.join(printer_files, "escape.dcm"))
    # The unpack folders are gone.
    assert not [n for n in os.listdir(printer_files)
                if os.path.isdir(os.path.join(printer_files, n))]


def nested_zip(path, levels):
    """A zip holding a zip holding a zip ... `levels` deep, a text file at the bottom."""
    inner = b"bottom\n"
    name = "bottom.txt"
    for level in range(levels):
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w") as z:
            z.writestr(name, inner)
        inner, name = buffer.getvalue(), f"level{level}.zip"
    with open(path, "wb") as f:
        f.write(inner)


def test_hostile_drops_leave_the_watch_serving(serving, tarvo, processes, work_folder, dcmtk):
    marker = work_folder / "rejected.txt"
    instance = serving({
        "ImportConverter0": 'ifequal "%i","REFUSE"; reject',
        "RejectedImageConverter0":
            f"lua:local f = io.open('{marker}', 'a') f:write(Filename, '\\n') f:close()",
        "ArchiveMaxEntries": "50"}, start=False)
    incoming = os.path.join(instance.data, "incoming")
    os.makedirs(incoming, exist_ok=True)
    instance.process = start_server(tarvo, instance, processes)
    pid = instance.process.pid
    made = work_folder / "made"
    made.mkdir()
    study = "1.2.826.0.1.3.11"

    def image(n, patient="HOSTILE1"):
        return make_image(str(made / f"h{n}.dcm"), patient, study, study + ".1", n)

    def served_after(n, limit=30):
        """A valid file dropped now is stored within `limit` seconds, echoscu is answered and
        the server is the one that started."""
        # Moved in whole: a walk that is not busy takes a file as soon as it is closed.
        os.rename(image(n), os.path.join(incoming, f"valid{n}.dcm"))
        assert wait_until(lambda: f"{study}.1.{n}" in stored_sops(instance), limit), \
            log_of(instance)
        echo = dcmtk.run("echoscu", "-aec", "TARVO", "127.0.0.1", str(instance.port), timeout=30)
        assert echo.returncode == 0, echo.stdout + echo.stderr
        assert instance.process.poll() is None and instance.process.pid == pid

    # 600 archives inside each other: unpacked 8 deep, the ninth refused and deleted.
    nested_zip(os.path.join(incoming, "nested.zip"), 600)
    served_after(1)
    assert wait_until(lambda: not os.path.exists(os.path.join(incoming, "nested.zip")))
    assert "nested more than 8 deep" in log_of(instance)

    # A named pipe is never opened: left alone with one line, and what comes after is stored.
    fifo = os.path.join(incoming, "pipe")
    os.mkfifo(fifo)
    served_after(2)
    time.sleep(2.5)
    assert os.path.exists(fifo)
    assert log_of(instance).count("pipe left alone: not a file or a folder") == 1
    # A dropped name is outside text: a line break in it makes no line of its own.
    os.mkfifo(os.path.join(incoming, "odd\n*** FAKEPIPE"))
    served_after(16)
    faked = [line for line in log_of(instance).splitlines() if "FAKEPIPE" in line]
    assert faked == [f"***[LoadAndDeleteDir] {incoming}/odd\\x0a*** FAKEPIPE left alone: not a "
                     "file or a folder"], faked

    # Refused by an import converter: four attempts, one RejectedImage run, then deleted.
    refused = os.path.join(incoming, "refused.dcm")
    os.rename(image(3, "REFUSE"), refused)
    served_after(4, 40)
    assert wait_until(lambda: not os.path.exists(refused), 40), log_of(instance)
    assert wait_until(lambda: marker.exists())
    # (The archive nested too deep had its RejectedImage run too.)
    rejected = marker.read_text().splitlines()
    assert rejected[0].endswith("/level591.zip") and rejected[1:] == [refused], rejected
    assert log_of(instance).count("Error entering object into server") == 4

    # Past ArchiveMaxEntries: not unpacked, deleted at once.
    many = os.path.join(incoming, "many.zip")
    with zipfile.ZipFile(many, "w") as z:
        for n in range(60):
            z.writestr(f"f{n}.txt", "x")
        z.write(image(5), "five.dcm")
    served_after(6)
    assert wait_until(lambda: not os.path.exists(many))
    assert "more than ArchiveMaxEntries 50" in log_of(instance)
    assert f"{study}.1.5" not in stored_sops(instance)

    # An archive that 7za cannot unpack is said so, tried four times like a bad file, deleted.
    broken = os.path.join(incoming, "broken.zip")
    with open(broken, "wb") as f:
        f.write(b"PK\x03\x04" + b"\xff" * 200)
    served_after(17, 40)
    assert wait_until(lambda: not os.path.exists(broken), 40), log_of(instance)
    assert log_of(instance).count("broken.zip not unpacked: 7za ended with 2") == 4, \
        log_of(instance)

    # A tar whose listing shows one file but that unpacks to 200 folders as well.
    with tarfile.open(os.path.join(incoming, "deep.tar"), "w") as t:
        t.add(image(12), "a/" * 200 + "deep.dcm")
    served_after(13)
    assert wait_until(lambda: not os.path.exists(os.path.join(incoming, "deep.tar")))
    assert "deep.tar not imported: it unpacked to 201 entries" in log_of(instance)
    # Folders 100 deep: the walk stops at 64 and removes what lies below.
    deep = os.path.join(str(work_folder), *(["b"] * 100))
    os.makedirs(deep)
    shutil.copy(image(14), os.path.join(deep, "deep.dcm"))
    os.rename(os.path.join(str(work_folder), "b"), os.path.join(incoming, "b"))
    served_after(15)
    assert wait_until(lambda: not os.path.exists(os.path.join(incoming, "b")))
    assert log_of(instance).count("removed: folders nested more than 64 deep") == 1

    # A valid image extended by a hole of 3,900 MB costs no disk, and costs no memory either:
    # it is refused unread and set aside like any bad file.
    def peak_kb():
        with open(f"/proc/{pid}/status") as status:
            return int(next(line for line in status if line.startswith("VmHWM:")).split()[1])

    peak = peak_kb()
    sparse = str(made / "sparse.dcm")
    shutil.copy(image(18), sparse)
    os.truncate(sparse, 3900 << 20)
    os.rename(sparse, os.path.join(incoming, "sparse.dcm"))
    served_after(19)
    assert wait_until(lambda: not os.path.exists(os.path.join(incoming, "sparse.dcm")), 60), \
        log_of(instance)
    assert peak_kb() - peak < 32 << 10, (peak, peak_kb())
    assert log_of(instance).count("sparse.dcm not read: its elements end at byte") == 4
    assert f"{study}.1.18" not in stored_sops(instance)

    # Failed files wait for their later attempts while the walk goes on: a valid image behind
    # 20 junk files and a zip of 20 one-byte entries (each set aside at its one attempt) is
    # stored at once, and the junk leaves after its four attempts.
    for n in range(20):
        with open(os.path.join(incoming, f"junk{n:02d}.bin"), "wb") as f:
            f.write(b"x")
    with zipfile.ZipFile(os.path.join(incoming, "ones.zip"), "w") as z:
        for n in range(20):
            z.writestr(f"one{n:02d}.bin", "x")
    served_after(20, 30)
    assert wait_until(lambda: not [n for n in os.listdir(incoming)
                                   if n.startswith("junk") or n == "ones.zip"], 60), \
        os.listdir(incoming)
    lines = marker.read_text().splitlines()
    assert sum(line.endswith("/junk07.bin") for line in lines) == 1
    assert sum(line.endswith("/one07.bin") for line in lines) == 1
    assert log_of(instance).count("one07.bin -FAILED: Error on Load") == 1

    # Compressed tars in each form 7za reads.
    for n, (name, mode) in enumerate([("a.tgz", "w:gz"), ("b.tar.bz2", "w:bz2"),
                                      ("c.tbz2", "w:bz2"), ("d.tar.xz", "w:xz")], start=7):
        with tarfile.open(os.path.join(incoming, name), mode) as t:
            t.add(image(n), f"in{n}.dcm")
    assert wait_until(lambda: {f"{study}.1.{n}" for n in range(7, 11)} <= set(
        stored_sops(instance)), 30), log_of(instance)

    # A restarted server serves, the pipe still left alone.
    processes.stop(instance.process)
    instance.process = start_server(tarvo, instance, processes)
    pid = instance.process.pid
    served_after(11)
    assert os.path.exists(fifo)
    os.remove(fifo)


def gzip_bomb(path, megabytes, claimed):
    """A gzip of `megabytes` MB of zeros whose size field says `claimed` bytes."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    out = bytearray()
    for _ in range(megabytes):
        out += packer.compress(bytes(1 << 20))
    out += packer.flush()
    out[-4:] = struct.pack("<I", claimed)
    with open(path, "wb") as f:
        f.write(out)


@pytest.fixture
def small_device(work_folder):
    """A function that mounts a tmpfs of the given size on a folder; unmounted afterwards (the
    test stops its server first)."""
    mounted = []

    def mount(folder, megabytes):
        if os.geteuid() != 0:
            pytest.skip("mounting a small file system needs root")
        run = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={megabytes}m", "tmpfs",
                              folder], capture_output=True, text=True)
        if run.returncode != 0:
            pytest.skip(f"no tmpfs can be mounted here: {run.stderr}")
        mounted.append(folder)

    yield mount
    for folder in mounted:
        subprocess.run(["umount", "-l", folder], check=False)


def test_an_archive_that_unpacks_past_its_room_is_set_aside(serving, tarvo, processes, work_folder,
                                                             small_device):
    # MAG0 is a 40 MB file system; the archive lists 1,000 bytes and unpacks to 200 MB.
    marker = work_folder / "rejected.txt"
    instance = serving({
        "MAGDeviceFullThreshHold": "5",
        "RejectedImageConverter0":
            f"lua:local f = io.open('{marker}', 'a') f:write(Filename, '\\n') f:close()"},
        start=False)
    small_device(instance.data, 40)
    incoming = os.path.join(instance.data, "incoming")
    os.makedirs(incoming)
    instance.process = start_server(tarvo, instance, processes)
    try:
        bomb = os.path.join(incoming, "bomb.gz")
        gzip_bomb(bomb + ".partial", 200, 1000)
        os.rename(bomb + ".partial", bomb)
        assert wait_until(lambda: not os.path.exists(bomb), 60), log_of(instance)
        log = log_of(instance)
        assert log.count("bomb.gz not unpacked: 7za ended with 153 (it unpacked past the") == 4, \
            log
        assert marker.read_text().splitlines() == [bomb]
        # Nothing of it is left, and the device stores again.
        printer_files = os.path.join(instance.data, "printer_files")
        assert not [n for n in os.listdir(printer_files)
                    if os.path.isdir(os.path.join(printer_files, n))]
        assert shutil.disk_usage(instance.data).free > 30 << 20
        study = "1.2.826.0.1.3.12"
        valid = os.path.join(incoming, "after.dcm")
        make_image(valid + ".partial", "BOMB0001", study, study + ".1", 1)
        os.rename(valid + ".partial", valid)
        assert wait_until(lambda: f"{study}.1.1" in stored_sops(instance), 30), log_of(instance)
        assert instance.process.poll() is None
    finally:
        processes.stop(instance.process)


# Two ORM messages, the first with CR line ends, the second with LF; the names hold ' and \, and
# the second one SQL that would end its literal.
HL7_MESSAGES = [
    "MSH|^~\\&|RIS|HOSP|PACS|HOSP|20240315083000||ORM^O01|MSG0001|P|2.3\r"
    "PID|1||HL7PAT01^^^H||O'Brien\\Smith^Anne||19800102|F\r"
    "ORC|NW|ORD0001\r"
    "OBR|1|ORD0001|ACC0001|CT^CT Head||20240316|20240316093000|||||||||Dr^Who|||RP0001|||||CT\r",
    "MSH|^~\\&|RIS|HOSP|PACS|HOSP|20240315083100||ORM^O01|MSG0002|P|2.3\n"
    "PID|1||HL7PAT02^^^H||Doe^John');DROP TABLE DICOMWorkList;--||19700304|M\n"
    "OBR|1|ORD0002|ACC0002|MR^MR Knee||20240317|20240317141500|||||||||Dr^No|||RP0002|||||MR\n",
]


@pytest.mark.parametrize("back_end", ["sqlite", "postgres", "mariadb"])
def test_hl7_messages_become_worklist_rows(serving, tarvo, dcmtk, work_folder, back_end):
    for message in HL7_MESSAGES:  # the judge reads every message the test feeds
        parsed = hl7.parse(message.replace("\n", "\r"))
        assert str(parsed.segment("PID")[3][0][0]).startswith("HL7PAT")
    instance = serving(back_end=back_end)
    path = work_folder / "orders.hl7"
    # A message that fills no column of the layout makes no row of generated UIDs alone.
    unmapped = "MSH|^~\\&|RIS|HOSP|PACS|HOSP|20240315083200||ACK|MSG0003|P|2.3\rNTE|1||note\r"
    path.write_bytes(("".join(HL7_MESSAGES) + unmapped).encode("latin-1"))
    added = run_tarvo(tarvo, instance, f"-fa{path}")
    assert added.returncode == 0, added.stdout + added.stderr
    found = {r[0]: r for r in rows(instance, "DICOMWorkList",
                                    "PatientID, PatientNam, StartDate, StartTime, AccessionN")}
    assert set(found) == {"HL7PAT01^^^H", "HL7PAT02^^^H"}, found
    first = found["HL7PAT01^^^H"]
    # The mysql client's batch output writes a backslash as two.
    name = first[1].replace("\\\\", "\\") if back_end == "mariadb" else first[1]
    assert name == "O_Brien\\Smith^Anne"
    assert first[2:] == ("20240316", "093000", "ACC0001")
    assert found["HL7PAT02^^^H"][1] == "Doe^John_);DROP TABLE DICOMWorkList;--"

    out = work_folder / "wl"
    out.mkdir()
    run = dcmtk.run("findscu", "-W", "-X", "-od", str(out), "-aec", "TARVO", "127.0.0.1",
                    str(instance.port), "-k", "PatientName=O_Brien*", "-k", "PatientID",
                    "-k", "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate",
                    "-k", "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartTime",
                    timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    answers = [pydicom.dcmread(str(out / n)) for n in os.listdir(out)]
    assert len(answers) == 1, run.stdout + run.stderr
    step = answers[0].ScheduledProcedureStepSequence[0]
    name = answers[0]["PatientName"].value  # a '\\' separates DICOM values
    assert "\\".join(map(str, name if isinstance(name, (list, pydicom.multival.MultiValue))
                          else [name])) == "O_Brien\\Smith^Anne"
    assert (step.ScheduledProcedureStepStartDate, step.ScheduledProcedureStepStartTime) == (
        "20240316", "093000")


def add_peer(instance, name, port, code="un"):
    with open(os.path.join(instance.folder, "acrnema.map"), "a") as f:
        f.write(f"\n{name}  127.0.0.1  {port}  {code}\n")


def test_self_tests_store_every_syntax_and_forward_every_code(serving, tarvo, dcmtk, work_folder,
                                                             free_port):
    instance = serving(start=False)
    missing = run_tarvo(tarvo, instance, "-v", "-fano-such-file.dcm")
    assert missing.returncode == 1 and "Error on Load" in missing.stdout + missing.stderr
    sample = f"{SAMPLES}/CT_small.dcm"
    stored = run_tarvo(tarvo, instance, f"-fa{sample},$s")
    assert stored.returncode == 0, stored.stdout + stored.stderr
    copies = [pydicom.dcmread(p, force=True) for p in stored_files(instance.data)]
    assert sorted(str(c.InstanceNumber) for c in copies) == sorted(
        f"syntax {n}" for n in range(1, 11))
    assert len({c.SOPInstanceUID for c in copies}) == 10
    by_name = sorted(os.path.splitext(p)[1] for p in stored_files(instance.data))
    assert by_name.count(".v2") == 6 and by_name.count(".dcm") == 4

    peer_port = free_port()
    received = work_folder / "received"
    received.mkdir()
    peer = dcmtk.start("storescp", "-v", "+xa", "-od", str(received), str(peer_port))
    assert wait_for_port(peer_port, process=peer)
    add_peer(instance, "PEER", peer_port)
    sent = run_tarvo(tarvo, instance, f"-fa{sample},$tPEER", timeout=120)
    assert sent.returncode == 0, sent.stdout + sent.stderr
    assert wait_until(lambda: len(os.listdir(received)) == 18, 30), sent.stdout
    for name in os.listdir(received):
        copy = pydicom.dcmread(str(received / name))
        requested, accepted = str(copy.InstanceNumber).split()
        syntax = copy.file_meta.TransferSyntaxUID
        if accepted in ("un", "as"):
            assert not syntax.is_compressed, (requested, accepted, syntax)
    assert ProcessGroup.output(peer).count("Association Acknowledged") == 18


def study_images(folder, studies, per_study, patient="EXP0001"):
    out = []
    for s in range(1, studies + 1):
        study = f"1.2.826.0.1.3.20.{s}"
        for n in range(1, per_study + 1):
            out.append(make_image(str(folder / f"s{s}_{n}.dcm"), patient, study, study + ".1", n))
    return out


def start_peer(dcmtk, work_folder, port, name="received"):
    received = work_folder / name
    received.mkdir(exist_ok=True)
    peer = dcmtk.start("storescp", "-v", "+xa", "-od", str(received), str(port))
    assert wait_for_port(port, process=peer)
    return peer, received


@pytest.mark.parametrize("level, associations", [("STUDY", 2), ("IMAGE", 10)])
def test_export_forward_keeps_one_association_per_study(serving, dcmtk, work_folder, free_port,
                                                       level, associations):
    peer_port = free_port()
    instance = serving({"ExportConverters": "1", "ExportConverter0": "forward to PEER",
                        "ForwardAssociationLevel": level}, start=False)
    add_peer(instance, "PEER", peer_port)
    instance.process = start_server(instance.tarvo, instance, instance.processes)
    peer, received = start_peer(dcmtk, work_folder, peer_port)
    sent = study_images(work_folder, 2, 5)
    acknowledged, failed, run = store(dcmtk, instance.port, sent)
    assert len(acknowledged) == 10 and not failed, run.stdout + run.stderr
    assert wait_until(lambda: len(os.listdir(received)) == 10, 60), log_of(instance)
    by_sop = {pydicom.dcmread(str(received / n)).SOPInstanceUID: str(received / n)
              for n in os.listdir(received)}
    for path in sent:  # the data equal; the transfer syntax is the one the peer accepted
        changed = differences(path, by_sop[pydicom.dcmread(path).SOPInstanceUID])
        assert [d for d in changed if d[0] != "syntax"] == []
    output = lambda: ProcessGroup.output(peer)
    assert output().count("Association Acknowledged") == associations
    # Released after 5 s without use.
    assert wait_until(lambda: output().count("Association Release") == associations, 20), output()


def test_export_failures_are_kept_and_sent_after_a_restart(serving, tarvo, processes, dcmtk,
                                                          work_folder, free_port):
    peer_port = free_port()
    instance = serving({"ExportConverters": "1", "ExportConverter0": "forward to PEER"},
                       start=False)
    add_peer(instance, "PEER", peer_port)
    instance.process = start_server(tarvo, instance, processes)
    sent = study_images(work_folder, 1, 3)
    acknowledged, failed, run = store(dcmtk, instance.port, sent)
    assert len(acknowledged) == 3, run.stdout + run.stderr
    failures = os.path.join(instance.folder, f"ExportFailures{instance.port}_0")
    assert wait_until(lambda: os.path.exists(failures) and os.path.getsize(failures) == 3 * 1536)
    with open(failures, "rb") as f:
        records = f.read()
    stored = set(stored_files(instance.data))
    paths = {records[i:i + 1024].split(b"\0")[0].decode() for i in range(0, len(records), 1536)}
    assert paths == stored
    processes.stop(instance.process)

    peer, received = start_peer(dcmtk, work_folder, peer_port)
    instance.process = start_server(tarvo, instance, processes)
    assert wait_until(lambda: len(os.listdir(received)) == 3, 60), log_of(instance)
    assert wait_until(lambda: not os.path.exists(failures), 30)


def test_export_retries_give_up_past_the_maximum(serving, work_folder, free_port, dcmtk):
    instance = serving({"ExportConverters": "1", "ExportConverter0": "forward to PEER",
                        "MaximumExportRetries": "3"}, start=False)
    add_peer(instance, "PEER", free_port())  # nothing listens there
    instance.process = start_server(instance.tarvo, instance, instance.processes)
    store(dcmtk, instance.port, study_images(work_folder, 1, 2))
    failures = os.path.join(instance.folder, f"ExportFailures{instance.port}_0")
    assert wait_until(lambda: "exceeds set maximum of 3 - giving up" in log_of(instance), 60)
    assert "*** Queue: 4 retries exceeds set maximum of 3 - giving up" in log_of(instance)
    assert wait_until(lambda: not os.path.exists(failures), 10)


def test_export_copy_and_programs_keep_values_as_data(serving, dcmtk, work_folder):
    copies = work_folder / "copies"
    copies.mkdir()
    argv_log = work_folder / "argv.txt"
    recorder = work_folder / "record.py"
    recorder.write_text("import json, sys\n"
                        f"open({str(argv_log)!r}, 'a').write(json.dumps(sys.argv[1:]) + '\\n')\n")
    line = f"copy %f to {copies}/; /usr/bin/python3 {recorder} %i"
    instance = serving({"ExportConverters": "1", "ExportConverter0": line})
    hostile = "a b;touch X$(id)"
    sent = [make_image(str(work_folder / "h.dcm"), hostile, "1.2.826.0.1.3.30",
                       "1.2.826.0.1.3.30.1", 1)]
    acknowledged, failed, run = store(dcmtk, instance.port, sent)
    assert acknowledged, run.stdout + run.stderr
    assert wait_until(lambda: argv_log.exists() and os.listdir(copies), 30), log_of(instance)
    stored = stored_files(instance.data)[0]
    copy = copies / os.path.basename(stored)
    with open(stored, "rb") as a, open(copy, "rb") as b:
        assert a.read() == b.read()
    import json
    assert json.loads(argv_log.read_text().splitlines()[0]) == [hostile]
    for root in (instance.folder, str(work_folder), os.getcwd()):
        assert not [n for n in os.listdir(root) if n.startswith("X")], root


def test_delayed_study_forward_runs_once_after_its_delay(serving, dcmtk, work_folder, free_port):
    peer_port = free_port()
    instance = serving({"ImportConverters": "1",
                        "ImportConverter0": "forward study to PEER after 3"}, start=False)
    add_peer(instance, "PEER", peer_port)
    instance.process = start_server(instance.tarvo, instance, instance.processes)
    peer, received = start_peer(dcmtk, work_folder, peer_port)
    sent = study_images(work_folder, 1, 20, patient="DELAY001")
    acknowledged, failed, run = store(dcmtk, instance.port, sent)
    last = time.monotonic()
    assert len(acknowledged) == 20, run.stdout + run.stderr
    assert wait_until(lambda: len(os.listdir(received)) == 20, 60), log_of(instance)
    first_arrival = time.monotonic() - last
    output = ProcessGroup.output(peer)
    assert output.count("Association Acknowledged") == 1, output
    assert 2.0 <= first_arrival <= 15, first_arrival
    assert log_of(instance).count("queued forward stu") == 1, log_of(instance)


def test_delayed_deletion_of_a_study_runs_after_its_delay(serving, dcmtk, work_folder):
    instance = serving({"ImportConverters": "1", "ImportConverter0": "delete study after 2"})
    sent = study_images(work_folder, 1, 3, patient="GONE0001")
    acknowledged, failed, run = store(dcmtk, instance.port, sent)
    assert len(acknowledged) == 3, run.stdout + run.stderr
    assert rows(instance, "DICOMImages", "SOPInstanc")  # still there within the delay
    assert wait_until(lambda: not rows(instance, "DICOMImages", "SOPInstanc"), 30), log_of(instance)
    assert not stored_files(instance.data)


def test_delayed_jobs_take_their_options_and_commands_as_written(serving, dcmtk, work_folder,
                                                                 free_port):
    """Values fill one operand word each: a study date cannot add a script to a delayed
    forward, nor a patient name a command to a submit2 job; written out, both still work."""
    peer_port = free_port()
    instance = serving({"ImportConverters": "3",
                        "ImportConverter0": "forward study to PEER after 1",
                        "ImportConverter1": "forward study to PEER after 1 date %V0008,0020",
                        "ImportConverter2":
                            "submit2 study after 1 command [cp %s got_%V0010,0010.zip]"},
                       start=False)
    add_peer(instance, "PEER", peer_port)
    instance.process = start_server(instance.tarvo, instance, instance.processes)
    peer, received = start_peer(dcmtk, work_folder, peer_port)
    sent = study_images(work_folder, 1, 1, patient="WRIT0001")
    ds = pydicom.dcmread(sent[0])
    ds.StudyDate = "20040119 script system touch FILE"
    ds.PatientName = "X;touch FILE;Y"
    ds.save_as(sent[0])
    acknowledged, failed, run = store(dcmtk, instance.port, sent)
    assert len(acknowledged) == 1, run.stdout + run.stderr
    assert wait_until(lambda: len(os.listdir(received)) == 1, 30), log_of(instance)
    archive = os.path.join(instance.folder, "got_X;touch FILE;Y.zip")
    assert wait_until(lambda: os.path.exists(archive), 30), log_of(instance)
    with zipfile.ZipFile(archive) as packed:
        assert len(packed.namelist()) == 1
    time.sleep(2)  # the job with the hostile date has run by now
    for folder in (instance.folder, str(work_folder), os.getcwd()):
        assert not os.path.exists(os.path.join(folder, "FILE")), folder
    assert len(os.listdir(received)) == 1


def test_a_delayed_get_without_patient_id_is_retried_until_its_peer_is_up(
        serving, tarvo, processes, dcmtk, work_folder, free_port):
    """A query by study alone queues a get whose record starts with a zero byte (the empty
    patient ID), yet it is not taken for done: once the peer is up the retry fetches the study."""
    peer_port = free_port()
    instance = serving({"QueryConverter0": "get study from PEER after 1"}, start=False)
    add_peer(instance, "PEER", peer_port)
    instance.process = start_server(tarvo, instance, processes)
    uid = "1.2.826.0.1.3.40"
    finds = work_folder / "finds"
    finds.mkdir()
    find(dcmtk, instance.port, finds, "-S", ["QueryRetrieveLevel=STUDY", f"StudyInstanceUID={uid}"])
    failures = os.path.join(instance.folder, f"DelayedFetchForwardFailures{instance.port}")
    assert wait_until(lambda: os.path.exists(failures) and os.path.getsize(failures) == 1000,
                      30), log_of(instance)
    with open(failures, "rb") as f:
        assert f.read(1) == b"\0"

    peer = make_instance(work_folder / "peer", peer_port, settings=dict(QUICK, MyACRNema="PEERB"))
    assert run_tarvo(tarvo, peer, "-i").returncode == 0
    peer_map = os.path.join(peer.folder, "acrnema.map")
    with open(peer_map) as f:
        shipped = f.read()
    with open(peer_map, "w") as f:  # ahead of the shipped entry of the same title
        f.write(f"TARVO  127.0.0.1  {instance.port}  un\n" + shipped)
    peer_process = start_server(tarvo, peer, processes)
    there = make_image(str(work_folder / "there.dcm"), "THERE001", uid, uid + ".1", 1)
    assert len(store(dcmtk, peer_port, [there])[0]) == 1
    assert wait_until(lambda: stored_files(instance.data), 60), (
        log_of(instance) + ProcessGroup.output(peer_process))
    assert pydicom.dcmread(stored_files(instance.data)[0]).StudyInstanceUID == uid
    assert wait_until(lambda: not os.path.exists(failures), 30)


@pytest.mark.parametrize("peer_fault, retry_failed, delivered", [
    ("down", "0", True),            # cannot connect: always kept for the retry
    ("aborts", "1", True),          # cannot send: kept with RetryForwardFailed 1
    ("aborts", "0", False),         # ... and given up without it
])
def test_failed_forwards_are_retried_while_the_server_runs(serving, dcmtk, work_folder, free_port,
                                                           peer_fault, retry_failed, delivered):
    peer_port = free_port()
    instance = serving({"ExportConverters": "1", "ExportConverter0": "forward to PEER",
                        "RetryForwardFailed": retry_failed}, start=False)
    add_peer(instance, "PEER", peer_port)
    instance.process = start_server(instance.tarvo, instance, instance.processes)
    if peer_fault == "aborts":  # accepts the association, then aborts it at the C-STORE
        (work_folder / "faulty").mkdir()
        faulty = dcmtk.start("storescp", "--abort-after", "-od", str(work_folder / "faulty"),
                             str(peer_port))
        assert wait_for_port(peer_port, process=faulty)
    sent = study_images(work_folder, 1, 3)
    acknowledged, failed, run = store(dcmtk, instance.port, sent)
    assert len(acknowledged) == 3, run.stdout + run.stderr
    failures = os.path.join(instance.folder, f"ExportFailures{instance.port}_0")
    failed = "failed to connect" if peer_fault == "down" else "failed to send"
    if delivered:  # all three wait in the failure file
        assert wait_until(lambda: os.path.exists(failures) and
                          os.path.getsize(failures) == 3 * 1536, 30), log_of(instance)
    else:  # each was tried once and given up
        assert wait_until(lambda: log_of(instance).count(f"Forward {failed}") == 3, 30), \
            log_of(instance)
        assert not os.path.exists(failures)
    assert f"*** ExportConverter0.0: Forward {failed} " in log_of(instance)
    if peer_fault == "aborts":
        instance.processes.stop(faulty)
    # A working peer on the same port: the retry pass delivers without a restart, or nothing
    # comes when the entries were given up.
    peer, received = start_peer(dcmtk, work_folder, peer_port)
    if delivered:
        assert wait_until(lambda: len(os.listdir(received)) == 3, 60), log_of(instance)
        assert wait_until(lambda: not os.path.exists(failures), 30)
        got = {pydicom.dcmread(str(received / n)).SOPInstanceUID for n in os.listdir(received)}
        assert got == {pydicom.dcmread(p).SOPInstanceUID for p in sent}
    else:
        time.sleep(6)  # three retry delays
        assert not os.listdir(received) and not os.path.exists(failures)


@pytest.mark.parametrize("maximum", ["0", "2"])
def test_delayed_forwards_are_kept_retried_and_given_up_past_the_maximum(
        serving, dcmtk, work_folder, free_port, maximum):
    peer_port = free_port()
    # The destination's refusal reaches the job as the C-MOVE's failure status, which is
    # retried with RetryForwardRemoteDICOMError 1.
    instance = serving({"ImportConverters": "1",
                        "ImportConverter0": "forward study to PEER after 1",
                        "RetryForwardRemoteDICOMError": "1",
                        "MaximumDelayedFetchForwardRetries": maximum}, start=False)
    add_peer(instance, "PEER", peer_port)  # nothing listens there yet
    instance.process = start_server(instance.tarvo, instance, instance.processes)
    sent = study_images(work_folder, 1, 2, patient="DLYRETRY")
    acknowledged, failed, run = store(dcmtk, instance.port, sent)
    assert len(acknowledged) == 2, run.stdout + run.stderr
    failures = os.path.join(instance.folder, f"DelayedFetchForwardFailures{instance.port}")
    if maximum == "0":
        # Kept in the failure file until the peer is there, then delivered without a restart.
        assert wait_until(lambda: os.path.exists(failures) and os.path.getsize(failures) > 0,
                          30), log_of(instance)
        peer, received = start_peer(dcmtk, work_folder, peer_port)
        assert wait_until(lambda: len(os.listdir(received)) == 2, 60), log_of(instance)
        assert wait_until(lambda: not os.path.exists(failures), 30), log_of(instance)
    else:
        message = f"*** Queue: 3 retries exceeds set maximum of {maximum} - giving up"
        assert wait_until(lambda: message in log_of(instance), 60), log_of(instance)
        assert wait_until(lambda: not os.path.exists(failures), 10)
        peer, received = start_peer(dcmtk, work_folder, peer_port)
        time.sleep(5)
        assert not os.listdir(received)
