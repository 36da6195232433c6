"""A received object is written to its file while it arrives: what ends on disk is byte for
byte what the store writes for the same object read from a file, and a store that fails on
the way (an abort in the middle of the data set, a file system that refuses the bytes)
leaves no file, no row and no temporary."""

import os
import resource
import signal
import subprocess
import time

import numpy as np
import pydicom
from pydicom.dataset import Dataset
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRBigEndian, ExplicitVRLittleEndian, ImplicitVRLittleEndian

from helpers import raw_peer
from helpers.instance import make_instance, rows, run_tarvo, start_server
from helpers.processes import wait_for_port
from helpers.store_peers import make_image, store, stored_files

CT_IMAGE = "1.2.840.10008.5.1.4.1.1.2"


def leftovers(instance):
    """Temporaries of objects that were arriving."""
    return [n for n in os.listdir(instance.data) if n.startswith("arriving")]


def by_instance(files):
    return {str(pydicom.dcmread(f, stop_before_pixels=True).SOPInstanceUID): f for f in files}


def new_instance(tarvo, folder, port, settings=None):
    os.makedirs(folder, exist_ok=True)
    instance = make_instance(folder, port, settings=settings)
    created = run_tarvo(tarvo, instance, "-i")
    assert created.returncode == 0, created.stdout + created.stderr
    return instance


def big_endian(path, source):
    ds = pydicom.dcmread(source)
    ds.file_meta.TransferSyntaxUID = ExplicitVRBigEndian
    ds.PixelData = np.frombuffer(ds.PixelData, "<u2").byteswap().tobytes()
    ds.is_little_endian, ds.is_implicit_VR = False, False
    ds.save_as(path, write_like_original=False)
    return path


def with_sequence(path, source):
    ds = pydicom.dcmread(source)
    items = []
    for n in range(2):
        item = Dataset()
        item.ReferencedSOPClassUID = CT_IMAGE
        item.ReferencedSOPInstanceUID = f"1.2.826.0.1.9.9.{n}"
        items.append(item)
    ds.ReferencedImageSequence = Sequence(items)
    ds.ImageComments = "odd"
    ds.save_as(path, write_like_original=False)
    return path


def test_objects_stored_as_they_arrive_are_the_files_an_import_writes(
        tarvo, dcmtk, processes, work_folder, free_port):
    images = work_folder / "images"
    images.mkdir()
    # Large enough to arrive in many fragments; in each transfer syntax storescu can keep;
    # the big-endian one is held as little endian once decoded, so it is written anew. (The
    # objects are made here: storescu leaves them as they are, where it drops the group
    # lengths of some sample files, which an import keeps.)
    sends = [
        (make_image(str(images / "explicit.dcm"), "PAT1", "1.2.826.0.1.9.1", "1.2.826.0.1.9.1.1",
                    1, size=300), ["-xe"]),
        (make_image(str(images / "implicit.dcm"), "PAT1", "1.2.826.0.1.9.1", "1.2.826.0.1.9.1.1",
                    2, size=300, syntax=ImplicitVRLittleEndian), ["-xi"]),
        (big_endian(str(images / "big.dcm"),
                    make_image(str(images / "little.dcm"), "PAT1", "1.2.826.0.1.9.1",
                               "1.2.826.0.1.9.1.1", 3, size=64)), ["-xb"]),
        (with_sequence(str(images / "sequence.dcm"),
                       make_image(str(images / "plain.dcm"), "PAT1", "1.2.826.0.1.9.1",
                                  "1.2.826.0.1.9.1.1", 4, size=128)), ["-xe"]),
    ]
    received = new_instance(tarvo, work_folder / "received", free_port())
    received.process = start_server(tarvo, received, processes)
    for path, options in sends:
        acknowledged, failed, run = store(dcmtk, received.port, [path], options=options)
        assert acknowledged == [path] and not failed, run.stdout + run.stderr
    imported = new_instance(tarvo, work_folder / "imported", free_port())
    for path, _ in sends:
        result = run_tarvo(tarvo, imported, f"-fa{path}")
        assert result.returncode == 0, result.stdout + result.stderr
    sent = by_instance(stored_files(received.data))
    read = by_instance(stored_files(imported.data))
    assert sorted(sent) == sorted(read) and len(sent) == len(sends)
    differing = []
    for uid, path in sent.items():
        with open(path, "rb") as a, open(read[uid], "rb") as b:
            if a.read() != b.read():
                differing.append(uid)
    assert differing == []
    assert leftovers(received) == []


def test_an_import_converter_change_is_written_and_the_arrived_bytes_dropped(
        tarvo, dcmtk, processes, work_folder, free_port):
    instance = new_instance(tarvo, work_folder, free_port(),
                            {"ImportConverter0": 'set 0008,0080 to "CHANGED"'})
    instance.process = start_server(tarvo, instance, processes)
    path = make_image(str(work_folder / "one.dcm"), "PAT2", "1.2.826.0.1.9.2", "1.2.826.0.1.9.2.1",
                      1, size=256, syntax=ExplicitVRLittleEndian)
    acknowledged, failed, run = store(dcmtk, instance.port, [path], options=["-xe"])
    assert acknowledged == [path] and not failed, run.stdout + run.stderr
    (stored,) = stored_files(instance.data)
    written = pydicom.dcmread(stored)
    assert written.InstitutionName == "CHANGED"
    assert written.PixelData == pydicom.dcmread(path).PixelData
    assert leftovers(instance) == []


def test_an_abort_in_the_middle_of_the_data_set_leaves_nothing(
        tarvo, processes, work_folder, free_port):
    instance = new_instance(tarvo, work_folder, free_port())
    instance.process = start_server(tarvo, instance, processes)
    path = make_image(str(work_folder / "cut.dcm"), "PAT3", "1.2.826.0.1.9.3", "1.2.826.0.1.9.3.1",
                      1, size=256)
    sop = str(pydicom.dcmread(path).SOPInstanceUID)
    pdus = raw_peer.data_pdus(raw_peer.data_set_bytes(pydicom.dcmread(path)), fragment=8192)
    for ending in ("abort", "drop"):
        link = raw_peer.RawLink(instance.port)
        assert link.associate("TARVO", "CUTTER", CT_IMAGE)
        link.send(raw_peer.p_data(raw_peer.store_command(CT_IMAGE, sop, 1), True, True))
        for pdu in pdus[:len(pdus) // 2]:
            link.send(pdu)
        time.sleep(0.3)  # the first half is on its way to the temporary
        if ending == "abort":
            link.send(raw_peer.abort_pdu())
        link.close()
    deadline = time.monotonic() + 10
    while leftovers(instance) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert leftovers(instance) == []
    assert stored_files(instance.data) == []
    assert rows(instance, "DICOMImages") == []


def test_a_file_system_that_refuses_the_bytes_fails_the_store_and_leaves_nothing(
        tarvo, dcmtk, processes, work_folder, free_port):
    instance = new_instance(tarvo, work_folder, free_port())
    limit = 256 * 1024  # a file may not grow past this: writes beyond it fail with EFBIG

    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    server = processes.start([tarvo, f"-w{instance.folder}", "-v"], cwd=instance.folder,
                             env=instance.env, preexec_fn=limited)
    assert wait_for_port(instance.port, process=server), processes.output(server)
    large = make_image(str(work_folder / "large.dcm"), "PAT4", "1.2.826.0.1.9.4",
                       "1.2.826.0.1.9.4.1", 1, size=512)
    small = make_image(str(work_folder / "small.dcm"), "PAT4", "1.2.826.0.1.9.4",
                       "1.2.826.0.1.9.4.1", 2, size=64)
    acknowledged, failed, run = store(dcmtk, instance.port, [large, small], options=["-xe"])
    assert failed == [large] and acknowledged == [small], run.stdout + run.stderr
    (kept,) = stored_files(instance.data)
    assert pydicom.dcmread(kept).SOPInstanceUID == pydicom.dcmread(small).SOPInstanceUID
    assert [r[0] for r in rows(instance, "DICOMImages", "SOPInstanc")] == \
        [str(pydicom.dcmread(small).SOPInstanceUID)]
    assert leftovers(instance) == []


def test_a_server_start_removes_what_an_ended_process_left_arriving(
        tarvo, processes, work_folder, free_port):
    instance = new_instance(tarvo, work_folder, free_port())
    gone = subprocess.Popen(["true"])
    gone.wait()
    left = {name: os.path.join(instance.data, name)
            for name in (f"arriving.{gone.pid}_0.tmp",       # its process ended
                         f"arriving.{os.getpid()}_3.tmp",    # a process still running
                         "arriving.notes.tmp", "other.tmp")}  # not such a temporary
    for path in left.values():
        with open(path, "wb") as f:
            f.write(b"partial")
    instance.process = start_server(tarvo, instance, processes)
    stale = left[f"arriving.{gone.pid}_0.tmp"]
    deadline = time.monotonic() + 10
    while os.path.exists(stale) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not os.path.exists(stale)
    assert all(os.path.exists(path) for path in left.values() if path != stale)
