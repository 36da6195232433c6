"""The database server stops while images arrive and comes back: senders get failures and
never a false success, and new associations store again without a restart of the program.

Each test has database servers of its own (they are stopped in the middle), on free
loopback ports; the program, the servers and the senders are stopped by pid."""

import os
import re
import signal
import threading
import time

import pytest

from helpers.database_restart import restart_database
from helpers.databases import start_mariadb, start_postgres
from helpers.instance import make_instance, rows, run_tarvo, start_server
from helpers.store_peers import find, make_image, store, stored_files

STUDY = "1.2.826.0.1.3.10"
SENDERS = 4


class Sender:
    """Sends batches of new images, one association a batch, until told to stop, and keeps
    what each got."""

    def __init__(self, index, dcmtk, port, folder):
        self.index, self.dcmtk, self.port = index, dcmtk, port
        self.folder = folder / f"sender{index}"
        self.folder.mkdir()
        self.study = f"{STUDY}.{index}"
        self.number = 0
        self.acknowledged, self.failed = [], []
        self.log = []  # (time, acknowledged count, failed count) per batch
        self.stop = threading.Event()

    def batch(self):
        files = []
        for _ in range(3):
            self.number += 1
            files.append(make_image(str(self.folder / f"{self.number}.dcm"), f"OUT{self.index}",
                                    self.study, self.study + ".1", self.number))
        return files

    def run(self):
        while not self.stop.is_set():
            files = self.batch()
            acknowledged, _, _ = store(self.dcmtk, self.port, files,
                                       calling=f"SENDER{self.index}", timeout=60)
            # A failure status, an association refused or ended: all are failures to the
            # sender.
            failed = [path for path in files if path not in acknowledged]
            self.acknowledged += acknowledged
            self.failed += failed
            self.log.append((time.monotonic(), len(acknowledged), len(failed)))
            time.sleep(0.05)


def sop_of(path):
    # make_image's SOP instance UID: <series>.<number>
    index = os.path.basename(os.path.dirname(path))[len("sender"):]
    return f"{STUDY}.{index}.1.{os.path.basename(path)[:-4]}"


STARTERS = {"postgres": start_postgres, "mariadb": start_mariadb}


@pytest.mark.parametrize("back_end", ["postgres", "mariadb"])
def test_a_database_outage_fails_stores_and_the_program_reconnects(
        tarvo, work_folder, free_port, processes, dcmtk, back_end):
    try:
        server = STARTERS[back_end](processes)
    except RuntimeError as error:
        if "not installed" in str(error):
            pytest.skip(str(error))
        raise
    instance = make_instance(work_folder, free_port(), back_end, server)
    created = run_tarvo(tarvo, instance, "-i")
    assert created.returncode == 0, created.stdout + created.stderr
    program = start_server(tarvo, instance, processes)

    senders = [Sender(i, dcmtk, instance.port, work_folder) for i in range(SENDERS)]
    threads = [threading.Thread(target=s.run) for s in senders]
    for thread in threads:
        thread.start()
    try:
        time.sleep(3)
        before_outage = sum(len(s.acknowledged) for s in senders)
        # The database server ends every connection (PostgreSQL's fast shutdown), as at a
        # crash or a restart.
        stopped_at = time.monotonic()
        during = []
        server.process.send_signal(signal.SIGINT if back_end == "postgres" else signal.SIGTERM)
        server.process.wait(timeout=60)
        time.sleep(2)
        # Queries and retrievals fail too, rather than answer "nothing found".
        for tool, final, options in (("findscu", "Find", []),
                                     ("movescu", "Move", ["-aem", "NOWHERE"])):
            run = dcmtk.run(tool, "-v", "-S", "-aec", "TARVO", *options, "-k",
                            "QueryRetrieveLevel=STUDY", "-k", f"StudyInstanceUID={STUDY}.0",
                            "127.0.0.1", instance.port)
            output = run.stdout + run.stderr
            # A failure status, or the association refused for now (no connection to be had).
            answered_failure = (f"Sending {final} Request" in output and
                                f"Received Final {final} Response (Success)" not in output)
            during.append((tool, answered_failure or "Rejected Transient" in output, output))
        time.sleep(2)
        restart_database(processes, server)
        restarted_at = time.monotonic()
        # New associations store again, without a restart of the program.
        deadline = restarted_at + 30
        while time.monotonic() < deadline:
            time.sleep(0.5)
            if all(any(t > restarted_at + 0.5 and ok and not bad for t, ok, bad in s.log)
                   for s in senders):
                break
    finally:
        for sender in senders:
            sender.stop.set()
        for thread in threads:
            thread.join(timeout=120)
    assert program.poll() is None, processes.output(program)[-3000:]

    acknowledged = [p for s in senders for p in s.acknowledged]
    failed = [p for s in senders for p in s.failed]
    print(f"\n{back_end} outage: {len(acknowledged)} acknowledged ({before_outage} before the "
          f"stop), {len(failed)} failed")
    assert before_outage > 0
    for tool, failed_as_it_should, output in during:
        assert failed_as_it_should, f"{tool} while the database was away:\n{output}"
    assert failed, "no sender noticed the outage"
    for sender in senders:
        recovered = [t for t, ok, bad in sender.log if t > restarted_at + 0.5 and ok and not bad]
        assert recovered, (f"sender {sender.index} stored nothing after the restart\n"
                           + processes.output(program)[-3000:])
        away = [bad for t, ok, bad in sender.log if stopped_at + 1 < t < restarted_at]
        assert sum(away), f"sender {sender.index} got no failure while the database was away"

    # Every success has its row and its file.
    def image_rows_and_files():
        return ({sop: object_file for sop, object_file in
                 rows(instance, "DICOMImages", "SOPInstanc, ObjectFile")},
                {os.path.realpath(f) for f in stored_files(instance.data)})

    def has_row_and_file(sop, image_rows, files):
        return sop in image_rows and os.path.realpath(os.path.join(
            instance.data, image_rows[sop].replace("\\", "/"))) in files

    image_rows, files = image_rows_and_files()
    for path in acknowledged:
        assert has_row_and_file(sop_of(path), image_rows, files), f"acknowledged {sop_of(path)}"
    # What failed mostly left nothing. A store whose commit met the stop may have its row
    # entered although its sender was told it failed and its file was taken back (the
    # database's answer was lost): the sender sends it again, as senders do after a failure,
    # and then every image has its row and its file.
    print(f"{sum(sop_of(p) in image_rows for p in failed)} failed image(s) kept a row")
    resent, refused, run = store(dcmtk, instance.port, failed, calling="RESENDER", timeout=120)
    assert not refused and len(resent) == len(failed), run.stdout + run.stderr
    image_rows, files = image_rows_and_files()
    for path in acknowledged + failed:
        assert has_row_and_file(sop_of(path), image_rows, files), sop_of(path)
    assert len(files) == len(image_rows), "files and rows disagree"

    # Queries work again too.
    answers = work_folder / "answers"
    answers.mkdir()
    found = set()
    for sender in senders:
        found |= {str(r.SOPInstanceUID) for r in find(dcmtk, instance.port, answers, "-S", [
            "QueryRetrieveLevel=IMAGE", f"StudyInstanceUID={sender.study}", "SOPInstanceUID"])}
    assert found == set(image_rows)


@pytest.mark.parametrize("back_end", ["sqlite", "dbase"])
def test_missing_tables_are_the_first_failure_logged(tarvo, dcmtk, work_folder, free_port,
                                                     processes, back_end):
    # Tables never made (no -i): the database's own complaint comes before its callers'.
    instance = make_instance(work_folder, free_port(), back_end=back_end)
    server = start_server(tarvo, instance, processes)
    image = make_image(str(work_folder / "a.dcm"), "PATA", STUDY, STUDY + ".1", 1)
    acknowledged, failed, _ = store(dcmtk, instance.port, [image])
    assert (acknowledged, failed) == ([], [image])
    find(dcmtk, instance.port, work_folder, "-S", ["QueryRetrieveLevel=STUDY", "PatientID"])
    processes.stop(server)
    # (The readiness probe's connection, closed unanswered, leaves a line of its own.)
    errors = [line for line in processes.output(server).splitlines()
              if "***" in line and "multiplex: connection terminated" not in line]
    assert errors and re.search(r"(?i)no such table|is missing", errors[0]), errors
    assert not any("No free file name" in line for line in errors), errors
