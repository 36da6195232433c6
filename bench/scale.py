"""tarvo with 1,000,000 image rows beside tarvo with a nearly empty archive (SQLite).

Both instances first receive the first tiny set through tarvo itself (2,000 images of 500
studies of 100 patients). The large one then has those rows copied 499 more times inside
its database, with every UID and patient ID given a suffix, so that it holds 1,000,000
image, 250,000 series, 250,000 study and 50,000 patient rows written in tarvo's own shape.
Which columns hold UIDs and patient IDs comes from the instance's table layout file.

Each round restores both databases and writes the copies out to the disk (a fresh copy of
the large one is 600 MB of dirty page cache, which the kernel would otherwise still be writing
back while the store is timed, so that every sync of the database file waits for it), starts
both servers and measures on each: storing the second tiny set (2,000 images, one
association) and C-FINDs by patient ID (study level), by study UID (series level) and by
series UID (image level), each find 10 times in a row.
The ratio is the large archive's time over the nearly empty one's.
"""

import os
import re
import shutil
import sqlite3

from servers import NotAvailable, Tarvo
from workloads import Find, Store, StoreTiny, WorkFailed

COPIES = 500
FIND_REPEATS = 10
GOAL = 1.5
LEVEL_TABLES = ["DICOMPatients", "DICOMStudies", "DICOMSeries", "DICOMImages"]
# The level keys and the links between levels: SOP instance, series and study UIDs, patient ID.
KEY_TAGS = {(0x0008, 0x0018), (0x0020, 0x000E), (0x0020, 0x000D), (0x0010, 0x0020)}


def layout_columns(sql_file):
    """Per level table, the columns that hold a level key or a link to one."""
    with open(sql_file, errors="replace") as file:
        text = file.read()
    sections = re.findall(r"\{\s*(\{.*?\})\s*\}", text, re.S)
    row = re.compile(r'\{\s*0x([0-9a-fA-F]+),\s*0x([0-9a-fA-F]+),\s*"([^"]+)"')
    columns = {}
    for table, section in zip(LEVEL_TABLES, sections):
        wanted = []
        for group, element, name in row.findall(section):
            if (int(group, 16), int(element, 16)) in KEY_TAGS:
                wanted.append(name)
        columns[table] = wanted
    return columns


def settle(folder):
    """Writes every file below `folder` out to the disk, so that the kernel has no write-back
    of it left to do when a workload starts."""
    for parent, _, files in os.walk(folder):
        for name in files:
            descriptor = os.open(os.path.join(parent, name), os.O_RDONLY)
            try:
                os.fsync(descriptor)
            finally:
                os.close(descriptor)


def replicate(database, columns, copies):
    """Adds copies - 1 suffixed copies of every level row already in `database`."""
    with sqlite3.connect(database) as db:
        db.execute("PRAGMA journal_mode = WAL")
        db.execute("CREATE TEMP TABLE bench_copies (k INTEGER)")
        db.executemany("INSERT INTO bench_copies VALUES (?)", [(k,) for k in range(1, copies)])
        for table, changed in columns.items():
            present = [row[1] for row in db.execute(f"PRAGMA table_info({table})")]
            if not present:
                raise WorkFailed(f"the database has no table {table}")
            names = ", ".join(present)
            values = ", ".join(f"{name} || '.' || k" if name in changed else name
                               for name in present)
            db.execute(f"INSERT INTO {table} ({names}) SELECT {values} FROM {table}, "
                       "bench_copies")
        return db.execute("SELECT COUNT(*) FROM DICOMImages").fetchone()[0]


class RepeatedFind(Find):
    def __init__(self, data, manifest, logs, key, title, keys, tag, expected):
        self.key, self.title, self.tag, self.data_set = key, title, tag, "tinya"
        super().__init__(data, manifest, logs)
        self._keys, self._expected = keys, expected

    def keys(self):
        return self._keys

    def expected(self):
        return self._expected

    def run(self, server):
        return sum(super(RepeatedFind, self).run(server) for _ in range(FIND_REPEATS))


def finds(data, manifest, logs):
    from generate import uid

    study, series = uid(2, 50, 3), uid(2, 50, 3, 1)
    return [
        RepeatedFind(data, manifest, logs, "scale_find_patient",
                     f"find by patient ID (study level), {FIND_REPEATS} times",
                     ["QueryRetrieveLevel=STUDY", "PatientID=TINYA0050", "StudyInstanceUID"],
                     "0020,000d", 5),
        RepeatedFind(data, manifest, logs, "scale_find_study",
                     f"find by study UID (series level), {FIND_REPEATS} times",
                     ["QueryRetrieveLevel=SERIES", f"StudyInstanceUID={study}",
                      "SeriesInstanceUID"], "0020,000e", 1),
        RepeatedFind(data, manifest, logs, "scale_find_series",
                     f"find by series UID (image level), {FIND_REPEATS} times",
                     ["QueryRetrieveLevel=IMAGE", f"StudyInstanceUID={study}",
                      f"SeriesInstanceUID={series}", "SOPInstanceUID"], "0008,0018", 4),
    ]


class StoreSecondSet(Store):
    key = "scale_store"
    title = "store 2,000 tiny images, one association"
    folder = "tinyb"  # its 8 sub-folders, all on one association


class Scale:
    """Two tarvo instances, nearly empty and with a million image rows, side by side."""

    def __init__(self, program, config, data, manifest, logs, work, destinations):
        self.folder = os.path.join(work, "scale")
        self.program, self.config, self.destinations = program, config, destinations
        self.data, self.manifest, self.logs = data, manifest, logs
        self.workloads = [StoreSecondSet(data, manifest, logs), *finds(data, manifest, logs)]
        self.times = {}
        self.unavailable = None
        self.rows = None

    def instance(self, name):
        return Tarvo(os.path.join(self.folder, name), self.program, self.config,
                     self.destinations)

    def prepare(self):
        """Makes both archives once; keeps a copy of each to restore before every round."""
        base = self.instance("empty")
        base.start()
        try:
            StoreTiny(self.data, self.manifest, self.logs).run(base)
        finally:
            base.stop()
        shutil.copytree(base.folder, os.path.join(self.folder, "million"))
        database = os.path.join(self.folder, "million", "data", "tarvo.db")
        columns = layout_columns(os.path.join(self.folder, "million", "dicom.sql"))
        self.rows = replicate(database, columns, COPIES)
        for name in ("empty", "million"):
            shutil.copytree(os.path.join(self.folder, name),
                            os.path.join(self.folder, name + ".pristine"))
            settle(os.path.join(self.folder, name + ".pristine"))

    def restore(self, name):
        folder = os.path.join(self.folder, name)
        shutil.rmtree(folder)
        shutil.copytree(folder + ".pristine", folder)
        settle(folder)
        server = self.instance(name)
        server.initialise = False  # the copy already holds its configuration and tables
        return server

    def round(self, number):
        if self.unavailable:
            return
        try:
            if self.rows is None:
                self.prepare()
            servers = {name: self.restore(name).start() for name in ("empty", "million")}
        except (NotAvailable, WorkFailed) as error:
            self.unavailable = str(error)
            return
        try:
            for workload in self.workloads:
                order = ["million", "empty"] if number % 2 == 0 else ["empty", "million"]
                for name in order:
                    try:
                        seconds = workload.run(servers[name])
                    except WorkFailed as error:
                        self.unavailable = f"{workload.key} on {name}: {error}"
                        return
                    self.times.setdefault((workload.key, name), []).append(seconds)
        finally:
            for server in servers.values():
                server.stop()

    def report(self, median):
        rows = []
        for workload in self.workloads:
            big = self.times.get((workload.key, "million"))
            small = self.times.get((workload.key, "empty"))
            row = {"workload": workload.title, "key": workload.key, "goal": GOAL}
            if big and small:
                row.update(million_ms=median(big) * 1000, empty_ms=median(small) * 1000)
                row["ratio"] = row["million_ms"] / row["empty_ms"]
                row["verdict"] = "met" if row["ratio"] <= GOAL else "missed"
            else:
                row["unavailable"] = self.unavailable or "no figure"
            rows.append(row)
        return rows


def print_rows(rows, image_rows):
    print(f"tarvo with {image_rows or 'a million'} image rows against a nearly empty archive "
          "(SQLite)")
    header = (f"{'workload':<50} {'1M rows':>10} {'empty':>10} {'ratio':>6} {'goal':>6}"
              "  verdict")
    print(header)
    print("-" * len(header))
    for row in rows:
        if "unavailable" in row:
            print(f"{row['workload']:<50} {'-':>10} {'-':>10}")
            print(f"    tarvo: not available ({row['unavailable'][:150]})")
        else:
            print(f"{row['workload']:<50} {row['million_ms']:8.0f} ms {row['empty_ms']:7.0f} ms"
                  f" {row['ratio']:6.2f} {row['goal']:>4} x  {row['verdict']}")


def markdown_rows(rows, image_rows):
    lines = [f"| with {image_rows or 1000000} image rows | 1M rows | nearly empty | ratio | goal"
             " | verdict |", "|---|---:|---:|---:|---:|---|"]
    for row in rows:
        if "unavailable" in row:
            lines.append(f"| {row['workload']} | not available | | | {row['goal']} x | |")
        else:
            lines.append(f"| {row['workload']} | {row['million_ms']:.0f} ms |"
                         f" {row['empty_ms']:.0f} ms | {row['ratio']:.2f} | {row['goal']} x |"
                         f" {row['verdict']} |")
    return "\n".join(lines) + "\n"
