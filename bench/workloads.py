"""The workloads: each drives DCMTK's clients against one server and checks the result.

A workload's `run(server)` returns the wall-clock seconds that its clients took and raises
`WorkFailed` when the work was not really done (a client failed, a response is missing, a
count of stored objects or returned matches is wrong). Clients run with TCP_NODELAY=1.
"""

import os
import re
import subprocess
import time

import generate
import printing
from servers import environment

CLIENT_TIMEOUT = 300
CALLING_TITLE = "BENCHSCU"
MOVE_DESTINATION = "BENCHIGN"


class WorkFailed(Exception):
    pass


def command_dictionary(folder):
    """A DCMTK data dictionary of the command group alone, cut from the installed one.

    An echo needs nothing else, and loading the full dictionary costs each echoscu process
    more than the association it makes; with this one the 200-association row measures the
    servers rather than the client's start-up."""
    for candidate in ("/usr/share/libdcmtk17/dicom.dic", "/usr/share/dcmtk/dicom.dic"):
        if os.path.exists(candidate):
            break
    else:
        return None
    path = os.path.join(folder, "command-group.dic")
    with open(candidate) as full, open(path, "w") as small:
        small.writelines(line for line in full if line.startswith("(0000,"))
    return path


def client(arguments, log, env=None):
    """Runs one client to its end; returns (exit code, its output, seconds it took)."""
    start = time.perf_counter()
    completed = subprocess.run(arguments, env=env or environment(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               errors="replace", timeout=CLIENT_TIMEOUT)
    elapsed = time.perf_counter() - start
    with open(log, "a") as file:
        file.write(f"$ {' '.join(arguments)}\n{completed.stdout}\n")
    return completed.returncode, completed.stdout, elapsed


FAILED_RESPONSE = re.compile(r"Response.*\((?!Success|Pending)")


def first_error(output):
    """The first line of a client's output that tells what went wrong."""
    for line in output.splitlines():
        if line.startswith(("E:", "F:")) or FAILED_RESPONSE.search(line):
            return line
    return output.strip().splitlines()[-1] if output.strip() else "no output"


def address(server, data_set=None):
    return ["-aet", CALLING_TITLE, "-aec", server.title_for(data_set), "127.0.0.1",
            str(server.port)]


class Workload:
    key = ""
    title = ""
    extra_rows = []  # (key, title) of further figures that run() returns in a dict
    needs = ()  # data sets that the server must hold before this workload runs
    goal = None  # the most that tarvo may take, as a multiple of the peer's time
    peer = ""  # the side that tarvo is compared with
    floor = None  # a side shown beside, as the least that the work can cost

    def __init__(self, data, manifest, logs):
        self.data = data
        self.manifest = manifest
        self.log = os.path.join(logs, f"{self.key}.log")

    def run(self, server):
        raise NotImplementedError


# DCMTK's log layout with microsecond time stamps ("%s.%Q" prints 1700000000.123.456).
TIMED_LOG = """log4cplus.rootLogger = INFO, console
log4cplus.appender.console = log4cplus::ConsoleAppender
log4cplus.appender.console.layout = log4cplus::PatternLayout
log4cplus.appender.console.layout.ConversionPattern = %D{%s.%Q} %m%n
"""
STAMP = re.compile(r"^(\d+)\.(\d{3})\.(\d{3}) ", re.M)


def log_span(output):
    """Seconds from a client's first time-stamped log line to its last."""
    stamps = [int(s) + int(ms) / 1e3 + int(us) / 1e6 for s, ms, us in STAMP.findall(output)]
    return stamps[-1] - stamps[0] if len(stamps) >= 2 else None


class Echo(Workload):
    """200 echoscu processes in a row, each one association with one echo. The main figure
    is the time that the associations took as echoscu's own time stamps show it (from
    "Requesting Association" to "Releasing Association"), added up; the wall clock, with
    200 client starts in it, is reported beside it."""

    key = "echo"
    title = "200 associations in a row, one echo each"
    goal = 1.5
    peer = "storescp"
    ASSOCIATIONS = 200
    extra_rows = [("echo_wall", "  the same, wall clock with 200 client starts")]

    def __init__(self, data, manifest, logs):
        super().__init__(data, manifest, logs)
        self.dictionary = command_dictionary(logs)
        self.log_config = os.path.join(logs, "timed-log.cfg")
        with open(self.log_config, "w") as file:
            file.write(TIMED_LOG)

    def run(self, server):
        extra = {"DCMDICTPATH": self.dictionary} if self.dictionary else {}
        env = environment(**extra)
        arguments = ["echoscu", "-lc", self.log_config, *address(server)]
        inside = 0.0
        start = time.perf_counter()
        for _ in range(self.ASSOCIATIONS):
            completed = subprocess.run(arguments, env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       text=True, errors="replace", timeout=CLIENT_TIMEOUT)
            span = log_span(completed.stdout)
            if completed.returncode != 0 or "Received Echo Response (Success)" not in \
                    completed.stdout or span is None:
                raise WorkFailed(f"echoscu: {first_error(completed.stdout)}")
            inside += span
        return {self.key: inside, "echo_wall": time.perf_counter() - start}


def stored_count(server):
    return server.stored_files() if hasattr(server, "stored_files") else server.stored()


class Store(Workload):
    """storescu sends the files of one or more folders, one association per folder, all at
    once; every response must be a success and the server must hold that many more files."""

    folder = ""
    parts = 1

    def folders(self):
        root = os.path.join(self.data, self.folder)
        if self.parts == 1:
            return [root]
        return [os.path.join(root, f"part{index}") for index in range(self.parts)]

    def expected(self):
        return self.manifest[self.folder]["images"]

    def run(self, server):
        before = stored_count(server)
        rows_before = server.image_rows() if hasattr(server, "image_rows") else None
        commands = [["storescu", "-v", *address(server, self.folder), "+sd", "+r", folder]
                    for folder in self.folders()]
        start = time.perf_counter()
        running = [subprocess.Popen(command, env=environment(), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                    errors="replace") for command in commands]
        outputs = [process.communicate(timeout=CLIENT_TIMEOUT)[0] for process in running]
        elapsed = time.perf_counter() - start
        with open(self.log, "a") as file:
            for command, output in zip(commands, outputs):
                file.write(f"$ {' '.join(command)}\n{output}\n")
        successes = sum(output.count("Received Store Response (Success)") for output in outputs)
        for process, output in zip(running, outputs):
            if process.returncode != 0:
                raise WorkFailed(f"storescu: {first_error(output)}")
        if successes != self.expected():
            bad = next((o for o in outputs if "Received Store Response (Success)" not in o),
                       outputs[0])
            raise WorkFailed(f"{successes} of {self.expected()} stores succeeded: "
                             f"{first_error(bad)}")
        # A server may write its files a moment after it answers; allow a bounded wait.
        deadline = time.monotonic() + 10
        while stored_count(server) - before < self.expected() and time.monotonic() < deadline:
            time.sleep(0.05)
        held = stored_count(server) - before
        if held != self.expected():
            raise WorkFailed(f"server holds {held} new files, not {self.expected()}")
        if rows_before is not None:
            rows = server.image_rows() - rows_before
            if rows != self.expected():
                raise WorkFailed(f"the database has {rows} new image rows, not {self.expected()}")
        return elapsed


def preload(server, data_set, data, manifest, logs):
    """Stores `data_set` on `server`, untimed, for the workloads that need it there."""
    loader = Store(data, manifest, logs)
    loader.folder = data_set
    loader.log = os.path.join(logs, f"preload-{data_set}.log")
    loader.run(server)


class StoreCT(Store):
    key = "store_ct"
    title = "store 300 CT slices (512 x 512, 16 bits), one association"
    goal = 1.25
    peer = "storescp"
    floor = "storescp --bit-preserving"
    folder = "ct"


class StoreTiny(Store):
    key = "store_tiny"
    title = "store 2,000 tiny images of 500 studies, one association"
    goal = 1.5
    peer = "storescp"
    floor = "storescp --bit-preserving"
    folder = "tinya"


class StoreTinyParallel(Store):
    key = "store_tiny8"
    title = "the same over 8 associations"
    goal = 2.0
    peer = "storescp --fork"
    floor = "storescp --fork --bit-preserving"
    folder = "tinyb"
    parts = 8


def unique_values(output, tag):
    return set(re.findall(rf"\({tag}\) UI \[([0-9.]+)[ \x00]?\]", output))


class Find(Workload):
    goal = 1.0
    peer = "dcmqrscp"
    keys = []
    tag = ""
    data_set = ""

    @property
    def needs(self):
        return (self.data_set,)

    def expected(self):
        raise NotImplementedError

    def expected_values(self):
        """The UIDs that the answers must carry, when the generator's scheme gives them."""
        return None

    def run(self, server):
        arguments = ["findscu", "-v", "-S", *address(server, self.data_set)]
        for key in self.keys():
            arguments += ["-k", key]
        code, output, elapsed = client(arguments, self.log)
        if code != 0:
            raise WorkFailed(f"findscu: {first_error(output)}")
        found = unique_values(output, self.tag)
        if len(found) != self.expected():
            raise WorkFailed(f"{len(found)} matches, not {self.expected()}: "
                             f"{first_error(output)}")
        wanted = self.expected_values()
        if wanted is not None and found != wanted:
            raise WorkFailed(f"{len(found - wanted)} answers are not the objects asked for")
        return elapsed


class FindStudies(Find):
    key = "find_studies"
    title = "C-FIND that returns 500 studies"
    tag = "0020,000d"
    data_set = "tinya"

    def keys(self):
        return ["QueryRetrieveLevel=STUDY", f"PatientName={self.manifest['tinya']['prefix']}*",
                "StudyInstanceUID", "PatientID", "StudyDate"]

    def expected(self):
        return self.manifest["tinya"]["studies"]

    def expected_values(self):
        return set(generate.tiny_study_uids(2))


class FindImages(Find):
    key = "find_images"
    title = "C-FIND that returns 300 images"
    tag = "0008,0018"
    data_set = "ct"

    def keys(self):
        ct = self.manifest["ct"]
        return ["QueryRetrieveLevel=IMAGE", f"StudyInstanceUID={ct['study']}",
                f"SeriesInstanceUID={ct['series']}", "SOPInstanceUID", "InstanceNumber"]

    def expected(self):
        return self.manifest["ct"]["images"]

    def expected_values(self):
        return set(generate.ct_instance_uids())


class MoveCT(Workload):
    """movescu asks for the CT study to go to storescp --ignore; the final response must be
    a plain success (no sub-operation failed or warned) and the destination must have
    received 300 objects."""

    key = "move_ct"
    title = "C-MOVE of the 300 slices to storescp --ignore"
    goal = 1.1
    peer = "dcmqrscp"
    data_set = "ct"
    destination = None  # the StoreSCP in --ignore mode, set by the harness

    @property
    def needs(self):
        return (self.data_set,)

    def run(self, server):
        arguments = ["movescu", "-v", "-S", *address(server, self.data_set), "-aem",
                     MOVE_DESTINATION, "-k", "QueryRetrieveLevel=STUDY",
                     "-k", f"StudyInstanceUID={self.manifest[self.data_set]['study']}"]
        before = self.destination.received()
        code, output, elapsed = client(arguments, self.log)
        if code != 0:
            raise WorkFailed(f"movescu: {first_error(output)}")
        final = re.findall(r"Received Final Move Response \((.*)\)", output)
        if final != ["Success"]:
            raise WorkFailed(f"final move response {final or 'missing'}: {first_error(output)}")
        received = self.destination.received() - before
        expected = self.manifest[self.data_set]["images"]
        if received != expected:
            raise WorkFailed(f"the destination received {received} objects, not {expected}")
        return elapsed


class PrintFilm(Workload):
    """dcmprscu prints one stored print of four 1024 x 1024 images (made once with
    dcmpsprt) on the server: film session, film box, four image boxes, print, deletes."""

    key = "print_film"
    title = "print one film of 4 images with dcmprscu"
    goal = 1.0
    peer = "dcmprscp"

    def __init__(self, data, manifest, logs):
        super().__init__(data, manifest, logs)
        self.folder = os.path.join(logs, "print")
        self.config = os.path.join(self.folder, "dcmprscu.cfg")
        self.stored_print = None

    def _configure(self, server):
        printing.write_config(self.config, os.path.join(self.folder, "pstate"),
                              {"TARGET": printing.printer(server.title, server.port, False)})

    def run(self, server):
        self._configure(server)
        if self.stored_print is None:
            images = printing.make_images(os.path.join(self.folder, "images"))
            code, output, _ = client(["dcmpsprt", "-c", self.config, "-p", "TARGET", "--layout",
                                      "2", "2", *images], self.log)
            prints = sorted(n for n in os.listdir(os.path.join(self.folder, "pstate", "database"))
                            if n.startswith("SP_"))
            if code != 0 or len(prints) != 1:
                raise WorkFailed(f"dcmpsprt: {first_error(output)}")
            self.stored_print = os.path.join(self.folder, "pstate", "database", prints[0])
        code, output, elapsed = client(["dcmprscu", "-c", self.config, "-p", "TARGET",
                                        self.stored_print], self.log)
        if code != 0 or re.search(r"(?m)^E:", output):
            raise WorkFailed(f"dcmprscu: {first_error(output)}")
        return elapsed


class StoreLarge(Store):
    key = "store_large"
    title = "store one 500 MB multi-frame object"
    peer = "storescp"
    folder = "large"


class MoveLarge(MoveCT):
    key = "move_large"
    title = "C-MOVE of it to storescp --ignore"
    goal = None
    peer = None
    data_set = "large"


ALL = [Echo, StoreCT, StoreTiny, StoreTinyParallel, FindStudies, FindImages, MoveCT, PrintFilm]
# With --large, on an instance of their own so that its peak memory is theirs alone.
LARGE = [StoreLarge, MoveLarge]
