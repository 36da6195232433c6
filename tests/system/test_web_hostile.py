"""Hostile requests against the web program from outside, each next to the honest request of
the same mode: the built program behind lighttpd, a running server on SQLite fed by storescu,
storescp as a move's destination, a listener of the test's own standing for a server that a
request names, curl for headers and headless Chromium for pages."""

import io
import os
import subprocess
import time
import zipfile

import pydicom
import pytest
from PIL import Image

from helpers.fake_command_server import FakeCommandServer
from helpers.instance import rows, run_tarvo
from helpers.processes import wait_for_port
from helpers.store_peers import make_image, store
from test_web_images import fetch as curl, q
from test_web_listings import site  # noqa: F401 (fixture)
from test_web_program import browser  # noqa: F401 (fixture)

PATIENT, STUDY, SERIES = "WEB 7", "1.2.826.0.1.79.1", "1.2.826.0.1.79.1.1"
ODD_PATIENT, ODD_STUDY, ODD_SERIES = "P&1#x", "1.2.826.0.1.79.2", "1.2.826.0.1.79.2.1"

# A page whose lines carry request values into Lua, into a command's answer and into every
# kind of place in markup.
PAGES = r"""
[luavalues]
line0 = --lua:x=1 --%dest%
line1 = --luastart:x=1 --%dest%
line2 = --globallua:x=1 --%dest%
line3 = --lua:return '%dest%'
[answers]
line0 = --echo:%dest%<BR>
line1 = --lua:return '<b>' .. '%dest%' .. '</b>'
line2 = --query:DICOMPatients|PatientID||<A HREF=x?id=%s>%s</A>|
line3 = --dump_header:%slice%
[places]
line0 = <A ID=a1 HREF= %dest%>a1</A><A ID=a2 HREF =%dest%>a2</A>
line1 = <A ID=a3 HREF="javascript:void(document.title='%dest%')">a3</A>
line2 = <script>var v = '%dest%'; var w = '%source%';</script>
line3 = <A ID=a4 onclick="document.title='%source%'">a4</A>
"""


@pytest.fixture
def archive(site, dcmtk, work_folder, free_port):  # noqa: F811
    """A site (WEBReadOnly 0) with two images of a patient whose ID holds a blank, one of a
    patient whose ID holds '&' and '#', storescp as STORESCP, and a DICOM file beside the
    server's folder that no request may read."""
    received = work_folder / "received"
    received.mkdir()
    receiver_port = free_port()
    receiver = dcmtk.start("storescp", "-od", str(received), "-aet", "STORESCP",
                           str(receiver_port))
    assert wait_for_port(receiver_port, process=receiver)
    web = site({"WEBReadOnly": "0"}, sections=PAGES, receiver_port=receiver_port)
    # The address the URL list gives out, as a site on another port than 80 sets it.
    with open(web.instance.ini) as f:
        text = f.read()
    with open(web.instance.ini, "w") as f:
        f.write(text.replace("[sscscp]\n", f"[sscscp]\nWEBScriptAddress = {web.url}\n", 1))
    images = [make_image(str(work_folder / f"w{n}.dcm"), PATIENT, STUDY, SERIES, n, size=32)
              for n in (1, 2)]
    images.append(make_image(str(work_folder / "odd.dcm"), ODD_PATIENT, ODD_STUDY, ODD_SERIES, 1))
    stored, failed, run = store(dcmtk, web.instance.port, images)
    assert len(stored) == 3 and not failed, run.stdout + run.stderr
    make_image(os.path.join(os.path.dirname(web.instance.folder), "secret.dcm"), "SECRET",
               "1.2.826.0.1.79.9", "1.2.826.0.1.79.9.1", 1, name="Secret^Patient")
    web.received = received
    web.dcmtk = dcmtk
    return web


def image_count(web):
    return len(rows(web.instance, "DICOMImages", "SOPInstanc"))


def test_hostile_requests_act_on_nothing_and_honest_ones_work(archive, tarvo, work_folder):
    web = archive
    sop = f"{SERIES}.1"
    touched = os.path.join(web.instance.folder, "F")
    # Each request would have read a file beside the archive, sent, zipped or deleted every
    # image, or run a request value as Lua in the server.
    hostile = [
        q(mode="headerdump", slice="../secret.dcm"),
        q(mode="dicom", slice="../secret.dcm"),
        q(mode="slice", slice="../secret.dcm"),
        q(mode="slice", slice="..\\secret.dcm"),
        q(mode="answers", slice="../secret.dcm"),
        q(mode="movestudy", study="*:*", dest="STORESCP"),
        q(mode="moveseries", series="*:*", dest="STORESCP"),
        q(mode="movestudy", study=f"{PATIENT}:1.2.826.0.1.79.*", dest="STORESCP"),
        q(mode="zipstudy", study="*:*"),
        q(mode="zipstudy", study=":"),
        q(mode="zipseries", series=f"{PATIENT}:*"),
        q(mode="deletestudy", study="*:*"),
        q(mode="deleteseries", series=f"{PATIENT}:?*"),
        q(mode="luavalues", dest="[[]]os.execute('touch F')"),
        q(mode="luavalues", dest="[=[]=]os.execute('touch F')"),
    ]
    for query in hostile:
        head, body = curl(web.url, query)
        assert b"SECRET" not in body and b"Secret" not in body, query
        assert b"DICM" not in body and b"PK\x03\x04" not in body, query
        assert "image/" not in head and "application/" not in head, (query, head)
    assert image_count(web) == 3
    assert os.listdir(web.received) == [] and not os.path.exists(touched)
    _, body = curl(web.url, q(mode="movestudy", study="*:*", dest="STORESCP"))
    assert b"Nothing sent: a UID with a wildcard or a folder separator names no one study" in body

    # The server refuses them too, from its own command client.
    for command in ("--dump_header:../secret.dcm", "--movestudy:(local),STORESCP,*:*",
                    "--moveseries:(local),STORESCP,*:*", "--deletestudy:*:*",
                    "--deleteseries:*:*"):
        run = run_tarvo(tarvo, web.instance, command)
        assert "Secret" not in run.stdout, command
    time.sleep(1)
    assert image_count(web) == 3 and os.listdir(web.received) == []

    # The honest requests of the same modes.
    head, body = curl(web.url, q(mode="headerdump", slice=f"{PATIENT}:{sop}"))
    assert b"PatientID" in body and PATIENT.encode() in body, body[:400]
    head, body = curl(web.url, q(mode="slice", slice=f"{PATIENT}:{sop}", graphic="gif"))
    assert "Content-type: image/gif" in head and Image.open(io.BytesIO(body)).size == (32, 32)
    head, body = curl(web.url, q(mode="dicom", slice=f"{PATIENT}:{sop}"))
    assert "application/dicom" in head
    assert pydicom.dcmread(io.BytesIO(body)).SOPInstanceUID == sop
    head, body = curl(web.url, q(mode="zipstudy", study=f"{PATIENT}:{STUDY}"))
    assert f'filename="{PATIENT}_study_{STUDY}.zip"' in head
    assert len([n for n in zipfile.ZipFile(io.BytesIO(body)).namelist() if n.endswith(".dcm")
                or "." not in os.path.basename(n)]) >= 2
    head, body = curl(web.url, q(mode="querypatients"))
    assert b"&query=patientid+=+'WEB%207'" in body and b"P&amp;1#x" in body
    _, body = curl(web.url, q(mode="luavalues", dest="x=1"))
    assert body.strip(b"\n\0 ").endswith(b"x=1"), body
    # The URL list of a patient whose ID holds '&' and '#': each link fetches its object.
    for patient, series in ((PATIENT, SERIES), (ODD_PATIENT, ODD_SERIES)):
        _, body = curl(web.url, q(mode="imagelisturls", series=f"{patient}:{series}"))
        urls = [u for u in body.decode().split("\n") if u.strip("\0 ")]
        assert urls and all("%20" in u or "%26" in u for u in urls), urls
        dicom = subprocess.run(["curl", "-sS", "--max-time", "60", urls[0]],
                               capture_output=True, timeout=90).stdout
        assert dicom[128:132] == b"DICM", (urls, dicom[:300])
        assert pydicom.dcmread(io.BytesIO(dicom)).PatientID == patient
    _, body = curl(web.url, q(mode="movestudy", study=f"{PATIENT}:{STUDY}", dest="STORESCP"))
    assert f"Done {PATIENT}:{STUDY}".encode() in body, body
    deadline = time.monotonic() + 20
    while len(os.listdir(web.received)) < 2 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert len(os.listdir(web.received)) == 2
    _, body = curl(web.url, q(mode="deletestudy", study=f"{PATIENT}:{STUDY}"))
    assert b"Done" in body and image_count(web) == 1


def test_values_in_every_place_of_a_page_stay_values(archive, browser):
    by = pytest.importorskip("selenium.webdriver.common.by").By
    web = archive
    title = "Pinewood"
    scripts = ["javascript:document.title='pwn'", "<img src=x onerror=document.title='pwn'>",
               "%27);document.title=%27pwn%27;//", "\\", "';document.title='pwn';//"]
    for dest in scripts:
        for source in ("';document.title='pwn';//", "\\"):
            browser.get(web.page(mode="places", dest=dest, source=source))
            browser.execute_script(f"document.title = '{title}'")
            assert browser.execute_script("return [v, w]") == [dest, source]
            for link in ("a1", "a2"):
                href = browser.find_element(by.ID, link).get_dom_attribute("href") or ""
                assert not href.lower().lstrip().startswith("javascript"), (dest, href)
            # The handler and the script address set the title to the value itself.
            browser.find_element(by.ID, "a4").click()
            assert browser.title == source, (dest, source)
            browser.find_element(by.ID, "a3").click()
            time.sleep(0.3)
            assert browser.title == dest, (dest, source, browser.title)
            # The answers of "--" lines are text, whatever the line holds.
            browser.get(web.page(mode="answers", dest=dest))
            injected = browser.execute_script(
                "return [...document.querySelectorAll('img')].filter("
                "i => i.getAttribute('src') === 'x').length")
            assert injected == 0 and browser.title != "pwn", dest
    # Honest values: the listing's link of a "--" line is a link, the echo shows its value.
    browser.get(web.page(mode="answers", dest="hello"))
    links = {a.get_attribute("href").rsplit("/", 1)[1]
             for a in browser.find_elements(by.TAG_NAME, "a")}
    assert links == {"x?id=WEB%207", "x?id=P%261%23x"}, links
    assert "hello" in browser.find_element(by.TAG_NAME, "body").text


def test_a_server_the_request_names_writes_no_header_and_no_markup(archive, browser, free_port):
    by = pytest.importorskip("selenium.webdriver.common.by").By
    web = archive
    peer_answer = (b"Content-type: text/html\nSet-Cookie: tarvo_peer=1\n\n"
                   b"<script>document.title='peer'</script>")
    peer = FakeCommandServer(free_port(), lambda command: peer_answer)
    try:
        at = {"port": str(peer.port), "address": "127.0.0.1"}
        for params in ({"mode": "top"}, {"mode": "querypatients"},
                       {"mode": "slice", "slice": "a:1.2"}, {"mode": "dicom", "slice": "a:1.2"},
                       {"mode": "zipstudy", "study": "a:1.2"},
                       {"mode": "imagelistfiles", "series": "a:1.2"},
                       {"mode": "answers", "dest": "x"}):
            head, body = curl(web.url, q(**params, **at))
            assert "Set-Cookie" not in head and b"<script>" not in body, (params, head, body)
            if params["mode"] in ("slice", "dicom", "zipstudy", "imagelistfiles"):
                assert head.startswith("HTTP/1.1 502"), (params, head)
        assert any(c.startswith("display_status:") for c in peer.commands), peer.commands

        for params in ({"mode": "top"}, {"mode": "querypatients"}, {"mode": "answers", "dest": "x"}):
            browser.get(web.page(**params, **at))
            assert browser.title != "peer", params
            assert "tarvo_peer" not in browser.execute_script("return document.cookie")
            assert "<script>document.title='peer'</script>" in browser.find_element(
                by.TAG_NAME, "body").text, params
    finally:
        peer.close()

