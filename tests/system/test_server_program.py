"""The program's start-up, command line and utilities, judged from outside: an instance
folder holding the files of config/ with absolute paths in its dicom.ini."""

import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import time

import pytest

from helpers.instance import make_instance, run_tarvo, start_server
from helpers.processes import wait_for_port


def tables(database):
    with sqlite3.connect(database) as db:
        return {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}


def test_initialize_serve_and_stop(tarvo, work_folder, free_port, processes):
    instance = make_instance(work_folder, free_port())
    run = run_tarvo(tarvo, instance, "-v", "-i")
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Initializing Tables" in run.stdout
    assert "***" not in run.stdout + run.stderr  # a fresh database: no failed drops
    assert {"DICOMPatients", "DICOMStudies", "DICOMSeries", "DICOMImages",
            "DICOMWorkList", "UIDMODS"} <= tables(instance.database)

    server = start_server(tarvo, instance, processes)
    # Standard output is a file here: the lines must be there at once, not at exit.
    deadline = time.monotonic() + 5
    while "is running as threaded server" not in processes.output(server):
        assert time.monotonic() < deadline, processes.output(server)
        time.sleep(0.05)
    assert "Database type: built-in SQLite driver" in processes.output(server)
    os.kill(server.pid, signal.SIGTERM)
    assert server.wait(timeout=10) == 0
    # Stopped: the port is free again.
    with socket.socket() as probe:
        assert probe.connect_ex(("127.0.0.1", instance.port)) != 0


def test_regeneration_rebuilds_from_the_files_alone(tarvo, work_folder, free_port):
    instance = make_instance(work_folder, free_port())
    assert run_tarvo(tarvo, instance, "-i").returncode == 0
    with sqlite3.connect(instance.database) as db:
        db.execute("INSERT INTO DICOMPatients (PatientID) VALUES ('NO_FILES')")
    run = run_tarvo(tarvo, instance, "-v", "-r")
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Regeneration Complete" in run.stdout
    with sqlite3.connect(instance.database) as db:
        assert db.execute("SELECT PatientID FROM DICOMPatients").fetchall() == []


@pytest.mark.parametrize("damage, options, message", [
    ("no_ini", [], "Configuration file {folder}/dicom.ini not found, but required."),
    ("binary_ini", [], "cannot be read as text"),
    ("empty_storekeep", [], "StoreKeep entry in {folder}/dicom.ini not found, but required."),
    ("no_layout", ["-v"], "***Error loading kfactor file:{folder}/dicom.sql"),
    ("bad_layout", ["-v"], ""),
    ("unknown_option", ["-Y"], "Usage:"),
    ("missing_folder", ["-w/nonexistent/folder"], "Directory /nonexistent/folder does not exist."),
])
def test_start_up_failures_give_their_message_and_exit_1(tarvo, work_folder, free_port, damage,
                                                         options, message):
    instance = make_instance(work_folder, free_port())
    ini = instance.ini
    if damage == "no_ini":
        os.unlink(ini)
    elif damage == "binary_ini":
        with open(ini, "wb") as f:
            f.write(b"\0\1\2[sscscp]\0")
    elif damage == "empty_storekeep":
        with open(ini, "a") as f:
            f.write("StoreKeep =\n")
        # The first occurrence wins: put it first.
        text = open(ini).read().replace("[sscscp]\n", "[sscscp]\nStoreKeep =\n", 1)
        open(ini, "w").write(text)
    elif damage == "no_layout":
        os.unlink(os.path.join(instance.folder, "dicom.sql"))
    elif damage == "bad_layout":
        with open(os.path.join(instance.folder, "dicom.sql"), "w") as f:
            f.write("*Patient*\n{\n{ 0x0010, 0x0020, \"PatientID\", 64, SQL_C_WRONG, DT_STR }\n}\n")
    run = run_tarvo(tarvo, instance, *options, timeout=20)
    assert run.returncode == 1, run.stdout + run.stderr
    assert message.format(folder=instance.folder) in run.stdout + run.stderr


def test_missing_map_is_logged_and_the_server_still_serves(tarvo, work_folder, free_port,
                                                          processes):
    instance = make_instance(work_folder, free_port())
    os.unlink(os.path.join(instance.folder, "acrnema.map"))
    server = start_server(tarvo, instance, processes)
    assert "***Error loading acr-nema map file:" in processes.output(server)


def test_busy_port(tarvo, work_folder, free_port):
    instance = make_instance(work_folder, free_port())
    with socket.socket() as holder:
        holder.bind(("0.0.0.0", instance.port))
        holder.listen(1)
        run = run_tarvo(tarvo, instance, "-v", timeout=20)
    assert run.returncode == 1
    # The port and the reason follow, and nothing claims that the server runs.
    assert run.stdout.startswith("***Failed to Listen () - bind error\n"
                                 f"***Cannot listen on port {instance.port}: Address already in "
                                 "use"), run.stdout
    # ... with what to change.
    assert (f"choose a free port: TCPPort in {instance.ini}, and the port of TARVO's line in "
            f"{instance.folder}/acrnema.map") in run.stdout, run.stdout
    assert "running" not in run.stdout


def test_usage_goes_to_standard_error(tarvo, work_folder, free_port):
    instance = make_instance(work_folder, free_port())
    run = run_tarvo(tarvo, instance, "-?")
    assert run.stdout == ""
    assert "(3) TARVO <-pPORT> <-qIP> --command:arguments" in run.stderr


def test_database_utilities(tarvo, work_folder, free_port):
    instance = make_instance(work_folder, free_port())
    run = run_tarvo(tarvo, instance, "-v", "-o")
    assert run.returncode == 0, run.stdout
    assert run.stdout.count("Attempting to open database") == 10
    assert "Succesful end of test" in run.stdout
    run = run_tarvo(tarvo, instance, "-v", "-k")
    assert run.returncode == 0
    assert "--Patient Database: DICOMPatients" in run.stdout
    assert re.search(r"0x0010,0x0020 +PatientID", run.stdout)
    run = run_tarvo(tarvo, instance, "-v", "-m")
    assert run.returncode == 0
    assert re.search(r"^TARVO +127\.0\.0\.1 +\d+ +un", run.stdout, re.M)
    run = run_tarvo(tarvo, instance, "-fu")
    assert run.returncode == 0 and re.fullmatch(r"[0-9.]+\n", run.stdout)


def test_database_test_fails_on_an_unusable_database(tarvo, work_folder, free_port):
    instance = make_instance(work_folder, free_port())
    text = open(instance.ini).read().replace(instance.database, "/nonexistent/x/tarvo.db")
    open(instance.ini, "w").write(text)
    run = run_tarvo(tarvo, instance, "-v", "-o")
    assert run.returncode == 1
    assert "***Unable to open database" in run.stdout
    assert "quillfen" not in run.stdout + run.stderr
    run = run_tarvo(tarvo, instance, "-v", "-i")
    assert run.returncode == 1


def test_a_server_command_without_a_server_ends_with_1(tarvo, work_folder, free_port):
    instance = make_instance(work_folder, free_port())
    run = run_tarvo(tarvo, instance, "-v", "--display_status:")
    assert run.returncode == 1 and run.stdout == ""


@pytest.mark.parametrize("options, message", [
    (["-nu"], "needs an input and an output file"),
    (["-e"], "needs the administrator password"),
    (["-fcNOCOMMA"], "need a patient ID, a comma"),
    (["-fq"], "Unknown file maintenance option"),
    (["-aq"], "Unknown archiving option"),
])
def test_utility_argument_errors(tarvo, work_folder, free_port, options, message):
    instance = make_instance(work_folder, free_port())
    run = run_tarvo(tarvo, instance, "-v", *options)
    assert run.returncode == 1
    assert message in run.stdout + run.stderr


@pytest.mark.parametrize("options, message", [
    (["-fp"], "***Option -fp needs a patient ID"),
    (["-z"], "***Option -z needs a patient ID"),
    (["-ft:"], "***Refused to delete with no key"),
    (["-fdmissing.dcm"], "***[DeleteImageFile] missing.dcm -FAILED: Error on Load"),
    (["-gNOSUCH,20200101"], "***Option -g: NOSUCH is not in the AE title map"),
])
def test_failing_utilities_say_why_without_a_log_option(tarvo, work_folder, free_port, options,
                                                        message):
    instance = make_instance(work_folder, free_port())
    assert run_tarvo(tarvo, instance, "-i").returncode == 0
    run = run_tarvo(tarvo, instance, *options)
    assert run.returncode == 1
    assert message in run.stderr, run.stderr
    with open(os.path.join(instance.folder, "PacsTrouble.log")) as f:
        assert message in f.read()


def test_move_between_devices_without_a_comma_fails_without_a_message(tarvo, work_folder,
                                                                      free_port):
    instance = make_instance(work_folder, free_port())
    run = run_tarvo(tarvo, instance, "-amMAG0")
    assert (run.returncode, run.stdout, run.stderr) == (1, "", "")


def test_regenerating_the_shipped_instance_passes_over_what_is_not_dicom(
        tarvo, dcmtk, work_folder, free_port, processes):
    # The instance as scripts/run makes it: config/ as shipped, run from its own folder.
    folder = work_folder / "var"
    shutil.copytree(os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))), "config"), folder)
    (folder / "data").mkdir()
    (folder / "db").mkdir()
    port = free_port()
    ini = folder / "dicom.ini"
    ini.write_text(re.sub(r"(?m)^TCPPort\s*=.*$", f"TCPPort = {port}", ini.read_text()))
    run_here = dict(cwd=folder, capture_output=True, text=True, timeout=60)
    assert subprocess.run([tarvo, f"-w{folder}", "-i"], **run_here).returncode == 0
    server = processes.start([tarvo, f"-w{folder}", "-v"], cwd=folder)
    assert wait_for_port(port, process=server), processes.output(server)
    sample = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm"
    stored = subprocess.run(["storescu", "-aec", "TARVO", "127.0.0.1", str(port), sample],
                            capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, TCP_NODELAY="1"))
    assert stored.returncode == 0, stored.stdout + stored.stderr
    processes.stop(server)
    # A cut object file fails; a text file without an extension is passed over.
    (folder / "data" / "cut.dcm").write_bytes(open(sample, "rb").read()[:3000])
    (folder / "data" / "NOTES").write_text("not an image\n")

    run = subprocess.run([tarvo, f"-w{folder}", "-r"], **run_here)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.endswith("Files entered: 1, skipped: 1, failed: 1\n"), run.stdout
    failed = [line for line in run.stderr.splitlines() if "FAILED" in line]
    assert failed == ["***[Regen] data/cut.dcm -FAILED: Error on Load"], run.stderr
    with open(folder / "PacsTrouble.log") as f:
        assert "***[Regen] data/cut.dcm -FAILED: Error on Load" in f.read()
    with sqlite3.connect(folder / "db" / "tarvo.db") as db:
        assert db.execute("SELECT COUNT(*) FROM DICOMImages").fetchone() == (1,)

    # The device folder is relative; a stored file named by its absolute path is still on it.
    (stored_file,) = [str(p) for p in (folder / "data").rglob("*.dcm") if p.name != "cut.dcm"]
    assert subprocess.run([tarvo, f"-w{folder}", f"-fd{stored_file}"], **run_here).returncode == 0
    with sqlite3.connect(folder / "db" / "tarvo.db") as db:
        assert db.execute("SELECT COUNT(*) FROM DICOMImages").fetchone() == (0,)
    run = subprocess.run([tarvo, f"-w{folder}", f"-fe{stored_file}"], **run_here)
    assert run.returncode == 0, run.stdout + run.stderr
    with sqlite3.connect(folder / "db" / "tarvo.db") as db:
        assert db.execute("SELECT COUNT(*) FROM DICOMImages").fetchone() == (1,)


def test_web_request_with_option_like_query_does_not_run_the_option(tarvo, work_folder, free_port):
    instance = make_instance(work_folder, free_port())
    env = dict(os.environ, GATEWAY_INTERFACE="CGI/1.1", QUERY_STRING="-i")
    run = subprocess.run([str(tarvo), "-i"], capture_output=True, text=True, timeout=20, env=env,
                         cwd=instance.folder)
    assert "Initializing Tables" not in run.stdout
    assert run.returncode == 0 and run.stdout.startswith("Content-type: text/html\n\n")
    assert not os.path.exists(instance.database)


def test_file_recompression_round_trip(tarvo, work_folder, free_port):
    pydicom = pytest.importorskip("pydicom")
    from pydicom.data import get_testdata_file
    instance = make_instance(work_folder, free_port())
    original = get_testdata_file("CT_small.dcm")
    file = os.path.join(str(work_folder), "ct.dcm")
    shutil.copy(original, file)
    expected = pydicom.dcmread(original).pixel_array
    # Both spellings of the file operand: with and without the comma.
    for options, syntax in ((["-jc2,"+file], "1.2.840.10008.1.2.4."),
                            (["-jd" + file], "1.2.840.10008.1.2.1"),
                            (["-j-j2," + file], "1.2.840.10008.1.2.4."),
                            (["-jd" + file], "1.2.840.10008.1.2.1"),
                            (["-jc2" + file], "1.2.840.10008.1.2.4.")):
        run = run_tarvo(tarvo, instance, "-v", *options)
        assert run.returncode == 0, run.stdout + run.stderr
        converted = pydicom.dcmread(file)
        assert converted.file_meta.TransferSyntaxUID.startswith(syntax), options
        if syntax == "1.2.840.10008.1.2.1":
            assert (converted.pixel_array == expected).all(), options
    out = os.path.join(str(work_folder), "plain.dcm")
    run = run_tarvo(tarvo, instance, "-v", "-nu", file, out)
    assert run.returncode == 0, run.stdout + run.stderr
    assert (pydicom.dcmread(out).pixel_array == expected).all()
    run = run_tarvo(tarvo, instance, "-v", "-j-j2," + file + ".missing")
    assert run.returncode == 1


# The codec libraries are loaded at the first frame of their kind, not as the program starts:
# with one of them unloadable (an empty file found first on the library path) the program still
# starts, and a compression that needs it fails, names the library and leaves the file.
@pytest.mark.parametrize("option, library", [("-jc2,", "libgdcmjpeg16.so.3.0"),
                                             ("-j-jk,", "libopenjp2.so.7")])
def test_a_codec_library_that_cannot_load_is_named_when_first_needed(tarvo, work_folder, free_port,
                                                                      option, library):
    pytest.importorskip("pydicom")
    from pydicom.data import get_testdata_file
    instance = make_instance(work_folder, free_port())
    broken = os.path.join(str(work_folder), "broken-libraries")
    os.makedirs(broken)
    open(os.path.join(broken, library), "wb").close()
    instance.env["LD_LIBRARY_PATH"] = broken
    file = os.path.join(str(work_folder), "ct.dcm")
    shutil.copy(get_testdata_file("CT_small.dcm"), file)
    with open(file, "rb") as original:
        before = original.read()
    run = run_tarvo(tarvo, instance, "-v", option + file)
    assert run.returncode == 1, run.stdout + run.stderr
    assert f"cannot load {library}" in run.stdout + run.stderr
    with open(file, "rb") as kept:
        assert kept.read() == before


def test_start_up_lua_file_runs_before_serving(tarvo, work_folder, free_port, processes):
    instance = make_instance(work_folder, free_port())
    with open(os.path.join(instance.folder, "tarvo.lua"), "w") as f:
        f.write("print('start', arg[1] ~= nil)\n")
    server = start_server(tarvo, instance, processes)
    assert "start\ttrue" in processes.output(server)


@pytest.mark.parametrize("kind", ["postgres", "mariadb"])
def test_tables_and_serving_on_a_database_server(tarvo, work_folder, free_port, processes,
                                                 request, kind):
    database = request.getfixturevalue(f"{kind}_server")
    instance = make_instance(work_folder, free_port())
    text = open(instance.ini).read()
    text = re.sub(r"(?m)^SqLite\s*=.*$", "SqLite = 0\n" + ("Postgres = 1" if kind == "postgres"
                                                          else "Mysql = 1"), text)
    for key, value in (("SQLServer", database.database), ("Username", database.user),
                       ("Password", database.password),
                       ("SQLHost", f"{database.host}:{database.port}")):
        text = re.sub(rf"(?m)^{key}\s*=.*$", f"{key} = {value}", text)
    open(instance.ini, "w").write(text)
    run = run_tarvo(tarvo, instance, "-v", "-i")
    assert run.returncode == 0, run.stdout + run.stderr
    run = run_tarvo(tarvo, instance, "-v", "-o")
    assert run.returncode == 0, run.stdout + run.stderr
    server = start_server(tarvo, instance, processes)
    # The server listens first and says which database it uses once it has connected.
    line = ("Database type: native PostGres connection" if kind == "postgres"
            else "Database type: native MySQL connection")
    deadline = time.monotonic() + 20
    while line not in processes.output(server) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert line in processes.output(server)
    env = dict(os.environ, TCP_NODELAY="1")
    for _ in range(3):
        echo = subprocess.run(["echoscu", "-aec", "TARVO", "127.0.0.1", str(instance.port)],
                              env=env, capture_output=True, timeout=30)
        assert echo.returncode == 0


def test_console_test_and_port_option(tarvo, work_folder, free_port, processes):
    instance = make_instance(work_folder, free_port())
    run = run_tarvo(tarvo, instance, "/v", "-t")
    assert run.returncode == 0
    assert "If you can read this, the console communication is OK" in run.stdout
    assert run.stdout.count("This is a very long text output for testing -- ") == 6
    # -l after -v: the console goes to the file, the debug log stays on standard output.
    log_file = os.path.join(str(work_folder), "t.log")
    run = run_tarvo(tarvo, instance, "-V", "-l" + log_file, "-t")
    assert "console communication is OK" in open(log_file).read()
    assert "systemdebug output" in run.stdout and "console communication" not in run.stdout
    run = run_tarvo(tarvo, instance, "-X")
    assert run.returncode == 1 and "Usage:" in run.stderr
    port = free_port()
    server = processes.start([tarvo, f"-w{instance.folder}", "-v", f"-p{port}"],
                             cwd=instance.folder)
    assert wait_for_port(port, process=server), processes.output(server)


# Each broken line, where an operator writes it, and the start of the message it must give.
BROKEN_INI_LINES = [
    ("no =", "MAGDevice0   data/", "[sscscp]", "'MAGDevice0   data/' is neither a comment"),
    ("no ]", "[sscscp", None, "'[sscscp' is no section header: it lacks its ']'"),
    ("no number", "SqLite = yes", "SqLite",
     "SqLite = yes is no number: write 1; until then SqLite keeps its default"),
    ("main key under [lua]", "Postgres = 1", None,
     "Postgres under [lua] does nothing: [lua] holds only event scripts"),
]


@pytest.mark.parametrize("what, line, after, message", BROKEN_INI_LINES,
                         ids=[case[0] for case in BROKEN_INI_LINES])
def test_a_broken_ini_line_is_named_at_start(tarvo, work_folder, free_port, processes, what,
                                            line, after, message):
    instance = make_instance(work_folder, free_port())
    with open(instance.ini) as f:
        text = f.read()
    if after == "SqLite":  # the key's own line, changed
        text = re.sub(r"(?m)^SqLite\s*=.*$", line, text, count=1)
    elif after:  # below the header
        text = text.replace(after + "\n", after + "\n" + line + "\n", 1)
    else:  # appended, as a user adds to the end of the file
        text += "\n[lua]\nImportConverter0 = print(1)\n" + line + "\n"
    with open(instance.ini, "w") as f:
        f.write(text)
    number = text.splitlines().index(line) + 1
    server = start_server(tarvo, instance, processes, wait=what != "no number")
    expected = f"*** {instance.ini} line {number}: {message}"
    deadline = time.monotonic() + 20
    while expected not in processes.output(server) and time.monotonic() < deadline:
        time.sleep(0.1)
    lines = processes.output(server).splitlines()
    mistakes = [l for l in lines if "dicom.ini line" in l]
    assert len(mistakes) == 1 and mistakes[0].startswith(expected), processes.output(server)
    # Before the server says that it runs, and counted.
    counted = lines.index(f"1 line of {instance.ini} was not understood; see above")
    assert lines.index(mistakes[0]) < counted
    if what != "no number":
        assert counted < next(i for i, l in enumerate(lines) if "running as threaded server" in l)


def sample_in(folder):
    sample = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm"
    copy = os.path.join(folder, "sample.dcm")
    shutil.copy(sample, copy)
    return copy


def store_sample(instance, sample):
    return subprocess.run(["storescu", "-aec", "TARVO", "127.0.0.1", str(instance.port), sample],
                          capture_output=True, text=True, timeout=60, cwd=instance.folder,
                          env=dict(os.environ, TCP_NODELAY="1"))


# A device folder that the configuration loses after images were stored there: no store,
# not even the rewrite of an image already stored, goes anywhere else, and what cannot be found
# is named with its whole path.
def test_a_lost_device_folder_is_said_at_start_and_keeps_every_store_out(
        tarvo, dcmtk, work_folder, free_port, processes):
    instance = make_instance(work_folder, free_port())
    assert run_tarvo(tarvo, instance, "-i").returncode == 0
    sample = sample_in(work_folder)
    server = start_server(tarvo, instance, processes)
    assert store_sample(instance, sample).returncode == 0
    processes.stop(server)
    data = os.path.join(instance.folder, "data")
    (stored,) = [os.path.join(d, f) for d, _, fs in os.walk(data) for f in fs if f.endswith(".dcm")]

    # The '=' forgotten: the folder is gone from the configuration.
    with open(instance.ini) as f:
        text = re.sub(r"(?m)^MAGDevice0\s*=\s*", "MAGDevice0             ", f.read())
    with open(instance.ini, "w") as f:
        f.write(text)
    server = start_server(tarvo, instance, processes)
    resent = store_sample(instance, sample)
    assert resent.returncode != 0 or "Failure" in resent.stdout + resent.stderr
    processes.stop(server)
    output = processes.output(server)
    assert "*** Nothing stored: MAG0 has no folder (MAGDevice0 is missing or empty" in output
    assert "Rewritten file" not in output, output
    assert not os.path.exists(os.path.join(instance.folder, "NULL"))

    # The folder named but not there (unmounted, renamed): said at start with its whole path,
    # before the server says that it runs, and a retrieve names the file it misses.
    with open(instance.ini) as f:
        text = re.sub(r"(?m)^MAGDevice0 +", "MAGDevice0 = ", f.read())
    with open(instance.ini, "w") as f:
        f.write(text)
    os.rename(data, data + ".away")
    receiver = free_port()
    ae_map = os.path.join(instance.folder, "acrnema.map")
    with open(ae_map) as f:
        text = re.sub(r"(?m)^(STORESCP\s+127\.0\.0\.1\s+)\d+", rf"\g<1>{receiver}", f.read())
    with open(ae_map, "w") as f:
        f.write(text)
    server = start_server(tarvo, instance, processes)
    received = os.path.join(work_folder, "received")
    os.makedirs(received)
    moved = subprocess.run(
        ["movescu", "-P", "-aec", "TARVO", "-aet", "STORESCP", "-aem", "STORESCP", "--port",
         str(receiver), "-od", received, "-k", "QueryRetrieveLevel=PATIENT",
         "-k", "PatientID=1CT1", "127.0.0.1", str(instance.port)],
        capture_output=True, text=True, timeout=60, env=dict(os.environ, TCP_NODELAY="1"))
    processes.stop(server)
    lines = processes.output(server).splitlines()
    said = next(i for i, l in enumerate(lines) if l.startswith(f"*** MAG0 folder {data}/ "))
    assert "does not exist: it is made now, empty, and images stored there before cannot be " \
        "found until it is back" in lines[said], lines[said]
    assert said < next(i for i, l in enumerate(lines) if "running as threaded server" in l)
    assert f"(no file at {stored})" in processes.output(server), (moved.stdout, lines)


def test_a_missing_device_folder_refuses_to_store_and_says_so(tarvo, dcmtk, work_folder,
                                                              free_port, processes):
    instance = make_instance(work_folder, free_port())
    with open(instance.ini) as f:
        text = re.sub(r"(?m)^MAGDevice0\s*=.*\n", "", f.read())
    with open(instance.ini, "w") as f:
        f.write(text)
    assert run_tarvo(tarvo, instance, "-i").returncode == 0
    server = start_server(tarvo, instance, processes)
    sample = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm"
    stored = subprocess.run(["storescu", "-aec", "TARVO", "127.0.0.1", str(instance.port),
                             sample], capture_output=True, text=True, timeout=60,
                            cwd=instance.folder, env=dict(os.environ, TCP_NODELAY="1"))
    assert stored.returncode != 0 or "Failure" in stored.stdout + stored.stderr
    processes.stop(server)
    output = processes.output(server)
    assert "MAGDevice0 is missing from [sscscp]" in output
    assert "*** Nothing stored: MAG0 has no folder (MAGDevice0 is missing or empty" in output
    assert not os.path.exists(os.path.join(instance.folder, "NULL"))


def test_the_command_client_says_why_a_command_was_not_done(tarvo, work_folder, free_port,
                                                            processes):
    instance = make_instance(work_folder, free_port())
    assert run_tarvo(tarvo, instance, "-i").returncode == 0
    # Nothing listens yet.
    run = run_tarvo(tarvo, instance, "--display_status:")
    assert run.returncode == 1
    assert run.stderr == (f"***Server command not done: no server answers at 127.0.0.1 port "
                          f"{instance.port}\n")
    # The SOP list names other calling titles: the server says whom it refused and why.
    sop_list = os.path.join(instance.folder, "tarvosop.lst")
    with open(sop_list, "a") as f:
        f.write("OTHER OTHER RemoteAE\n")
    server = start_server(tarvo, instance, processes)
    run = run_tarvo(tarvo, instance, "--display_status:")
    assert run.returncode == 1 and "refused the calling AE title TARVO (MyACRNema)" in run.stderr
    assert (f"***Calling AE title not accepted: 'TARVO' from 127.0.0.1 is not a RemoteAE entry "
            f"of {sop_list}") in processes.output(server)
    processes.stop(server)
    # The host is not an instructing peer: refused, not answered as if done.
    os.unlink(sop_list)
    shutil.copy(os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))), "config", "tarvosop.lst"), sop_list)
    with open(instance.ini) as f:
        text = f.read().replace("[sscscp]\n", "[sscscp]\nInstructingPeers = 10.1.2.3\n", 1)
    with open(instance.ini, "w") as f:
        f.write(text)
    server = start_server(tarvo, instance, processes)
    run = run_tarvo(tarvo, instance, "--display_status:")
    assert run.returncode == 1 and "refused the command" in run.stderr, run.stderr
    processes.stop(server)

    # A command that the server runs and that fails: the server's reason, and exit code 1.
    with open(instance.ini) as f:
        text = f.read().replace("InstructingPeers = 10.1.2.3\n", "", 1)
    with open(instance.ini, "w") as f:
        f.write(text)
    start_server(tarvo, instance, processes)
    outside = os.path.join(work_folder, "outside.dcm")
    shutil.copy("/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm", outside)
    run = run_tarvo(tarvo, instance, f"--anonymize:STUDY7,{outside}")
    assert run.returncode == 1, (run.stdout, run.stderr)
    assert run.stderr == ("***Server command failed; the server said:\n"
                          "***File to modify does not exist or is not on a MAG device: "
                          f"{outside}\n"), run.stderr
    # One that works still ends as before.
    run = run_tarvo(tarvo, instance, "--display_status:")
    assert run.returncode == 255 and run.stderr == "", run.stderr


def test_the_program_finds_an_instance_it_runs_in(tarvo, work_folder, free_port):
    # Started by path from the instance's folder, without -w, as the docs show it.
    instance = make_instance(work_folder, free_port())
    here = dict(cwd=instance.folder, capture_output=True, text=True, timeout=60)
    run = subprocess.run([str(tarvo), "-d"], **here)
    assert run.returncode == 0 and "Free space on MAG   Device 0 := " in run.stdout, run.stdout
    elsewhere = work_folder / "elsewhere"
    elsewhere.mkdir()
    run = subprocess.run([str(tarvo), "-d"], **dict(here, cwd=elsewhere))
    assert run.returncode == 1
    assert "name the instance's folder with -wFOLDER" in run.stdout


def test_file_import_names_files_by_the_c_value_or_the_crc_of_its_text(tarvo, work_folder,
                                                                       free_port):
    from helpers.store_peers import make_image, stored_files
    images = work_folder / "images"
    images.mkdir()
    one, two = (make_image(str(images / name), "PATFA", "1.2.826.0.1.3.14",
                           "1.2.826.0.1.3.14.1", 1) for name in ("one.dcm", "two.dcm"))
    counters = {}
    for run_name, path, options in (("a", one, []), ("b", one, []), ("c", two, []),
                                    ("d", one, ["-c4660"])):
        folder = work_folder / run_name
        folder.mkdir()
        instance = make_instance(folder, free_port())
        assert run_tarvo(tarvo, instance, "-i").returncode == 0
        added = run_tarvo(tarvo, instance, *options, f"-fa{path}")
        assert added.returncode == 0, added.stdout + added.stderr
        (kept,) = stored_files(instance.data)
        counters[run_name] = os.path.basename(kept)[-8:-4]  # the name's last four hex digits
    assert counters["a"] == counters["b"] != counters["c"]
    assert counters["d"] == "1234"
