"""Queries and retrievals with DCMTK's findscu, movescu and getscu against the real server,
over images that storescu sent it: the expected records on every back end, the stored
objects back with their values, in the destination's compression, with true counts and
final statuses."""

import os
import re

import pydicom
import pytest

from helpers.instance import BACK_ENDS, make_instance, run_tarvo, start_server
from helpers.processes import wait_for_port
from helpers.store_peers import MR_IMAGE, find, make_image, store, stored_files

STUDY_A, STUDY_B, STUDY_C = "1.2.826.0.1.3.7.1", "1.2.826.0.1.3.7.2", "1.2.826.0.1.3.7.3"


def archive_images(folder):
    """Seven images: patient O'BRIEN with two studies (two series in the first), patient
    SMITH_J with one."""
    images = []
    for n in range(3):
        images.append(make_image(str(folder / f"a{n}.dcm"), "P'1", STUDY_A, STUDY_A + ".1", n + 1,
                                 name="O'Brien^Ann"))
    images.append(make_image(str(folder / "a3.dcm"), "P'1", STUDY_A, STUDY_A + ".2", 1,
                             name="O'Brien^Ann"))
    images.append(make_image(str(folder / "b0.dcm"), "P'1", STUDY_B, STUDY_B + ".1", 1,
                             name="O'Brien^Ann", date="20230505"))
    for n in range(2):
        images.append(make_image(str(folder / f"c{n}.dcm"), "SMITH_J", STUDY_C, STUDY_C + ".1",
                                 n + 1, name="Smith^J", date="20220202"))
    return images


def final_response(output):
    """(status, completed, failed) of the final response in a DCMTK debug log."""
    status = re.findall(r"DIMSE Status\s*: 0x([0-9a-fA-F]{4})", output)
    completed = re.findall(r"Completed Suboperations\s*: (\d+)", output)
    failed = re.findall(r"Failed Suboperations\s*: (\d+)", output)
    return (int(status[-1], 16) if status else None, int(completed[-1]) if completed else None,
            int(failed[-1]) if failed else None)


@pytest.fixture
def archive(request, tarvo, work_folder, free_port, processes, dcmtk):
    """A served instance holding archive_images, with a receiver RECEIVER (storescp, taking
    every transfer syntax) and J1DEST (the same receiver, asking for JPEG lossless) in its
    map."""

    def make(back_end="sqlite"):
        server = None
        if back_end in ("postgres", "mariadb"):
            server = request.getfixturevalue(f"{back_end}_server")
        instance = make_instance(work_folder, free_port(), back_end, server,
                                 {"EnableComputedFields": "1"})
        receiver_port = free_port()
        instance.dying_port, instance.refusing_port = free_port(), free_port()
        instance.slow_port = free_port()
        with open(os.path.join(instance.folder, "acrnema.map"), "a") as f:
            f.write(f"RECEIVER 127.0.0.1 {receiver_port} un\nJ1DEST 127.0.0.1 {receiver_port} j1\n"
                    f"NOBODY 127.0.0.1 1 un\nDYING 127.0.0.1 {instance.dying_port} un\n"
                    f"REFUSING 127.0.0.1 {instance.refusing_port} un\n"
                    f"SLOW 127.0.0.1 {instance.slow_port} un\n")
        created = run_tarvo(tarvo, instance, "-i")
        assert created.returncode == 0, created.stdout + created.stderr
        instance.process = start_server(tarvo, instance, processes)
        instance.images = archive_images(work_folder)
        acknowledged, _, run = store(dcmtk, instance.port, instance.images)
        assert acknowledged == instance.images, run.stdout + run.stderr
        instance.received = work_folder / "received"
        instance.received.mkdir()
        instance.receiver = dcmtk.start("storescp", "+xa", "-od", str(instance.received),
                                        str(receiver_port))
        assert wait_for_port(receiver_port, process=instance.receiver)
        instance.finds = work_folder / "finds"
        instance.finds.mkdir()
        return instance

    return make


FIND_CASES = [
    ("-P", ["QueryRetrieveLevel=PATIENT", "PatientName=O'B*", "PatientID"], "PatientID", {"P'1"}),
    ("-P", ["QueryRetrieveLevel=STUDY", "PatientID=P'1", "StudyInstanceUID"], "StudyInstanceUID",
     {STUDY_A, STUDY_B}),
    ("-P", ["QueryRetrieveLevel=SERIES", "PatientID=P'1", f"StudyInstanceUID={STUDY_A}",
            "SeriesInstanceUID"], "SeriesInstanceUID", {STUDY_A + ".1", STUDY_A + ".2"}),
    ("-S", ["QueryRetrieveLevel=IMAGE", f"StudyInstanceUID={STUDY_A}",
            f"SeriesInstanceUID={STUDY_A}.1", "SOPInstanceUID"], "SOPInstanceUID",
     {f"{STUDY_A}.1.{n}" for n in (1, 2, 3)}),
    ("-S", ["QueryRetrieveLevel=STUDY", "StudyDate=20220101-20231231", "StudyInstanceUID"],
     "StudyInstanceUID", {STUDY_B, STUDY_C}),
    ("-S", ["QueryRetrieveLevel=STUDY", "PatientID=SMITH_J", "StudyInstanceUID"],
     "StudyInstanceUID", {STUDY_C}),
    # Image level across the series table: each image with its series.
    ("-S", ["QueryRetrieveLevel=IMAGE", f"StudyInstanceUID={STUDY_C}", "SeriesInstanceUID",
            "SOPInstanceUID"], "SeriesInstanceUID", [STUDY_C + ".1", STUDY_C + ".1"]),
    ("-S", ["QueryRetrieveLevel=STUDY", "PatientName=Smith*", "StudyInstanceUID",
            "NumberOfStudyRelatedInstances"], "NumberOfStudyRelatedInstances", {"2"}),
    ("-O", ["QueryRetrieveLevel=STUDY", "PatientID=P'1", f"StudyInstanceUID={STUDY_B}",
            "StudyDate"], "StudyDate", {"20230505"}),
]


@pytest.mark.parametrize("back_end", BACK_ENDS)
def test_findscu_gets_exactly_the_expected_records(archive, dcmtk, back_end):
    instance = archive(back_end)
    for model, keys, returned, expected, *not_on in FIND_CASES:
        if back_end in not_on:
            continue
        records = find(dcmtk, instance.port, instance.finds, model, keys)
        values = [str(record.get(returned)) for record in records]
        assert sorted(values) == sorted(expected), (model, keys, values)


def received_files(instance):
    return sorted(str(instance.received / n) for n in os.listdir(instance.received))


def assert_same_values(sent_paths, got_paths):
    sent = {pydicom.dcmread(p).SOPInstanceUID: pydicom.dcmread(p) for p in sent_paths}
    got = {pydicom.dcmread(p).SOPInstanceUID: pydicom.dcmread(p) for p in got_paths}
    assert set(got) == set(sent)
    for uid, original in sent.items():
        for element in original:
            if element.tag & 0xFFFF == 0 or element.tag == 0xFFFCFFFC:
                continue
            assert got[uid].get(element.tag) is not None, (uid, element.tag)
            assert got[uid][element.tag].value == element.value, (uid, element.tag)


def test_movescu_and_getscu_return_the_stored_objects(archive, dcmtk, work_folder, processes):
    instance = archive()
    study_a = [p for p in instance.images if pydicom.dcmread(p).StudyInstanceUID == STUDY_A]
    move = dcmtk.run("movescu", "-d", "-S", "-aec", "TARVO", "-aem", "RECEIVER", "-k",
                     "QueryRetrieveLevel=STUDY", "-k", f"StudyInstanceUID={STUDY_A}",
                     "127.0.0.1", str(instance.port))
    output = move.stdout + move.stderr
    assert move.returncode == 0 and final_response(output) == (0, 4, 0), output
    assert_same_values(study_a, received_files(instance))
    assert re.search(r"\(QualifyOn\) \(mapped\) IP:127\.0\.0\.1, PORT:\d+\n",
                     processes.output(instance.process))

    got = work_folder / "got"
    got.mkdir()
    fetched = dcmtk.run("getscu", "-v", "-P", "-aec", "TARVO", "-od", str(got), "-k",
                        "QueryRetrieveLevel=PATIENT", "-k", "PatientID=SMITH_J", "127.0.0.1",
                        str(instance.port))
    output = fetched.stdout + fetched.stderr
    assert fetched.returncode == 0 and "Received C-GET Response (Success)" in output, output
    assert re.search(r"Number of Completed Suboperations : 2\n", output), output
    smith = [p for p in instance.images if pydicom.dcmread(p).PatientID == "SMITH_J"]
    assert_same_values(smith, [str(got / n) for n in os.listdir(got)])


def plain_pixels(dcmtk, path, folder):
    """The pixel bytes of a received file, decoded by DCMTK when compressed."""
    syntax = pydicom.dcmread(path).file_meta.TransferSyntaxUID
    if not syntax.is_compressed:
        return pydicom.dcmread(path).PixelData
    plain = str(folder / (os.path.basename(path) + ".plain"))
    decoder = "dcmdrle" if syntax == "1.2.840.10008.1.2.5" else "dcmdjpeg"
    decoded = dcmtk.run(decoder, path, plain)
    assert decoded.returncode == 0, decoded.stdout + decoded.stderr
    return pydicom.dcmread(plain).PixelData


def test_getscu_receives_each_object_in_the_syntax_its_context_agreed(archive, dcmtk,
                                                                      work_folder):
    instance = archive()
    # Stored as JPEG 2000, JPEG-LS and JPEG lossless (the code after '~'), and as RLE as sent.
    patient, study = "GETSYN", "1.2.826.0.1.3.7.9"
    sent = {}
    for n, code in enumerate(("jk", "js", "j2", "rle")):
        path = make_image(str(work_folder / f"s{n}.dcm"), patient, study, study + ".1", n + 1)
        if code == "rle":
            encoded = dcmtk.run("dcmcrle", path, path + ".rle")
            assert encoded.returncode == 0, encoded.stderr
            path += ".rle"
        called = "TARVO" if code == "rle" else f"TARVO~{code}"
        options = ("-xr",) if code == "rle" else ()
        assert store(dcmtk, instance.port, [path], called=called, options=options)[0] == [path]
        sent[pydicom.dcmread(path).SOPInstanceUID] = make_image(
            str(work_folder / f"plain{n}.dcm"), patient, study, study + ".1", n + 1)
    kept = {pydicom.dcmread(p).SOPInstanceUID: pydicom.dcmread(p).file_meta.TransferSyntaxUID
            for p in stored_files(instance.data) if pydicom.dcmread(p).PatientID == patient}
    assert sorted(kept.values()) == ["1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.80",
                                     "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.5"]
    # Uncompressed syntaxes only (getscu's default, and implicit alone, which getscu writes
    # out as explicit), then JPEG lossless first: each object arrives readable, in the syntax
    # of its context, with its pixels.
    for name, option, expected in (("plain", "-x=", "1.2.840.10008.1.2.1"),
                                   ("implicit", "+xi", "1.2.840.10008.1.2.1"),
                                   ("lossless", "+xs", "1.2.840.10008.1.2.4.70")):
        got = work_folder / f"got_{name}"
        got.mkdir()
        run = dcmtk.run("getscu", "-d", option, "-S", "-aec", "TARVO", "-od", str(got), "-k",
                        "QueryRetrieveLevel=STUDY", "-k", f"StudyInstanceUID={study}",
                        "127.0.0.1", str(instance.port), timeout=120)
        output = run.stdout + run.stderr
        assert final_response(output) == (0, 4, 0), output
        files = [str(got / n) for n in os.listdir(got)]
        assert len(files) == 4, output
        for path in files:
            received = pydicom.dcmread(path)
            assert received.file_meta.TransferSyntaxUID == expected, (name, path)
            original = pydicom.dcmread(sent[received.SOPInstanceUID])
            assert plain_pixels(dcmtk, path, work_folder) == original.PixelData, (name, path)


def test_a_destination_gets_its_compression(archive, dcmtk, work_folder):
    instance = archive()
    move = dcmtk.run("movescu", "-v", "-S", "-aec", "TARVO", "-aem", "J1DEST", "-k",
                     "QueryRetrieveLevel=STUDY", "-k", f"StudyInstanceUID={STUDY_C}",
                     "127.0.0.1", str(instance.port))
    assert "Received Final Move Response (Success)" in move.stdout + move.stderr
    files = received_files(instance)
    assert len(files) == 2
    for path in files:
        received = pydicom.dcmread(path)
        assert received.file_meta.TransferSyntaxUID == "1.2.840.10008.1.2.4.70"
        plain = str(work_folder / (os.path.basename(path) + ".plain"))
        decoded = dcmtk.run("dcmdjpeg", path, plain)
        assert decoded.returncode == 0, decoded.stderr
        sent = next(p for p in instance.images
                    if pydicom.dcmread(p).SOPInstanceUID == received.SOPInstanceUID)
        assert pydicom.dcmread(plain).PixelData == pydicom.dcmread(sent).PixelData


def test_retrieve_failures_have_true_statuses_and_the_server_serves_on(archive, dcmtk,
                                                                       processes):
    instance = archive()

    def move(destination, study):
        run = dcmtk.run("movescu", "-d", "-S", "-aec", "TARVO", "-aem", destination, "-k",
                        "QueryRetrieveLevel=STUDY", "-k", f"StudyInstanceUID={study}",
                        "127.0.0.1", str(instance.port))
        return run.stdout + run.stderr

    # Not in the map, in the map with nobody listening or refusing, and no match.
    assert final_response(move("UNKNOWN", STUDY_A))[0] == 0xC003
    assert final_response(move("NOBODY", STUDY_A))[0] == 0xC005
    refusing = dcmtk.start("storescp", "--refuse", str(instance.refusing_port))
    assert wait_for_port(instance.refusing_port, process=refusing)
    assert final_response(move("REFUSING", STUDY_A))[0] == 0xC005
    assert final_response(move("RECEIVER", "1.2.3.4.5.404"))[0] == 0xC004
    # A destination that dies after the first image: the rest fail, the retrieve ends.
    dying = dcmtk.start("storescp", "--abort-after", str(instance.dying_port))
    assert wait_for_port(instance.dying_port, process=dying)
    status, completed, failed = final_response(move("DYING", STUDY_A))
    assert status == 0xFE00 and completed == 0 and failed == 4, (status, completed, failed)
    # The requester cancels after the first response; the receiver takes a second per image,
    # so the cancel is there before the second one goes.
    slow = dcmtk.start("storescp", "--sleep-after", "1", "-od", str(instance.received),
                       str(instance.slow_port))
    assert wait_for_port(instance.slow_port, process=slow)
    run = dcmtk.run("movescu", "-d", "--cancel", "1", "-S", "-aec", "TARVO", "-aem",
                    "SLOW", "-k", "QueryRetrieveLevel=STUDY", "-k",
                    f"StudyInstanceUID={STUDY_A}", "127.0.0.1", str(instance.port))
    output = run.stdout + run.stderr
    # The sub-operations as they ended: those handled before the cancel and those never
    # started, four in all.
    status, completed, failed = final_response(output)
    assert status == 0xFE00 and completed >= 1 and failed >= 1, output
    assert completed + failed == 4, output
    for name in os.listdir(instance.received):
        os.unlink(instance.received / name)
    # A stored file gone: that image fails, the others are sent, the final status says so.
    victim = next(p for p in instance.images if pydicom.dcmread(p).StudyInstanceUID == STUDY_A)
    sop = pydicom.dcmread(victim).SOPInstanceUID
    for root, _, names in os.walk(instance.data):
        for name in names:
            path = os.path.join(root, name)
            if name.endswith(".dcm") and pydicom.dcmread(path).SOPInstanceUID == sop:
                os.unlink(path)
    output = move("RECEIVER", STUDY_A)
    assert final_response(output) == (0xB000, 4, 1), output
    assert len(received_files(instance)) == 3
    assert instance.process.poll() is None
    echo = dcmtk.run("echoscu", "-aec", "TARVO", "127.0.0.1", str(instance.port))
    assert echo.returncode == 0


def test_a_class_the_destination_refuses_fails_only_those_images(archive, dcmtk, tarvo,
                                                                 work_folder, free_port,
                                                                 processes):
    instance = archive()
    mr = make_image(str(work_folder / "mr.dcm"), "SMITH_J", STUDY_C, STUDY_C + ".2", 1,
                    sop_class=MR_IMAGE)
    assert store(dcmtk, instance.port, [mr])[0] == [mr]
    # A second server as destination that takes MR images only.
    port = free_port()
    destination = make_instance(work_folder / "mr_only", port, settings={"MyACRNema": "MRONLY"})
    sop_list = os.path.join(destination.folder, "tarvosop.lst")
    with open(sop_list) as f:
        lines = [line for line in f if not line.rstrip().endswith(" sop")
                 or "1.2.840.10008.1.1 " in line or " 1.2.840.10008.5.1.4.1.1.4 " in line]
    with open(sop_list, "w") as f:
        f.writelines(lines)
    assert run_tarvo(tarvo, destination, "-i").returncode == 0
    start_server(tarvo, destination, processes)
    with open(os.path.join(instance.folder, "acrnema.map"), "a") as f:
        f.write(f"MRONLY 127.0.0.1 {port} un\n")
    processes.stop(instance.process)  # the map is read at start
    instance.process = start_server(tarvo, instance, processes)

    run = dcmtk.run("movescu", "-d", "-S", "-aec", "TARVO", "-aem", "MRONLY", "-k",
                    "QueryRetrieveLevel=STUDY", "-k", f"StudyInstanceUID={STUDY_C}", "127.0.0.1",
                    str(instance.port))
    output = run.stdout + run.stderr
    # The MR image goes; the two CT images, whose class the destination refused, fail.
    status, _, failed = final_response(output)
    assert (status, failed) == (0xB000, 2), output
    (received,) = stored_files(destination.data)
    assert pydicom.dcmread(received).SOPClassUID == MR_IMAGE
    assert instance.process.poll() is None


@pytest.mark.parametrize("back_end", ["sqlite", "dbase"])
def test_keys_of_a_higher_level_select_only_their_patients_records(
        tarvo, work_folder, free_port, processes, dcmtk, back_end):
    """A key of the study or patient table in a lower level's query (the query joins the
    tables) returns only the records of the patients it matches, also where the condition
    takes OR or a wildcard inside the value."""
    instance = make_instance(work_folder, free_port(), back_end)
    created = run_tarvo(tarvo, instance, "-i")
    assert created.returncode == 0, created.stdout + created.stderr
    instance.process = start_server(tarvo, instance, processes)
    images = []
    for patient, name, sex in (("PA", "Adams^Ann", "F"), ("PB", "Baker^Bob", "M")):
        for n in (1, 2):
            path = make_image(str(work_folder / f"{patient}{n}.dcm"), patient,
                              f"1.2.826.0.1.3.9.{len(patient)}{ord(patient[1])}",
                              f"1.2.826.0.1.3.9.{ord(patient[1])}.{n}", 1, name=name)
            ds = pydicom.dcmread(path)
            ds.PatientSex = sex
            ds.save_as(path)
            images.append(path)
    acknowledged, _, run = store(dcmtk, instance.port, images)
    assert acknowledged == images, run.stdout + run.stderr
    finds = work_folder / "finds"
    finds.mkdir()
    series_a = {"1.2.826.0.1.3.9.65.1", "1.2.826.0.1.3.9.65.2"}
    cases = [
        (["QueryRetrieveLevel=SERIES", "PatientName=A*", "SeriesInstanceUID"],
         "SeriesInstanceUID", series_a),
        (["QueryRetrieveLevel=SERIES", "PatientName=B?ker*", "SeriesInstanceUID"],
         "SeriesInstanceUID", {"1.2.826.0.1.3.9.66.1", "1.2.826.0.1.3.9.66.2"}),
        (["QueryRetrieveLevel=IMAGE", "PatientName=*ams*", "SOPInstanceUID"], "SOPInstanceUID",
         {uid + ".1" for uid in series_a}),
        (["QueryRetrieveLevel=STUDY", "PatientSex=M", "StudyInstanceUID"], "StudyInstanceUID",
         {"1.2.826.0.1.3.9.266"}),
        (["QueryRetrieveLevel=SERIES", "PatientName=Nobody*", "SeriesInstanceUID"],
         "SeriesInstanceUID", set()),
    ]
    for keys, returned, expected in cases:
        records = find(dcmtk, instance.port, finds, "-S", keys)
        assert {str(r.get(returned)) for r in records} == expected, (keys, records)
        assert len(records) == len(expected), keys
