"""A second tarvo as a virtual server of the first: its records are merged into the first's
answers, its images are fetched when the first is asked to retrieve them, and the first
serves on when it is gone."""

import os

import pydicom

from helpers.instance import make_instance, run_tarvo, start_server
from helpers.store_peers import find, get, make_image, store

STUDY = "1.2.826.0.1.3.15.1"


def write_map(instance, entries):
    with open(os.path.join(instance.folder, "acrnema.map"), "w") as f:
        for title, port in entries:
            f.write(f"{title} 127.0.0.1 {port} un\n")


def test_records_and_images_of_a_virtual_server(tarvo, work_folder, free_port, processes,
                                                dcmtk):
    front_port, back_port = free_port(), free_port()
    front = make_instance(work_folder / "front", front_port,
                          settings={"VirtualServerFor0": "BACK"})
    back = make_instance(work_folder / "back", back_port, settings={"MyACRNema": "BACK"})
    write_map(front, [("TARVO", front_port), ("BACK", back_port)])
    write_map(back, [("BACK", back_port), ("TARVO", front_port)])
    for instance in (front, back):
        assert run_tarvo(tarvo, instance, "-i").returncode == 0
        instance.process = start_server(tarvo, instance, processes)

    images = [make_image(str(work_folder / f"v{n}.dcm"), "PATV", STUDY, STUDY + ".1", n + 1)
              for n in range(3)]
    acknowledged, _, run = store(dcmtk, back_port, images, called="BACK")
    assert acknowledged == images, run.stdout + run.stderr

    answers = work_folder / "answers"
    answers.mkdir()
    # A record the second server answers in Latin-1 keeps its character set on the way.
    latin = make_image(str(work_folder / "g.dcm"), "PATG", STUDY + ".9", STUDY + ".9.1", 1)
    ds = pydicom.dcmread(latin)
    ds.SpecificCharacterSet = "ISO_IR 100"
    ds.PatientName = "G\u00f6\u00dfmann^Eva"
    ds.save_as(latin)
    assert store(dcmtk, back_port, [latin], called="BACK")[0] == [latin]
    (found,) = find(dcmtk, front_port, answers, "-S",
                    ["QueryRetrieveLevel=STUDY", "PatientID=PATG", "PatientName"])
    assert found.SpecificCharacterSet == "ISO_IR 100"
    assert str(found.PatientName) == "G\u00f6\u00dfmann^Eva"
    found = find(dcmtk, front_port, answers, "-S",
                 ["QueryRetrieveLevel=STUDY", "PatientID=PATV", "StudyInstanceUID"])
    assert [str(r.StudyInstanceUID) for r in found] == [STUDY]

    fetched, run = get(dcmtk, front_port, work_folder / "fetched",
                       ["QueryRetrieveLevel=STUDY", f"StudyInstanceUID={STUDY}"])
    assert len(fetched) == 3, run.stdout + run.stderr + processes.output(front.process)
    sent = {str(pydicom.dcmread(p).SOPInstanceUID): pydicom.dcmread(p) for p in images}
    for received in fetched:
        assert received.PixelData == sent[str(received.SOPInstanceUID)].PixelData

    # Without the second server the first still answers, now from its own copies.
    processes.stop(back.process)
    found = find(dcmtk, front_port, answers, "-S",
                 ["QueryRetrieveLevel=IMAGE", f"StudyInstanceUID={STUDY}", "SOPInstanceUID"])
    assert sorted(str(r.SOPInstanceUID) for r in found) == sorted(sent)
    assert front.process.poll() is None
