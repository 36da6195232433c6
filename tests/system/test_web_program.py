"""The web program: the built program started as a CGI program, directly and through a real
web server (lighttpd) with a real browser (headless Chromium driven through Selenium)."""

import os
import shutil
import subprocess
import tempfile
import time

import pytest

from helpers.instance import make_instance
from helpers.processes import wait_for_port


def cgi_folder(tarvo, work_folder, free_port, settings=None):
    """An instance whose folder also holds tarvo.cgi, a link to the built program."""
    instance = make_instance(work_folder, free_port(), settings=settings)
    link = os.path.join(instance.folder, "tarvo.cgi")
    os.symlink(str(tarvo), link)
    instance.cgi = link
    return instance


def run_cgi(instance, query, body=None, content_length=None):
    env = {"PATH": os.environ["PATH"], "GATEWAY_INTERFACE": "CGI/1.1", "QUERY_STRING": query,
           "SERVER_NAME": "127.0.0.1", "REQUEST_METHOD": "POST" if body else "GET"}
    if body is not None or content_length is not None:
        env["CONTENT_LENGTH"] = str(len(body or b"") if content_length is None else content_length)
    # Started from another folder: dicom.ini is found beside the link.
    return subprocess.run([instance.cgi], input=body or b"", capture_output=True, env=env,
                          cwd="/", timeout=30)


def test_top_page_and_pages_not_served(tarvo, work_folder, free_port):
    instance = cgi_folder(tarvo, work_folder, free_port)
    top = run_cgi(instance, "mode=top&key=k%27%3E%3Cb%3E&port=1+2")
    assert top.returncode == 0
    page = top.stdout.decode()
    assert page.startswith("Content-type: text/html\n\n<HEAD><TITLE>"), page[:80]
    assert "<td>List local patients\n" in page
    assert "<INPUT NAME=mode    TYPE=HIDDEN VALUE=addlocalfile>" in page
    # Request values land as text: the quote and the tag stay inside the attribute value.
    assert "<INPUT NAME=key     TYPE=HIDDEN VALUE='k&#39;&gt;&lt;b&gt;'>" in page
    assert "<b>" not in page
    assert 'HREF="tarvo.cgi?port=1%202&amp;address=127.0.0.1&amp;mode=showconfig"' in page
    assert page.endswith("</BODY>\n")
    # An empty mode without a default page is the top page, aimed at the configured port.
    assert f"VALUE={instance.port}>".encode() in run_cgi(instance, "").stdout

    # A mode without a page answers a short page that says so, never an empty answer (which
    # the web server would turn into its own failure); the program still exits with 0.
    for query, mode in (("mode=nosuchpage", "nosuchpage"), ("mode=../x", "../x"),
                        ("mode=%3Cb%3E", "&lt;b&gt;")):
        result = run_cgi(instance, query)
        assert result.returncode == 0, (query, result.stderr)
        page = result.stdout.decode()
        assert page.startswith("Status: 404 Not Found\nContent-type: text/html\n\n"), query
        assert f"No page serves the mode '{mode}'" in page and "<b>" not in page, page
    for query in ("requestType=WADO", "mode=top%"):
        result = run_cgi(instance, query)
        assert result.returncode == 0, (query, result.stderr)
        if query != "mode=top%":
            assert result.stdout == b"", query


def test_bodies_leave_no_file_and_odd_lengths_are_safe(tarvo, work_folder, free_port):
    # TempDir holds at most 63 characters: a short folder of its own.
    temp_parent = tempfile.mkdtemp(prefix="tarvo-cgi-")
    temp = os.path.join(temp_parent, "t")
    instance = cgi_folder(tarvo, work_folder, free_port, settings={"TempDir": temp + "/"})
    boundary = b"-----------------------------1234"
    upload = (boundary + b'\r\nContent-Disposition: form-data; name="mode"\r\n\r\ntop\r\n' +
              boundary + b'\r\nContent-Disposition: form-data; name="filetoupload"; '
              b'filename="a.x,system touch F"\r\nContent-Type: application/octet-stream\r\n\r\n' +
              b"DICM" * 1000 + b"\r\n" + boundary + b"--\r\n")
    result = run_cgi(instance, "", body=upload)
    assert result.returncode == 0
    assert b"List local patients" in result.stdout  # the mode came from the form
    for body, length in ((b"<x/>", None), (b"abc", 3000000000), (b"abc", -5), (b"ab", 1000)):
        result = run_cgi(instance, "mode=top", body=body, content_length=length)
        assert result.returncode == 0, (length, result.stderr)
        assert b"List local patients" in result.stdout
    # The bodies went through the temporary folder, and none stayed there.
    try:
        assert os.path.isdir(temp) and os.listdir(temp) == []
    finally:
        shutil.rmtree(temp_parent)
    assert not os.path.exists("F") and not os.path.exists(os.path.join(instance.folder, "F"))


def start_lighttpd(instance, work_folder, free_port, processes):
    """lighttpd on a free loopback port serving /cgi-bin/ from the instance folder, which holds
    tarvo.cgi beside dicom.ini and its companions; sets instance.url to the program's address
    and returns the lighttpd process."""
    lighttpd = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
    if not os.path.exists(lighttpd):
        pytest.skip("lighttpd is not installed")
    root = os.path.join(str(work_folder), "htdocs")
    os.makedirs(root, exist_ok=True)
    port = free_port()
    conf = os.path.join(str(work_folder), "lighttpd.conf")
    with open(conf, "w") as f:
        f.write(f'''server.modules = ("mod_alias", "mod_cgi")
server.bind = "127.0.0.1"
server.port = {port}
server.document-root = "{root}"
server.errorlog = "{work_folder}/lighttpd-error.log"
alias.url = ("/cgi-bin/" => "{instance.folder}/")
$HTTP["url"] =~ "^/cgi-bin/" {{ cgi.assign = (".cgi" => "") }}
''')
    server = processes.start([lighttpd, "-D", "-f", conf], name="lighttpd")
    assert wait_for_port(port, process=server), processes.output(server)
    instance.url = f"http://127.0.0.1:{port}/cgi-bin/tarvo.cgi"
    return server


@pytest.fixture
def web_server(tarvo, work_folder, free_port, processes):
    """lighttpd serving the program of an instance (no server runs)."""
    instance = cgi_folder(tarvo, work_folder, free_port)
    server = start_lighttpd(instance, work_folder, free_port, processes)
    yield instance
    processes.stop(server)


@pytest.fixture
def browser(work_folder):
    """Headless Chromium driven through Selenium, with a profile folder of its own."""
    webdriver = pytest.importorskip("selenium.webdriver")
    chromium, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if not chromium or not driver:
        pytest.skip("chromium or chromium-driver is not installed")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in ("--headless=new", "--disable-dev-shm-usage", "--disable-gpu",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--no-first-run",
                     f"--user-data-dir={work_folder}/chromium-profile"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    service = pytest.importorskip("selenium.webdriver.chrome.service").Service(
        executable_path=driver)
    session = webdriver.Chrome(options=options, service=service)
    session.set_page_load_timeout(30)
    yield session
    session.quit()


def test_top_page_in_a_browser(web_server, browser, work_folder):
    by = pytest.importorskip("selenium.webdriver.common.by").By
    hostile = "%3Cscript%3Edocument.title%3D%27x%27%3C%2Fscript%3E"
    browser.get(f"{web_server.url}?mode=top&key={hostile}")
    browser.save_screenshot(f"{work_folder}/top.png")
    assert browser.title.startswith("Pinewood DICOM server - version ")
    assert "List local patients" in browser.find_element(by.TAG_NAME, "body").text
    forms = browser.find_elements(by.TAG_NAME, "form")
    assert len(forms) == 5
    key_fields = browser.find_elements(by.NAME, "key")
    # The script stayed a value: the title is unchanged and the field holds it as text.
    assert key_fields and all(
        k.get_attribute("value") == "<script>document.title='x'</script>" for k in key_fields)
    assert browser.find_elements(by.NAME, "port")[0].get_attribute("value") == str(
        web_server.port)

    # The first form leads back to the program with the fields filled in (the browser moves
    # the fields of a form inside a table row out of it; they still belong to the form).
    keys = pytest.importorskip("selenium.webdriver.common.keys").Keys
    browser.find_elements(by.NAME, "patientidmatch")[0].send_keys("12 3" + keys.ENTER)
    deadline = time.monotonic() + 10
    while "mode=querypatients" not in browser.current_url and time.monotonic() < deadline:
        time.sleep(0.1)
    assert "mode=querypatients" in browser.current_url
    assert "patientidmatch=12+3" in browser.current_url
