"""The soak: sixteen clients at once store, query, move, abort and drop their links at random
for TARVO_SOAK_SECONDS (30 by default; 300 for the full run), while server commands arrive from
the host, web pages are fetched through lighttpd (when it is installed), files are dropped into
the incoming folder and ExportConverter0 forwards every stored image to a sink. TARVO_SOAK_SEED
repeats a run; the seed in use is printed. Afterwards the archive must hold together:

- files and rows agree: every image row names a file that is there, every stored file has
  its row, and an aborted or dropped store left neither;
- every image whose store was acknowledged comes back by C-GET as it was sent, and every
  image a C-MOVE was asked for reached the destination as it was sent;
- every store, query and move of a client that behaved got its success, every server command
  its answer and every page its text;
- every dropped file was stored, and every stored image reached the sink exactly once;
- the server's threads and descriptors are back where they began, and its memory within a
  stated slack (see MEMORY_SLACK_MIB).
"""

import os
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import threading
import time
import urllib.request
from collections import Counter

import pydicom

from helpers import raw_peer
from helpers.instance import make_instance, run_tarvo, start_server
from helpers.processes import wait_for_port
from helpers.store_peers import CT_IMAGE, differences, make_image, stored_files
from test_web_program import start_lighttpd

CLIENTS = 16
SOAK_SECONDS = float(os.environ.get("TARVO_SOAK_SECONDS", "30"))
ROOT_UID = "1.2.826.0.1.3.9"
# What a client does in one step, with its weight.
ACTIONS = {
    "store": 30,           # storescu, 1-4 small images, one association
    "raw_store": 5,        # the same through raw PDUs (proves the raw peer sound)
    "find": 15,            # findscu, study level, for the client's patient
    "move": 12,            # movescu of one of the client's studies to storescp
    "cut_associate": 8,    # A-ASSOCIATE-RQ cut short, then close or reset
    "abort_store": 10,     # C-STORE data cut off by an A-ABORT
    "cut_store": 8,        # C-STORE data cut off in the middle of a PDU, then close or reset
    "kill_storescu": 8,    # storescu of a larger batch, killed (-9) at a random moment
    "kill_movescu": 4,     # movescu of a study, killed (-9) at a random moment
}
# The most database connections the server keeps open between associations.
POOLED_CONNECTIONS = 32
# What the server may keep of its busiest moment: the pool keeps as many connections as were
# last busy at once (up to POOLED_CONNECTIONS), each with SQLite's page cache (2 MiB by
# default) filled; the C library keeps the stacks of ended threads and the freed blocks of
# its per-thread arenas for reuse. Resident memory rises in steps with the most associations
# seen at once and then stays (measured: about 15 to 40 MiB over 30 to 300 s). A leak per
# association or per failure grows with their number instead: thousands run in a short soak.
MEMORY_SLACK_MIB = POOLED_CONNECTIONS * 2 + 16
# The address sanitizer's allocator also holds freed blocks back (up to 256 MiB) to catch
# their later use.
SANITIZED_MEMORY_SLACK_MIB = MEMORY_SLACK_MIB + 256


def process_state(pid):
    """(threads, descriptors by kind, resident KiB) of a running process."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    kinds = Counter()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        kinds[re.sub(r"\[\d+\]$", "", target) if ":" in target else target] += 1
    return int(fields["Threads"]), kinds, int(fields["VmRSS"].split()[0])


def sanitized(tarvo):
    return "asan" in str(tarvo) or "tsan" in str(tarvo)


class Client:
    """One client of the soak: its own patient and studies, its own random stream."""

    def __init__(self, index, seed, harness):
        self.index = index
        self.random = random.Random(seed * 100 + index)
        self.harness = harness
        self.patient = f"SOAK{index:02d}"
        self.folder = harness.sent / self.patient
        self.folder.mkdir()
        self.study_number = 0
        self.image_number = 0
        self.acknowledged = {}  # SOP instance UID -> file sent
        self.undecided = set()  # sent by a storescu that was killed: either outcome is fine
        self.cut_off = set()    # sent incompletely: must be in no row and no file
        self.moved = {}         # SOP instance UID -> file sent, asked for by a C-MOVE
        self.sops = {}          # file sent -> its SOP instance UID
        self.counts = Counter()
        self.faults = []
        self.new_study()

    def new_study(self):
        self.study_number += 1
        self.study = f"{ROOT_UID}.{self.harness.run_id}.{self.index}.{self.study_number}"

    def images(self, count, size=16):
        if self.random.random() < 0.2:
            self.new_study()
        out = []
        for _ in range(count):
            self.image_number += 1
            path = str(self.folder / f"{self.image_number}.dcm")
            make_image(path, self.patient, self.study, self.study + ".1", self.image_number,
                       size=size, variant=self.index)
            self.sops[path] = f"{self.study}.1.{self.image_number}"  # as make_image makes it
            out.append(path)
        return out

    def run(self, deadline):
        names = list(ACTIONS)
        weights = [ACTIONS[name] for name in names]
        while time.monotonic() < deadline:
            action = self.random.choices(names, weights)[0]
            try:
                getattr(self, action)()
                self.counts[action] += 1
            except Exception as error:  # a fault of the server, or of the soak: both reported
                self.faults.append(f"{self.patient} {action}: {error!r}")

    def tool(self, *args, timeout=60):
        return subprocess.run([str(a) for a in args], env=self.harness.env, timeout=timeout,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              errors="replace")

    # -- the actions --

    def store(self):
        files = self.images(self.random.randint(1, 4))
        run = self.tool("storescu", "-v", "-nh", "-aet", self.patient, "-aec", "TARVO",
                        "127.0.0.1", self.harness.port, *files)
        answered = parse_store_answers(run.stdout + run.stderr)
        for path in files:
            if answered.get(path) is True:
                self.acknowledged[self.sops[path]] = path
                self.counts["stored"] += 1
            else:
                self.counts["store_failed"] += 1
                self.faults.append(f"{self.patient} store {path}: {answered.get(path)}\n"
                                   f"{run.stdout[-2000:]}{run.stderr[-2000:]}")

    def raw_store(self):
        (path,) = self.images(1, size=64)
        ds = pydicom.dcmread(path)
        link = raw_peer.RawLink(self.harness.port)
        try:
            if not link.associate("TARVO", self.patient, CT_IMAGE):
                raise AssertionError("association refused")
            link.send(raw_peer.p_data(raw_peer.store_command(CT_IMAGE, self.sops[path], 1),
                                      True, True))
            for pdu in raw_peer.data_pdus(raw_peer.data_set_bytes(ds)):
                link.send(pdu)
            status = link.store_status()
            link.send(raw_peer.release_request())
            kind, _ = link.read_pdu()
        finally:
            link.close()
        if status != 0:
            self.counts["store_failed"] += 1
            raise AssertionError(f"raw store answered {status:#06x}")
        self.acknowledged[self.sops[path]] = path
        self.counts["stored"] += 1
        if kind != 0x06:
            raise AssertionError(f"release answered with PDU type {kind:#x}")

    def find(self):
        expected = {study_of(sop) for sop in self.acknowledged}
        out = self.harness.scratch / f"find-{self.patient}-{self.counts['find']}"
        out.mkdir()
        try:
            run = self.tool("findscu", "-S", "-X", "-od", out, "-aet", self.patient, "-aec",
                            "TARVO", "-k", "QueryRetrieveLevel=STUDY", "-k",
                            f"PatientID={self.patient}", "-k", "StudyInstanceUID", "127.0.0.1",
                            self.harness.port)
            if run.returncode != 0:
                raise AssertionError(f"findscu ended with {run.returncode}: {run.stderr[-2000:]}")
            found = {str(pydicom.dcmread(str(out / name)).StudyInstanceUID)
                     for name in os.listdir(out)}
        finally:
            shutil.rmtree(out, ignore_errors=True)
        missing = expected - found
        if missing:
            raise AssertionError(f"C-FIND did not find acknowledged studies {sorted(missing)}")

    def move(self):
        if not self.acknowledged:
            return
        study = study_of(self.random.choice(list(self.acknowledged)))
        wanted = {sop: p for sop, p in self.acknowledged.items() if study_of(sop) == study}
        run = self.tool("movescu", "-v", "-S", "-aet", self.patient, "-aec", "TARVO", "-aem",
                        "RECEIVER", "-k", "QueryRetrieveLevel=STUDY", "-k",
                        f"StudyInstanceUID={study}", "127.0.0.1", self.harness.port, timeout=120)
        output = run.stdout + run.stderr
        if run.returncode != 0 or "Received Final Move Response (Success)" not in output:
            raise AssertionError(f"C-MOVE of {study} failed:\n{output[-3000:]}")
        self.moved.update(wanted)
        self.counts["moved"] += len(wanted)

    def cut_associate(self):
        request = raw_peer.associate_request("TARVO", self.patient, CT_IMAGE)
        link = raw_peer.RawLink(self.harness.port)
        link.send(request[:self.random.randint(0, len(request) - 1)])
        link.reset() if self.random.random() < 0.5 else link.close()

    def _start_store(self):
        """A raw association with a C-STORE under way: its file, link and data PDUs."""
        (path,) = self.images(1, size=96)
        self.cut_off.add(self.sops[path])
        link = raw_peer.RawLink(self.harness.port)
        if not link.associate("TARVO", self.patient, CT_IMAGE):
            link.close()
            raise AssertionError("association refused")
        link.send(raw_peer.p_data(raw_peer.store_command(CT_IMAGE, self.sops[path], 1), True, True))
        pdus = raw_peer.data_pdus(raw_peer.data_set_bytes(pydicom.dcmread(path)), fragment=4096)
        sent = self.random.randint(0, len(pdus) - 1)
        for pdu in pdus[:sent]:
            link.send(pdu)
        return link, pdus[sent]

    def abort_store(self):
        link, _ = self._start_store()
        link.send(raw_peer.abort_pdu())
        link.close()

    def cut_store(self):
        link, pending = self._start_store()
        link.send(pending[:self.random.randint(1, len(pending) - 1)])
        link.reset() if self.random.random() < 0.5 else link.close()

    def kill_storescu(self):
        files = self.images(8, size=128)
        self.undecided.update(self.sops[p] for p in files)
        self.killed("storescu", "-nh", "-aet", self.patient, "-aec", "TARVO", "127.0.0.1",
                    str(self.harness.port), *files)

    def kill_movescu(self):
        if self.acknowledged:
            study = study_of(self.random.choice(list(self.acknowledged)))
            self.killed("movescu", "-S", "-aet", self.patient, "-aec", "TARVO", "-aem",
                        "RECEIVER", "-k", "QueryRetrieveLevel=STUDY", "-k",
                        f"StudyInstanceUID={study}", "127.0.0.1", str(self.harness.port))

    def killed(self, *argv):
        """Runs a tool and kills it (-9) at a random moment of its first 0.3 s."""
        process = subprocess.Popen(argv, env=self.harness.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(self.random.uniform(0.0, 0.3))
        os.kill(process.pid, signal.SIGKILL)
        process.wait(timeout=10)


class Background:
    """What runs beside the clients: server commands sent from the host with the program's own
    client, web pages fetched through lighttpd, and images dropped into the incoming folder."""

    def __init__(self, seed, harness, tarvo, instance, web_url):
        self.random = random.Random(seed * 100 + 99)
        self.harness = harness
        self.tarvo = tarvo
        self.instance = instance
        self.web_url = web_url
        self.incoming = os.path.join(instance.data, "incoming")
        self.dropped = {}  # SOP instance UID -> file as made
        self.counts = Counter()
        self.faults = []

    def run(self, deadline):
        threads = [threading.Thread(target=self.loop, args=(step, deadline))
                   for step in (self.command, self.page, self.drop)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    def loop(self, step, deadline):
        while time.monotonic() < deadline:
            try:
                step()
            except Exception as error:
                self.faults.append(f"{step.__name__}: {error!r}")
            time.sleep(self.random.uniform(0.05, 0.3))

    def command(self):
        # (command, what the answer must be; None: any answer)
        choices = [("get_param:TCPPort", str(self.instance.port)), ("checksum:abc", None),
                   ("genuid:", None), ("lua:return 6*7", "42"), ("get_amaps:", None),
                   ("get_param:MyACRNema", None)]
        command, expected = self.random.choice(choices)
        run = run_tarvo(self.tarvo, self.instance, f"--{command}", timeout=60)
        answer = run.stdout.rstrip("\0").strip()  # an odd answer keeps its pad byte
        if run.returncode != 255 or (expected is not None and answer != expected):
            raise AssertionError(f"{command} ended with {run.returncode}: {run.stdout[-500:]!r}"
                                 f"{run.stderr[-500:]!r}")
        self.counts["command"] += 1

    def page(self):
        if not self.web_url:
            return
        # The top page, with and without a value that must stay text, or a listing read from
        # the database while the clients write it.
        query, expected = self.random.choice([
            ("mode=top", "List local patients"), ("", "List local patients"),
            ("mode=top&key=%27%3E%3Cb%3E", "List local patients"),
            ("mode=querypatients&patientidmatch=SOAK", "List of selected patients"),
            ("mode=querystudies", "List of all studies")])
        url = f"{self.web_url}?{query}&port={self.instance.port}"
        with urllib.request.urlopen(url, timeout=60) as answer:
            body = answer.read().decode("latin-1")
            top = expected == "List local patients"
            if (answer.status != 200 or expected not in body or "<b>" in body
                    or (top and f"VALUE={self.instance.port}>" not in body)):
                raise AssertionError(f"{query}: {answer.status} {body[:300]!r}")
        self.counts["page"] += 1

    def drop(self):
        number = len(self.dropped) + 1
        study = f"{ROOT_UID}.{self.harness.run_id}.99.1"
        made = make_image(str(self.harness.sent / f"drop{number}.dcm"), "SOAKDROP", study,
                          study + ".1", number, variant=99)
        os.rename(made, os.path.join(self.incoming, f"drop{number}.dcm"))
        self.dropped[f"{study}.1.{number}"] = made
        self.counts["dropped"] += 1


def start_web_server(tarvo, instance, work_folder, free_port, processes):
    """lighttpd on loopback serving the program as a CGI program from the instance folder;
    the page address, or None when lighttpd is not installed."""
    if not os.path.exists(shutil.which("lighttpd") or "/usr/sbin/lighttpd"):
        print("soak: lighttpd is not installed; no pages are fetched")
        return None
    os.symlink(str(tarvo), os.path.join(instance.folder, "tarvo.cgi"))
    start_lighttpd(instance, work_folder, free_port, processes)
    return instance.url


def uid_of(path):
    return str(pydicom.dcmread(path, stop_before_pixels=True).SOPInstanceUID)


def study_of(sop):
    # SOP instance UIDs are <study>.1.<number> (see Client.images).
    return sop.rsplit(".", 2)[0]


def same_data_set(sent, got):
    """Whether every element came back with its value; the transfer syntax is the one the
    two ends of the retrieve agreed."""
    return [d for d in differences(sent, got) if d[0] != "syntax"] == []


def parse_store_answers(output):
    """file -> True (success), the status line (failure), for a storescu -v run."""
    answers, current = {}, None
    for line in output.splitlines():
        sending = re.match(r"I: Sending file: (.*)$", line)
        if sending:
            current = sending.group(1)
        elif "Received Store Response" in line and current:
            answers[current] = True if "(Success)" in line else line
            current = None
    return answers


class Harness:
    def __init__(self, work_folder, port, env):
        self.run_id = random.randrange(1, 10**6)
        self.port = port
        self.env = env
        self.sent = work_folder / "sent"
        self.scratch = work_folder / "scratch"
        self.received = work_folder / "received"
        self.forwarded = work_folder / "forwarded"
        for folder in (self.sent, self.scratch, self.received, self.forwarded):
            folder.mkdir()


def forwarded_counts(folder):
    """SOP instance UID -> how many copies the sink received (it names each copy anew)."""
    counts = Counter()
    for name in os.listdir(folder):
        if not name.startswith("."):
            counts[uid_of(str(folder / name))] += 1
    return counts


def run_clients(clients, seconds):
    deadline = time.monotonic() + seconds
    threads = [threading.Thread(target=c.run, args=(deadline,)) for c in clients]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=seconds + 300)
        assert not thread.is_alive(), "a soak client hangs"


def settled_state(pid, idle_sockets, baseline=None, timeout=30):
    """The server's state once every association has ended (or at the time-out): its
    sockets are back to those it listens on, and its thread count at the baseline's.
    Associations that a client dropped end when the server notices; an association gives
    its database connection back before its socket closes."""
    deadline = time.monotonic() + timeout

    def busy(state):
        return (state[1]["socket:"] > idle_sockets
                or (baseline is not None and state[0] > baseline[0]))

    state = process_state(pid)
    while busy(state) and time.monotonic() < deadline:
        time.sleep(0.2)
        state = process_state(pid)
    return state


def test_soak(tarvo, work_folder, free_port, processes, dcmtk):
    seed = int(os.environ.get("TARVO_SOAK_SEED", random.randrange(1, 10**9)))
    print(f"\nsoak: seed {seed} (TARVO_SOAK_SEED), {SOAK_SECONDS:g} s, {CLIENTS} clients")
    instance = make_instance(work_folder, free_port(), settings={
        "ExportConverters": "1", "ExportConverter0": "forward to SINK"})
    receiver_port, sink_port = free_port(), free_port()
    with open(os.path.join(instance.folder, "acrnema.map"), "a") as f:
        f.write(f"RECEIVER 127.0.0.1 {receiver_port} un\nSINK 127.0.0.1 {sink_port} un\n")
    created = run_tarvo(tarvo, instance, "-i")
    assert created.returncode == 0, created.stdout + created.stderr
    os.makedirs(os.path.join(instance.data, "incoming"))
    harness = Harness(work_folder, instance.port, dcmtk.env)
    sink = dcmtk.start("storescp", "+xa", "+uf", "-od", str(harness.forwarded), str(sink_port))
    assert wait_for_port(sink_port, process=sink)
    web_url = start_web_server(tarvo, instance, work_folder, free_port, processes)
    # The server logs to a file of the test (one line per association and more): no
    # console output to hold it up.
    server = start_server(tarvo, instance, processes)
    idle_sockets = process_state(server.pid)[1]["socket:"]
    receiver = dcmtk.start("storescp", "+xa", "-od", str(harness.received), str(receiver_port))
    assert wait_for_port(receiver_port, process=receiver)

    clients = [Client(i, seed, harness) for i in range(CLIENTS)]
    background = Background(seed, harness, tarvo, instance, web_url)
    # A warm-up brings the server to its working size (pooled connections, caches, arenas,
    # the export queue's channel).
    warm_up = min(10.0, max(3.0, SOAK_SECONDS / 10))
    running = threading.Thread(target=background.run, args=(time.monotonic() + warm_up,))
    running.start()
    run_clients(clients, warm_up)
    running.join()
    baseline = settled_state(server.pid, idle_sockets, timeout=60)
    running = threading.Thread(target=background.run, args=(time.monotonic() + SOAK_SECONDS,))
    running.start()
    run_clients(clients, SOAK_SECONDS)
    running.join(timeout=300)
    assert not running.is_alive(), "the soak's background work hangs"

    # The incoming folder empties and the export queue forwards what was stored.
    incoming = os.path.join(instance.data, "incoming")
    deadline = time.monotonic() + 120
    while os.listdir(incoming) and time.monotonic() < deadline:
        time.sleep(0.5)
    assert not os.listdir(incoming), f"dropped files left: {os.listdir(incoming)[:10]}"

    def stored_count():
        with sqlite3.connect(f"file:{instance.database}?mode=ro", uri=True) as db:
            return db.execute("SELECT COUNT(*) FROM DICOMImages").fetchone()[0]

    deadline = time.monotonic() + 300
    while (sum(1 for n in os.listdir(harness.forwarded) if not n.startswith("."))
           < stored_count() and time.monotonic() < deadline):
        time.sleep(0.5)
    after = settled_state(server.pid, idle_sockets, baseline, timeout=60)
    assert server.poll() is None, processes.output(server)[-5000:]

    totals = sum((c.counts for c in clients), Counter()) + background.counts
    print("soak: " + ", ".join(f"{k} {v}" for k, v in sorted(totals.items())))
    print(f"soak: threads {baseline[0]} -> {after[0]}, descriptors "
          f"{sum(baseline[1].values())} -> {sum(after[1].values())}, resident "
          f"{baseline[2] // 1024} -> {after[2] // 1024} MiB")
    faults = [fault for c in clients for fault in c.faults] + background.faults
    assert not faults, f"{len(faults)} faults; the first:\n" + "\n".join(faults[:5])
    for action in list(ACTIONS) + ["command", "dropped"] + (["page"] if web_url else []):
        assert totals[action] > 0, f"no {action} ran"

    # Files and rows agree; nothing cut off was kept.
    with sqlite3.connect(f"file:{instance.database}?mode=ro", uri=True) as db:
        image_rows = db.execute("SELECT SOPInstanc, ObjectFile, DeviceName FROM DICOMImages"
                                ).fetchall()
    by_sop = {}
    for sop, object_file, device in image_rows:
        assert sop not in by_sop, f"two rows for {sop}"
        assert device == "MAG0", device
        by_sop[sop] = os.path.realpath(os.path.join(instance.data, object_file.replace("\\", "/")))
    files = {os.path.realpath(f) for f in stored_files(instance.data)}
    assert {p for p in by_sop.values() if p not in files} == set(), "rows without their file"
    assert files - set(by_sop.values()) == set(), "files without their row"
    cut_off = set().union(*(c.cut_off for c in clients))
    assert cut_off and not cut_off & set(by_sop), "an incomplete store was kept"
    acknowledged = {sop: path for c in clients for sop, path in c.acknowledged.items()}
    assert set(acknowledged) <= set(by_sop), "acknowledged images without their row"
    assert set(background.dropped) <= set(by_sop), "dropped files that were not stored"
    undecided = set().union(*(c.undecided for c in clients))
    assert set(by_sop) <= set(acknowledged) | undecided | set(background.dropped), \
        "rows for images never sent whole"
    # Every stored image reached the sink once, and nothing else did.
    forwarded = forwarded_counts(harness.forwarded)
    assert set(forwarded) == set(by_sop), (
        f"{len(set(by_sop) - set(forwarded))} stored images not forwarded, "
        f"{len(set(forwarded) - set(by_sop))} forwarded images not stored")
    twice = {sop: n for sop, n in forwarded.items() if n != 1}
    assert not twice, f"{len(twice)} images forwarded more than once: {list(twice.items())[:5]}"

    # Everything acknowledged comes back whole by C-GET, patient by patient.
    for client in clients:
        folder = harness.scratch / f"get-{client.patient}"
        folder.mkdir()
        run = dcmtk.run("getscu", "-P", "-od", folder, "-aec", "TARVO", "-k",
                        "QueryRetrieveLevel=PATIENT", "-k", f"PatientID={client.patient}",
                        "127.0.0.1", instance.port, timeout=600)
        got = {}
        for name in os.listdir(folder):
            got[uid_of(str(folder / name))] = str(folder / name)
        missing = set(client.acknowledged) - set(got)
        assert not missing, (f"{len(missing)} acknowledged images not retrieved\n"
                             f"{run.stdout[-2000:]}{run.stderr[-2000:]}")
        for sop, path in client.acknowledged.items():
            assert same_data_set(path, got[sop]), sop
        shutil.rmtree(folder)

    # What the moves asked for reached the destination whole.
    for client in clients:
        for sop, path in client.moved.items():
            received = harness.received / f"CT.{sop}"
            assert received.exists(), sop
            assert same_data_set(path, str(received)), sop

    # Threads and descriptors are where they began; memory within the slack.
    assert after[0] == baseline[0], f"threads {baseline[0]} -> {after[0]}"
    # The connection pool keeps up to POOLED_CONNECTIONS open database connections (each
    # with its database and log file open) for the next associations, as many as were last
    # busy at once: those vary, everything else is as it was.
    database = os.path.realpath(instance.database)
    for kinds in (baseline[1], after[1]):
        pooled = {k: kinds.pop(k) for k in list(kinds) if k.startswith(database)}
        assert all(count <= POOLED_CONNECTIONS for count in pooled.values()), pooled
    assert after[1] == baseline[1], f"descriptors {dict(baseline[1])} -> {dict(after[1])}"
    slack = SANITIZED_MEMORY_SLACK_MIB if sanitized(tarvo) else MEMORY_SLACK_MIB
    assert after[2] - baseline[2] <= slack * 1024, \
        f"resident memory {baseline[2] // 1024} -> {after[2] // 1024} MiB"
