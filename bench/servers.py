"""The servers that the benchmark measures: tarvo and DCMTK's storescp and dcmqrscp.

Each server runs on a free loopback port in a folder of its own, with TCP_NODELAY=1 in its
environment like the clients. `stop()` ends only the process that was started here, by its
pid, and the processes it started in turn (a wrapper such as strace or perf keeps the server
as its child and may leave it running when it is stopped itself): the children first, each
by its pid, first politely, then by force after a bounded wait.
"""

import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import time

START_TIMEOUT = 20.0
STOP_TIMEOUT = 10.0


class NotAvailable(Exception):
    """The side of a workload that cannot run (yet); the text says why."""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def environment(**extra):
    env = dict(os.environ)
    env["TCP_NODELAY"] = "1"
    env.update(extra)
    return env


def wait_for_port(port, process, timeout=START_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def peak_rss_kib(pid):
    """The high-water mark of a running process's resident memory, from /proc."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def descendants(pid):
    """The ids of the processes below `pid` (children, their children, ...), from /proc."""
    found, queue = [], [pid]
    while queue:
        parent = queue.pop()
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{parent}/task/{task}/children") as file:
                    children = [int(child) for child in file.read().split()]
            except OSError:
                continue
            found.extend(children)
            queue.extend(children)
    return found


def running(pid):
    """True while `pid` exists and is not a zombie waiting for its parent."""
    try:
        with open(f"/proc/{pid}/stat") as file:
            return file.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def end_processes(pids, timeout=STOP_TIMEOUT):
    """Sends SIGTERM to each of `pids`, then SIGKILL to those still running after `timeout`."""
    for signal_number in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, signal_number)
            except OSError:
                pass
        deadline = time.monotonic() + timeout
        while any(running(pid) for pid in pids) and time.monotonic() < deadline:
            time.sleep(0.02)
        pids = [pid for pid in pids if running(pid)]
        if not pids:
            return


def tail(path, lines=5):
    try:
        with open(path, errors="replace") as file:
            return " | ".join(file.read().strip().splitlines()[-lines:])
    except OSError:
        return ""


class Server:
    """One running server program; `title` is the AE title it answers to."""

    name = "server"
    title = "ANY-SCP"

    def title_for(self, data_set):
        """The AE title that holds `data_set` (a folder of the generated data)."""
        return self.title

    def __init__(self, folder):
        self.folder = folder
        self.port = free_port()
        self.process = None
        self.log = os.path.join(folder, "server.log")

    def command(self):
        raise NotImplementedError

    def start(self):
        os.makedirs(self.folder, exist_ok=True)
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen(self.command(), cwd=self.folder, env=environment(),
                                            stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=subprocess.STDOUT)
        if not wait_for_port(self.port, self.process):
            self.stop()
            raise NotAvailable(f"{self.name} did not start: {tail(self.log)}")
        return self

    def peak_rss_kib(self):
        return peak_rss_kib(self.process.pid) if self.process else None

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        # What a wrapper started goes first, while the wrapper can still be asked who it is.
        end_processes(descendants(self.process.pid))
        if self.process.poll() is not None:
            return
        self.process.terminate()
        try:
            self.process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=STOP_TIMEOUT)


class StoreSCP(Server):
    """DCMTK's storescp in one of its modes: plain, --fork, --bit-preserving or --ignore."""

    def __init__(self, folder, mode=None):
        super().__init__(folder)
        self.mode = mode
        self.verbose = mode == "--ignore"  # the log then counts what arrived
        self.name = "storescp" + (f" {mode}" if mode else "")
        self.output = os.path.join(folder, "received")

    def command(self):
        os.makedirs(self.output, exist_ok=True)
        options = (self.mode.split() if self.mode else []) + (["-v"] if self.verbose else [])
        return ["storescp", *options, "-od", self.output, str(self.port)]

    def received(self):
        """Store requests seen so far (verbose mode only)."""
        with open(self.log, "rb") as log:
            return log.read().count(b"Received Store Request")

    def stored(self):
        count = 0
        for _root, _dirs, files in os.walk(self.output):
            count += len(files)
        return count


class DcmQRSCP(Server):
    """DCMTK's dcmqrscp with a configuration and an index of its own in `folder`."""

    name = "dcmqrscp"
    title = "BENCHQR"
    # dcmqrscp keeps at most 500 studies in one storage area, so the CT study gets an area
    # and an AE title of its own.
    AREAS = {"tinya": "BENCHQR", "ct": "BENCHQRCT"}

    def title_for(self, data_set):
        return self.AREAS[data_set]

    def __init__(self, folder, move_destinations):
        super().__init__(folder)
        self.config = os.path.join(folder, "dcmqrscp.cfg")
        self.move_destinations = move_destinations  # title -> port

    def command(self):
        hosts = "".join(f"dest{index} = ({title}, 127.0.0.1, {port})\n"
                        for index, (title, port) in enumerate(self.move_destinations.items()))
        with open(self.config, "w") as config:
            config.write(f"NetworkTCPPort = {self.port}\n"
                         "MaxPDUSize = 16384\n"
                         "MaxAssociations = 16\n"
                         "HostTable BEGIN\n" + hosts + "HostTable END\n"
                         "VendorTable BEGIN\nVendorTable END\n"
                         "AETable BEGIN\n"
                         + self.areas() +
                         "AETable END\n")
        return ["dcmqrscp", "-c", self.config, str(self.port)]

    def areas(self):
        lines = ""
        for data_set, title in self.AREAS.items():
            storage = os.path.join(self.folder, data_set)
            os.makedirs(storage, exist_ok=True)
            lines += f"{title} {storage} RW (500, 1024mb) ANY\n"
        return lines


class Tarvo(Server):
    """tarvo serving a fresh instance: a copy of the shipped config/ with an empty SQLite
    database, started in its folder so that the configuration's relative paths land there.
    The port is given on the command line; the AE title map gains the benchmark's move
    destinations; `settings` (another database back end) replace keys of dicom.ini.
    Nothing else of the shipped configuration changes."""

    name = "tarvo"
    title = "TARVO"

    def __init__(self, folder, program, config, move_destinations, settings=None):
        super().__init__(folder)
        self.program = program
        self.config = config
        self.move_destinations = move_destinations
        self.settings = settings or {}
        self.initialise = True  # False: the folder already holds an instance to serve
        self.wrapper = []  # a command that runs the server, e.g. for a diagnosis
        self.sections = ""  # text added at the end of dicom.ini (a [lua] section, say)
        self.map_lines = ()  # further lines of acrnema.map
        self.folders = ()  # folders made inside the instance before it starts

    def apply_settings(self):
        path = os.path.join(self.folder, "dicom.ini")
        with open(path) as ini:
            text = ini.read()
        for key, value in self.settings.items():
            # The first occurrence of a key wins, so the line is replaced where it stands.
            text, found = re.subn(rf"(?mi)^{key}\s*=.*$", f"{key} = {value}", text, count=1)
            if not found:
                text = re.sub(r"(?mi)^\[sscscp\]\s*$", f"[sscscp]\n{key} = {value}", text,
                              count=1)
        with open(path, "w") as ini:
            ini.write(text + self.sections)

    def prepare(self):
        if not os.path.exists(self.program):
            raise NotAvailable(f"{self.program} is not built")
        shutil.copytree(self.config, self.folder, dirs_exist_ok=True)
        self.apply_settings()
        os.makedirs(os.path.join(self.folder, "data"), exist_ok=True)
        os.makedirs(os.path.join(self.folder, "db"), exist_ok=True)  # the shipped SQLite file
        with open(os.path.join(self.folder, "acrnema.map"), "a") as amap:
            for title, port in self.move_destinations.items():
                amap.write(f"\n{title} 127.0.0.1 {port} un\n")
            for line in self.map_lines:
                amap.write(f"\n{line}\n")
        for folder in self.folders:
            os.makedirs(os.path.join(self.folder, folder), exist_ok=True)
        init = subprocess.run([self.program, f"-w{self.folder}", "-i"], cwd=self.folder,
                              env=environment(), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)
        if init.returncode != 0:
            raise NotAvailable(f"tarvo -i failed: {(init.stdout + init.stderr).strip()[-300:]}")

    def command(self):
        return [*self.wrapper, self.program, f"-w{self.folder}", f"-p{self.port}"]

    def start(self):
        if self.initialise:
            self.prepare()
        return super().start()

    def image_rows(self):
        """Rows of the image table, read beside the server; None on another back end."""
        if self.settings.get("SqLite", "1") != "1":
            return None
        with open(os.path.join(self.folder, "dicom.ini")) as ini:
            found = re.search(r"(?mi)^SQLServer\s*=\s*(.*?)\s*$", ini.read())
        database = os.path.join(self.folder, found.group(1)) if found else None
        if not database or not os.path.exists(database):
            return None
        with sqlite3.connect(f"file:{database}?mode=ro", uri=True, timeout=10) as db:
            return db.execute("SELECT COUNT(*) FROM DICOMImages").fetchone()[0]

    def stored_files(self):
        data = os.path.join(self.folder, "data")
        count = 0
        for _root, _dirs, files in os.walk(data):
            count += sum(1 for name in files if not name.startswith("tarvo.db"))
        return count


ORTHANC = "/usr/sbin/Orthanc"
DICOMWEB_PLUGIN = "libOrthancDicomWeb.so"
DICOMWEB_PACKAGE = "orthanc-dicomweb"


def dicomweb_plugin():
    """The path of Orthanc's DICOMweb plugin: an installed one, else the one unpacked into the
    benchmark's cache folder, else that package fetched with `apt-get download` and unpacked
    there with `dpkg -x` (it is never installed). NotAvailable when there is none."""
    cache = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                         "tarvo-bench", DICOMWEB_PACKAGE)
    roots = ["/usr/lib/orthanc", "/usr/share/orthanc/plugins", os.path.join(cache, "usr")]

    def found():
        for root in roots:
            for folder, _dirs, files in os.walk(root):
                for name in sorted(files):
                    if name.startswith(DICOMWEB_PLUGIN):
                        return os.path.join(folder, name)
        return None

    if found():
        return found()
    if not shutil.which("apt-get") or not shutil.which("dpkg"):
        raise NotAvailable(f"no {DICOMWEB_PACKAGE} plugin, and no apt-get to fetch it")
    download = os.path.join(cache, "download")
    os.makedirs(download, exist_ok=True)
    fetched = subprocess.run(["apt-get", "download", DICOMWEB_PACKAGE], cwd=download,
                             capture_output=True, text=True, timeout=300)
    packages = [name for name in os.listdir(download) if name.endswith(".deb")]
    if fetched.returncode != 0 or not packages:
        raise NotAvailable(f"apt-get download {DICOMWEB_PACKAGE} failed: "
                           f"{(fetched.stdout + fetched.stderr).strip()[-200:]}")
    subprocess.run(["dpkg", "-x", os.path.join(download, packages[0]), cache], check=True,
                   timeout=120)
    shutil.rmtree(download, ignore_errors=True)
    if not found():
        raise NotAvailable(f"{packages[0]} holds no {DICOMWEB_PLUGIN}")
    return found()


class Orthanc(Server):
    """Orthanc (the benchmark's peer archive, where it is installed) with its DICOMweb plugin:
    its HTTP server on a free loopback port (`port`), its DICOM server off, its storage and
    index in `folder`."""

    name = "Orthanc"

    def command(self):
        if not os.path.exists(ORTHANC):
            raise NotAvailable("Orthanc is not installed")
        storage = os.path.join(self.folder, "storage")
        config = os.path.join(self.folder, "orthanc.json")
        with open(config, "w") as file:
            json.dump({"Name": "BENCH", "StorageDirectory": storage, "IndexDirectory": storage,
                       "HttpPort": self.port, "RemoteAccessAllowed": False,
                       "AuthenticationEnabled": False, "DicomServerEnabled": False,
                       "Plugins": [dicomweb_plugin()],
                       "DicomWeb": {"Enable": True, "EnableWado": True, "WadoRoot": "/wado"}},
                      file, indent=1)
        return [ORTHANC, config]

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"
