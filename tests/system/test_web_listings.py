"""The web program's listings, worklist records, transfers, uploads and deletions against a
running server on SQLite that storescu fed, served through lighttpd and driven in headless
Chromium; judged from outside with findscu, storescp, the database and the host's files."""

import os
import shutil
import sqlite3
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

from helpers.instance import rows, run_tarvo, start_server
from helpers.processes import wait_for_port
from helpers.store_peers import find, make_image, store
from test_web_program import browser, cgi_folder, start_lighttpd  # noqa: F401 (fixture)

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
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                return answer.read().decode("latin-1")
        except urllib.error.HTTPError:  # a mode without a page writes nothing
            return ""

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


def test_upload_push_and_delete(site, browser, dcmtk, work_folder, free_port, processes):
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
    stored, failed, run = store(dcmtk, web.instance.port, images)
    assert len(stored) == 2 and not failed, run.stdout + run.stderr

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

    # Deleting it after the confirmation leaves findscu nothing of that patient.
    browser.get(web.page(mode="studydeleter", study="PUSH1:1.2.826.0.1.77.1"))
    web.shot(browser, "studydeleter")
    browser.find_element(by.XPATH, "//input[@value='Delete the study']").click()
    shows(browser, "deletestudy:PUSH1:1.2.826.0.1.77.1")
    web.shot(browser, "deletestudy")
    assert "Done" in browser.find_element(by.TAG_NAME, "body").text
    assert patient_ids(dcmtk, web, "PUSH1") == []
    assert patient_ids(dcmtk, web, "UPLOAD1") == ["UPLOAD1"]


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
    assert web.fetch(mode="deletestudy", study="HOSTILE1:1.2.826.0.1.78.2") == ""
    assert rows(web.instance, "DICOMWorkList") == []
    assert patient_ids(dcmtk, web) == ["ATTACHED1", "HOSTILE1"]


