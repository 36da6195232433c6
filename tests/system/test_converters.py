"""Converters driven from outside: import converters that forward, change, destroy, reject,
write files, render images and run programs on stored objects; query, query-result and
retrieve-result converters; converter text carried in a retrieve request; and values of
objects that must never become code or folder levels. Judged by storescp, findscu,
dcmdump, pydicom and PIL."""

import io
import os
import re
import struct
import subprocess
import time

import numpy as np
import pydicom
import pytest
from PIL import Image
from pydicom.dataset import Dataset

from helpers import raw_peer
from helpers.instance import make_instance, run_tarvo, start_server
from helpers.processes import wait_for_port
from helpers.store_peers import MR_IMAGE, find, get, make_image, store, stored_files

STUDY_A, STUDY_B = "1.2.826.0.1.3.9.1", "1.2.826.0.1.3.9.2"
STUDY_MOVE = "1.2.840.10008.5.1.4.1.2.2.2"


def wait_until(check, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.1)
    return check()


@pytest.fixture
def server(tarvo, work_folder, free_port, processes):
    """An instance with the given main-section settings, further ini sections and map lines,
    its database made and its server running."""

    def make(settings, sections="", map_lines=""):
        instance = make_instance(work_folder, free_port(), "sqlite", None, settings)
        if sections:
            with open(instance.ini, "a") as f:
                f.write("\n" + sections)
        if map_lines:
            with open(os.path.join(instance.folder, "acrnema.map"), "a") as f:
                f.write(map_lines)
        created = run_tarvo(tarvo, instance, "-i")
        assert created.returncode == 0, created.stdout + created.stderr
        instance.process = start_server(tarvo, instance, processes)
        instance.log = lambda: processes.output(instance.process)
        return instance

    return make


@pytest.fixture
def receiver(work_folder, free_port, dcmtk):
    """storescp taking every transfer syntax, with its received files in a folder."""

    def make(name="received"):
        folder = work_folder / name
        folder.mkdir()
        port = free_port()
        process = dcmtk.start("storescp", "-v", "+xa", "-od", str(folder), str(port))
        assert wait_for_port(port, process=process)
        return port, folder, process

    return make


def images(folder, specs, **extra):
    """Images of (patient, study, number) in `folder`."""
    return [make_image(str(folder / f"i{k}.dcm"), patient, study, study + ".1", number, **extra)
            for k, (patient, study, number) in enumerate(specs)]


def pixels(path):
    return pydicom.dcmread(path).pixel_array


def test_forward_keeps_one_association_per_study_and_the_closer_releases_it(
        server, receiver, work_folder, dcmtk, processes):
    port, folder, peer = receiver()
    instance = server({"ImportConverter0": "forward to PEER"},
                      map_lines=f"PEER 127.0.0.1 {port} un\n")
    sent = images(work_folder, [("F1", STUDY_A, n) for n in (1, 2, 3)] +
                  [("F1", STUDY_B, n) for n in (1, 2)])
    acknowledged, _, run = store(dcmtk, instance.port, sent)
    assert acknowledged == sent, run.stdout + run.stderr
    assert wait_until(lambda: len(os.listdir(folder)) == 5), processes.output(peer)
    log = processes.output(peer)
    assert log.count("Association Acknowledged") == 2, log
    assert "Forward association closed by STUDY" in instance.log()
    received = {pydicom.dcmread(str(folder / n)).SOPInstanceUID: str(folder / n)
                for n in os.listdir(folder)}
    for path in sent:
        uid = pydicom.dcmread(path).SOPInstanceUID
        assert np.array_equal(pixels(received[uid]), pixels(path))
    # About five seconds later the idle channel is released.
    started = time.monotonic()
    assert wait_until(lambda: processes.output(peer).count("Association Release") >= 2, 15)
    assert time.monotonic() - started < 12


def test_forward_at_image_level_opens_an_association_per_object(server, receiver, work_folder,
                                                                 dcmtk, processes):
    port, folder, peer = receiver()
    instance = server({"ImportConverter0": "forward to PEER", "ForwardAssociationLevel": "IMAGE"},
                      map_lines=f"PEER 127.0.0.1 {port} un\n")
    sent = images(work_folder, [("F2", STUDY_A, n) for n in range(1, 6)])
    acknowledged, _, _ = store(dcmtk, instance.port, sent)
    assert acknowledged == sent
    assert wait_until(lambda: len(os.listdir(folder)) == 5)
    assert processes.output(peer).count("Association Acknowledged") == 5


def test_forward_compressed_to_an_address_outside_the_map(server, receiver, work_folder, dcmtk,
                                                          processes):
    port, folder, peer = receiver()
    instance = server({"ImportConverter0": f"forward compressed as jk to 127.0.0.1:{port}"})
    sent = images(work_folder, [("F3", STUDY_A, 1)])
    acknowledged, _, _ = store(dcmtk, instance.port, sent)
    assert acknowledged == sent
    assert wait_until(lambda: len(os.listdir(folder)) == 1)
    got = pydicom.dcmread(str(folder / os.listdir(folder)[0]))
    assert got.file_meta.TransferSyntaxUID == "1.2.840.10008.1.2.4.90"
    frame = next(pydicom.encaps.generate_pixel_data_frame(got.PixelData))
    decoded = np.array(Image.open(io.BytesIO(frame)))
    assert np.array_equal(decoded.astype(np.uint16), pixels(sent[0]))
    # With the peer gone the store still succeeds; the failed connect is logged.
    processes.stop(peer)
    more = [make_image(str(work_folder / "later.dcm"), "F3", STUDY_A, STUDY_A + ".1", 2)]
    acknowledged, failed, _ = store(dcmtk, instance.port, more)
    assert acknowledged == more and not failed
    assert wait_until(lambda: "*** ImportConverter0.0: Forward failed to connect to host" in
                      instance.log(), 10), instance.log()


def test_set_setifempty_delete_reach_file_and_queries(server, work_folder, dcmtk):
    instance = server({
        "ImportConverter0":
            'set 0010,0010 to "ANON^%i[0,3]"; setifempty 0008,0080 to "X"; delete 0008,1030',
        "ImportModality0": "MR"})
    mr = make_image(str(work_folder / "mr.dcm"), "PAT123", STUDY_A, STUDY_A + ".1", 1,
                    sop_class=MR_IMAGE)
    ds = pydicom.dcmread(mr)
    ds.Modality = "MR"
    ds.StudyDescription = "to go"
    ds.save_as(mr)
    ct = make_image(str(work_folder / "ct.dcm"), "CTPAT1", STUDY_B, STUDY_B + ".1", 1)
    ds = pydicom.dcmread(ct)
    ds.StudyDescription = "stays"
    ds.save_as(ct)
    acknowledged, _, _ = store(dcmtk, instance.port, [mr, ct])
    assert acknowledged == [mr, ct]
    kept = {pydicom.dcmread(p).PatientID: pydicom.dcmread(p) for p in stored_files(instance.data)}
    assert str(kept["PAT123"].PatientName) == "ANON^PAT1"
    assert kept["PAT123"].InstitutionName == "X"
    assert "StudyDescription" not in kept["PAT123"]
    assert str(kept["CTPAT1"].PatientName) == "Test^CTPAT1"
    assert kept["CTPAT1"].StudyDescription == "stays"
    finds = work_folder / "finds"
    finds.mkdir()
    answers = find(dcmtk, instance.port, finds, "-P",
                   ["QueryRetrieveLevel=PATIENT", "PatientID=PAT123", "PatientName"])
    assert [str(a.PatientName) for a in answers] == ["ANON^PAT1"]


@pytest.mark.parametrize("statement, stored, ok", [("destroy", False, True),
                                                   ("reject", False, False)])
def test_destroy_and_reject(server, work_folder, dcmtk, statement, stored, ok):
    instance = server({"ImportConverter0": statement})
    sent = images(work_folder, [("D1", STUDY_A, 1)])
    acknowledged, failed, _ = store(dcmtk, instance.port, sent)
    assert (acknowledged == sent) == ok and (failed == sent) != ok
    assert stored_files(instance.data) == []


def test_a_store_marked_as_our_own_move_from_a_peer_we_did_not_move_from_is_converted(
        server, work_folder):
    # Not even the host itself may instruct the server here.
    instance = server({"ImportConverter0": "reject", "InstructingPeers": "127.0.0.2"})
    (sent,) = images(work_folder, [("F1", STUDY_A, 1)])
    for message_id in (0xFBAD, 0x2BAD):
        status = raw_peer.store_once(instance.port, sent, calling="OUTSIDER",
                                     extra=raw_peer.move_originator("TARVO", message_id))
        assert status == 0x0110, (hex(status or 0), instance.log())
    assert stored_files(instance.data) == []


def test_query_and_result_converters(server, work_folder, dcmtk):
    instance = server({"QueryResultConverter0": 'ifequal "%i","P2"; destroy'})
    sent = images(work_folder, [("P1", STUDY_A, 1), ("P2", STUDY_B, 1)])
    assert store(dcmtk, instance.port, sent)[0] == sent
    finds = work_folder / "finds"
    finds.mkdir()
    answers = find(dcmtk, instance.port, finds, "-P", ["QueryRetrieveLevel=PATIENT", "PatientID"])
    assert [a.PatientID for a in answers] == ["P1"]
    with open(instance.ini) as f:
        text = f.read()
    with open(instance.ini, "w") as f:
        f.write(text.replace("[sscscp]\n", "[sscscp]\nQueryConverter0 = destroy\n", 1))
    time.sleep(1.1)  # the ini cache looks at the file once a second
    answers = find(dcmtk, instance.port, finds, "-P", ["QueryRetrieveLevel=PATIENT", "PatientID"])
    assert answers == []


def move_with_script(port, destination, script, study):
    """A study-root C-MOVE with converter text in (9999,0900) of its command, from a raw
    peer; the statuses of the responses."""
    link = raw_peer.RawLink(port)
    try:
        assert link.associate("TARVO", "MOVER", STUDY_MOVE)
        el = raw_peer._element
        body = (el(0, 0x0002, raw_peer._uid(STUDY_MOVE)) + el(0, 0x0100, 0x0021) +
                el(0, 0x0110, 7) + el(0, 0x0600, destination.ljust(16).encode()) +
                el(0, 0x0700, 0) + el(0, 0x0800, 0x0000))
        text = script.encode()
        if len(text) % 2:
            text += b" "
        # The group length counts group 0000 only; elements of other groups are in the
        # context's transfer syntax (explicit VR little endian).
        command = (el(0, 0, struct.pack("<I", len(body))) + body +
                   struct.pack("<HH2sH", 0x9999, 0x0900, b"ST", len(text)) + text)
        link.send(raw_peer.p_data(command, True, True))
        identifier = Dataset()
        identifier.QueryRetrieveLevel = "STUDY"
        identifier.StudyInstanceUID = study
        for pdu in raw_peer.data_pdus(raw_peer.data_set_bytes(identifier)):
            link.send(pdu)
        statuses = []
        while True:
            status = link.store_status()
            statuses.append(status)
            if status not in (0xFF00, 0xFF01):
                return statuses
    finally:
        link.close()


@pytest.mark.parametrize("instructing, allowed", [(None, True), ("127.0.0.2", False)])
def test_retrieve_with_converter_text_only_for_instructing_peers(server, receiver, work_folder,
                                                                 dcmtk, instructing, allowed):
    port, folder, _ = receiver()
    settings = {"RetrieveResultConverter0": 'set 0010,1000 to "RESULT"'}
    if instructing:
        settings["InstructingPeers"] = instructing
    instance = server(settings, map_lines=f"DEST 127.0.0.1 {port} un\n")
    sent = images(work_folder, [("M1", STUDY_A, 1), ("M1", STUDY_A, 2)])
    assert store(dcmtk, instance.port, sent)[0] == sent
    statuses = move_with_script(instance.port, "DEST", 'set 0010,0010 to "X"', STUDY_A)
    if allowed:
        assert statuses[-1] == 0x0000
        assert wait_until(lambda: len(os.listdir(folder)) == 2)
        for name in os.listdir(folder):
            got = pydicom.dcmread(str(folder / name))
            assert str(got.PatientName) == "X"
            assert got.OtherPatientIDs == "RESULT"
    else:
        assert statuses == [0x0124]
        time.sleep(0.5)
        assert os.listdir(folder) == []
        assert "*** Retrieve: converter text from 127.0.0.1 refused" in instance.log()


def test_files_and_images_written_by_converters(server, work_folder, dcmtk):
    out = work_folder / "out"
    out.mkdir()
    instance = server({"ImportConverter0":
                       f'append "%i|%o%n" to {out}/list.txt; save to {out}/%o.dcm; '
                       f'save jpg to {out}/%o.jpg size 64; save bmp to {out}/%o.bmp'})
    sent = [make_image(str(work_folder / f"w{n}.dcm"), "W1", STUDY_A, STUDY_A + ".1", n,
                       size=128) for n in (1, 2)]
    # A multi-frame object keeps every frame after save bmp.
    multi = pydicom.dcmread(sent[1])
    frames = np.stack([pixels(sent[1]), pixels(sent[1]) // 2, pixels(sent[1]) // 3])
    multi.NumberOfFrames = 3
    multi.PixelData = frames.astype(np.uint16).tobytes()
    multi.save_as(sent[1])
    assert store(dcmtk, instance.port, sent)[0] == sent
    uids = [pydicom.dcmread(p).SOPInstanceUID for p in sent]
    lines = (out / "list.txt").read_text().splitlines()
    assert lines == [f"W1|{uid}" for uid in uids]
    for uid in uids:
        assert dcmtk.run("dcmdump", str(out / f"{uid}.dcm")).returncode == 0
        with Image.open(out / f"{uid}.jpg") as picture:
            assert picture.width <= 64
        with Image.open(out / f"{uid}.bmp") as picture:
            assert picture.width == 128
    kept = [pydicom.dcmread(p) for p in stored_files(instance.data)]
    multi_kept = next(k for k in kept if k.SOPInstanceUID == uids[1])
    assert int(multi_kept.NumberOfFrames) == 3
    assert np.array_equal(multi_kept.pixel_array, frames)


def test_programs_change_objects_and_values_stay_data(server, work_folder, dcmtk):
    out = work_folder / "out"
    out.mkdir()
    program = work_folder / "modify.sh"
    program.write_text("#!/bin/sh\nexec dcmodify -nb -i 0008,0080=PROCESSED \"$1\"\n")
    program.chmod(0o755)
    instance = server({"ImportConverter0":
                       f"process with {program}; system touch {out}/%o; "
                       f"system touch {out}/id-%i; write \"x\" to {out}/%i.txt; "
                       f"lua:print('lua-id', '%i')"})
    hostile = ["P;touch X", "$(touch X)", "'", '"', "../../Y"]
    sent = [make_image(str(work_folder / f"h{n}.dcm"), patient, f"{STUDY_A}.{n}",
                       f"{STUDY_A}.{n}.1", 1) for n, patient in enumerate(hostile)]
    acknowledged, _, run = store(dcmtk, instance.port, sent)
    assert acknowledged == sent, run.stdout + run.stderr
    for path in stored_files(instance.data):
        assert pydicom.dcmread(path).InstitutionName == "PROCESSED"
    for path in sent:
        assert (out / pydicom.dcmread(path).SOPInstanceUID).exists()
    # The Lua item ran for every object and printed each ID as one whole value.
    assert sorted(re.findall(r"lua-id\t(.*)", instance.log())) == sorted(hostile), instance.log()
    names = set(os.listdir(out))
    assert "id-P;touch X" in names and "id-$(touch X)" in names
    assert ".._.._Y.txt" in names
    for folder in (work_folder, out, work_folder / "inst", work_folder.parent):
        assert not (folder / "X").exists()
        assert not (folder / "Y.txt").exists()


def test_call_scripts_and_compression_converters(server, work_folder, dcmtk):
    script_file = work_folder / "lines.txt"
    script_file.write_text('set 0008,0080 to "FROMFILE"\n')
    instance = server(
        {"ImportConverter0": f"call named; call {script_file}",
         "ImportConverter1": "call loop",
         "CompressionConverter1": 'set 0008,1010 to "S1"'},
        sections='[scripts]\nnamed = set 0010,1000 to "NAMED"\nloop = call loop\n')
    sent = images(work_folder, [("C1", STUDY_A, 1)])
    assert store(dcmtk, instance.port, sent)[0] == sent
    kept = pydicom.dcmread(stored_files(instance.data)[0])
    assert kept.OtherPatientIDs == "NAMED" and kept.InstitutionName == "FROMFILE"
    assert "nested more than 16 deep" in instance.log()
    # Called AE TARVO~s1 runs compression converter 1, and the server keeps serving.
    more = [make_image(str(work_folder / "s1.dcm"), "C2", STUDY_B, STUDY_B + ".1", 1)]
    assert store(dcmtk, instance.port, more, called="TARVO~s1")[0] == more
    kept = [pydicom.dcmread(p) for p in stored_files(instance.data)]
    assert [k.StationName for k in kept if k.PatientID == "C2"] == ["S1"]


def test_a_compression_code_from_a_value_runs_no_compression_converter(server, work_folder,
                                                                       dcmtk):
    instance = server({"ImportConverter0": "compression %v0010,0010",
                       "ImportConverter1": "compression s1",
                       "CompressionConverter1": 'set 0008,1010 to "S1"'})
    sent = [make_image(str(work_folder / "v.dcm"), "V1", STUDY_A, STUDY_A + ".1", 1, name="s1")]
    assert store(dcmtk, instance.port, sent)[0] == sent
    # The value's "s1" ran nothing; the written one ran the converter once.
    assert instance.log().count("statement made by a macro value not run") == 1, instance.log()
    assert instance.log().count("[recompress]: recompressed with mode = s1") == 1, instance.log()
    assert pydicom.dcmread(stored_files(instance.data)[0]).StationName == "S1"


def test_test_mode_suffix_names_the_files_and_the_loaders_follow(server, work_folder, dcmtk):
    instance = server({"ImportConverter0": "testmode _trial"})
    sent = images(work_folder, [("TM1", STUDY_A, 1)])
    assert store(dcmtk, instance.port, sent)[0] == sent
    written = [os.path.join(root, name) for root, _, names in os.walk(instance.data)
               for name in names if name.endswith("_trial")]
    assert len(written) == 1 and stored_files(instance.data) == []
    got, run = get(dcmtk, instance.port, work_folder / "got",
                   ["QueryRetrieveLevel=STUDY", f"StudyInstanceUID={STUDY_A}"])
    assert [g.PatientID for g in got] == ["TM1"], run.stdout + run.stderr


def test_values_never_choose_what_runs(server, receiver, work_folder, dcmtk):
    """A statement whose keyword, options or run name would come from a value runs nothing and
    says so once; the same converters written out still run."""
    canaries = [work_folder / f"canary{n}" for n in range(3)]
    literal = work_folder / "literal"
    evil = work_folder / "evil.txt"
    evil.write_text(f"system touch {canaries[1]}\n")
    port, received, _ = receiver()
    instance = server(
        {"ImportConverter0": "%v0008,1090",
         "ImportConverter1": "call %vInstitutionName",
         "ImportConverter2": "%v0008,1030",
         "ImportConverter3": f"call written; forward to 127.0.0.1:{port} "
                             "script set 0008,0080 to \"SCRIPTED\""},
        sections=f"[scripts]\nnamed = system touch {canaries[0]}\n"
                 f"written = system touch {literal}\n")
    sent = images(work_folder, [("VAL1", STUDY_A, 1)])
    ds = pydicom.dcmread(sent[0])
    ds.ManufacturerModelName = "named"
    ds.InstitutionName = str(evil)
    ds.StudyDescription = f"forward to 127.0.0.1:{port} script system touch {canaries[2]}"
    ds.save_as(sent[0])
    acknowledged, _, run = store(dcmtk, instance.port, sent)
    assert acknowledged == sent, run.stdout + run.stderr
    assert wait_until(lambda: len(os.listdir(received)) == 1), instance.log()
    assert pydicom.dcmread(received / os.listdir(received)[0]).InstitutionName == "SCRIPTED"
    assert literal.exists()
    assert not [c for c in canaries if c.exists()]
    assert instance.log().count("statement made by a macro value not run") == 3, instance.log()


@pytest.mark.parametrize("family", ["ImportConverter0", "ExportConverter0"])
def test_the_scripts_of_every_forward_of_a_line_run_on_one_association(
        server, receiver, work_folder, dcmtk, family):
    """A forward's script runs on channel 0 of its table, whichever channel sends, in the import
    and the export converters alike: the two forwards of a line count in one Lua state."""
    count = "script lua \"n = (n or 0) + 1; Data.InstitutionName = tostring(n)\""
    peers = [receiver(f"r{k}") for k in range(2)]
    instance = server({"ExportConverters": "1",
                       family: f"forward to 127.0.0.1:{peers[0][0]} {count}; "
                               f"forward to 127.0.0.1:{peers[1][0]} {count}"})
    sent = images(work_folder, [("ONE", STUDY_A, 1)])
    acknowledged, _, run = store(dcmtk, instance.port, sent)
    assert acknowledged == sent, run.stdout + run.stderr
    for (_, folder, _), expected in zip(peers, ["1", "2"]):
        assert wait_until(lambda: len(os.listdir(folder)) == 1), instance.log()
        assert pydicom.dcmread(folder / os.listdir(folder)[0]).InstitutionName == expected


def test_a_forward_sends_only_where_it_says_and_quiet_runs_log_their_forwards(
        server, receiver, work_folder, dcmtk):
    """A Lua run's forward (quiet) writes its forwarded line; a forward in the script of a
    forward on the same channel is refused rather than sent on the outer association; and a
    cached association never carries an object to another destination than its statement's."""
    ports = [receiver(f"r{n}") for n in range(3)]
    instance = server(
        {"ImportConverter0": f"lua:script(Data, 'forward to 127.0.0.1:{ports[0][0]}')",
         "ImportConverter19": f"forward to 127.0.0.1:{ports[1][0]} "
                              f"script forward to 127.0.0.1:{ports[2][0]}"})
    sent = images(work_folder, [("FWD1", STUDY_A, 1)])
    assert store(dcmtk, instance.port, sent)[0] == sent
    counts = lambda: [len(os.listdir(folder)) for _, folder, _ in ports]
    assert wait_until(lambda: counts()[:2] == [1, 1]), (counts(), instance.log())
    time.sleep(1)
    assert counts() == [1, 1, 0], instance.log()
    log = instance.log()
    assert f"ImportConverter-2.0: forwarded object to 127.0.0.1:{ports[0][0]}" in log
    assert "Forward not run: its channel is in use" in log
    assert "closed by destination" in log


def wide_images(folder):
    """A 16-bit image whose values need every bit and a 12-bit one, both smooth enough for
    lossy JPEG to stay close."""
    made = []
    for name, bits, top in (("w16", 16, 65535), ("w12", 12, 4095)):
        path = make_image(str(folder / f"{name}.dcm"), "FJ", STUDY_A, STUDY_A + ".7",
                          bits, size=32)
        ds = pydicom.dcmread(path)
        ds.BitsStored, ds.HighBit = bits, bits - 1
        ramp = np.add.outer(np.arange(32), np.arange(32)) * (top // 62)
        ds.PixelData = ramp.astype(np.uint16).tobytes()
        ds.save_as(path)
        made.append(path)
    return made


@pytest.mark.parametrize("peer_option, statement, code, syntaxes", [
    # storescp takes baseline JPEG from the first context: the 16-bit image is lossless and
    # the 12-bit one extended JPEG, each on a context of its own syntax.
    ("+xa", "forward to PEER", "j3!", ("1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.51")),
    # Where the peer takes neither, both travel uncompressed, as they came.
    ("+xy", "forward compressed as j3 to PEER", "un",
     ("1.2.840.10008.1.2", "1.2.840.10008.1.2")),
    ("+xa", "forward compressed as jk! to PEER", "un",
     ("1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.90")),
])
def test_forwarded_jpeg_travels_in_the_syntax_of_its_pixels(
        server, work_folder, free_port, dcmtk, processes, peer_option, statement, code,
        syntaxes):
    folder = work_folder / "received"
    folder.mkdir()
    port = free_port()
    peer = dcmtk.start("storescp", "-v", peer_option, "-od", str(folder), str(port))
    assert wait_for_port(port, process=peer)
    instance = server({"ImportConverter0": statement, "ForwardAssociationLevel": "IMAGE"},
                      map_lines=f"PEER 127.0.0.1 {port} {code}\n")
    sent = wide_images(work_folder)
    acknowledged, _, _ = store(dcmtk, instance.port, sent)
    assert acknowledged == sent
    assert wait_until(lambda: len(os.listdir(folder)) == 2), instance.log()
    received = {pydicom.dcmread(str(folder / n)).SOPInstanceUID: str(folder / n)
                for n in os.listdir(folder)}
    for path, syntax in zip(sent, syntaxes):
        original = pydicom.dcmread(path)
        got = received[original.SOPInstanceUID]
        ds = pydicom.dcmread(got)
        assert ds.file_meta.TransferSyntaxUID == syntax
        if syntax == "1.2.840.10008.1.2.4.90":
            codestream, picture = work_folder / "frame.j2k", work_folder / "frame.rawl"
            codestream.write_bytes(next(pydicom.encaps.generate_pixel_data_frame(ds.PixelData)))
            decoded = subprocess.run(["opj_decompress", "-i", str(codestream), "-o",
                                      str(picture)], capture_output=True, text=True)
            assert decoded.returncode == 0, decoded.stdout + decoded.stderr
            back = np.fromfile(picture, dtype="<u2").reshape(32, 32)
        elif ".4." in syntax:
            plain = str(work_folder / "plain.dcm")
            decoded = dcmtk.run("dcmdjpeg", got, plain)
            assert decoded.returncode == 0, decoded.stdout + decoded.stderr
            back = pydicom.dcmread(plain).pixel_array
        else:
            back = ds.pixel_array
        lossy = syntax == "1.2.840.10008.1.2.4.51"
        assert ds.get("LossyImageCompression") == ("01" if lossy else None), syntax
        error = np.abs(back.astype(int) - original.pixel_array.astype(int)).max()
        assert error <= (64 if lossy else 0), (syntax, error)
