"""Server commands that change, convert and move the archive, from outside: a second program
with a "--" option against a running server, judged by the files, rows and answers."""

import io
import os
import subprocess
import zipfile

import pydicom
from PIL import Image

from helpers.instance import make_instance, rows, run_tarvo, start_server
from helpers.store_peers import make_image, store, stored_files


def answer(tarvo, instance, command):
    return run_tarvo(tarvo, instance, "--" + command).stdout


def raw_answer(tarvo, instance, command):
    run = subprocess.run([str(tarvo), f"-w{instance.folder}", "--" + command],
                         capture_output=True, timeout=60, cwd=instance.folder, env=instance.env)
    return run.stdout


def server_with(tarvo, work_folder, free_port, processes, dcmtk, images):
    instance = make_instance(work_folder, free_port())
    assert run_tarvo(tarvo, instance, "-i").returncode == 0
    server = start_server(tarvo, instance, processes)
    stored, failed, run = store(dcmtk, instance.port, images)
    assert not failed, run.stdout
    return instance, server


def test_deleting_attaching_and_device_names(tarvo, work_folder, free_port, processes, dcmtk):
    a = make_image(str(work_folder / "a.dcm"), "PAT1", "1.2.826.0.1.9.1", "1.2.826.0.1.9.1.1", 1,
                   name='Evil"; lua:os.exit(7); set 0010,0010 to "x')
    b = make_image(str(work_folder / "b.dcm"), "PAT2", "1.2.826.0.1.9.2", "1.2.826.0.1.9.2.1", 1)
    instance, server = server_with(tarvo, work_folder, free_port, processes, dcmtk, [a, b])
    # A sample whose name would end the attach script's quote cannot be carried unchanged: the
    # attach does not run, the stored patient keeps its name, no Lua ran (the server answers).
    other = make_image(str(work_folder / "c.dcm"), "OTHER", "1.2.826.0.1.9.3",
                       "1.2.826.0.1.9.3.1", 1)
    run_tarvo(tarvo, instance, f"--attachanytopatient:{other},PAT1:{pydicom.dcmread(a).SOPInstanceUID}")
    names = {r[0] for r in rows(instance, "DICOMPatients", "PatientNam")}
    assert names == {'Evil"; lua:os.exit(7); set 0010,0010 to "x', "Test^PAT2"}, names
    assert len(rows(instance, "DICOMImages", "ObjectFile")) == 2
    assert answer(tarvo, instance, "get_param:MyACRNema")
    # Device names holding SQL are refused and change no row.
    for bad in ("MAG0' OR '1'='1", "MAG0'; DROP TABLE DICOMImages; --"):
        run_tarvo(tarvo, instance, f"--renamedevice:MAG0,{bad}")
        run_tarvo(tarvo, instance, f"--selectseriestomove:{bad},0,0")
    assert {r[0] for r in rows(instance, "DICOMImages", "DeviceName")} == {"MAG0"}
    # A series move names a device the configuration lacks, or one not written as a device,
    # in its own lines, and moves nothing.
    for command, line in (("MAG9,MAG0", "MoveSeriesToDevice: *** invalid to-device: MAG9"),
                          ("MAG0,MAG9", "MoveSeriesToDevice: *** invalid from-device: MAG9"),
                          ("MAG0,X'", "MoveSeriesToDevice: *** invalid from-device: X'")):
        run_tarvo(tarvo, instance, f"--moveseriestodevice:{command}")
        assert line in processes.output(server), command
    assert {r[0] for r in rows(instance, "DICOMImages", "DeviceName")} == {"MAG0"}
    # An import list is read field by field: a patient ID between two file names ends it.
    up2 = make_image(str(work_folder / "up2.dcm"), "UPY", "1.2.826.0.1.9.5", "1.2.826.0.1.9.5.1",
                     1)
    answer(tarvo, instance, f"addimagefile:{up2},LISTID,n.dcm")
    patients = {r[0] for r in rows(instance, "DICOMImages", "ImagePat")}
    assert "LISTID,n.dcm" in patients and "UPY" not in patients, patients
    # An uploaded file is stored under the patient ID given; a move to an unknown title fails.
    up = make_image(str(work_folder / "up.dcm"), "UPX", "1.2.826.0.1.9.4", "1.2.826.0.1.9.4.1", 1)
    assert answer(tarvo, instance, f"addlocalfile:{up},NEWID").rstrip("\0 ").endswith("0")
    assert "NEWID" in {r[0] for r in rows(instance, "DICOMImages", "ImagePat")}
    assert answer(tarvo, instance, "movestudy:TARVO,NOSUCHAE,1.2.826.0.1.9.2").rstrip("\0 ") == \
        ("1 Move failed from TARVO to NOSUCHAE: TARVO answered status 0xC003 (the move "
         "destination is not in its AE title map)")
    # deletestudy: removes the rows and the files of that study only.
    before = len(stored_files(instance.data))
    run_tarvo(tarvo, instance, "--deletestudy:PAT2:1.2.826.0.1.9.2")
    assert len(stored_files(instance.data)) == before - 1
    assert "PAT2" not in {r[0] for r in rows(instance, "DICOMImages", "ImagePat")}


# A level command whose own UID is empty names nothing: it is refused with a *** line, where
# the patient ID alone would have selected all of the patient's images (a move of blanks, the
# whole archive).
NAMING_NOTHING = [
    ("deletestudy:PATD:", "1", "*** deletestudy: names no one object"),
    ("deleteseries:PATD:", "1", "*** deleteseries: names no one object"),
    ("deleteimage:PATD:", "", "***Refused to delete: no image UID in 'PATD:'"),
    ("movestudy:TARVO,STORESCU,PATD:", "1 Move failed from TARVO to STORESCU",
     "*** movestudy: names nothing to move"),
    ("moveseries:TARVO,STORESCU,PATD:", "1 Move failed from TARVO to STORESCU",
     "*** moveseries: names nothing to move"),
    # A key of blanks matches every record, as an empty one would.
    ("moveseries:TARVO,STORESCU, ,1.2.826.0.1.9.8", "1 Move failed from TARVO to STORESCU",
     "*** moveseries: names nothing to move"),
    ("move:TARVO,STORESCU, , , , ", "1 Move failed from TARVO to STORESCU",
     "*** move: names nothing to move"),
]


def test_a_level_command_with_an_empty_uid_touches_nothing(tarvo, work_folder, free_port,
                                                           processes, dcmtk):
    images = [make_image(str(work_folder / f"d{n}.dcm"), "PATD", study, series, n)
              for n, study, series in ((1, "1.2.826.0.1.9.7", "1.2.826.0.1.9.7.1"),
                                       (2, "1.2.826.0.1.9.8", "1.2.826.0.1.9.8.1"),
                                       (3, "1.2.826.0.1.9.8", "1.2.826.0.1.9.8.1"))]
    instance, server = server_with(tarvo, work_folder, free_port, processes, dcmtk, images)
    for command, reply, line in NAMING_NOTHING:
        assert answer(tarvo, instance, command).rstrip("\0 ") == reply, command
        assert line in processes.output(server), command
        assert len(stored_files(instance.data)) == 3, command
        assert len(rows(instance, "DICOMImages", "ImagePat")) == 3, command
    # A study UID alone, without a patient, still deletes that study, and a named series its own.
    assert answer(tarvo, instance, "deletestudy:1.2.826.0.1.9.7").rstrip("\0 ") == "0"
    assert len(stored_files(instance.data)) == 2
    assert answer(tarvo, instance, "deleteseries:PATD:1.2.826.0.1.9.8.1").rstrip("\0 ") == "0"
    assert stored_files(instance.data) == [] and rows(instance, "DICOMImages", "ImagePat") == []


def test_export_renderings_and_wado(tarvo, work_folder, free_port, processes, dcmtk):
    study, series = "1.2.826.0.1.9.5", "1.2.826.0.1.9.5.1"
    a = make_image(str(work_folder / "a.dcm"), "PATX", study, series, 1, size=300)
    sop = pydicom.dcmread(a).SOPInstanceUID
    instance, server = server_with(tarvo, work_folder, free_port, processes, dcmtk, [a])
    got = raw_answer(tarvo, instance, "export:PATX,,,,cgi")
    header, _, body = got.partition(b"\n\n")
    assert b'filename="PATX.zip"' in header
    assert len(zipfile.ZipFile(io.BytesIO(body)).namelist()) == 1
    for kind, fmt in (("gif", "GIF"), ("bmp", "BMP"), ("jpg", "JPEG")):
        picture = Image.open(io.BytesIO(raw_answer(tarvo, instance, f"convert_to_{kind}:PATX:{sop}")))
        assert picture.format == fmt and picture.width <= 256
    triple = f"{study}\\{series}\\{sop}"
    dicom = raw_answer(tarvo, instance, f"wadorequest:{triple},,,,application/dicom,"
                                        "1.2.840.10008.1.2.4.70,,,")
    header, _, body = dicom.partition(b"\n\n")
    assert b"application/dicom" in header
    assert pydicom.dcmread(io.BytesIO(body)).file_meta.TransferSyntaxUID == "1.2.840.10008.1.2.4.70"
    # No file names, no script text from the request.
    secret = os.path.join(instance.folder, "x\\y\\z.dcm")
    make_image(secret, "P", "1.2.3", "1.2.3.4", 1)
    assert raw_answer(tarvo, instance, f"wadorequest:{secret},,,,text/plain,,,,") == b""
    hostile = raw_answer(tarvo, instance, f'wadorequest:{triple},,,,text/plain,,x);set 0010,0010 to "HACKED";(,,')
    # The shipped anonymizer takes the value as the new patient ID: data, never script text.
    assert b"HACKED" not in hostile and b'PatientID              "x);set 0010' in hostile
