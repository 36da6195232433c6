"""Images, viewers, downloads and WADO of the web program, from outside: a server on SQLite fed
by storescu, the program behind lighttpd, pages in headless Chromium, raw bytes through curl,
judged with PIL, pydicom, zipfile and DCMTK."""

import io
import os
import subprocess
import time
import urllib.parse
import zipfile

import numpy as np
import pydicom
import pytest
from PIL import Image

from helpers.instance import run_tarvo, start_server
from helpers.store_peers import make_image, store
from test_web_program import browser, run_cgi, web_server  # noqa: F401 (fixtures)

PATIENT = "WEB 7"  # a blank inside, as patient IDs may hold
STUDY, SERIES = "1.2.826.0.1.77.1", "1.2.826.0.1.77.1.1"
HOSTILE_NAME = "<img src=x onerror=alert(1)>"
LOSSLESS_JPEG = "1.2.840.10008.1.2.4.70"
MAG0_URL = "http://archive.example/mag0"


@pytest.fixture
def archive(web_server, tarvo, processes, dcmtk, work_folder):
    """The web server's instance with a running server holding one series of three CT slices
    (64 x 64) of a patient whose name is markup."""
    # The addresses the lists give out, as a site on another port than 80 sets them.
    with open(web_server.ini) as f:
        text = f.read()
    with open(web_server.ini, "w") as f:
        f.write(text.replace("[sscscp]\n", f"[sscscp]\nWEBScriptAddress = {web_server.url}\n"
                             f"WEBMAG0Address = {MAG0_URL}\n", 1))
    assert run_tarvo(tarvo, web_server, "-i").returncode == 0
    start_server(tarvo, web_server, processes)
    images = [make_image(str(work_folder / f"s{n}.dcm"), PATIENT, STUDY, SERIES, n, size=64,
                         name=HOSTILE_NAME) for n in (1, 2, 3)]
    stored, failed, run = store(dcmtk, web_server.port, images)
    assert len(stored) == 3 and not failed, run.stdout + run.stderr
    web_server.sops = [f"{SERIES}.{n}" for n in (1, 2, 3)]
    web_server.sources = images
    web_server.dcmtk = dcmtk
    return web_server


def fetch(url, query):
    """What curl gets for the program's `query`: (status line and header lines, body)."""
    run = subprocess.run(["curl", "-sS", "--max-time", "60", "-D", "-", f"{url}?{query}"],
                         capture_output=True, timeout=90)
    assert run.returncode == 0, run.stderr
    head, _, body = run.stdout.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def q(**values):
    return urllib.parse.urlencode(values, quote_via=urllib.parse.quote)


def rendered_width(browser, image, timeout=10):
    """The width of the picture the browser decoded for an IMG, once it has loaded (0 when it
    did not load in time or could not be decoded)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if browser.execute_script("return arguments[0].complete", image):
            break
        time.sleep(0.1)
    return browser.execute_script("return arguments[0].naturalWidth", image)


def slice_of(n):
    return f"{PATIENT}:{SERIES}.{n}"


def test_viewer_pages_in_a_browser(archive, browser, work_folder):
    by = pytest.importorskip("selenium.webdriver.common.by").By

    # The series' thumbnails, reached from the series listing: every one renders.
    browser.get(f"{archive.url}?{q(mode='queryseries', patientidmatch='WEB')}")
    browser.find_element(by.LINK_TEXT, "thumbs").click()
    deadline = time.monotonic() + 10
    while "mode=queryimages" not in browser.current_url and time.monotonic() < deadline:
        time.sleep(0.1)
    thumbnails = browser.find_elements(by.TAG_NAME, "img")
    assert len(thumbnails) == 3, browser.page_source[:2000]
    assert all(rendered_width(browser, image) > 0 for image in thumbnails)
    browser.save_screenshot(f"{work_folder}/thumbnails.png")

    # One slice: the image renders, and clicking it opens the header dump.
    browser.get(f"{archive.url}?{q(mode='sliceviewer', slice=slice_of(1), size=256, dsize=64)}")
    browser.save_screenshot(f"{work_folder}/sliceviewer.png")
    images = browser.find_elements(by.TAG_NAME, "img")
    assert len(images) == 1
    assert rendered_width(browser, images[0]) == 64
    assert images[0].get_attribute("height") == "256"
    images[0].click()
    deadline = time.monotonic() + 10
    while "mode=headerdump" not in browser.current_url and time.monotonic() < deadline:
        time.sleep(0.1)
    browser.save_screenshot(f"{work_folder}/headerdump.png")
    text = browser.find_element(by.TAG_NAME, "pre").text
    assert "0010,0010" in text and HOSTILE_NAME in text  # the name is text, not an image
    assert SERIES + ".1" in text
    assert browser.find_elements(by.TAG_NAME, "img") == []

    # Thumbnails as the listings ask for them: shrunk to fit the size.
    for size, shown in ((48, 32), (16, 16)):
        _, body = fetch(archive.url, q(mode="slice", slice=slice_of(2), size=size))
        assert Image.open(io.BytesIO(body)).size == (shown, shown)


def test_downloads(archive, work_folder):
    dcmtk = archive.dcmtk
    # One object, recompressed on the way: DCMTK reads it, with that syntax and UID.
    head, body = fetch(archive.url, q(mode="dicom", slice=slice_of(1), compress="j2"))
    assert "Content-type: application/dicom" in head and 'filename="file.dcm"' in head
    path = work_folder / "download.dcm"
    path.write_bytes(body)
    dump = dcmtk.run("dcmdump", "-Un", "+P", "0002,0010", "+P", "0008,0018", path)
    assert dump.returncode == 0, dump.stderr
    assert "[1.2.840.10008.1.2.4.57]" in dump.stdout, dump.stdout
    assert f"[{SERIES}.1]" in dump.stdout

    # The study and the series as archives named after the patient and what they hold, whose
    # entries are the images by SOP instance UID: two downloads unpack to the same files.
    expected = sorted(f"{sop}.dcm" for sop in archive.sops)
    for query, name in ((q(mode="zipstudy", study=f"{PATIENT}:{STUDY}"),
                         f"{PATIENT}_study_{STUDY}.zip"),
                        (q(mode="zipseries", series=f"{PATIENT}:{SERIES}"),
                         f"{PATIENT}_series_{SERIES}.zip")):
        for _ in range(2):
            head, body = fetch(archive.url, query)
            assert f'filename="{name}"' in head, head
            names = sorted(zipfile.ZipFile(io.BytesIO(body)).namelist())
            assert names == expected, names


def test_anonymized_downloads_give_each_patient_an_id_of_its_own(archive, work_folder):
    other = make_image(str(work_folder / "other.dcm"), "OTHER 8", "1.2.826.0.1.78.1",
                       "1.2.826.0.1.78.1.1", 1, size=64)
    stored, failed, run = store(archive.dcmtk, archive.port, [other])
    assert len(stored) == 1 and not failed, run.stdout + run.stderr
    ids = {}
    for study, series, sop in ((STUDY, SERIES, archive.sops[0]), (STUDY, SERIES, archive.sops[1]),
                               ("1.2.826.0.1.78.1", "1.2.826.0.1.78.1.1", "1.2.826.0.1.78.1.1.1")):
        head, body = fetch(archive.url, q(requestType="WADO", studyUID=study, seriesUID=series,
                                          objectUID=sop, contentType="application/dicom",
                                          anonymize="yes"))
        assert "application/dicom" in head, head
        got = pydicom.dcmread(io.BytesIO(body))
        assert got.PatientID not in ("", "NULL", PATIENT, "OTHER 8"), got.PatientID
        assert str(got.PatientName) == got.PatientID and got.PatientIdentityRemoved == "YES"
        ids[sop] = (study, got.PatientID)
    # One patient keeps one new ID; two patients never share one.
    (first, second, third) = ids.values()
    assert first == second and first[1] != third[1], ids


def test_series_lists(archive):
    # Every URL fetches as DICOM, every file is a stored object, every link names one.
    series = f"{PATIENT}:{SERIES}"
    _, body = fetch(archive.url, q(mode="imagelisturls", series=series))
    urls = [line for line in body.decode().split("\n") if line.strip("\0 ")]
    assert len(urls) == 3, body
    for n, url in enumerate(urls, 1):
        assert url.startswith(archive.url + "?"), url
        dicom = subprocess.run(["curl", "-sS", "--max-time", "60", url], capture_output=True,
                               timeout=90).stdout
        assert pydicom.dcmread(io.BytesIO(dicom)).SOPInstanceUID == f"{SERIES}.{n}"
    _, body = fetch(archive.url, q(mode="imagelistfiles", series=series))
    files = [line for line in body.decode().split("\n") if line.strip("\0 ")]
    assert len(files) == 3 and all(os.path.isfile(f) for f in files), files
    _, body = fetch(archive.url, q(mode="imagelisthttp", series=series))
    links = body.decode().rstrip("\0 \n").split("*")
    assert len(links) == 3, body
    for link in links:
        assert link.startswith(MAG0_URL + "/"), link
        assert os.path.isfile(os.path.join(archive.data, link[len(MAG0_URL) + 1:])), link


def test_server_side_viewer(archive, browser, work_folder):
    by = pytest.importorskip("selenium.webdriver.common.by").By
    # One option per image, and '>' loads the next one.
    browser.get(f"{archive.url}?{q(mode='serversideviewer', series=f'{PATIENT}:{SERIES}', size=256)}")
    options = browser.find_elements(by.TAG_NAME, "option")
    slices = [o.get_attribute("value") for o in options if o.get_attribute("value") not in
              ("bmp", "gif", "jpg")]
    assert slices == [slice_of(n).replace(" ", "%20") for n in (1, 2, 3)], browser.page_source[:2000]
    image = browser.find_elements(by.TAG_NAME, "img")[0]

    def shown():
        assert rendered_width(browser, image) > 0
        return urllib.parse.unquote(image.get_attribute("src"))

    assert f"slice={slice_of(1)}" in shown()
    browser.find_element(by.CSS_SELECTOR, "input[type=button][value='>']").click()
    assert f"slice={slice_of(2)}" in shown()
    browser.save_screenshot(f"{work_folder}/serversideviewer.png")
    # Single frames: the frame buttons stay hidden.
    assert browser.find_element(by.NAME, "nframe").value_of_css_property("visibility") == "hidden"


def test_wado_as_a_viewer_asks(archive, work_folder):
    dcmtk = archive.dcmtk
    sop = archive.sops[0]
    wado = {"requestType": "WADO", "studyUID": STUDY, "seriesUID": SERIES, "objectUID": sop}

    head, jpeg = fetch(archive.url, q(**wado, contentType="image/jpeg", rows=32))
    assert "Content-type: image/jpeg" in head
    picture = Image.open(io.BytesIO(jpeg))
    assert picture.format == "JPEG" and picture.size == (32, 32)
    # The same rendering as the page's.
    _, page = fetch(archive.url, q(mode="slice", slice=slice_of(1), graphic="jpg", size=32))
    assert jpeg == page

    head, body = fetch(archive.url, q(**wado, contentType="application/dicom",
                                      transferSyntax=LOSSLESS_JPEG))
    assert "application/dicom" in head
    path = work_folder / "wado.dcm"
    path.write_bytes(body)
    assert pydicom.dcmread(path).file_meta.TransferSyntaxUID == LOSSLESS_JPEG
    # Lossless: DCMTK's decoder gives back the pixels that were sent.
    plain = work_folder / "plain.dcm"
    assert dcmtk.run("dcmdjpeg", path, plain).returncode == 0
    sent = pydicom.dcmread(archive.sources[0]).pixel_array
    assert np.array_equal(pydicom.dcmread(plain).pixel_array, sent)
    # Uncompressed, as the page downloads it.
    _, wado_plain = fetch(archive.url, q(**wado, contentType="application/dicom"))
    _, page_plain = fetch(archive.url, q(mode="dicom", slice=slice_of(1), compress="un"))
    assert wado_plain == page_plain and len(wado_plain) > 64 * 64 * 2

    head, body = fetch(archive.url, q(**wado, contentType="text/plain"))
    assert "Content-type: text/plain" in head
    assert b"0010,0010" in body and HOSTILE_NAME.encode() in body and sop.encode() in body

    # A region of the image, given with commas as viewers send it.
    _, crop = fetch(archive.url, q(**wado, contentType="image/jpeg", region="0,0.5,0,0.5"))
    width, height = Image.open(io.BytesIO(crop)).size
    assert width == height and 32 <= width <= 33


def test_hostile_values_send_nothing(archive, work_folder):
    target = work_folder / "F"
    sop = archive.sops[0]
    wado = {"requestType": "WADO", "studyUID": STUDY, "seriesUID": SERIES, "objectUID": sop}
    # Each would have named an output file, a script or a file to read.
    refused = [
        q(mode="slice", slice=f"{slice_of(1)},1,{target}"),
        q(mode="slice", slice=slice_of(1), lw=f"0/0,{target}"),
        q(mode="slice", slice=slice_of(1), graphic="dicom:x"),
        q(mode="dicom", slice=f"{slice_of(1)},0,un,{target}"),
        q(mode="dicom", slice=str(archive.sources[0])),
        q(mode="dicom", slice="x\\y\\z"),
        q(mode="zipstudy", study=f"{PATIENT}:{STUDY},,,{target}"),
        q(mode="imagelisturls", series=f"{PATIENT}:{SERIES}", dsize="0|x"),
        q(mode="slice", slice=slice_of(1) + "\n"),
        q(**wado, contentType="text/plain", anonymize=f"x);system touch {target};("),
        q(**dict(wado, objectUID=str(archive.sources[0])), contentType="application/dicom"),
        q(**dict(wado, objectUID="1" * 65), contentType="application/dicom"),
        q(**wado, contentType=f"image/jpeg,,,,{target}"),
    ]
    for query in refused:
        result = run_cgi(archive, query)
        assert result.returncode == 0 and result.stdout == b"", (query, result.stdout[:200])
    assert not target.exists()
    # The same requests less the hostile part do answer (rows is read as a number).
    _, body = fetch(archive.url, q(**wado, contentType="image/jpeg", rows=f"32,,,{target}"))
    assert Image.open(io.BytesIO(body)).size == (32, 32)
    _, body = fetch(archive.url, q(**wado, contentType="text/plain", anonymize="keep dates-1"))
    assert b"0010,0010" in body

    # Broken requests end well, straight through the program.
    for query, length in ((f"mode=slice&slice={urllib.parse.quote(slice_of(1))}%", None),
                          ("requestType=WADO&studyUID=%", None),
                          ("mode=headerdump&slice=%", "3000000000"),
                          ("requestType=WADO&contentType=text/plain", "3000000000")):
        result = run_cgi(archive, query, body=b"abc" if length else None, content_length=length)
        assert result.returncode == 0, (query, result.stderr)
    assert not target.exists()


def test_wado_pages_in_a_browser_run_no_value(archive, browser, work_folder):
    """Every content type a WADO request may ask for, in a browser: the stored name (markup)
    never becomes an element, and where the dump is shown it is text."""
    by = pytest.importorskip("selenium.webdriver.common.by").By
    wado = {"requestType": "WADO", "studyUID": STUDY, "seriesUID": SERIES,
            "objectUID": archive.sops[0]}
    for content_type in ("text/html", "text/plain", "image/gif", "image/jpeg", "image/bmp",
                         "image/png", "text/javascript", "image/svg+xml", ""):
        browser.get(f"{archive.url}?{q(**wado, contentType=content_type)}")
        browser.save_screenshot(f"{work_folder}/wado-{content_type.replace('/', '-')}.png")
        injected = browser.execute_script(
            "return [...document.querySelectorAll('img')].filter("
            "i => i.getAttribute('src') === 'x').length")
        assert injected == 0, content_type
        if content_type.startswith("text/"):
            if content_type == "text/javascript":
                continue
            assert HOSTILE_NAME in browser.find_element(by.TAG_NAME, "body").text, content_type


def test_raw_lists_carry_the_stored_bytes(archive, work_folder):
    """A patient ID with a quote: the file list names files that exist, and each URL of the
    URL list fetches its object; the lists are plain text for a browser."""
    patient, study, series = "x'y", "1.2.826.0.1.77.9", "1.2.826.0.1.77.9.1"
    image = make_image(str(work_folder / "quoted.dcm"), patient, study, series, 1, size=16)
    stored, failed, run = store(archive.dcmtk, archive.port, [image])
    assert len(stored) == 1 and not failed, run.stdout + run.stderr
    head, body = fetch(archive.url, q(mode="imagelistfiles", series=f"{patient}:{series}"))
    assert "Content-type: text/plain" in head, head
    files = [line for line in body.decode().split("\n") if line.strip("\0 ")]
    assert len(files) == 1 and os.path.isfile(files[0]), files
    _, body = fetch(archive.url, q(mode="imagelisturls", series=f"{patient}:{series}"))
    urls = [line for line in body.decode().split("\n") if line.strip("\0 ")]
    assert len(urls) == 1 and "&#39;" not in urls[0], urls
    dicom = subprocess.run(["curl", "-sS", "--max-time", "60", urls[0]], capture_output=True,
                           timeout=90).stdout
    assert pydicom.dcmread(io.BytesIO(dicom)).PatientID == patient
