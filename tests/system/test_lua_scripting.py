"""Lua scripts from outside: the [lua] events of associations, the start-up file, --dolua:
on real files, hostile values that scripts copy, and the programs that scripts start."""

import os
import re
import time

import pydicom
import pytest

from helpers.instance import make_instance, run_tarvo, start_server
from helpers.store_peers import make_image, store, stored_files

HOSTILE = 'x"; lua:os.execute("touch PWNED") --'


def lua_section(instance, **scripts):
    """Appends a [lua] section holding the scripts (one line each)."""
    with open(instance.ini, "a") as f:
        f.write("\n[lua]\n")
        for key, value in scripts.items():
            f.write(f"{key} = {value}\n")


def dolua(tarvo, instance, chunk, timeout=60):
    return run_tarvo(tarvo, instance, f"--dolua:{chunk}", timeout=timeout)


@pytest.fixture
def instance(tarvo, work_folder, free_port):
    made = make_instance(work_folder, free_port())
    created = run_tarvo(tarvo, made, "-i")
    assert created.returncode == 0, created.stdout + created.stderr
    return made


def wait_for_output(processes, server, pattern, count=1, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = re.findall(pattern, processes.output(server))
        if len(found) >= count:
            return found
        time.sleep(0.1)
    return re.findall(pattern, processes.output(server))


def test_association_scripts_reject_count_and_keep_their_globals(tarvo, instance, processes,
                                                                  dcmtk, work_folder):
    lua_section(instance,
                association="if Association.Calling=='EVIL' then reject() end",
                command="n=(n or 0)+1 print('count', n, Association.Calling, "
                        "Association.ConnectedIP)")
    server = start_server(tarvo, instance, processes)
    evil = dcmtk.run("echoscu", "-aet", "EVIL", "-aec", "TARVO", "127.0.0.1", str(instance.port))
    assert evil.returncode != 0
    good = dcmtk.run("echoscu", "-aet", "GOOD", "-aec", "TARVO", "127.0.0.1", str(instance.port))
    assert good.returncode == 0, good.stdout + good.stderr
    files = [make_image(str(work_folder / f"c{n}.dcm"), "PAT7001", "1.2.826.0.1.7.1",
                        "1.2.826.0.1.7.1.1", n) for n in range(3)]
    acknowledged, failed, run = store(dcmtk, instance.port, files, calling="COUNTER")
    assert len(acknowledged) == 3 and not failed, run.stdout + run.stderr
    acknowledged, failed, run = store(dcmtk, instance.port, files[:1], calling="COUNTER")
    assert len(acknowledged) == 1
    counts = wait_for_output(processes, server, r"count\t(\d+)\t(\w+)\t([\d.]+)", 5)
    # EVIL never reached a command; GOOD's echo counts 1 in its own association.
    assert counts == [("1", "GOOD", "127.0.0.1"), ("1", "COUNTER", "127.0.0.1"),
                      ("2", "COUNTER", "127.0.0.1"), ("3", "COUNTER", "127.0.0.1"),
                      ("1", "COUNTER", "127.0.0.1")]


def test_eight_parallel_senders_keep_their_script_globals_apart(tarvo, instance, processes,
                                                                dcmtk, work_folder):
    lua_section(instance, command="seen=(seen or 0)+1 mine=mine or Association.Calling "
                                  "if mine~=Association.Calling then print('MIXED') end "
                                  "print('seen', mine, seen)")
    server = start_server(tarvo, instance, processes)
    import concurrent.futures
    batches = []
    for sender in range(8):
        batches.append([make_image(str(work_folder / f"p{sender}_{n}.dcm"), f"PAT71{sender:02d}",
                                   f"1.2.826.0.1.7.2.{sender}", f"1.2.826.0.1.7.2.{sender}.1", n)
                        for n in range(4)])
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        runs = list(pool.map(lambda s: store(dcmtk, instance.port, batches[s],
                                             calling=f"SEND{s}"), range(8)))
    assert all(len(ok) == 4 for ok, _, _ in runs)
    seen = wait_for_output(processes, server, r"seen\t(SEND\d)\t(\d)", 32)
    assert "MIXED" not in processes.output(server)
    for sender in range(8):
        assert sorted(n for who, n in seen if who == f"SEND{sender}") == ["1", "2", "3", "4"]


def test_a_syntax_error_is_logged_once_and_the_next_script_runs(tarvo, instance, processes,
                                                                 dcmtk):
    lua_section(instance, association="x = = 1", command="print('command ran')")
    server = start_server(tarvo, instance, processes)
    echo = dcmtk.run("echoscu", "-aec", "TARVO", "127.0.0.1", str(instance.port))
    assert echo.returncode == 0
    assert wait_for_output(processes, server, r"command ran")
    output = processes.output(server)
    assert output.count("*** lua syntax error") == 1, output
    with open(os.path.join(instance.folder, "PacsTrouble.log")) as f:
        assert f.read().count("*** lua syntax error") == 1


def test_a_startup_file_that_destroys_ends_the_start(tarvo, instance):
    with open(os.path.join(instance.folder, "tarvo.lua"), "w") as f:
        f.write("print('startup file ran', version) destroy()\n")
    run = run_tarvo(tarvo, instance, "--dolua:print('not reached')")
    assert run.returncode == 1
    assert "startup file ran" in run.stdout and "not reached" not in run.stdout


def test_dolua_reads_changes_and_writes_a_file(tarvo, instance, dcmtk, work_folder):
    source = make_image(str(work_folder / "in.dcm"), "PAT7002", "1.2.826.0.1.7.3",
                        "1.2.826.0.1.7.3.1", 1)
    out, v2 = work_folder / "out.dcm", work_folder / "out.v2"
    chunk = (f"readdicom([[{source}]]) Data.PatientName = 'Changed^Name' "
             "Data.InstitutionName = 'Ward 5' setvr(Data, 0x0010, 0x1010, '042Y') "
             "local c = compressdicom(Data, 'j2') "
             f"c:Write([[{out}]]) Data:Write([[{v2}]])")
    run = dolua(tarvo, instance, chunk)
    assert run.returncode == 0, run.stdout + run.stderr
    dump = dcmtk.run("dcmdump", str(out)).stdout
    assert "[Changed^Name]" in dump and "[Ward 5]" in dump and "[042Y]" in dump
    assert re.search(r"\(0002,0010\) UI =JPEG", dump), dump
    raw = dcmtk.run("dcmdump", "-f", "-ti", str(v2))
    assert "[Changed^Name]" in raw.stdout, raw.stdout + raw.stderr
    assert "(0002," not in raw.stdout


def test_lua_import_converters_write_the_stored_object_and_see_version(tarvo, processes, dcmtk,
                                                                      work_folder, free_port):
    made = make_instance(work_folder, free_port(), settings={
        "ImportConverters": "2", "ImportConverter0": 'set 0008,0080 to "NOT LUA"',
        "ImportConverter1": "lua:print('statement', version, command_line)"})
    lua_section(made, ImportConverter0="Data.InstitutionName = 'from lua ' .. Data.PatientID "
                                       "print('override', version, command_line)")
    created = run_tarvo(tarvo, made, "-i")
    assert created.returncode == 0, created.stdout + created.stderr
    server = start_server(tarvo, made, processes)
    sent = make_image(str(work_folder / "l.dcm"), "PAT7010", "1.2.826.0.1.7.10",
                      "1.2.826.0.1.7.10.1", 1)
    acknowledged, _, run = store(dcmtk, made.port, [sent])
    assert acknowledged, run.stdout + run.stderr
    (stored,) = stored_files(made.data)
    assert pydicom.dcmread(stored).InstitutionName == "from lua PAT7010"
    # The override and the statement find the program's version and a command line.
    for kind in ("override", "statement"):
        assert re.search(kind + r"\t1\.5\.0c\S*\tNULL", processes.output(server)), kind


def test_a_hostile_value_a_script_copies_stays_one_value(tarvo, instance, processes, dcmtk,
                                                         work_folder):
    source = make_image(str(work_folder / "h.dcm"), "PAT7003", "1.2.826.0.1.7.4",
                        "1.2.826.0.1.7.4.1", 1)
    ds = pydicom.dcmread(source)
    ds.InstitutionName = HOSTILE
    ds.save_as(source)
    start_server(tarvo, instance, processes)
    acknowledged, _, run = store(dcmtk, instance.port, [source])
    assert acknowledged, run.stdout + run.stderr
    copied = work_folder / "copied.dcm"
    run = dolua(tarvo, instance, "readdicom('PAT7003:1.2.826.0.1.7.4.1.1') "
                                 f"Data.PatientName = Data.InstitutionName Data:Write([[{copied}]])")
    assert run.returncode == 0, run.stdout + run.stderr
    assert str(pydicom.dcmread(str(copied)).PatientName) == HOSTILE
    for folder in (instance.folder, str(work_folder)):
        assert not os.path.exists(os.path.join(folder, "PWNED"))


def test_system_starts_a_program_without_a_shell(tarvo, instance, work_folder):
    run = dolua(tarvo, instance, "print('result', system('/bin/echo a;touch PWNED'), "
                                 "system('/no/such/program'))")
    assert "a;touch PWNED" in run.stdout
    assert "***Failed to create process /no/such/program" in run.stdout
    assert "result\t1\t0" in run.stdout
    assert not os.path.exists(os.path.join(instance.folder, "PWNED"))


def test_scripts_that_overrun_or_misuse_objects_leave_the_server_serving(
        tarvo, instance, processes, dcmtk, work_folder):
    lua_section(instance, ImportConverter0="getpixel(0, 0, 0)")
    server = start_server(tarvo, instance, processes)
    pid = server.pid

    def serving():
        echo = dcmtk.run("echoscu", "-aec", "TARVO", "127.0.0.1", str(instance.port))
        return echo.returncode == 0 and server.poll() is None and server.pid == pid

    # An image of one pixel with 20000 samples, from a peer, through the converter.
    wide = work_folder / "wide.dcm"
    make_image(str(wide), "WIDE0001", "1.2.826.0.1.7.9", "1.2.826.0.1.7.9.1", 1)
    ds = pydicom.dcmread(wide)
    ds.SamplesPerPixel, ds.Rows, ds.Columns, ds.PlanarConfiguration = 20000, 1, 1, 0
    ds.BitsAllocated = ds.BitsStored = 8
    ds.HighBit = 7
    ds.PhotometricInterpretation = "RGB"
    ds.PixelData = bytes(20000)
    ds.save_as(wide)
    store(dcmtk, instance.port, [str(wide)])
    assert wait_for_output(processes, server, r"too many values"), processes.output(server)
    assert serving()

    # Each as a lua: command (a sanitizer build reports what reads freed memory).
    for chunk in [
            "require 'pack' string.unpack(string.rep('x', 20000), 'b20000')",
            "local v = Data.ReferencedSeriesSequence script('delete 0008,1140') "
            "return tostring(v)",
            "Data = newdicomobject() readdicom('nothing-there') return 'x'",
            "getmetatable(Data).__gc(io.tmpfile())",
            "local v = Data.ReferencedSeriesSequence do local t = Data.ReferencedSeriesSequence "
            "end collectgarbage() return tostring(v)",
            "Command.PatientID = 'C' script(Command, 'set PatientID to \"x\"')"]:
        run_tarvo(tarvo, instance, "--lua:" + chunk)
        assert serving(), chunk
