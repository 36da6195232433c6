"""The README's walk-through, run as it is printed: its command blocks are read from
README.md, so the test fails as soon as the text and the program part ways. Only the ports
and paths of this machine's test instance are put in place of the ones it names."""

import io
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

import pydicom
import pytest

from helpers.databases import _drop_root, postgres_binaries
from helpers.instance import make_instance, run_tarvo, start_server
from helpers.store_peers import find, store

README = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "README.md")
SAMPLE = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm"
SERVER_PORT, RECEIVER_PORT = "11112", "11113"


def blocks(heading, language):
    """The fenced `language` blocks of the README section that starts with `heading`."""
    with open(README) as f:
        text = f.read()
    start = text.index(f"\n## {heading}\n")
    end = text.find("\n## ", start + 1)
    section = text[start:end if end >= 0 else len(text)]
    return re.findall(rf"```{language}\n(.*?)```", section, re.S)


def run_block(script, cwd, env, timeout=120):
    """Runs a block with bash, stopping at the first failing command."""
    return subprocess.run(["bash", "-e", "-c", script], cwd=cwd, env=env, timeout=timeout,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          errors="replace")


def set_keys(instance, keys):
    """Sets each of `keys` in the instance's dicom.ini, as the README says to."""
    with open(instance.ini) as f:
        text = f.read()
    for key, value in keys.items():
        text, count = re.subn(rf"(?mi)^{key}\s*=.*$", f"{key} = {value}", text)
        if count == 0:
            text = text.replace("[sscscp]\n", f"[sscscp]\n{key} = {value}\n", 1)
    with open(instance.ini, "w") as f:
        f.write(text)


def point_receiver_at(instance, port):
    """The instance's STORESCP entry of the AE title map, moved to `port`."""
    path = os.path.join(instance.folder, "acrnema.map")
    with open(path) as f:
        text = f.read()
    text, count = re.subn(rf"(?m)^(STORESCP\s+127\.0\.0\.1\s+){RECEIVER_PORT}\b",
                          rf"\g<1>{port}", text)
    assert count == 1, "config/acrnema.map no longer places STORESCP where the README says"
    with open(path, "w") as f:
        f.write(text)


def add_as_printed(instance, settings):
    """Adds a README ini block where the README says: its main-section keys (the lines before
    its first section header) under [sscscp], its sections at the end of the file."""
    head, _, sections = settings.partition("\n[")
    with open(instance.ini) as f:
        text = f.read()
    text = text.replace("[sscscp]\n", "[sscscp]\n" + head.strip() + "\n", 1)
    if sections:
        text += "\n[" + sections
    with open(instance.ini, "w") as f:
        f.write(text)


def run_as_printed(script, tarvo, work_folder, free_port, processes, settings="", times=1):
    """Runs a README block `times` times in a folder of its own against a fresh server (with
    `settings` added to its dicom.ini) whose STORESCP entry points at a free port, both in
    place of the ports the README names; the runs, and the server's id."""
    server_port, receiver_port = free_port(), free_port()
    instance = make_instance(work_folder, server_port)
    point_receiver_at(instance, receiver_port)
    if settings:
        add_as_printed(instance, settings)
    assert run_tarvo(tarvo, instance, "-i").returncode == 0
    server = start_server(tarvo, instance, processes)
    script = script.replace(SERVER_PORT, str(server_port))
    script = script.replace(RECEIVER_PORT, str(receiver_port))
    user = work_folder / "user"
    user.mkdir()
    env = {k: v for k, v in os.environ.items() if k != "TCP_NODELAY"}
    runs = []
    for _ in range(times):
        run = run_block(script, user, env)
        assert run.returncode == 0, run.stdout + run.stderr
        runs.append(run)
    return runs, server


@pytest.fixture
def sample():
    if not os.path.exists(SAMPLE):
        pytest.skip(f"{SAMPLE} is not installed")
    return pydicom.dcmread(SAMPLE, stop_before_pixels=True)


def test_the_first_store_find_and_move_work_as_printed(tarvo, dcmtk, sample, work_folder,
                                                      free_port, processes):
    (script,) = blocks("A first store, find and move", "sh")
    assert SAMPLE in script and SERVER_PORT in script and RECEIVER_PORT in script
    (run,), _ = run_as_printed(script, tarvo, work_folder, free_port, processes)
    output = run.stdout + run.stderr
    user = work_folder / "user"

    # findscu printed the study; movescu received the image, whole; ls listed it.
    assert str(sample.PatientName) in output and sample.StudyInstanceUID in output
    received = os.listdir(user / "received")
    assert len(received) == 1 and received[0] in run.stdout
    got = pydicom.dcmread(str(user / "received" / received[0]))
    original = pydicom.dcmread(SAMPLE)
    assert got.SOPInstanceUID == original.SOPInstanceUID
    assert got.PixelData == original.PixelData


@pytest.mark.parametrize("back_end", ["postgres", "mariadb"])
def test_moving_the_index_to_a_database_server_keeps_the_archive(
        request, back_end, tarvo, dcmtk, sample, work_folder, free_port, processes):
    (settings,) = blocks("When one machine's SQLite is outgrown", "ini")
    (commands,) = blocks("When one machine's SQLite is outgrown", "sh")[-1:]
    server = request.getfixturevalue(f"{back_end}_server")

    # An archive on SQLite, as scripts/run makes it, with one image.
    port = free_port()
    instance = make_instance(work_folder, port)
    assert run_tarvo(tarvo, instance, "-i").returncode == 0
    first = start_server(tarvo, instance, processes)
    acknowledged, failed, run = store(dcmtk, port, [SAMPLE])
    assert acknowledged == [SAMPLE], run.stdout + run.stderr
    processes.stop(first)

    # The README's keys, with this test's server in place of its names.
    keys = dict(re.findall(r"(?m)^(\w+)\s*=\s*(.*?)\s*$", settings))
    assert keys.pop("Postgres") == "1"
    keys["Postgres" if back_end == "postgres" else "Mysql"] = "1"
    keys.update(SQLServer=server.database, SQLHost=f"127.0.0.1:{server.port}",
                Username=server.user, Password=server.password)
    set_keys(instance, keys)

    # Regenerate as printed, from the instance folder in place of var/.
    regenerate = commands.splitlines()[0]
    assert regenerate.startswith("(cd var && ../build/release/tarvo ")
    regenerate = regenerate.replace("cd var", f"cd {instance.folder}").replace(
        "../build/release/tarvo", str(tarvo))
    run = run_block(regenerate, work_folder, instance.env)
    assert run.returncode == 0, run.stdout + run.stderr

    start_server(tarvo, instance, processes)
    found = find(dcmtk, port, work_folder, "-S",
                 ["QueryRetrieveLevel=STUDY", f"PatientID={sample.PatientID}", "StudyInstanceUID"])
    assert [d.StudyInstanceUID for d in found] == [sample.StudyInstanceUID]


def test_a_database_cluster_of_ones_own_serves_without_root(tarvo, work_folder, free_port):
    (cluster,) = blocks("When one machine's SQLite is outgrown", "sh")[:1]
    (settings,) = blocks("When one machine's SQLite is outgrown", "ini")
    if not postgres_binaries():
        pytest.skip("PostgreSQL is not installed")
    assert "sudo" not in cluster and "5432" in cluster
    port = str(free_port())
    # A home of its own for the account the block runs as (never root: initdb refuses).
    home = tempfile.mkdtemp(prefix="tarvo-readme-pg-")
    identity, account = _drop_root()
    if account:
        os.chown(home, account.pw_uid, account.pw_gid)
    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    try:
        run = subprocess.run(["bash", "-e", "-c", cluster.replace("5432", port)], cwd=home,
                             env=env, timeout=180, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, **identity)
        assert run.returncode == 0, run.stdout + run.stderr
        # The README's keys reach that cluster: the database test passes on it.
        instance = make_instance(work_folder, free_port())
        keys = dict(re.findall(r"(?m)^(\w+)\s*=\s*(.*?)\s*$", settings))
        keys["SQLHost"] = keys["SQLHost"].replace("5432", port)
        set_keys(instance, keys)
        run = run_tarvo(tarvo, instance, "-v", "-o")
        assert run.returncode == 0, run.stdout + run.stderr
    finally:
        pg_ctl = os.path.join(postgres_binaries(), "pg_ctl")
        subprocess.run([pg_ctl, "-D", os.path.join(home, "tarvo-pg"), "-m", "immediate",
                        "stop"], env=env, capture_output=True, timeout=60, **identity)
        shutil.rmtree(home, ignore_errors=True)


def test_the_first_forward_and_script_work_as_printed(tarvo, dcmtk, sample, work_folder,
                                                      free_port, processes):
    (settings,) = blocks("A first forward and a first script", "ini")
    (script,) = blocks("A first forward and a first script", "sh")
    # Three times in a row: each run starts its receiver anew and gets the image forwarded
    # again (its folder starts empty), not held for the retry.
    started = time.monotonic()
    runs, server = run_as_printed(script, tarvo, work_folder, free_port, processes, settings,
                                  times=3)
    assert time.monotonic() - started < 60
    user = work_folder / "user"
    for run in runs:
        assert "Seen by tarvo" in run.stdout, run.stdout + run.stderr
    (received,) = os.listdir(user / "forwarded")
    got = pydicom.dcmread(str(user / "forwarded" / received))
    assert got.SOPInstanceUID == sample.SOPInstanceUID
    assert got.InstitutionName == "Seen by tarvo"
    # The keys went where the README says: nothing in dicom.ini was reported, nothing failed.
    log = processes.output(server)
    assert "dicom.ini line" not in log and "Forward failed" not in log, log


def scripts_run_in(folder, tarvo, port):
    """A copy of the repository's scripts/run that serves `folder`/var from config/ as shipped
    (TCPPort set to `port`), with the program already built: set-up and the build are stubs,
    everything after them is the script as written."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    (folder / "scripts").mkdir(parents=True)
    shutil.copy(os.path.join(root, "scripts", "run"), folder / "scripts" / "run")
    (folder / "scripts" / "setup").write_text("#!/bin/sh\n")
    (folder / "scripts" / "setup").chmod(0o755)
    shutil.copytree(os.path.join(root, "config"), folder / "config")
    ini = folder / "config" / "dicom.ini"
    ini.write_text(re.sub(r"(?m)^TCPPort\s*=.*$", f"TCPPort = {port}", ini.read_text()))
    (folder / "build" / "release").mkdir(parents=True)
    os.symlink(tarvo, folder / "build" / "release" / "tarvo")
    (folder / "bin").mkdir()
    (folder / "bin" / "cmake").write_text("#!/bin/sh\n")
    (folder / "bin" / "cmake").chmod(0o755)
    return dict(os.environ, PATH=f"{folder / 'bin'}:{os.environ['PATH']}")


def serve_until_ready(folder, env, wanted, timeout=60):
    """Starts scripts/run in a session of its own; the process and its lines up to the first
    that holds `wanted` (all of them when it ends first)."""
    run = subprocess.Popen([str(folder / "scripts" / "run")], cwd=folder, env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, start_new_session=True)
    lines, deadline = [], time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = run.stdout.readline()
        if not line:
            break
        lines.append(line.rstrip("\n"))
        if wanted in line:
            break
    return run, lines


def interrupt(run):
    """Ctrl-C, as the terminal sends it to the whole group."""
    os.killpg(run.pid, signal.SIGINT)
    run.communicate(timeout=30)


@pytest.mark.skipif(not (shutil.which("lighttpd") or os.path.exists("/usr/sbin/lighttpd")),
                    reason="lighttpd is not installed")
def test_scripts_run_serves_the_shipped_instance_and_keeps_its_web_port(tarvo, dcmtk, sample,
                                                                        work_folder, free_port):
    port = free_port()
    env = scripts_run_in(work_folder, tarvo, port)
    run, lines = serve_until_ready(work_folder, env, "run: web pages at")
    try:
        assert lines and lines[-1].startswith("run: web pages at"), lines
        # "serving" comes only once the server says it listens.
        running = next(i for i, l in enumerate(lines) if "is running as threaded server" in l)
        assert any(l.startswith("run: serving") for l in lines[running:]), lines
        assert not any(l.startswith("run: serving") for l in lines[:running]), lines
        page = lines[-1].split()[-1]
        with urllib.request.urlopen(page, timeout=30) as answer:
            top = answer.read().decode("latin-1")
        assert "<IMG SRC='/pinewood.jpg'" in top
        web_root = page.split("/cgi-bin/")[0]
        for picture in ("pinewood.jpg", "loading.jpg"):  # the logo, the viewer's placeholder
            with urllib.request.urlopen(web_root + "/" + picture, timeout=30) as answer:
                assert answer.read(3) == b"\xff\xd8\xff", picture  # a JPEG
        # Both image lists link to this site, port included, and every link fetches the image.
        stored = dcmtk.run("storescu", "-aec", "TARVO", "127.0.0.1", str(port), SAMPLE)
        assert stored.returncode == 0, stored.stderr
        series = f"{sample.PatientID}:{sample.SeriesInstanceUID}"
        for mode, separator in (("imagelisturls", "\n"), ("imagelisthttp", "*")):
            query = urllib.parse.urlencode({"mode": mode, "series": series})
            with urllib.request.urlopen(f"{page}?{query}", timeout=30) as answer:
                links = [l for l in answer.read().decode().strip("\0 \n").split(separator) if l]
            assert len(links) == 1, (mode, links)
            assert links[0].startswith(web_root + "/"), (mode, links)
            with urllib.request.urlopen(links[0], timeout=30) as answer:
                got = pydicom.dcmread(io.BytesIO(answer.read()))
            assert got.SOPInstanceUID == sample.SOPInstanceUID, mode
        # The device folder's working files are not served.
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(web_root + "/mag0/printer_files/", timeout=30)
        assert refused.value.code == 403
        # The files the pages and downloads use came along.
        var = work_folder / "var"
        for name in ("zip.cq", "anonymize_script.cq", "lua/anonymize_script.lua"):
            assert (var / name).is_file(), name
    finally:
        interrupt(run)
    for ended in (port, int(page.split(":")[2].split("/")[0])):
        with socket.socket() as probe:
            assert probe.connect_ex(("127.0.0.1", ended)) != 0, (
                f"port {ended} still served (DICOM port {port})",
                subprocess.run(["ss", "-ltnp"], capture_output=True, text=True).stdout)

    # The next run serves the pages at the same port.
    run, lines = serve_until_ready(work_folder, env, "run: web pages at")
    interrupt(run)
    assert lines[-1] == f"run: web pages at {page}", lines

    # A port that another program holds gives the server's bind error and no "serving".
    with socket.socket() as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as a server binds
        holder.bind(("0.0.0.0", port))
        holder.listen(1)
        run, lines = serve_until_ready(work_folder, env, "run: serving", timeout=30)
        run.communicate(timeout=30)
    assert run.returncode == 1, lines
    assert any(f"Cannot listen on port {port}" in l and "TCPPort in" in l for l in lines), lines
    assert not any(l.startswith("run: serving") for l in lines), lines
