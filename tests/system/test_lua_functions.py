"""Script functions against real peers and back ends: the DICOM clients (against tarvo and
dcmqrscp, with storescp as destination), the database functions on three back ends, the
pixel functions against numpy, serialization and the stored-image functions."""

import json
import os
import re
import socket

import numpy as np
import pydicom
import pytest
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian

from helpers.instance import make_instance, rows, run_tarvo, start_server
from helpers.processes import wait_for_port
from helpers.store_peers import find, make_image, start_dcmqrscp, store


def dolua(tarvo, instance, chunk, *options, timeout=120):
    run = run_tarvo(tarvo, instance, *options, f"--dolua:{chunk}", timeout=timeout)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "*** lua " not in run.stdout, run.stdout
    return run.stdout


def values(output, label):
    """The tab-separated values of the lines that start with `label`."""
    return [line.split("\t")[1:] for line in output.splitlines() if line.startswith(label + "\t")]


def write_map(instance, **entries):
    with open(os.path.join(instance.folder, "acrnema.map"), "w") as f:
        for title, port in entries.items():
            f.write(f"{title} 127.0.0.1 {port} un\n")


@pytest.fixture
def archive(tarvo, work_folder, free_port, processes, dcmtk):
    """A serving tarvo and a dcmqrscp that hold the same five images of two studies, and a
    storescp as move destination; the tarvo map names all three."""
    instance = make_instance(work_folder, free_port())
    assert run_tarvo(tarvo, instance, "-i").returncode == 0
    qr_port, dest_port = free_port(), free_port()
    write_map(instance, TARVO=instance.port, QRSCP=qr_port, DEST=dest_port)
    start_server(tarvo, instance, processes)
    files = [make_image(str(work_folder / f"a{n}.dcm"), "PAT7101", f"1.2.826.0.1.7.10.{n % 2}",
                        f"1.2.826.0.1.7.10.{n % 2}.1", n) for n in range(5)]
    acknowledged, _, run = store(dcmtk, instance.port, files)
    assert len(acknowledged) == 5, run.stdout + run.stderr
    storage = work_folder / "qr"
    storage.mkdir()
    start_dcmqrscp(dcmtk, storage, qr_port, {"dest": ("DEST", dest_port)})
    acknowledged, _, run = store(dcmtk, qr_port, files, called="QRSCP")
    assert len(acknowledged) == 5, run.stdout + run.stderr
    destination = work_folder / "dest"
    destination.mkdir()
    storescp = dcmtk.start("storescp", "-od", str(destination), str(dest_port))
    assert wait_for_port(dest_port, process=storescp)
    instance.qr_port, instance.dest_port = qr_port, dest_port
    instance.destination, instance.storescp, instance.files = destination, storescp, files
    return instance


QUERY = "local q = newdicomobject() q.PatientID = 'PAT7101' q.StudyInstanceUID = '' "


def test_query_move_and_get_match_the_dcmtk_clients(tarvo, archive, dcmtk, work_folder):
    for ae, port in (("TARVO", archive.port), ("QRSCP", archive.qr_port)):
        out = dolua(tarvo, archive, QUERY + f"print('found', #dicomquery('{ae}', 'STUDY', q))")
        found = work_folder / f"f{ae}"
        found.mkdir()
        run = dcmtk.run("findscu", "-S", "-X", "-od", str(found), "-aec", ae, "127.0.0.1",
                        str(port), "-k", "QueryRetrieveLevel=STUDY", "-k", "PatientID=PAT7101",
                        "-k", "StudyInstanceUID")
        assert run.returncode == 0, run.stdout + run.stderr
        assert values(out, "found") == [[str(len(os.listdir(found)))]] == [["2"]]

        for old in archive.destination.iterdir():
            old.unlink()
        out = dolua(tarvo, archive,
                    "local q = newdicomobject() q.QueryRetrieveLevel = 'PATIENT' "
                    f"q.PatientID = 'PAT7101' Global.StatusString = 'busy' "
                    f"local m = dicommove('{ae}', 'DEST', q, 1) print('moved', tostring(m), "
                    "'[' .. Global.StatusString .. ']')")
        assert values(out, "moved") == [["nil", "[]"]], out
        assert len(os.listdir(archive.destination)) == 5

        # At the image level the matches name the SOP classes to propose for the objects.
        study, series = "1.2.826.0.1.7.10.0", "1.2.826.0.1.7.10.0.1"
        out = dolua(tarvo, archive,
                    f"local q = newdicomobject() q.StudyInstanceUID = '{study}' "
                    f"q.SeriesInstanceUID = '{series}' q.SOPInstanceUID = '' "
                    f"local r = dicomget('{ae}', 'IMAGE', q) for i = 0, #r - 1 do "
                    "print('got', r[i].SOPInstanceUID) end")
        folder = work_folder / f"g{ae}"
        folder.mkdir()
        run = dcmtk.run("getscu", "-S", "-od", str(folder), "-aec", ae, "127.0.0.1", str(port),
                        "-k", "QueryRetrieveLevel=IMAGE", "-k", f"StudyInstanceUID={study}",
                        "-k", f"SeriesInstanceUID={series}", timeout=120)
        fetched = [pydicom.dcmread(str(folder / name)) for name in os.listdir(folder)]
        got = sorted(v[0] for v in values(out, "got"))
        if ae == "TARVO":
            assert got == sorted(str(d.SOPInstanceUID) for d in fetched), out + run.stderr
            assert len(got) == 3
        else:
            # dcmqrscp's matches name no SOP class, so only the C-GET class is proposed and
            # the peer has no context to send the objects on.
            assert len(fetched) == 3 and got == []
    out = dolua(tarvo, archive, QUERY + "print('missing', dicommove('NOSUCH', 'DEST', q), "
                                        "Global.StatusString)")
    assert values(out, "missing") == [["***dicommove: AE not found: NOSUCH"] * 2]


def test_store_and_echo_through_storescp(tarvo, archive, processes):
    files = " ".join(f"[[{f}]]," for f in archive.files[:3])
    chunk = (f"local a = newdicomarray() for _, f in ipairs({{{files}}}) do "
             "local o = newdicomobject() o:Read(f) a:Add(o) end "
             "a[1].SOPClassUID = nil "
             "local r = dicomstore('DEST', a) "
             "print('entries', #r, getvr(r[0], 0, 0x0900)[1], serialize(r[1]), "
             "getvr(r[2], 0, 0x0100)[1]) "
             f"local s = dicomstore('127.0.0.1:{archive.dest_port}', a[0]) "
             "print('bare', #s, getvr(s[0], 0, 0x0900)[1]) "
             "local e = dicomecho('DEST') print('echo', getvr(e, 0, 0x0900)[1])")
    for old in archive.destination.iterdir():
        old.unlink()
    out = dolua(tarvo, archive, chunk)
    assert values(out, "entries") == [["3", "0", "{}", str(0x8001)]], out
    assert values(out, "bare") == [["1", "0"]]
    assert values(out, "echo") == [["0"]]
    assert len(os.listdir(archive.destination)) == 2
    processes.stop(archive.storescp)
    out = dolua(tarvo, archive, "local e = dicomecho('DEST') print('stopped', tostring(e), "
                                "dicomstore('DEST', newdicomobject()))")
    assert values(out, "stopped") == [["nil", "Failed to connect to host"]]


@pytest.mark.parametrize("back_end", ("sqlite", "postgres", "mariadb"))
def test_database_functions_match_the_back_ends_own_clients(request, tarvo, work_folder,
                                                            free_port, processes, dcmtk,
                                                            back_end):
    server = request.getfixturevalue(f"{back_end}_server") if back_end != "sqlite" else None
    instance = make_instance(work_folder, free_port(), back_end, server)
    assert run_tarvo(tarvo, instance, "-i").returncode == 0
    start_server(tarvo, instance, processes)
    files = [make_image(str(work_folder / f"d{n}.dcm"), f"PAT72{n:02d}", f"1.2.826.0.1.7.20.{n}",
                        f"1.2.826.0.1.7.20.{n}.1", 1) for n in range(3)]
    assert len(store(dcmtk, instance.port, files)[0]) == 3
    out = dolua(tarvo, instance,
                "for _, r in ipairs(dbquery('DICOMPatients', 'PatientID,PatientNam', '', "
                "'PatientID')) do print('row', r[1], r[2]) end "
                "print('none', #dbquery('DICOMPatients', 'PatientID', [[PatientID = 'x']], '')) "
                "print('bad', tostring((dbquery('NoSuchTable', 'x', '', '')))) "
                "print('sql', sql(\"UPDATE DICOMPatients SET PatientNam = 'Renamed' WHERE "
                "PatientID = 'PAT7201'\"), tostring((sql('UPDATE NoSuchTable SET x = 1')))) "
                "print('oldest', table.concat(listoldestpatients(10, 'MAG0'), ',')) "
                "print('zero', #listoldestpatients(0, ''))", "-v")
    expected = sorted([r[0], r[1]] for r in rows(instance, "DICOMPatients", "PatientID,PatientNam"))
    got = values(out, "row")
    assert [g[0] for g in got] == [e[0] for e in expected]
    assert values(out, "none") == [["0"]] and values(out, "bad") == [["nil"]]
    assert values(out, "sql") == [["1", "nil"]]
    assert re.search(r"\*\*\*Failed \w+Exec : UPDATE NoSuchTable", out), out
    assert ("PAT7201", "Renamed") in rows(instance, "DICOMPatients", "PatientID,PatientNam")
    assert sorted(values(out, "oldest")[0][0].split(",")) == ["PAT7200", "PAT7201", "PAT7202"]
    assert values(out, "zero") == [["0"]]


def pixel_image(path, bits, rows_, columns, samples=1, pixels=None):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    meta.MediaStorageSOPInstanceUID = "1.2.826.0.1.7.30." + str(bits)
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Rows, ds.Columns, ds.SamplesPerPixel = rows_, columns, samples
    ds.PhotometricInterpretation = "MONOCHROME2" if samples == 1 else "RGB"
    if samples > 1:
        ds.PlanarConfiguration = 0
    ds.BitsAllocated = 8 if bits <= 8 else 16
    ds.BitsStored, ds.HighBit, ds.PixelRepresentation = bits, bits - 1, 0
    if pixels is None:
        dtype = np.uint8 if bits <= 8 else np.uint16
        pixels = (np.arange(rows_ * columns * samples) * 37 % (1 << bits)).astype(dtype)
        pixels = pixels.reshape(rows_, columns, samples) if samples > 1 else pixels.reshape(
            rows_, columns)
        ds.PixelData = pixels.tobytes()
    else:
        ds.PixelData = pixels
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(path, write_like_original=False)
    return path


def test_pixel_functions_agree_with_numpy(tarvo, work_folder, free_port):
    instance = make_instance(work_folder, free_port())
    for bits, samples in ((8, 1), (12, 1), (16, 1), (8, 3)):
        path = pixel_image(str(work_folder / f"p{bits}_{samples}.dcm"), bits, 5, 7, samples)
        expected = pydicom.dcmread(path).pixel_array.reshape(5, 7, samples).astype(int)
        out_path = work_folder / f"out{bits}_{samples}.dcm"
        out = dolua(tarvo, instance,
                    f"readdicom([[{path}]]) "
                    "print('pixel', getpixel(6, 4, 0)) "
                    "local r = getrow(3, 0) local t = {} for i = 0, 7 * "
                    f"{samples} - 1 do t[#t + 1] = r[i] end print('row', table.concat(t, ',')) "
                    "local c = getcolumn(Data, 2, 0) t = {} for i = 0, 5 * "
                    f"{samples} - 1 do t[#t + 1] = c[i] end print('column', table.concat(t, ',')) "
                    "print('image', #getimage(0)) "
                    f"setpixel(1, 2, 0, 200) Data:Write([[{out_path}]])")
        assert values(out, "pixel") == [[str(v) for v in expected[4, 6]]]
        assert values(out, "row") == [[",".join(str(v) for v in expected[3].reshape(-1))]]
        assert values(out, "column") == [[",".join(str(v) for v in expected[:, 2].reshape(-1))]]
        assert values(out, "image") == [[str(5 * 7 * (1 if bits <= 8 else 2))]]
        changed = pydicom.dcmread(str(out_path)).pixel_array.reshape(5, 7, samples)
        assert changed[2, 1, 0] == 200 and (changed[2, 1, 1:] == expected[2, 1, 1:]).all()
    # An object that claims 65535 x 65535 x 3 with four bytes of pixels.
    huge = pixel_image(str(work_folder / "huge.dcm"), 8, 65535, 65535, 3, pixels=b"\1\2\3\4")
    out = dolua(tarvo, instance,
                f"readdicom([[{huge}]]) print('huge', select('#', getpixel(65534, 65534, 0)), "
                "select('#', getrow(65534, 0)), select('#', getcolumn(65534, 0)), "
                "select('#', getimage(0)), select('#', getpixel(0, 0, 0)), "
                "tostring(pcall(setimage, 0, 'x')))")
    assert values(out, "huge") == [["0", "0", "0", "0", "3", "false"]]


def test_serialize_writes_json_and_lua_and_survives_large_values(tarvo, work_folder, free_port):
    instance = make_instance(work_folder, free_port())
    source = make_image(str(work_folder / "s.dcm"), "PAT7301", "1.2.826.0.1.7.40",
                        "1.2.826.0.1.7.40.1", 1)
    json_file, lua_file = work_folder / "o.json", work_folder / "o.lua"
    out = dolua(tarvo, instance,
                f"readdicom([[{source}]]) Data.InstitutionName = 'A \"quoted\" \\\\ value' "
                "local a = newdicomarray() a[0].PatientID = 'x' a[1].PatientID = 'y' "
                "setvr(Data, 0x0008, 0x1115, a) "
                f"local f = io.open([[{json_file}]], 'w') f:write(serialize(Data, true)) f:close() "
                "local s = serialize(Data) "
                f"f = io.open([[{lua_file}]], 'w') f:write(s) f:close() "
                "local t = assert(loadstring('return ' .. s))() "
                "print('lua', t.PatientID, #t.ReferencedSeriesSequence, t.InstitutionName) "
                "setvr(Data, 0x0010, 0x4000, string.rep('\\1', 500000)) "
                "local g, e = dictionary('RealWorldValueSlope') local big = {} "
                "for i = 1, 12500 do big[i] = 1e300 end setvr(Data, g, e, big) "
                "print('large', #serialize(Data) > 4000000, #serialize(Data, true) > 4000000) "
                "require 'pack' print('pack', select('#', string.unpack("
                "string.pack('>a', 'abc'):gsub('^\\0', '\\128'), '>a')))")
    assert values(out, "lua") == [["PAT7301", "2", 'A "quoted" \\ value']], out
    parsed = json.loads(json_file.read_text())
    assert parsed["PatientID"] == "PAT7301" and parsed["InstitutionName"] == 'A "quoted" \\ value'
    assert [item["PatientID"] for item in parsed["ReferencedSeriesSequence"]] == ["x", "y"]
    assert values(out, "large") == [["true", "true"]]
    assert values(out, "pack") == [["1"]]


def progress_lines(udp):
    """The progress lines that arrived on the UDP socket until it stays quiet."""
    lines = []
    udp.settimeout(2)
    try:
        while True:
            line = udp.recv(65536).rstrip(b"\0\n").decode()
            lines.append(re.sub(r"^\[\w+\] ", "", line))
    except socket.timeout:
        return lines


def test_stored_images_are_deleted_and_modified_with_progress(tarvo, work_folder, free_port,
                                                              processes, dcmtk):
    udp_port = free_port()
    instance = make_instance(work_folder, free_port(), settings={"OperatorConsole": "127.0.0.1"})
    assert run_tarvo(tarvo, instance, "-i").returncode == 0
    start_server(tarvo, instance, processes)
    files = [make_image(str(work_folder / f"m{n}.dcm"), "PAT7401", "1.2.826.0.1.7.50",
                        "1.2.826.0.1.7.50.1", n) for n in range(3)]
    assert len(store(dcmtk, instance.port, files)[0]) == 3
    keys = ["QueryRetrieveLevel=IMAGE", "PatientID=PAT7401", "StudyInstanceUID=1.2.826.0.1.7.50",
            "SeriesInstanceUID=1.2.826.0.1.7.50.1", "SOPInstanceUID"]
    found = work_folder / "found"
    found.mkdir()
    assert len(find(dcmtk, instance.port, found, "-S", keys)) == 3
    query = "local q = newdicomobject() q.PatientID = 'PAT7401' q.SOPInstanceUID = '' "
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        udp.bind(("127.0.0.1", udp_port))
        out = dolua(tarvo, instance, query + "newdicommodify(q, nil, 5) newdicommodify(42)",
                    "-v", f"-x{udp_port}")
        assert out.count("Modifying object: [MAG0:") == 3
        assert progress_lines(udp) == ["Process=5, Type='modifydicom', Active=1"] + [
            f"Process=5, Total=3, Current={i}" for i in range(3)] + ["Process=5, Active=0"]
        # A script changes the stored images in place; a copy with new UIDs doubles them.
        dolua(tarvo, instance, query + "newdicommodify(q, 'set ContentTime to \"121212\"')")
        changed = find(dcmtk, instance.port, found, "-S", keys + ["ContentTime"])
        assert sorted(str(d.ContentTime) for d in changed) == ["121212"] * 3
        dolua(tarvo, instance, query + "newdicomcopy(q, 'newuids')")
        every = ["QueryRetrieveLevel=IMAGE", "PatientID=PAT7401", "SOPInstanceUID"]
        assert len(find(dcmtk, instance.port, found, "-S", every)) == 6
        progress_lines(udp)
        dolua(tarvo, instance, query + "newdicomdelete(q, 6)", "-v", f"-x{udp_port}")
        lines = progress_lines(udp)
        assert lines and all(line.startswith("Process=6") for line in lines), lines
    assert len(find(dcmtk, instance.port, found, "-S", every)) == 0


def test_dicomprint_on_tarvos_print_server_and_its_printserver_event(tarvo, work_folder,
                                                                     free_port, processes):
    from test_print_server import make_image as print_image
    printer = make_instance(work_folder / "printer", free_port())
    assert run_tarvo(tarvo, printer, "-i").returncode == 0
    with open(printer.ini, "a") as f:
        f.write("\n[lua]\nprintserver = print('printevent', command_line)\n")
    server = start_server(tarvo, printer, processes)
    client = make_instance(work_folder / "client", free_port(), settings={"MyACRNema": "CLIENT"})
    write_map(client, TARVOPRINT=printer.port)
    files = [print_image(work_folder / f"print{i}.dcm", 8, i) for i in range(2)]
    out = dolua(tarvo, client,
                f"local a = newdicomarray() for _, f in ipairs({{[[{files[0]}]], [[{files[1]}]]}}) "
                "do local o = newdicomobject() o:Read(f) a:Add(o) end "
                f"local o = newdicomobject() o:Read([[{files[0]}]]) "
                "local single = dicomprint(o, 'TARVOPRINT') "
                "local many = dicomprint(a, 'TARVOPRINT', nil, 'ImageDisplayFormat=STANDARD\\\\1,2') "
                "print('printed', tostring(single), tostring(many), #a, tostring(a[0].PatientID), "
                "o.PatientID, dicomprint(o, 'NOPRINTER'))")
    assert values(out, "printed") == [["nil", "nil", "2", "nil", "PRT1",
                                       "Failed to print DICOM image(s)"]], out
    # With a printserver script the script gets each request, the image boxes included, in
    # place of the files.
    events = re.findall(r"printevent\t(\S+)", processes.output(server))
    assert len([e for e in events if e.endswith(".dcm")]) == 3, events
