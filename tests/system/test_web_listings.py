"""The web program's listings, worklist records, transfers, uploads and deletions against a
running server on SQLite that storescu fed, served through lighttpd and driven in headless
Chromium; judged from outside with findscu, storescp, the database and the host's files."""

import html.parser
import os
import shutil
import sqlite3
import tempfile
import time
import urllib.parse
import urllib.request

import pydicom
import pytest

from helpers.instance import make_instance, rows, run_tarvo, start_server
from helpers.processes import wait_for_port
from helpers.store_peers import find, make_image, store
from test_web_program import browser, cgi_folder, run_cgi, start_lighttpd  # noqa: F401

pytestmark = pytest.mark.skipif(shutil.which("storescu") is None, reason="DCMTK is not installed")


class Site:
    """A server instance with its web program behind lighttpd."""

    def __init__(self, instance, work_folder, temp_parent):
        self.instance = instance
        self.work_folder = work_folder
        self.temp = os.path.join(temp_parent, "t")
        self.shots = 0

    @property
    def url(self):
        return self.instance.url

    def page(self, **params):
        return f"{self.url}?{urllib.parse.urlencode(params)}"

    def fetch(self, data=None, content_type=None, **params):
        request = urllib.request.Request(self.page(**params), data=data)
        if content_type:
            request.add_header("Content-Type", content_type)
        # Any HTTP error (a program that failed or wrote nothing) fails the test.
        with urllib.request.urlopen(request, timeout=60) as answer:
            return answer.read().decode("latin-1")

    def shot(self, browser, name):
        """A screenshot of the browser's page, kept with the test's files."""
        self.shots += 1
        browser.save_screenshot(os.path.join(str(self.work_folder), f"{self.shots:02d}-{name}.png"))

    def temp_files(self):
        return os.listdir(self.temp) if os.path.isdir(self.temp) else []


@pytest.fixture
def site(tarvo, work_folder, free_port, processes, dcmtk):
    """Makes a Site: `settings` go into dicom.ini's main section, `sections` after it; the map
    names this server and a receiver on `receiver_port`."""
    temp_parent = tempfile.mkdtemp(prefix="tarvo-web-")  # TempDir holds at most 63 characters

    def make(settings=None, sections="", receiver_port=None):
        settings = dict(settings or {})
        settings["TempDir"] = os.path.join(temp_parent, "t") + "/"
        instance = cgi_folder(tarvo, work_folder, free_port, settings=settings)
        if sections:
            with open(instance.ini, "a") as f:
                f.write("\n" + sections)
        with open(os.path.join(instance.folder, "acrnema.map"), "w") as f:
            f.write(f"TARVO 127.0.0.1 {instance.port} un\n")
            f.write(f"STORESCP 127.0.0.1 {receiver_port or free_port()} un\n")
            f.write("ANY* 127.0.0.1 104 un\n")
        assert run_tarvo(tarvo, instance, "-i").returncode == 0
        start_server(tarvo, instance, processes)
        start_lighttpd(instance, work_folder, free_port, processes)
        return Site(instance, work_folder, temp_parent)

    yield make
    shutil.rmtree(temp_parent, ignore_errors=True)


def until(browser, condition, seconds=20):
    wait = pytest.importorskip("selenium.webdriver.support.ui").WebDriverWait
    return wait(browser, seconds).until(condition)


def shows(browser, text, seconds=20):
    """Waits until the page shows `text` (a click's page may still be loading)."""
    until(browser, lambda b: text in b.page_source, seconds)


def patient_ids(dcmtk, site, patient="*"):
    folder = site.work_folder / f"find{time.monotonic_ns()}"
    folder.mkdir()
    found = find(dcmtk, site.instance.port, folder, "-P",
                 ["QueryRetrieveLevel=PATIENT", f"PatientID={patient}"])
    return sorted(str(r.PatientID) for r in found)


def multipart(fields, file_name, contents):
    """A browser's multipart form body: the fields, then the file part."""
    boundary = "----tarvo-test-boundary"
    body = b""
    for name, value in fields.items():
        body += (f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'
                 f"{value}\r\n").encode()
    body += (f'--{boundary}\r\nContent-Disposition: form-data; name="filetoupload"; '
             f'filename="{file_name}"\r\nContent-Type: application/octet-stream\r\n\r\n'
             ).encode() + contents + f"\r\n--{boundary}--\r\n".encode()
    return body, f"multipart/form-data; boundary={boundary}"


def test_upload_push_and_delete(site, browser, dcmtk, work_folder, free_port, processes, tarvo):
    by = pytest.importorskip("selenium.webdriver.common.by").By
    receiver_port = free_port()
    received = work_folder / "received"
    received.mkdir()
    receiver = dcmtk.start("storescp", "-od", str(received), "-aet", "STORESCP",
                           str(receiver_port))
    assert wait_for_port(receiver_port, process=receiver)
    web = site({"WEBReadOnly": "0"}, receiver_port=receiver_port)
    images = [make_image(str(work_folder / f"p{n}.dcm"), "PUSH1", "1.2.826.0.1.77.1",
                         "1.2.826.0.1.77.1.1", n) for n in (1, 2)]
    images.append(make_image(str(work_folder / "blank.dcm"), "P 1", "1.2.826.0.1.77.3",
                             "1.2.826.0.1.77.3.1", 1))
    stored, failed, run = store(dcmtk, web.instance.port, images)
    assert len(stored) == 3 and not failed, run.stdout + run.stderr

    # An upload through the top page's form is stored, and its temporary file is gone.
    upload = make_image(str(work_folder / "upload.dcm"), "UPLOAD1", "1.2.826.0.1.77.2",
                        "1.2.826.0.1.77.2.1", 1)
    browser.get(web.page(mode="top"))
    browser.find_element(by.NAME, "filetoupload").send_keys(upload)
    browser.find_element(by.NAME, "filetoupload").submit()
    shows(browser, "Uploaded and processed file:")
    web.shot(browser, "uploaded")
    assert patient_ids(dcmtk, web, "UPLOAD1") == ["UPLOAD1"]
    assert web.temp_files() == []

    # The destinations of the study: the receiver and this server, no wildcard entry; the
    # receiver's link moves the study there.
    browser.get(web.page(mode="studymover", study="PUSH1:1.2.826.0.1.77.1"))
    web.shot(browser, "studymover")
    links = {a.text for a in browser.find_elements(by.TAG_NAME, "a")}
    assert {"STORESCP", "TARVO", "Zip file"} <= links and not any("ANY" in t for t in links)
    browser.find_element(by.LINK_TEXT, "STORESCP").click()
    shows(browser, "Done PUSH1:1.2.826.0.1.77.1")
    web.shot(browser, "movestudy")
    deadline = time.monotonic() + 20
    while len(os.listdir(received)) < 2 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert len(os.listdir(received)) == 2

    # A move that names no study sends nothing, and says so; the server refuses one too.
    for study in (None, "PUSH1:"):
        params = {"mode": "movestudy", "dest": "STORESCP", **({"study": study} if study else {})}
        assert "Nothing sent: no study is named" in web.fetch(**params)
    run = run_tarvo(tarvo, web.instance, "--movestudy:(local),STORESCP,")
    assert run.stdout == "1 Move failed from (local) to STORESCP", run
    time.sleep(1)
    assert len(os.listdir(received)) == 2

    # Deleting it after the confirmation leaves findscu nothing of that patient.
    browser.get(web.page(mode="studydeleter", study="PUSH1:1.2.826.0.1.77.1"))
    web.shot(browser, "studydeleter")
    browser.find_element(by.XPATH, "//input[@value='Delete the study']").click()
    shows(browser, "deletestudy:PUSH1:1.2.826.0.1.77.1")
    web.shot(browser, "deletestudy")
    assert "Done" in browser.find_element(by.TAG_NAME, "body").text
    assert patient_ids(dcmtk, web, "PUSH1") == []
    assert patient_ids(dcmtk, web, "UPLOAD1") == ["UPLOAD1"]

    # A patient ID with a blank, deleted from its listing's link: the form carries the ID the
    # server reads back, and findscu finds nothing of it afterwards.
    browser.get(web.page(mode="querystudies", patientidmatch="P 1"))
    browser.find_element(by.LINK_TEXT, "delete").click()
    until(browser, lambda b: "mode=studydeleter" in b.current_url)
    browser.find_element(by.XPATH, "//input[@value='Delete the study']").click()
    shows(browser, "deletestudy:P 1:1.2.826.0.1.77.3")
    web.shot(browser, "deletestudy-blank")
    assert browser.find_element(by.TAG_NAME, "body").text.endswith("Done")
    assert patient_ids(dcmtk, web, "P 1") == []
    # Deleting it again deletes nothing: the page says it failed.
    browser.back()
    browser.find_element(by.XPATH, "//input[@value='Delete the study']").click()
    shows(browser, "Failed:")
    assert "Done" not in browser.find_element(by.TAG_NAME, "body").text


def test_values_from_outside_stay_data(site, browser, dcmtk, work_folder):
    by = pytest.importorskip("selenium.webdriver.common.by").By
    web = site(sections='[scripts]\nrenamed = set 0010,0020 to "ATTACHED1"\n')
    marker = work_folder / "F"

    def image(patient, series):
        path = make_image(str(work_folder / f"{patient}.dcm"), patient, series, series + ".1", 1)
        with open(path, "rb") as f:
            return f.read()

    # A script text or an upload name that would run a command runs nothing (the upload is
    # stored all the same); a [scripts] entry named by the request is run on the upload.
    for fields, name, contents in (
            ({"mode": "attachfile", "script": f"system touch {marker}"}, "a.dcm",
             image("REFUSED1", "1.2.826.0.1.78.1")),
            ({"mode": "addlocalfile"}, f"a.x,system touch {marker}",
             image("HOSTILE1", "1.2.826.0.1.78.2")),
            ({"mode": "attachfile", "script": "renamed"}, "a.dcm",
             image("SCRIPTED1", "1.2.826.0.1.78.3"))):
        body, content_type = multipart(fields, name, contents)
        page = web.fetch(data=body, content_type=content_type)
        assert "</BODY>\nUploaded and " in page
    assert not marker.exists()
    assert patient_ids(dcmtk, web) == ["ATTACHED1", "HOSTILE1"]
    assert web.temp_files() == []

    # A script in a request value is text on the page: the title stays.
    browser.get(web.page(mode="studymover", study="<script>document.title='x'</script>"))
    web.shot(browser, "hostile-study")
    assert browser.title.startswith("Pinewood DICOM server")
    assert "Send study: <script>document.title='x'</script>" in \
        browser.find_element(by.TAG_NAME, "body").text

    # SQL in a condition sends nothing: the table stays.
    page = web.fetch(mode="querypatients", query="1=1;DROP TABLE DICOMPatients")
    assert "<Caption>List of selected patients on local server</caption>" in page
    with sqlite3.connect(web.instance.database) as db:
        assert db.execute("SELECT COUNT(*) FROM DICOMPatients").fetchone()[0] == 2

    # By default the worklist cannot change, and the deletion modes are no pages at all.
    page = web.fetch(mode="saverecord", db="DICOMWorkList", AccessionN="9", PatientID="X")
    assert "<H2>This table is readonly</H2>" in page
    unserved = run_cgi(web.instance, urllib.parse.urlencode(
        {"mode": "deletestudy", "study": "HOSTILE1:1.2.826.0.1.78.2"}))
    assert unserved.returncode == 0, unserved.stderr
    assert unserved.stdout.startswith(b"Status: 404 Not Found\n"), unserved.stdout
    assert b"No page serves the mode 'deletestudy'" in unserved.stdout
    assert rows(web.instance, "DICOMWorkList") == []
    assert patient_ids(dcmtk, web) == ["ATTACHED1", "HOSTILE1"]




HOSTILE_NAME = "<img src=x onerror=alert(1)>"


def no_injected_image(browser):
    """No IMG element that a value brought in (its src is "x")."""
    return browser.execute_script(
        "return [...document.images].filter(i => i.getAttribute('src') === 'x').length") == 0


def test_browsing_patients_studies_series_and_images(site, browser, dcmtk, work_folder):
    by = pytest.importorskip("selenium.webdriver.common.by").By
    keys = pytest.importorskip("selenium.webdriver.common.keys").Keys
    web = site()
    images = [make_image(str(work_folder / f"w{n}.dcm"), "WEB123", "1.2.826.0.1.79.1",
                         "1.2.826.0.1.79.1.1", n, name=HOSTILE_NAME, size=64) for n in (1, 2)]
    images.append(make_image(str(work_folder / "other.dcm"), "OTHER9", "1.2.826.0.1.79.2",
                             "1.2.826.0.1.79.2.1", 1))
    stored, failed, run = store(dcmtk, web.instance.port, images)
    assert len(stored) == 3 and not failed, run.stdout + run.stderr

    # The top page: the server's status, and one search option per map entry without a
    # wildcard.
    browser.get(web.page(mode="top"))
    web.shot(browser, "top")
    assert browser.find_element(by.TAG_NAME, "pre").text.strip()
    options = [o.get_attribute("value") for o in
               browser.find_elements(by.CSS_SELECTOR, "select[name=dest] option")]
    assert options == ["TARVO", "STORESCP"]

    # The search form asks a server of the map (this one) at each level in turn.
    browser.find_element(by.NAME, "query").send_keys("WEB" + keys.ENTER)
    until(browser, lambda b: "mode=patientfinder" in b.current_url)
    for level in ("patients", "studies", "series", "images"):
        until(browser, lambda b, lv=level: f"List of selected {lv} on TARVO" in b.page_source)
        web.shot(browser, f"{level}-finder")
        assert no_injected_image(browser), level
        if level != "images":  # each row's first cell leads to the next level
            browser.find_element(by.CSS_SELECTOR, "table td a").click()
    wado = browser.find_elements(by.LINK_TEXT, "view (WADO)")
    assert len(wado) == 2
    with urllib.request.urlopen(wado[0].get_attribute("href"), timeout=60) as answer:
        assert answer.read(4) == b"GIF8"
    browser.get(web.page(mode="top"))

    # Part of an ID finds the one patient; the name is text in every listing.
    browser.find_elements(by.NAME, "patientidmatch")[0].send_keys("12" + keys.ENTER)
    until(browser, lambda b: "mode=querypatients" in b.current_url)
    web.shot(browser, "patients")
    body = browser.find_element(by.TAG_NAME, "body").text
    assert "List of selected patients on local server" in body
    assert HOSTILE_NAME in body and "OTHER9" not in body and no_injected_image(browser)

    for link, mode, caption in (
            ("WEB123", "querystudies", "List of selected studies on local server"),
            ("WEB123", "queryseries", "List of series on local server"),
            ("thumbs", "queryimages", "List of images with thumbnails on local server")):
        browser.find_element(by.PARTIAL_LINK_TEXT, link).click()
        until(browser, lambda b, m=mode: f"mode={m}" in b.current_url)
        web.shot(browser, mode)
        body = browser.find_element(by.TAG_NAME, "body").text
        assert caption in body, (mode, body)
        assert HOSTILE_NAME in body and no_injected_image(browser), mode
    # Two images of the series, each with a thumbnail the browser could decode.
    thumbnails = browser.find_elements(by.CSS_SELECTOR, "table img")
    assert len(thumbnails) == 2
    until(browser, lambda b: b.execute_script(
        "return [...document.querySelectorAll('table img')].every(i => i.complete)"), 30)
    widths = browser.execute_script(
        "return [...document.querySelectorAll('table img')].map(i => i.naturalWidth)")
    assert len(widths) == 2 and all(0 < w <= 48 for w in widths), widths

    # The series' own listing links each image to its header dump.
    browser.back()
    until(browser, lambda b: "mode=queryseries" in b.current_url)
    browser.find_element(by.PARTIAL_LINK_TEXT, "WEB123").click()
    until(browser, lambda b: "mode=queryallimages" in b.current_url)
    web.shot(browser, "queryallimages")
    assert "List of images on local server (all)" in browser.page_source
    assert HOSTILE_NAME in browser.find_element(by.TAG_NAME, "body").text
    browser.find_elements(by.LINK_TEXT, "*")[0].click()
    until(browser, lambda b: "mode=headerdump" in b.current_url)
    web.shot(browser, "headerdump")
    assert "0010,0010" in browser.page_source


def test_worklist_records(site, browser, dcmtk, work_folder):
    by = pytest.importorskip("selenium.webdriver.common.by").By
    web = site({"WEBReadOnly": "0"})

    def add(values):
        browser.get(web.page(mode="queryworklist"))
        browser.find_element(by.LINK_TEXT, "Add worklist entry").click()
        until(browser, lambda b: b.find_elements(by.NAME, "AccessionN"))
        for name, value in values.items():
            browser.find_element(by.NAME, name).send_keys(value)
        browser.find_element(by.XPATH, "//input[@value='Save']").click()
        shows(browser, "Added new record in DICOMWorkList")

    add({"AccessionN": "123", "PatientID": "WL1", "PatientNam": "O'Brien^Pat",
         "ReqProcDes": "Chest", "StartDate": "20250101"})
    add({"AccessionN": "124", "PatientID": "WL2", "PatientNam": "Other^One",
         "ReqProcDes": "Head", "StartDate": "20250102"})

    def worklist():
        out = work_folder / f"wl{time.monotonic_ns()}"
        out.mkdir()
        run = dcmtk.run("findscu", "-W", "-X", "-od", str(out), "-aec", "TARVO", "127.0.0.1",
                        str(web.instance.port), "-k", "AccessionNumber", "-k", "PatientName",
                        "-k", "PatientID", "-k", "RequestedProcedureDescription", timeout=60)
        assert run.returncode == 0, run.stdout + run.stderr
        found = [pydicom.dcmread(str(out / n)) for n in os.listdir(out)]
        return {str(d.AccessionNumber): (str(d.PatientID), str(d.PatientName),
                                         str(d.RequestedProcedureDescription)) for d in found}

    assert worklist() == {"123": ("WL1", "O'Brien^Pat", "Chest"),
                          "124": ("WL2", "Other^One", "Head")}

    # The listing links the accession number to the edit form, which holds the values whole.
    browser.get(web.page(mode="queryworklist"))
    web.shot(browser, "worklist")
    browser.find_element(by.LINK_TEXT, "123").click()
    until(browser, lambda b: b.find_elements(by.NAME, "PatientNam"))
    web.shot(browser, "editrecord")
    assert browser.find_element(by.NAME, "PatientNam").get_attribute("value") == "O'Brien^Pat"
    field = browser.find_element(by.NAME, "ReqProcDes")
    field.clear()
    field.send_keys("Chest CT")
    browser.find_element(by.XPATH, "//input[@value='Save']").click()
    shows(browser, "Updated/added DICOMWorkList entry for")
    assert worklist() == {"123": ("WL1", "O'Brien^Pat", "Chest CT"),
                          "124": ("WL2", "Other^One", "Head")}

    # The Delete link of a row removes that record only.
    browser.get(web.page(mode="queryworklist"))
    browser.find_elements(by.LINK_TEXT, "Delete")[
        [a.text for a in browser.find_elements(by.CSS_SELECTOR, "td:first-child a")].index(
            "124")].click()
    shows(browser, "Deleted record entry for")
    assert set(worklist()) == {"123"}


@pytest.mark.parametrize("back_end", ("sqlite", "mariadb"))
def test_worklist_values_reach_the_back_end_whole(request, back_end, tarvo, work_folder,
                                                  free_port, processes):
    """Quotes and backslashes in posted values and conditions, where MariaDB's own literals
    treat a backslash as an escape."""
    server = request.getfixturevalue("mariadb_server") if back_end == "mariadb" else None
    instance = make_instance(work_folder, free_port(), back_end, server, {"WEBReadOnly": "0"})
    instance.cgi = os.path.join(instance.folder, "tarvo.cgi")
    os.symlink(str(tarvo), instance.cgi)
    assert run_tarvo(tarvo, instance, "-i").returncode == 0
    start_server(tarvo, instance, processes)

    def save(**values):
        query = urllib.parse.urlencode({"mode": "saverecord", "db": "DICOMWorkList", **values})
        page = run_cgi(instance, query).stdout.decode("latin-1")
        assert page.endswith("</BODY>\n"), page

    def names():
        found = rows(instance, "DICOMWorkList", "AccessionN, PatientNam")
        # The mysql client's batch output writes a backslash as two.
        return sorted((a, n.replace("\\\\", "\\") if back_end == "mariadb" else n)
                      for a, n in found)

    save(AccessionN="200", PatientNam="O'Brien\\Smith^A")
    save(AccessionN="201", PatientNam="tail\\")
    save(AccessionN="202", PatientNam="x' OR '1'='1")
    assert names() == [("200", "O'Brien\\Smith^A"), ("201", "tail\\"), ("202", "x' OR '1'='1")]
    # An edit selected by a value ending in a backslash replaces that record only.
    save(query="PatientNam = 'tail\\'", AccessionN="201", PatientNam="tail\\ edited")
    run_cgi(instance, urllib.parse.urlencode(
        {"mode": "deleterecord", "db": "DICOMWorkList", "query": "AccessionN = '202'"}))
    assert names() == [("200", "O'Brien\\Smith^A"), ("201", "tail\\ edited")]


class Rows(html.parser.HTMLParser):
    """The table rows of a page: each a list of (cell text, the cell's link targets)."""

    def __init__(self, page):
        super().__init__()
        self.rows = []
        self.feed(page)
        for row in self.rows:
            for cell in row:
                cell[0] = cell[0].strip()

    def handle_starttag(self, tag, attrs):
        if tag == "tr":
            self.rows.append([])
        elif tag == "td" and self.rows:
            self.rows[-1].append(["", []])
        elif tag == "a" and self.rows and self.rows[-1]:
            self.rows[-1][-1][1].append(dict(attrs).get("href", ""))

    def handle_data(self, data):
        if self.rows and self.rows[-1]:
            self.rows[-1][-1][0] += data


QUOTED_IDS = ("O'Brien", "back\\slash", "x' OR '1'='1")


def test_listing_links_carry_quoted_ids_whole(site, dcmtk, work_folder):
    """A stored patient ID holding a quote or a backslash reaches the next listing whole
    through the condition in each row's link: that patient's rows, and only those."""
    web = site()
    images = []
    for n, patient in enumerate(QUOTED_IDS + ("PLAIN1",)):
        study = f"1.2.826.0.1.80.{n + 1}"
        images += [make_image(str(work_folder / f"q{n}_{i}.dcm"), patient, study, study + ".1", i)
                   for i in range(1, n + 2)]
    stored, failed, run = store(dcmtk, web.instance.port, images)
    assert len(stored) == len(images) and not failed, run.stdout + run.stderr

    def follow(href):
        with urllib.request.urlopen(urllib.parse.urljoin(web.url, href), timeout=60) as answer:
            return Rows(answer.read().decode("latin-1")).rows[1:]  # after the header row

    def link(row, mode):
        return next(h for _, hrefs in row for h in hrefs if f"mode={mode}&" in h)

    patients = Rows(web.fetch(mode="querypatients")).rows[1:]
    assert sorted(r[0][0] for r in patients) == sorted(QUOTED_IDS + ("PLAIN1",))
    for n, patient in enumerate(QUOTED_IDS):
        row = next(r for r in patients if r[0][0] == patient)
        studies = follow(link(row, "querystudies"))
        assert [r[0][0] for r in studies] == [patient], patient
        series = follow(link(studies[0], "queryseries"))
        assert [r[0][0] for r in series] == [patient], patient
        for mode in ("queryallimages", "queryimages"):
            found = follow(link(series[0], mode))
            assert sorted(r[0][0] + " " + r[3][0] for r in found) == \
                [f"{patient} {i}" for i in range(1, n + 2)], (patient, mode)
