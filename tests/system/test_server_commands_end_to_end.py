"""Server commands that reach the archive's other layers (moves, exports, renderings, identifier
changes, imports, forwarding and devices), each judged from outside by a DICOM peer, PIL,
dcmdump, 7za or the stored files and rows."""

import io
import os
import subprocess
import time

import numpy as np
import pydicom
from PIL import Image

from helpers.instance import make_instance, rows, run_tarvo, start_server
from helpers.processes import wait_for_port
from helpers.store_peers import make_image, start_dcmqrscp, store, stored_files


def answer(tarvo, instance, command):
    return run_tarvo(tarvo, instance, "--" + command).stdout.rstrip("\0")


def raw_answer(tarvo, instance, command):
    run = subprocess.run([str(tarvo), f"-w{instance.folder}", "--" + command],
                         capture_output=True, timeout=120, cwd=instance.folder, env=instance.env)
    return run.stdout


def served(tarvo, work_folder, free_port, processes, dcmtk, images, settings=None):
    instance = make_instance(work_folder, free_port(), settings=settings)
    assert run_tarvo(tarvo, instance, "-i").returncode == 0
    server = start_server(tarvo, instance, processes)
    if images:
        stored, failed, run = store(dcmtk, instance.port, images)
        assert not failed and len(stored) == len(images), run.stdout
    return instance, server


def storescp(dcmtk, free_port, folder):
    port = free_port()
    folder.mkdir()
    peer = dcmtk.start("storescp", "-od", str(folder), str(port))
    assert wait_for_port(port, process=peer)
    return port


def wait_for(predicate, seconds=20.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def body_of(reply):
    header, _, body = reply.partition(b"\n\n")
    return header, body


def dcmdump(dcmtk, work_folder, name, data):
    path = work_folder / name
    path.write_bytes(data)
    run = dcmtk.run("dcmdump", "-M", str(path))
    assert run.returncode == 0, run.stdout + run.stderr
    return run.stdout


def multiframe(path, patient, study, series, frames, size=16):
    make_image(path, patient, study, series, 1, size=size)
    ds = pydicom.dcmread(path)
    ds.NumberOfFrames = frames
    ds.PixelData = np.concatenate([(np.arange(size * size, dtype=np.uint16) * (k + 1)) % 4096
                                   for k in range(frames)]).tobytes()
    ds.save_as(path, write_like_original=False)
    return path


def test_moves_to_a_mapped_storescp_and_an_export_that_7za_lists(tarvo, work_folder, free_port,
                                                                 processes, dcmtk):
    study, series = "1.2.826.0.1.9.20", "1.2.826.0.1.9.20.1"
    files = [make_image(str(work_folder / f"m{n}.dcm"), "PATM", study, series, n)
             for n in (1, 2)]
    instance, _ = served(tarvo, work_folder, free_port, processes, dcmtk, files)
    dest = work_folder / "dest"
    dest_port = storescp(dcmtk, free_port, dest)
    # The new title is added, written to the map file and read back from it.
    count = len(answer(tarvo, instance, "get_amaps:%s\n").split())
    run_tarvo(tarvo, instance, f"--put_amap:{count},DEST,127.0.0.1,{dest_port},un")
    run_tarvo(tarvo, instance, "--write_amap:")
    run_tarvo(tarvo, instance, "--read_amap:")
    assert answer(tarvo, instance, f"get_amap:{count},%s %s %s") == f"DEST 127.0.0.1 {dest_port}"
    assert answer(tarvo, instance, f"movestudy:TARVO,DEST,PATM:{study}") == "0"
    assert wait_for(lambda: len(os.listdir(dest)) == 2), os.listdir(dest)
    sent = {pydicom.dcmread(str(dest / n)).SOPInstanceUID for n in os.listdir(dest)}
    assert sent == {f"{series}.1", f"{series}.2"}

    header, body = body_of(raw_answer(tarvo, instance, "export:PATM,,,,cgi"))
    assert b'filename="PATM.zip"' in header
    archive = work_folder / "PATM.zip"
    archive.write_bytes(body)
    listing = subprocess.run(["7za", "l", str(archive)], capture_output=True, text=True,
                             timeout=60)
    assert listing.returncode == 0, listing.stdout + listing.stderr
    assert listing.stdout.rstrip().splitlines()[-1].split()[-2:] == ["2", "files"], listing.stdout


def test_mosaics_frames_and_lossless_downloads(tarvo, work_folder, free_port, processes, dcmtk):
    study, series, movie = "1.2.826.0.1.9.21", "1.2.826.0.1.9.21.1", "1.2.826.0.1.9.21.2"
    files = [make_image(str(work_folder / f"s{n}.dcm"), "PATS", study, series, n)
             for n in (1, 2, 3)]
    files.append(multiframe(str(work_folder / "movie.dcm"), "PATS", study, movie, 20))
    instance, _ = served(tarvo, work_folder, free_port, processes, dcmtk, files)
    # A series mosaic, two 16-pixel images a row: two rows of tiles for three images.
    for kind, fmt in (("bmp", "BMP"), ("jpeg", "JPEG")):
        header, body = body_of(raw_answer(
            tarvo, instance, f"wadorequest:{study}\\{series},0/0/-2/0,,,image/{kind},,,,"))
        assert header.startswith(b"Content-type: image/" + kind.encode()), header
        picture = Image.open(io.BytesIO(body))
        assert (picture.format, picture.size) == (fmt, (32, 32))
    # Every frame of a 20-frame object becomes a frame of the GIF.
    header, body = body_of(raw_answer(
        tarvo, instance, f"wadorequest:{study}\\{movie}\\{movie}.1,,,,image/gif,,,,"))
    assert Image.open(io.BytesIO(body)).n_frames == 20
    # Downloads as JPEG lossless, first-order prediction, as dcmdump reads them.
    sop = f"{series}.1"
    header, body = body_of(raw_answer(tarvo, instance, f"convert_to_dicom:PATS:{sop},,j1"))
    assert header.startswith(b"Content-type: application/dicom")
    assert "JPEGLossless:Non-hierarchical-1stOrderPrediction" in dcmdump(
        dcmtk, work_folder, "converted.dcm", body)
    header, body = body_of(raw_answer(
        tarvo, instance,
        f"wadorequest:{study}\\{series}\\{sop},,,,application/dicom,1.2.840.10008.1.2.4.70,,,"))
    assert "JPEGLossless:Non-hierarchical-1stOrderPrediction" in dcmdump(
        dcmtk, work_folder, "wado.dcm", body)


def test_bridge_wado_fetches_from_dcmqrscp_and_leaves_no_temporary_file(tarvo, work_folder,
                                                                        free_port, processes,
                                                                        dcmtk):
    study, series = "1.2.826.0.1.9.22", "1.2.826.0.1.9.22.1"
    image = make_image(str(work_folder / "remote.dcm"), "PATB", study, series, 1, size=64)
    instance, _ = served(tarvo, work_folder, free_port, processes, dcmtk, [])
    qr_port = free_port()
    storage = work_folder / "qr"
    storage.mkdir()
    start_dcmqrscp(dcmtk, storage, qr_port, {"tarvo": ("TARVO", instance.port)})
    acknowledged, _, run = store(dcmtk, qr_port, [image], called="QRSCP")
    assert len(acknowledged) == 1, run.stdout + run.stderr
    count = len(answer(tarvo, instance, "get_amaps:%s\n").split())
    run_tarvo(tarvo, instance, f"--put_amap:{count},QRSCP,127.0.0.1,{qr_port},un")
    header, body = body_of(raw_answer(
        tarvo, instance, f"wadorequest:{study}\\{series}\\{series}.1,,,,image/jpeg,,,,QRSCP,"))
    assert header.startswith(b"Content-type: image/jpeg"), header
    assert Image.open(io.BytesIO(body)).size == (64, 64)
    # Nothing of the bridge lookup stays: no file below the device folder, where the temporary
    # folder (printer_files) and the bridge's folder lie, and no object file anywhere else.
    left = [os.path.join(root, n) for root, _, names in os.walk(instance.data) for n in names
            if n != "accesstest.log"]  # the start-up's check that the folder is writable
    assert not left, left
    assert os.path.isdir(os.path.join(instance.data, "printer_files"))
    temporary = [os.path.join(root, n) for root, _, names in os.walk(instance.folder)
                 for n in names if n.endswith(".dcm")]
    assert not temporary, temporary


def test_identifier_changes_imports_forwarding_and_devices(tarvo, work_folder, free_port,
                                                           processes, dcmtk):
    mag1 = work_folder / "mag1"
    mag1.mkdir()
    files = [make_image(str(work_folder / "a.dcm"), "PATC", "1.2.826.0.1.9.23", "1.2.826.0.1.9.23.1", 1),
             make_image(str(work_folder / "b.dcm"), "PATC", "1.2.826.0.1.9.24", "1.2.826.0.1.9.24.1", 1),
             make_image(str(work_folder / "c.dcm"), "PATD", "1.2.826.0.1.9.25", "1.2.826.0.1.9.25.1", 1,
                        date="20230101")]
    instance, server = served(tarvo, work_folder, free_port, processes, dcmtk, files,
                              settings={"MAGDevices": "2", "MAGDevice1": f"{mag1}/"})

    def objects():
        return [pydicom.dcmread(f) for f in stored_files(instance.data) + stored_files(str(mag1))]

    # mergestudy: gives both studies of PATC one new UID; mergestudyfile: applies it to a file.
    run_tarvo(tarvo, instance, "--mergestudy:1.2.826.0.1.9.23,1.2.826.0.1.9.24")
    for path in stored_files(instance.data):
        if "PATC" in path:
            run_tarvo(tarvo, instance, f"--mergestudyfile:{path}")
    studies = {o.StudyInstanceUID for o in objects() if o.PatientID == "PATC"}
    assert len(studies) == 1, studies
    merged = studies.pop()
    # modifystudy: changes every object of that study.
    run_tarvo(tarvo, instance, f'--modifystudy:PATC,{merged},set 0008,1030 to "CHANGED"')
    assert {o.get("StudyDescription") for o in objects() if o.PatientID == "PATC"} == {"CHANGED"}
    # modifypatid: gives one stored file a new patient ID.
    patd = next(p for p in stored_files(instance.data) if "PATD" in p)
    run_tarvo(tarvo, instance, f"--modifypatid:PATE,{patd}")
    assert {o.PatientID for o in objects()} == {"PATC", "PATE"}
    # deletestudies: takes the studies of one date.
    run_tarvo(tarvo, instance, "--deletestudies:20230101")
    assert {o.PatientID for o in objects()} == {"PATC"}
    assert "PATE" not in {r[0] for r in rows(instance, "DICOMPatients", "PatientID")}

    # loadanddeletedir: enters a folder's files under a new patient ID and removes them.
    drop = work_folder / "drop"
    drop.mkdir()
    make_image(str(drop / "d.dcm"), "PATX", "1.2.826.0.1.9.26", "1.2.826.0.1.9.26.1", 1)
    run_tarvo(tarvo, instance, f"--loadanddeletedir:{drop},PATF")
    assert "PATF" in {o.PatientID for o in objects()}
    assert not os.path.exists(drop / "d.dcm")
    # loadhl7: makes a worklist row.
    message = work_folder / "order.hl7"
    message.write_bytes(b"MSH|^~\\&|RIS|HOSP|PACS|HOSP|20240315083000||ORM^O01|MSG1|P|2.3\r"
                        b"PID|1||HL7CMD01^^^H||Doe^Jane||19800102|F\r"
                        b"OBR|1|ORD1|ACC1|CT^CT Head||20240316|20240316093000|||||||||Dr^Who|||"
                        b"RP1|||||CT\r")
    run_tarvo(tarvo, instance, f"--loadhl7:{message}")
    assert "HL7CMD01^^^H" in {r[0] for r in rows(instance, "DICOMWorkList", "PatientID")}

    # forward: sends one stored image to a host and port.
    dest = work_folder / "forwarded"
    dest_port = storescp(dcmtk, free_port, dest)
    patf = next(o for o in objects() if o.PatientID == "PATF")
    run_tarvo(tarvo, instance, f"--forward:PATF:{patf.SOPInstanceUID},un,127.0.0.1:{dest_port}")
    assert wait_for(lambda: len(os.listdir(dest)) == 1)

    # prefetch: reads each stored file of the patient once, ahead of a retrieve.
    run_tarvo(tarvo, instance, "--prefetch:PATC")
    log = processes.output(server)
    assert "Prefetching patient PATC" in log
    assert log.count("Prefetching file: ") == 2, log[-2000:]

    # movedatatodevice: moves the files from MAG0 to MAG1, and the rows follow.
    run_tarvo(tarvo, instance, "--movedatatodevice:MAG1,MAG0")
    assert not stored_files(instance.data) and stored_files(str(mag1))
    assert {r[0] for r in rows(instance, "DICOMImages", "DeviceName")} == {"MAG1"}
    # selectlruforarchival: marks the patients to archive, restoremagflags: takes the mark off.
    run_tarvo(tarvo, instance, "--selectlruforarchival:100000,MAG1")
    assert {r[0] for r in rows(instance, "DICOMImages", "DeviceName")} == {"MAG1.Archiving"}
    run_tarvo(tarvo, instance, "--restoremagflags:")
    assert {r[0] for r in rows(instance, "DICOMImages", "DeviceName")} == {"MAG1"}
    # The moved file is still found through its rows.
    picture = raw_answer(tarvo, instance, f"convert_to_gif:PATF:{patf.SOPInstanceUID}")
    assert Image.open(io.BytesIO(picture)).format == "GIF"
