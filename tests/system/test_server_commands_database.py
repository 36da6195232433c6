"""The database server commands from outside: a second program with a "--" option against a
running server, on every back end the commands read, judged by the answers, by the tables read
with the back end's own client, by DCMTK's findscu and by dbfread."""

import os

import dbfread
import pytest

from helpers.instance import make_instance, rows, run_tarvo, start_server
from helpers.store_peers import make_image, store

STUDY = "1.2.826.0.1.9.40"
SERIES = STUDY + ".1"


def answer(tarvo, instance, command):
    return run_tarvo(tarvo, instance, "--" + command).stdout.removesuffix("\0")


def dbf_records(path):
    return list(dbfread.DBF(path, encoding="latin-1", char_decode_errors="replace"))


def dbf_file(folder, table):
    """The file of `table` in a dBase folder, of any letter case, or None."""
    names = [n for n in os.listdir(folder) if n.lower() == table.lower() + ".dbf"]
    return os.path.join(folder, names[0]) if names else None


@pytest.fixture
def serving(request, tarvo, work_folder, free_port, processes, dcmtk):
    """A served instance on `back_end` holding `files`."""

    def serve(back_end, files=()):
        server = None
        if back_end in ("postgres", "mariadb"):
            server = request.getfixturevalue(f"{back_end}_server")
        instance = make_instance(work_folder, free_port(), back_end, server)
        created = run_tarvo(tarvo, instance, "-i")
        assert created.returncode == 0, created.stdout + created.stderr
        instance.process = start_server(tarvo, instance, processes)
        if files:
            stored, failed, run = store(dcmtk, instance.port, files)
            assert not failed and len(stored) == len(files), run.stdout + run.stderr
        return instance

    return serve


def archive_images(folder):
    """95 images of one series of patient QP1, and one image each of P2, P3 and EVIL (whose
    name is markup)."""
    files = [make_image(str(folder / f"q{n}.dcm"), "QP1", STUDY, SERIES, n)
             for n in range(1, 96)]
    for i, (patient, name) in enumerate([("P2", None), ("P3", None), ("EVIL", "<b>&Co")]):
        study = f"{STUDY}{i + 1}"
        files.append(make_image(str(folder / f"{patient}.dcm"), patient, study, study + ".1", 1,
                                name=name))
    return files


@pytest.mark.parametrize("back_end", ["sqlite", "postgres", "mariadb", "dbase"])
def test_queries_finders_listers_and_copies(serving, tarvo, work_folder, processes, back_end):
    instance = serving(back_end, archive_images(work_folder))
    ask = lambda command: answer(tarvo, instance, command)  # noqa: E731

    # query: prints every row; query2: with max 10 of 95 rows prints rows 0, 10, .., 90.
    everything = ask("query:DICOMImages|SOPInstanc|ImagePat = 'QP1'|%s|").splitlines()
    assert len(everything) == 95 and len(set(everything)) == 95
    sampled = ask("query2:dicomimages|SOPInstanc|ImagePat = 'QP1'|%s|10|").splitlines()
    assert sampled == everything[0::10] and len(sampled) == 10
    assert ask("query2:DICOMImages|SOPInstanc|ImagePat = 'QP1'|%s|100|").splitlines() == \
        everything
    # Without a format each value is followed by a blank; a format may ask for more values
    # than there are columns (they repeat); a trailing '*' joins the rows.
    assert ask("query:DICOMPatients|PatientID,PatientSex|PatientID = 'P2'") == "P2 F \n"
    assert ask("query:DICOMPatients|PatientID,PatientSex|PatientID = 'P2'|%s %s %s %s|") == \
        "P2 F P2 F\n"
    joined = ask("query:DICOMPatients|PatientID|PatientID in ('P2', 'P3')|%s*|")
    assert sorted(joined.split("*")) == ["P2", "P3"]
    # A named file gets the rows, and the answer says whether there were any.
    listing = work_folder / "listing.txt"
    assert ask(f"query:DICOMPatients|PatientID|PatientID like 'P%'|%s|{listing}") == "0"
    assert sorted(listing.read_text().split()) == ["P2", "P3"]
    assert ask(f"query:DICOMPatients|PatientID|PatientID = 'NONE'|%s|{listing}") == "1"
    assert listing.read_text() == ""
    # An HTML format gets the values escaped for where they land; IDs print as they are.
    assert ask("query:DICOMPatients|PatientID,PatientNam|PatientID = 'EVIL'|"
               "<TR><TD><A HREF=x?id=%s>%s</A>|") == \
        "<TR><TD><A HREF=x?id=EVIL>&lt;b&gt;&amp;Co</A>\n"
    # For the web a plain list is text (its values as they are), a format with tags a page.
    assert ask("query:DICOMPatients|PatientID|PatientID = 'P2'|%s|cgi") == \
        "Content-type: text/plain\n\nP2\n"
    assert ask("query:DICOMPatients|PatientID|PatientID = 'P2'|<b>%s</b>|cgi") == \
        "Content-type: text/html\n\n<b>P2</b>\n"
    # A listing file that cannot be written is logged with the system's reason.
    missing = work_folder / "missing" / "out.txt"
    ask(f"query:DICOMPatients|PatientID|PatientID = 'P2'|%s|{missing}")
    assert f"*** cannot write {missing}: No such file or directory" in \
        processes.output(instance.process)

    # Hostile texts are refused with the failure answer, and the tables stay.
    patients = sorted(rows(instance, "DICOMPatients", "PatientID"))
    for table, columns, where in (
            ("DICOMPatients", "PatientID", "1=1;DROP TABLE DICOMPatients"),
            ("DICOMPatients", "PatientID", "x' OR '1'='1"),
            ("DICOMPatients", "PatientID", "PatientID = 'P2' -- "),
            ("DICOMPatients", "PatientID", "PatientID in (select ImagePat from DICOMImages)"),
            ("DICOMPatients", "PatientID", "PatientID = lower('P2')"),
            ("DICOMPatients;DROP TABLE DICOMPatients", "PatientID", ""),
            ("DICOMPatients", "PatientID from DICOMPatients; DROP TABLE DICOMPatients --", ""),
            ("sqlite_master", "name", "")):
        assert ask(f"query:{table}|{columns}|{where}|%s|") == "1", (table, columns, where)
        assert ask(f"todbf:{work_folder}|{table}|{where or ';'}||") == "1", (table, where)
        if where:
            assert ask(f"extract:{where}") == "1", where
    assert sorted(rows(instance, "DICOMPatients", "PatientID")) == patients
    assert "*** query: condition refused" in processes.output(instance.process)

    # The finders and listers on the local database.
    patient = ask("patientfinder:local|P2|")
    assert patient.endswith("\n") and sorted(patient.split()) == ["P2", "Test^P2"]
    studies = ask("studyfinder:local|QP1|").splitlines()
    assert len(studies) == 1 and STUDY in studies[0].split()
    series = ask("seriesfinder:local|QP1|").splitlines()
    assert any(SERIES in line.split() for line in series)
    assert len(series) == 1, series
    assert len(ask("imagefinder:local|QP1|").splitlines()) == 95
    assert len(ask(f"imagefinder:local|={SERIES}|").splitlines()) == 95
    assert ask(f"serieslister:local|QP1|{STUDY}") == SERIES + "*"
    files = ask(f"imagelister:local|QP1|{SERIES}").split("*")
    assert len(files) == 95 and all(os.path.isfile(f) for f in files), files[:3]

    # todbf: copies max + 2 rows into a dBase table in a folder.
    copies = work_folder / "copies"
    copies.mkdir()
    assert ask(f"todbf:{copies}|dicompatients||PatientID desc|1") == "0"
    copied = [r["PATIENTID"] for r in dbf_records(dbf_file(copies, "DICOMPatients"))]
    assert len(copied) == 3
    if back_end != "dbase":  # the dBase engine keeps the file's order
        assert copied == ["QP1", "P3", "P2"]
    # A folder that does not exist gets nothing and the failure answer, and the log names it.
    missing_folder = work_folder / "no-such-folder"
    assert ask(f"todbf:{missing_folder}|dicompatients||PatientID desc|1") == "1"
    assert not missing_folder.exists()
    assert f"*** todbf: cannot write into folder {missing_folder}" in \
        processes.output(instance.process)
    # extract: without a condition copies only the patient table, whole.
    dbase = os.path.join(instance.data, "dbase")
    assert ask("extract:") == "0"
    assert len(dbf_records(dbf_file(dbase, "XADICOMPatients"))) == 4
    assert dbf_file(dbase, "XDICOMStudies") is None
    assert ask("extract:PatientID = 'P2'") == "0"
    folder = instance.database if back_end == "dbase" else dbase
    assert [r["PATIENTID"] for r in dbf_records(dbf_file(folder, "XDICOMPatients"))] == ["P2"]
    if back_end != "dbase":
        # The series and image tables name their patient column so.
        for table, column in (("XDICOMStudies", "PATIENTID"), ("XDICOMSeries", "SERIESPAT"),
                              ("XDICOMImages", "IMAGEPAT")):
            assert [r[column] for r in dbf_records(dbf_file(folder, table))] == ["P2"], table


WORKLIST_COLUMNS = "AccessionN,PatientID,PatientNam,PatientBir,PatientSex,Modality,StartDate"


def worklist(dcmtk, instance, folder, patient):
    out = folder / f"wl{len(os.listdir(folder))}"
    out.mkdir()
    run = dcmtk.run("findscu", "-W", "-X", "-od", str(out), "-aec", "TARVO", "127.0.0.1",
                    str(instance.port), "-k", f"PatientID={patient}", "-k", "PatientName",
                    "-k", "AccessionNumber", timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    import pydicom
    return [pydicom.dcmread(str(out / n)) for n in sorted(os.listdir(out))]


@pytest.mark.parametrize("back_end", ["sqlite", "postgres", "mariadb", "dbase"])
def test_worklist_records_added_and_deleted(serving, tarvo, dcmtk, work_folder, back_end):
    instance = serving(back_end)
    finds = work_folder / "finds"
    finds.mkdir()
    run = lambda command: run_tarvo(tarvo, instance, "--" + command)  # noqa: E731
    run(f"addrecord:DICOMWorkList|{WORKLIST_COLUMNS}|"
        "'ACC1', 'WL1', 'O''Hara^Jane', '19800102', 'F', 'CT', '20240316'")
    found = worklist(dcmtk, instance, finds, "WL1")
    assert [(str(d.PatientName), d.AccessionNumber) for d in found] == [("O'Hara^Jane", "ACC1")]
    # The edit form of a record gets the value as text in its quoted attribute, as a link
    # parameter in a link.
    form = answer(tarvo, instance, "query2:DICOMWorkList|PatientNam|AccessionN = 'ACC1'|"
                  "<INPUT NAME=PatientNam VALUE='%s'><A HREF=x?n=%s>|1|")
    assert form == "<INPUT NAME=PatientNam VALUE='O&#39;Hara^Jane'><A HREF=x?n=O%27Hara%5EJane>\n"
    # Values that would end the statement are refused; nothing is added and the table stays.
    run(f"addrecord:DICOMWorkList|{WORKLIST_COLUMNS}|"
        "'ACC2', 'WL1', 'x', '', '', '', ''); DROP TABLE DICOMWorkList; --")
    run("addrecord:DICOMWorkList|AccessionN,PatientID|'ACC3', (select 'WL1')")
    run("deleterecord:DICOMWorkList,1=1; DROP TABLE DICOMWorkList")
    assert len(worklist(dcmtk, instance, finds, "WL1")) == 1
    assert rows(instance, "DICOMWorkList", "AccessionN") == [("ACC1",)]
    # deleterecord: takes the row that the condition names.
    run(f"addrecord:DICOMWorkList|AccessionN,PatientID|'ACC4', 'WL2'")
    run("deleterecord:dicomworklist,AccessionN = 'ACC1'")
    assert worklist(dcmtk, instance, finds, "WL1") == []
    assert rows(instance, "DICOMWorkList", "AccessionN") == [("ACC4",)]
    # Hostile values in an HTML listing stay data: markup as text, a link parameter encoded.
    run("addrecord:DICOMWorkList|AccessionN,PatientID,PatientNam|"
        "'ACC5', 'a&mode=x'' b', '<img src=x onerror=alert(1)>'")
    assert answer(tarvo, instance, "query:DICOMWorkList|PatientID,PatientNam|"
                  "AccessionN = 'ACC5'|<A HREF=x?id=%s>%s</A>|") == \
        "<A HREF=x?id=a%26mode%3Dx%27%20b>&lt;img src=x onerror=alert(1)&gt;</A>\n"
    if back_end == "dbase":
        # A deleted record stays in the file until packdbf: packs the tables.
        table = dbf_file(instance.database, "DICOMWorkList")
        assert len(list(dbfread.DBF(table).deleted)) == 1
        run("packdbf:")
        assert len(list(dbfread.DBF(table).deleted)) == 0
        assert sorted(r["ACCESSIONN"] for r in dbf_records(table)) == ["ACC4", "ACC5"]
    # initializetables:2 makes the worklist anew, empty.
    run("initializetables:2")
    assert rows(instance, "DICOMWorkList", "AccessionN") == []
    assert worklist(dcmtk, instance, finds, "WL2") == []
    # indexdbf: rebuilds the indexes (on dBase, while writes wait); the server answers on.
    run("indexdbf:")
    assert answer(tarvo, instance, "query:DICOMWorkList|AccessionN||%s|") == ""
    assert answer(tarvo, instance, "get_param:MyACRNema") == "TARVO"


def test_clonedb_enters_the_records_another_server_reports(tarvo, work_folder, free_port,
                                                          processes, dcmtk):
    source = make_instance(work_folder / "source", free_port(), settings={"MyACRNema": "SOURCE"})
    assert run_tarvo(tarvo, source, "-i").returncode == 0
    start_server(tarvo, source, processes)
    images = [make_image(str(work_folder / f"c{n}.dcm"), f"CL{n % 2}", f"{STUDY}.7{n % 2}",
                         f"{STUDY}.7{n % 2}.1", n) for n in range(4)]
    stored, failed, run = store(dcmtk, source.port, images, called="SOURCE")
    assert len(stored) == 4, run.stdout + run.stderr
    instance = make_instance(work_folder / "here", free_port())
    with open(os.path.join(instance.folder, "acrnema.map"), "a") as f:
        f.write(f"\nSOURCE  127.0.0.1  {source.port}  un\n")
    assert run_tarvo(tarvo, instance, "-i").returncode == 0
    start_server(tarvo, instance, processes)
    run_tarvo(tarvo, instance, "--clonedb:SOURCE")
    assert sorted(rows(instance, "DICOMImages", "SOPInstanc")) == \
        sorted(rows(source, "DICOMImages", "SOPInstanc"))
    assert sorted(r[0] for r in rows(instance, "DICOMPatients", "PatientID")) == ["CL0", "CL1"]


def test_the_patient_finder_reads_a_peer_that_declares_its_character_set(
        tarvo, work_folder, free_port, processes, dcmtk):
    back = make_instance(work_folder / "back", free_port(),
                         settings={"MyACRNema": "BACK", "QueriesReturnISO_IR": "100"})
    front = make_instance(work_folder / "front", free_port())
    with open(os.path.join(front.folder, "acrnema.map"), "a") as f:
        f.write(f"BACK 127.0.0.1 {back.port} un\n")
    for instance in (back, front):
        assert run_tarvo(tarvo, instance, "-i").returncode == 0
        instance.process = start_server(tarvo, instance, processes)
    sent = make_image(str(work_folder / "p.dcm"), "PB1", STUDY, SERIES, 1, name="OBrien^Pat")
    assert store(dcmtk, back.port, [sent], called="BACK")[0] == [sent]
    # Every answer of BACK carries (0008,0005): the finder's fields stay in their places.
    assert answer(tarvo, front, "patientfinder:BACK|PB1|%s;%s|") == "OBrien^Pat;PB1\n"
