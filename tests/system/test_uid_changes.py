"""Identifier changes seen from outside: objects given a new patient through the command
line receive new UIDs from the UID change table, consistently across processes, on the SQL
back ends."""

import os
import re

import pydicom
import pytest
from pydicom.dataset import Dataset
from pydicom.sequence import Sequence

from helpers.instance import make_instance, rows, run_tarvo, start_server
from helpers.store_peers import CT_IMAGE, find, make_image, store, stored_files

PREFIX = "1.2.826.0.1.77"
STUDY = "1.2.826.0.1.3.22.1"
SERIES = STUDY + ".1"


def study_images(folder, study=STUDY, count=3, patient="OLD"):
    """`count` images of one series; each refers to the next by SOP instance UID and carries a
    synchronization frame of reference UID (a UI element whose name is longer than the
    MODType column)."""
    paths = []
    series = study + ".1"
    for n in range(1, count + 1):
        path = make_image(str(folder / f"{patient}{n}.dcm"), patient, study, series, n)
        ds = pydicom.dcmread(path)
        item = Dataset()
        item.ReferencedSOPClassUID = CT_IMAGE
        item.ReferencedSOPInstanceUID = f"{series}.{n % count + 1}"
        ds.ReferencedImageSequence = Sequence([item])
        ds.SynchronizationFrameOfReferenceUID = study + ".99"
        ds.save_as(path, write_like_original=False)
        paths.append(path)
    return paths


def file_rows(instance):
    """SOP instance UID -> stored file, from the image table."""
    found = {}
    for sop, name, device in rows(instance, "DICOMImages", "SOPInstanc, ObjectFile, DeviceName"):
        found[sop] = os.path.join(instance.data, name.replace("\\", "/"))
    return found


def dump(dcmtk, path):
    run = dcmtk.run("dcmdump", "-Un", "+P", "0002,0010", "+P", "0008,0016", "+P", "0008,1155",
                    "+P", "0008,1150", "+P", "0020,0200", path)
    assert run.returncode == 0, run.stderr
    return re.findall(r"\(([0-9a-f]{4},[0-9a-f]{4})\) UI \[([^\]]*)\]", run.stdout)


@pytest.mark.parametrize("back_end", ["sqlite", "postgres", "mariadb"])
def test_new_patient_gives_consistent_new_uids(request, tarvo, work_folder, free_port, processes,
                                               dcmtk, back_end):
    server = request.getfixturevalue(f"{back_end}_server") if back_end != "sqlite" else None
    instance = make_instance(work_folder, free_port(), back_end, server, {"UIDPrefix": PREFIX})
    assert run_tarvo(tarvo, instance, "-i").returncode == 0
    process = start_server(tarvo, instance, processes)
    images = study_images(work_folder)
    kept = study_images(work_folder, STUDY + "0", 1, "KEEP")
    acknowledged, _, run = store(dcmtk, instance.port, images + kept)
    assert acknowledged == images + kept, run.stdout + run.stderr
    before = file_rows(instance)

    # One process per file: the table, not a process's memory, keeps the study together.
    for n in range(1, 4):
        old = before[f"{SERIES}.{n}"]
        run = run_tarvo(tarvo, instance, "-v", f"-fcNEW,{old}")
        assert run.returncode == 0, run.stdout + run.stderr
        assert not os.path.exists(old)

    finds = work_folder / "finds"
    finds.mkdir()
    studies = find(dcmtk, instance.port, finds, "-P",
                   ["QueryRetrieveLevel=STUDY", "PatientID=NEW", "StudyInstanceUID"])
    series = find(dcmtk, instance.port, finds, "-P",
                  ["QueryRetrieveLevel=SERIES", "PatientID=NEW",
                   f"StudyInstanceUID={studies[0].StudyInstanceUID}", "SeriesInstanceUID"])
    assert len(studies) == 1 and len(series) == 1
    assert studies[0].StudyInstanceUID.startswith(PREFIX + ".7.")

    after = file_rows(instance)
    changes = {old: (new, kind) for old, new, kind in rows(instance, "UIDMODS",
                                                             "OldUID, NewUID, MODType")}
    old_uids = [f"{SERIES}.{n}" for n in (1, 2, 3)] + [STUDY, SERIES, STUDY + ".99"]
    assert set(changes) == set(old_uids), changes
    assert changes[STUDY + ".99"][1] == "SynchronizationFrameOfReferenceU"
    new_sops = [changes[f"{SERIES}.{n}"][0] for n in (1, 2, 3)]
    assert all(sop.startswith(PREFIX + ".7.") and sop in after for sop in new_sops)
    assert not any(f"{SERIES}.{n}" in after for n in (1, 2, 3))
    for n, sop in enumerate(new_sops, start=1):
        values = dict(dump(dcmtk, after[sop]))
        assert values["0002,0010"] == "1.2.840.10008.1.2.1"
        assert values["0008,0016"] == CT_IMAGE and values["0008,1150"] == CT_IMAGE
        assert values["0008,1155"] == new_sops[n % 3]
        assert values["0020,0200"] == changes[STUDY + ".99"][0]

    # Kept: twice the same new UIDs, and the old image stays.
    old = before[STUDY + "0.1.1"]
    for _ in range(2):
        run = run_tarvo(tarvo, instance, "-v", f"-fkOTHER,{old}")
        assert run.returncode == 0, run.stdout + run.stderr
    images_now = rows(instance, "DICOMImages", "SOPInstanc, ImagePat")
    assert (STUDY + "0.1.1", "KEEP") in images_now and os.path.exists(old)
    others = [sop for sop, patient in images_now if patient == "OTHER"]
    assert len(others) == 1 and others[0].startswith(PREFIX + ".7.")
    processes.stop(process)
