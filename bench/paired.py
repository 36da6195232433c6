"""Workloads whose sides are made for them: tarvo configured one way against tarvo without
it, or against a plain command (`mv`, `cp -r`, `7za a`, echoscu) doing the same work.

A paired workload names its sides; the first is tarvo's. Each round, for each side in turn
(tarvo first in even rounds, last in odd ones), `setup` makes what the side needs, untimed (a
fresh tarvo instance with its own settings, the data already stored, a copy of the files),
`measure` times the work and checks that it was done, and `teardown` stops what `setup`
started and gives the peak memory of a tarvo instance it ran. A failed check gives that side
no figure, with the reason.
"""

import http.client
import io
import os
import re
import shutil
import sqlite3
import tempfile
import time
import zipfile

import PIL.Image
import pydicom

import generate
import workloads
from servers import NotAvailable, Orthanc, Server, StoreSCP
from workloads import WorkFailed

WAIT_TIMEOUT = 180  # seconds for work that the server finishes after its clients
FORWARD_TITLE = "BENCHFWD"


class Side:
    """What one side of a round holds: its tarvo instance (if any), folders, a sink."""

    def __init__(self, folder):
        self.folder = folder
        self.tarvo = None
        self.sink = None
        self.scratch = []  # folders to remove afterwards (outside `folder`)


class Paired(workloads.Workload):
    sides = ()

    @property
    def peer(self):
        return self.sides[1]

    def setup(self, side, context, factory):
        raise NotImplementedError

    def measure(self, side, context):
        raise NotImplementedError

    def teardown(self, context):
        peak = context.tarvo.peak_rss_kib() if context.tarvo else None
        if context.tarvo:
            context.tarvo.stop()
        if context.sink:
            context.sink.stop()
        for folder in context.scratch:
            shutil.rmtree(folder, ignore_errors=True)
        return peak


def store_set(workload, server, data_set):
    """storescu of a data set on one association, checked as the store rows check it."""
    store = workloads.Store(workload.data, workload.manifest, os.path.dirname(workload.log))
    store.folder = data_set
    store.log = workload.log
    return store.run(server)


def wait_until(done, what):
    deadline = time.monotonic() + WAIT_TIMEOUT
    while not done():
        if time.monotonic() > deadline:
            raise WorkFailed(f"not done after {WAIT_TIMEOUT} s: {what}")
        time.sleep(0.01)


def stored_paths(tarvo, device_folder=None):
    folder = device_folder or os.path.join(tarvo.folder, "data")
    for root, _dirs, files in os.walk(folder):
        for name in files:
            if name.endswith(".dcm"):
                yield os.path.join(root, name)


def image_devices(tarvo):
    """DeviceName -> image rows, read beside the server (SQLite)."""
    database = os.path.join(tarvo.folder, "db", "tarvo.db")
    with sqlite3.connect(f"file:{database}?mode=ro", uri=True, timeout=10) as db:
        return dict(db.execute("SELECT DeviceName, COUNT(*) FROM DICOMImages GROUP BY DeviceName"))


def server_command(tarvo, command, log):
    """`tarvo -wFOLDER -pPORT -q127.0.0.1 --COMMAND` to the running instance; (exit code, output,
    seconds)."""
    return workloads.client([tarvo.program, f"-w{tarvo.folder}", f"-p{tarvo.port}", "-q127.0.0.1",
                             f"--{command}"], log)


class TinyStoreAgainstPlain(Paired):
    """The tiny set stored on one association by a tarvo configured for the row, against a
    fresh tarvo with the shipped configuration."""

    data_set = "tinya"
    settings = {}
    sections = ""

    def tarvo_settings(self, context):
        return dict(self.settings)

    def map_lines(self, context):
        return ()

    def setup(self, side, context, factory):
        if side == self.sides[0]:
            context.tarvo = factory(context.folder, self.tarvo_settings(context), self.sections,
                                    map_lines=self.map_lines(context))
        else:
            context.tarvo = factory(context.folder, {}, "")

    def measure(self, side, context):
        return store_set(self, context.tarvo, self.data_set)


class StoreForward(TinyStoreAgainstPlain):
    """ExportConverter0 forwards every stored image to storescp; the time runs until the
    last one has arrived there."""

    key = "store_forward"
    title = "the tiny store, ExportConverter0 forwarding to storescp"
    sides = ("tarvo", "tarvo, not forwarding")
    goal = 1.3

    def tarvo_settings(self, context):
        return {"ExportConverters": "1", "ExportConverter0": f"forward to {FORWARD_TITLE}"}

    def map_lines(self, context):
        context.sink = StoreSCP(os.path.join(context.folder, "sink"), "--ignore").start()
        return (f"{FORWARD_TITLE} 127.0.0.1 {context.sink.port} un",)

    def measure(self, side, context):
        if side != self.sides[0]:
            return super().measure(side, context)
        expected = self.manifest[self.data_set]["images"]
        start = time.perf_counter()
        store_set(self, context.tarvo, self.data_set)
        wait_until(lambda: context.sink.received() >= expected,
                   f"{context.sink.received()} of {expected} forwarded")
        elapsed = time.perf_counter() - start
        if context.sink.received() != expected:
            raise WorkFailed(f"the sink received {context.sink.received()}, not {expected}")
        return elapsed


class ChangedOnImport(TinyStoreAgainstPlain):
    """An import step changes every object; one stored file is read back to see the change."""

    changed = ("InstitutionName", "BENCH")

    def measure(self, side, context):
        elapsed = super().measure(side, context)
        if side == self.sides[0]:
            path = next(stored_paths(context.tarvo), None)
            keyword, value = self.changed
            found = pydicom.dcmread(path, stop_before_pixels=True).get(keyword) if path else None
            if str(found).strip() != value:
                raise WorkFailed(f"a stored file has {keyword} {found!r}, not {value!r}")
        return elapsed


class StoreImportConverter(ChangedOnImport):
    key = "store_import"
    title = "the tiny store, an import converter of 3 statements"
    sides = ("tarvo", "tarvo, no converter")
    goal = 1.1
    settings = {"ImportConverter0": 'set 0008,0080 to "BENCH"; setifempty 0008,1030 to '
                '"BENCH STUDY"; set 0010,1000 to "%i"'}


class StoreLuaImport(ChangedOnImport):
    key = "store_lua"
    title = "the tiny store, a [lua] import script setting a field"
    sides = ("tarvo", "tarvo, no script")
    goal = 1.1
    sections = "\n[lua]\nImportConverter0 = Data.InstitutionName = 'BENCH'\n"


class IncomingFolder(Paired):
    """The tiny files dropped into MAG0's incoming folder (copied into a folder whose name
    holds .partial, which the watcher leaves alone, then renamed), until every one has its
    image row and the folder is empty; against storescu of the same files to a fresh tarvo."""

    key = "incoming"
    title = "2,000 tiny files dropped into the incoming folder"
    sides = ("tarvo", "storescu to tarvo")
    goal = 1.5
    data_set = "tinya"

    def setup(self, side, context, factory):
        context.tarvo = factory(context.folder, {}, "", folders=("data/incoming",))

    def measure(self, side, context):
        if side != self.sides[0]:
            return store_set(self, context.tarvo, self.data_set)
        expected = self.manifest[self.data_set]["images"]
        incoming = os.path.join(context.tarvo.folder, "data", "incoming")
        partial = os.path.join(incoming, "drop.partial")
        source = os.path.join(self.data, self.data_set)
        start = time.perf_counter()
        shutil.copytree(source, partial)
        os.rename(partial, os.path.join(incoming, "drop"))

        def done():
            rows = context.tarvo.image_rows() or 0
            return rows >= expected and not any(files for _r, _d, files in os.walk(incoming))
        wait_until(done, f"{context.tarvo.image_rows()} of {expected} rows")
        elapsed = time.perf_counter() - start
        if context.tarvo.image_rows() != expected:
            raise WorkFailed(f"{context.tarvo.image_rows()} image rows, not {expected}")
        return elapsed


class DisplayStatus(Paired):
    """20 round trips of the display_status: server command (the tarvo client sends it in an
    echo and prints the answer) against 20 echoscu runs, each a process of its own, wall
    clock."""

    key = "display_status"
    title = "a display_status: round trip (20 in a row)"
    sides = ("tarvo", "echoscu")
    goal = 2.0
    COUNT = 20

    def setup(self, side, context, factory):
        context.tarvo = factory(context.folder, {}, "")

    def measure(self, side, context):
        start = time.perf_counter()
        for _ in range(self.COUNT):
            if side == self.sides[0]:
                code, output, _ = server_command(context.tarvo, "display_status:", self.log)
                # 255: an answer came back; 0: the server answered nothing.
                if code != 255 or not output.strip():
                    raise WorkFailed("display_status: not available (the server answers "
                                     f"nothing: exit {code}, {workloads.first_error(output)})")
            else:
                code, output, _ = workloads.client(
                    ["echoscu", "-v", *workloads.address(context.tarvo)], self.log)
                if code != 0 or "Received Echo Response (Success)" not in output:
                    raise WorkFailed(f"echoscu: {workloads.first_error(output)}")
        return time.perf_counter() - start


class MoveDevices(Paired):
    """The 300 CT slices (stored first, untimed) moved from MAG0 to MAG1 with the
    movedatatodevice: server command, against the same files moved by a plain command. The
    move is checked: 300 files on MAG1, none left on MAG0, every image row naming MAG1."""

    data_set = "ct"
    across = False

    def second_folder(self, context):
        if not self.across:
            return os.path.join(context.folder, "mag1")
        if not os.path.isdir("/dev/shm"):
            raise NotAvailable("no second file system (/dev/shm is missing)")
        folder = tempfile.mkdtemp(prefix="tarvo-bench-", dir="/dev/shm")
        context.scratch.append(folder)
        if os.stat(folder).st_dev == os.stat(context.folder).st_dev:
            raise NotAvailable("/dev/shm is on the same file system as the work folder")
        return os.path.join(folder, "mag1")

    def setup(self, side, context, factory):
        os.makedirs(context.folder, exist_ok=True)
        target = self.second_folder(context)
        if side == self.sides[0]:
            os.makedirs(target, exist_ok=True)
            context.target = target
            context.tarvo = factory(context.folder, {"MAGDevices": "2",
                                                     "MAGDevice1": target + "/"}, "")
            store_set(self, context.tarvo, self.data_set)
        else:
            context.source = os.path.join(context.folder, "source")
            shutil.copytree(os.path.join(self.data, self.data_set), context.source)
            context.target = target

    def measure(self, side, context):
        expected = self.manifest[self.data_set]["images"]
        if side != self.sides[0]:
            command = (["cp", "-r", context.source, context.target] if self.across
                       else ["mv", context.source, context.target])
            code, output, elapsed = workloads.client(command, self.log)
            moved = sum(len(files) for _r, _d, files in os.walk(context.target))
            if code != 0 or moved != expected:
                raise SystemExit(f"bench: {' '.join(command[:2])} gave {moved} files: {output}")
            return elapsed
        code, output, elapsed = server_command(context.tarvo, "movedatatodevice:MAG1,MAG0",
                                               self.log)
        on_target = sum(1 for _ in stored_paths(context.tarvo, context.target))
        left = sum(1 for _ in stored_paths(context.tarvo))
        devices = image_devices(context.tarvo)
        if on_target != expected or left or devices != {"MAG1": expected}:
            raise WorkFailed(f"after the move: {on_target} files on MAG1, {left} on MAG0, "
                             f"rows {devices} (exit {code}, {workloads.first_error(output)})")
        return elapsed


class MoveDevicesSameFS(MoveDevices):
    key = "move_devices"
    title = "300 CT slices moved to another device, one file system"
    sides = ("tarvo", "mv")
    goal = 1.0


class MoveDevicesAcross(MoveDevices):
    key = "move_devices_across"
    title = "the same across two file systems (MAG1 on tmpfs)"
    sides = ("tarvo", "cp -r")
    goal = 1.2
    across = True


class ExportZip(Paired):
    """The CT study (stored first, untimed) exported to a zip file with the export: server
    command, against `7za a` of the same 300 files; each zip must list 300 entries."""

    key = "export_zip"
    title = "a 300-slice study exported to zip"
    sides = ("tarvo", "7za a")
    goal = 1.1
    data_set = "ct"

    def setup(self, side, context, factory):
        os.makedirs(context.folder, exist_ok=True)
        context.zip = os.path.join(context.folder, "study.zip")
        if side == self.sides[0]:
            if not shutil.which("7za"):
                raise NotAvailable("7za is not installed")
            context.tarvo = factory(context.folder, {}, "")
            store_set(self, context.tarvo, self.data_set)

    def measure(self, side, context):
        expected = self.manifest[self.data_set]["images"]
        if side == self.sides[0]:
            ct = self.manifest[self.data_set]
            patient = pydicom.dcmread(
                next(stored_paths(context.tarvo)), stop_before_pixels=True).PatientID
            code, output, elapsed = server_command(
                context.tarvo, f"export:{patient},{ct['study']},,,{context.zip}", self.log)
        else:
            source = os.path.join(self.data, self.data_set)
            files = sorted(os.path.join(source, n) for n in os.listdir(source))
            code, output, elapsed = workloads.client(["7za", "a", "-bd", context.zip, *files],
                                                     self.log)
        try:
            with zipfile.ZipFile(context.zip) as archive:
                entries = [i for i in archive.infolist() if not i.is_dir()]
        except (OSError, zipfile.BadZipFile) as error:
            entries, output = [], f"{output} {error}"
        if len(entries) != expected:
            message = f"{len(entries)} entries in the zip, not {expected} (exit {code}, " \
                      f"{workloads.first_error(output)})"
            if side != self.sides[0]:
                raise SystemExit(f"bench: 7za a: {message}")
            raise WorkFailed(message)
        return elapsed


class OrthancWado(Paired):
    """One CT slice stored (untimed) in a fresh tarvo instance served by lighttpd, and in a
    fresh Orthanc with its DICOMweb plugin (its own storage, on free loopback ports); then
    COUNT requests in a row on one kept-alive HTTP connection: tarvo's page of the row against
    Orthanc's WADO image/jpeg of the same slice (/wado). Every answer is checked."""

    sides = ("tarvo", "Orthanc /wado")
    goal = 1.0
    COUNT = 20
    SLICE = "ct0001.dcm"

    def slice_path(self):
        return os.path.join(self.data, "ct", self.SLICE)

    def identity(self):
        ds = pydicom.dcmread(self.slice_path(), stop_before_pixels=True)
        return ds.PatientID, ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.SOPInstanceUID

    def wado_query(self):
        _patient, study, series, instance = self.identity()
        # The slash of the content type stays as it is: Orthanc does not decode %2F there.
        return (f"requestType=WADO&studyUID={study}&seriesUID={series}&objectUID={instance}"
                "&contentType=image/jpeg")

    def setup(self, side, context, factory):
        if side == self.sides[0]:
            if not os.path.exists("/usr/sbin/lighttpd") and not shutil.which("lighttpd"):
                raise NotAvailable("lighttpd is not installed")
            # A WADO request goes to the port that dicom.ini names.
            context.tarvo = factory(context.folder, {}, "", port_setting="TCPPort")
            code, output, _ = workloads.client(
                ["storescu", "-v", *workloads.address(context.tarvo), self.slice_path()],
                self.log)
            if code != 0 or "Received Store Response (Success)" not in output:
                raise WorkFailed(f"storing the slice: {workloads.first_error(output)}")
            context.sink = WebServer(context.tarvo, os.path.join(context.folder, "web")).start()
        else:
            context.sink = Orthanc(os.path.join(context.folder, "orthanc")).start()
            with open(self.slice_path(), "rb") as file:
                answer = http_request(context.sink.port, "POST", "/instances", file.read())
            if answer[0] != 200 or b"Success" not in answer[2]:
                raise NotAvailable(f"Orthanc did not store the slice: {answer[0]} "
                                   f"{answer[2][:200]!r}")

    def tarvo_path(self, context):
        raise NotImplementedError

    def check_tarvo(self, status, headers, body):
        raise NotImplementedError

    def measure(self, side, context):
        if side == self.sides[0]:
            path, check = self.tarvo_path(context), self.check_tarvo
        else:
            path, check = f"/wado?{self.wado_query()}", check_jpeg
        connection = http.client.HTTPConnection("127.0.0.1", context.sink.port, timeout=60)
        answers = []
        try:
            start = time.perf_counter()
            for _ in range(self.COUNT):
                connection.request("GET", path)
                answer = connection.getresponse()
                answers.append((answer.status, answer.headers, answer.read()))
            elapsed = time.perf_counter() - start
        finally:
            connection.close()
        for status, headers, body in answers:  # checked after the clock, as they came
            problem = check(status, headers, body)
            if problem:
                raise WorkFailed(f"{side}: {problem}")
        return elapsed


def check_jpeg(status, _headers, body):
    """None for a JPEG image of the slice's size that decodes (whatever content type its
    header names), else what is wrong."""
    try:
        with PIL.Image.open(io.BytesIO(body)) as image:
            if status == 200 and image.format == "JPEG" and image.size == (generate.CT_SIZE, generate.CT_SIZE):
                image.load()
                return None
            found = f"a {image.format} image of {image.size}"
    except (OSError, ValueError) as error:
        found = f"no image ({error}): {body[:40]!r}"
    return f"status {status}, {len(body)} bytes, {found}"


def http_request(port, method, path, body=None):
    """One request on a connection of its own: (status, headers, body)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        connection.request(method, path, body)
        answer = connection.getresponse()
        return answer.status, answer.headers, answer.read()
    finally:
        connection.close()


class WadoJpeg(OrthancWado):
    key = "wado_jpeg"
    title = "WADO image/jpeg of one CT slice through lighttpd (20 in a row)"

    def tarvo_path(self, context):
        return f"{context.sink.path}?{self.wado_query()}"

    def check_tarvo(self, status, headers, body):
        if headers.get("Content-Type", "").split(";")[0].strip() != "image/jpeg":
            return f"content type {headers.get('Content-Type')!r}, not image/jpeg"
        return check_jpeg(status, headers, body)


class WebImageList(OrthancWado):
    """tarvo's side is the listing of the slice's series (mode=queryallimages, as the series
    page links it), which must link the slice to the viewer."""

    key = "web_listing"
    title = "the listing of the slice's series through lighttpd (20 in a row)"

    def tarvo_path(self, context):
        patient, _study, series, _instance = self.identity()
        return (f"{context.sink.path}?port={context.tarvo.port}&address=127.0.0.1"
                f"&mode=queryallimages&query=DICOMStudies.patientid+=+'{patient}'+and+"
                f"DICOMSeries.seriesinst+=+'{series}'")

    def check_tarvo(self, status, _headers, body):
        patient, _study, _series, instance = self.identity()
        if status != 200 or f"slice={patient}:{instance}".encode() not in body:
            return f"status {status}, the page does not link the slice: {body[-200:]!r}"
        return None


class WebPatientList(Paired):
    """The web program's patient list (mode=querypatients, no condition) fetched with curl
    through lighttpd, against findscu -P at patient level, both from one tarvo instance that
    holds one image of each of 1,000 patients (stored first, untimed). The page must link to
    each patient's studies, and the find must return each patient ID, once."""

    key = "web_patients"
    title = "the web patient list of 1,000 patients"
    sides = ("tarvo", "C-FIND of the same records")
    goal = 1.5
    data_set = "patients"

    def expected(self):
        patients = self.manifest[self.data_set]
        return {f"{patients['prefix']}{n + 1:04d}" for n in range(patients["images"])}

    def setup(self, side, context, factory):
        for program in ("lighttpd", "curl"):
            if not shutil.which(program) and not os.path.exists(f"/usr/sbin/{program}"):
                raise NotAvailable(f"{program} is not installed")
        context.tarvo = factory(context.folder, {}, "")
        store_set(self, context.tarvo, self.data_set)
        if side == self.sides[0]:
            context.sink = WebServer(context.tarvo, os.path.join(context.folder, "web")).start()

    def measure(self, side, context):
        wanted = self.expected()
        if side == self.sides[0]:
            code, output, elapsed = workloads.client(
                ["curl", "-sS", "--max-time", "60", f"{context.sink.url}?port={context.tarvo.port}"
                 "&address=127.0.0.1&mode=querypatients"],
                self.log)
            found = re.findall(r"mode=querystudies[^>]*query=patientid\+=\+'([^'&]*)'", output)
        else:
            code, output, elapsed = workloads.client(
                ["findscu", "-v", "-P", *workloads.address(context.tarvo), "-k",
                 "QueryRetrieveLevel=PATIENT", "-k", "PatientID", "-k", "PatientName",
                 "-k", "PatientSex", "-k", "PatientBirthDate"], self.log)
            found = re.findall(r"\(0010,0020\) LO \[([^\]]*?) ?\]", output)
        found = [uid.strip() for uid in found]
        if code != 0 or sorted(found) != sorted(wanted):
            message = (f"{len(found)} patients, {len(set(found) & wanted)} of those asked for "
                       f"(exit {code}, {workloads.first_error(output)})")
            raise WorkFailed(message)
        return elapsed


class WebServer(Server):
    """lighttpd on a free loopback port running the instance's program as a CGI program
    (tarvo.cgi, a link beside its dicom.ini), as scripts/run serves the web pages."""

    name = "lighttpd"

    def __init__(self, tarvo, folder):
        super().__init__(folder)
        self.tarvo = tarvo
        self.path = "/cgi-bin/tarvo.cgi"
        self.url = f"http://127.0.0.1:{self.port}{self.path}"

    def command(self):
        link = os.path.join(self.tarvo.folder, "tarvo.cgi")
        if not os.path.exists(link):
            os.symlink(os.path.abspath(self.tarvo.program), link)
        root = os.path.join(self.folder, "htdocs")
        os.makedirs(root, exist_ok=True)
        conf = os.path.join(self.folder, "lighttpd.conf")
        with open(conf, "w") as file:
            file.write(f'''server.modules = ("mod_alias", "mod_cgi")
server.bind = "127.0.0.1"
server.port = {self.port}
server.document-root = "{root}"
server.errorlog = "{self.folder}/lighttpd-error.log"
alias.url = ("/cgi-bin/" => "{self.tarvo.folder}/")
$HTTP["url"] =~ "^/cgi-bin/" {{ cgi.assign = (".cgi" => "") }}
''')
        return [shutil.which("lighttpd") or "/usr/sbin/lighttpd", "-D", "-f", conf]


ALL = [StoreForward, StoreImportConverter, StoreLuaImport, IncomingFolder, DisplayStatus,
       MoveDevicesSameFS, MoveDevicesAcross, ExportZip, WadoJpeg, WebImageList, WebPatientList]


def run_round(workload, number, folder, factory, results):
    """One round of a paired workload: each side set up, measured and torn down in turn."""
    order = list(workload.sides) if number % 2 == 0 else [*workload.sides[1:], workload.sides[0]]
    for side in order:
        if side in results.unavailable_sides.get(workload.key, {}):
            continue
        context = Side(os.path.join(folder, workload.key, re.sub(r"\W+", "-", side)))
        try:
            workload.setup(side, context, factory)
            results.add(workload.key, side, workload.measure(side, context))
        except (NotAvailable, WorkFailed) as error:
            results.unavailable_sides.setdefault(workload.key, {})[side] = str(error)
            if side == workload.sides[0]:
                results.unavailable[workload.key] = str(error)
        finally:
            peak = workload.teardown(context)
            if peak:
                results.add_memory("main", "tarvo", peak)
