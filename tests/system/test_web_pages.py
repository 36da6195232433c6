"""Pages described in dicom.ini ([DefaultPage], [AnyPage] and a section per page) and the
configuration listings, served by the built program as a CGI program against a running
server, and through lighttpd in headless Chromium."""

import os
import re
import shutil
import tempfile
import time
import urllib.parse

import pytest

from helpers.instance import run_tarvo, start_server
from test_web_program import browser, cgi_folder, run_cgi, web_server  # noqa: F401

# A line page that uses every kind of line: a section key, a comment, server commands, an
# expression, request values in text and in a link, and a Lua block.
DEFAULT_PAGE = r"""
[DefaultPage]
title = From the section
line0 = <H1>%title%</H1>
line1 = # a comment that is never shown
line2 = --display_status:
line3 = --get_param:MyACRNema
line4 = sum <%= 1+1 %> done
line5 = <p>%patid%</p><A HREF=tarvo.cgi?p=%patid%&%query_string%>again</A>
line6 = <?lua HTML('<i>%s|%s</i>', #patid2, (study:gsub('[<>&]', '_')))
line7 = ?>
line8 = --put_param:PageNote,%note%
line9 = <%= '%patid%' .. string.len(study2) %>
line10 = end
line11 = --put_param:PageSlice,%slice%
line12 = --put_param:PageQuery,%query%

[broken]
line0 = before
line1 = <?lua error('broken on purpose')
line2 = ?>
line3 = after
"""

BROWSE_LUA = """HTML('<p>browse %s</p>', CGI('x'))
print('console line')
HTML('title %s', gpps('sscscp', 'MyACRNema'))
servercommand('get_param:TCPPort', 'cgihtml')
HTML('')
local f = io.open(uploadedfile or '', 'rb')
HTML('upload %s', f and f:read('*a') or 'none')
if f then f:close() end
HTML('raw %s', CGI())
"""


def add_sections(instance, text):
    with open(instance.ini, "a") as f:
        f.write(text)


def ini_value(instance, key):
    with open(instance.ini) as f:
        found = re.search(rf"(?m)^{key}\s*=\s*(.*)$", f.read())
    return found and found.group(1).strip()


def page(instance, query, **kwargs):
    result = run_cgi(instance, query, **kwargs)
    assert result.returncode == 0, result.stderr
    return result.stdout.decode("utf-8", "replace"), result.stderr.decode("utf-8", "replace")


def test_default_page_lines_against_a_running_server(tarvo, work_folder, free_port, processes):
    instance = cgi_folder(tarvo, work_folder, free_port)
    add_sections(instance, DEFAULT_PAGE)
    start_server(tarvo, instance, processes)

    text, _ = page(instance, "study=P%3Cx%3E+1:1.2.3&note=hello")
    assert text.startswith("Content-type: text/html\n\n<H1>From the section</H1>\n"), text[:200]
    assert "never shown" not in text
    # The server's answers, as text of the page: its status, then a setting.
    assert "Database type: built-in SQLite driver" in text
    assert "DICOM server &#39;TARVO&#39;" in text
    assert "TARVOsum \n2\n done\n" in text
    # A request value is text in the page and a link part inside a tag; the request text
    # keeps its pairs in a link.
    assert "<p>P&lt;x&gt; 1</p>" in text
    assert "HREF=tarvo.cgi?p=P%3Cx%3E%201&study=P%3Cx%3E+1:1.2.3&amp;note=hello>" in text
    # Lua sees the values as they came, and the encoded object value; it writes what it
    # computes.
    assert "<i>6|P_x_%201:1.2.3</i>" in text
    # An expression is Lua text of the page: no request value is filled into it.
    assert "\n%patid%12\n" in text
    assert text.endswith("end\n")
    assert ini_value(instance, "PageNote") == "hello"
    # A key of the section gives way to a request parameter of that name.
    assert "<H1>T</H1>" in page(instance, "title=T")[0]

    # Hostile values: Lua and quotes in the places that hold Lua, a Lua block and an
    # expression opened from a value, and command values that would shift fields.
    marker = os.path.join(str(work_folder), "F")
    touch = f"os.execute('touch {marker}')"
    for query, note in (
            ("study=x%27%29%3B" + touch.replace(" ", "+") + "%3B%28%27:1&note=hello", "hello"),
            ("title=%3C%3Flua+" + touch.replace(" ", "+") + "&note=a%2Cb", "a,b"),
            ("title=%3C%25%3D+" + touch.replace(" ", "+") + "+%25%3E&note=a%7Cb", "a|b"),
            ("note=x%0ASqLite%3D0", "x\nSqLite=0")):
        text, _ = page(instance, query)
        assert "<H1>" in text and text.endswith("end\n"), (query, text)
        if note != "hello":
            assert ini_value(instance, "PageNote") == "hello", note
    assert not os.path.exists(marker)
    # An object value that names a file goes into no command.
    page(instance, "slice=P:1.2")
    assert ini_value(instance, "PageSlice") == "P:1.2"
    for slice_value in ("%2Fetc%2Fpasswd", "a%5Cb:1"):
        page(instance, "slice=" + slice_value)
        assert ini_value(instance, "PageSlice") == "P:1.2", slice_value
    # A condition goes into a command only when the condition reader accepts it.
    page(instance, "query=PatientID+%3D+%27x%27")
    assert ini_value(instance, "PageQuery") == "PatientID = 'x'"
    for query in ("1%3D1%3BDROP+TABLE+DICOMPatients", "PatientID+%3D+%27x%27+--",
                  "PatientID+in+%28%27a%27%2C%27b%27%29"):
        page(instance, "query=" + query)
        assert ini_value(instance, "PageQuery") == "PatientID = 'x'", query
    assert "&lt;?lua os.execute" in page(instance, "title=%3C%3Flua+" + touch.replace(" ", "+"))[0]

    # Only the page reaches standard output: a Lua error of a line page goes to the log.
    text, errors = page(instance, "mode=broken")
    assert text == "Content-type: text/html\n\nbefore\n\n\nafter\n", text
    assert "*** lua run error" in errors and "broken on purpose" in errors


def test_any_page_runs_a_lua_file_named_by_the_mode(tarvo, work_folder, free_port, processes):
    temp_parent = tempfile.mkdtemp(prefix="tarvo-pg-")
    temp = os.path.join(temp_parent, "t")
    instance = cgi_folder(tarvo, work_folder, free_port, settings={"TempDir": temp + "/"})
    add_sections(instance, "\n[AnyPage]\nsource = pages\\*.lua\nexceptions = showsops,crlf\n"
                 "\n[crlf]\nsource = pages/crlf.txt\n")
    pages = os.path.join(instance.folder, "pages")
    os.makedirs(pages)
    with open(os.path.join(pages, "browse.lua"), "w") as f:
        f.write(BROWSE_LUA)
    # Files a mode must not reach: a file beside the page folder and a hidden one in it.
    marker = os.path.join(str(work_folder), "ran")
    for name in ("x.lua", os.path.join("pages", ".hidden.lua")):
        with open(os.path.join(instance.folder, name), "w") as f:
            f.write(f"io.open('{marker}', 'w'):close()\nHTML('reached')\n")
    start_server(tarvo, instance, processes)

    text, _ = page(instance, "mode=browse&x=a+%3Cb%3E")
    assert text.startswith("<p>browse a <b></p>\nconsole line\ntitle TARVO\n"), text
    assert f"\n{instance.port}\n" in text and "upload none" in text
    assert text.endswith("raw mode=browse&x=a+%3Cb%3E\n")

    # A posted body reaches the script as the uploaded file and is gone after the request.
    text, _ = page(instance, "mode=browse", body=b"<posted/>")
    assert "upload <posted/>" in text and text.endswith("raw <posted/>\n")
    try:
        assert os.path.isdir(temp) and os.listdir(temp) == []
    finally:
        shutil.rmtree(temp_parent)

    # An exception is served by its built-in page.
    assert "<Caption>List of uids</caption>" in page(instance, "mode=showsops")[0]
    # Modes that would leave the page folder, name a hidden file or carry quotes or control
    # characters give no page: nothing is read, run or written, and the answer says so.
    for mode in ("../x", "..%2Fx", ".hidden", "a%27)", "%22", "a%5Cb", "x%0A", "/tmp/x"):
        text, _ = page(instance, "mode=" + mode)
        assert text.startswith("Status: 404 Not Found\n") and "<H2>No such page</H2>" in text, (
            mode, text)
    assert not os.path.exists(marker)

    # A page file's lines lose a carriage return before their line feed.
    with open(os.path.join(pages, "crlf.txt"), "wb") as f:
        f.write(b"one\r\n--get_param:MyACRNema\r\ntwo\r\n")
    text, _ = page(instance, "mode=crlf")
    assert "\r" not in text
    assert text == "Content-type: text/html\n\none\nTARVOtwo\n", repr(text)


def config_rows(text):
    return re.findall(r"<TR><TD>([^<]*)<TD>([^<]*)<TD>([^<]*)<TD>([^<]*)<TD></TR>", text)


def test_configuration_pages_show_what_the_server_answers(tarvo, work_folder, free_port,
                                                         processes):
    instance = cgi_folder(tarvo, work_folder, free_port, settings={
        "ExportConverter0": "lua:x='<b>&'", "ExportConverter2": "never shown",
        "MAGDevice2": "/never/shown/"})
    # Without a server every table is empty, the frame stays
    text, _ = page(instance, "mode=showconfig")
    assert "<Caption>List of configuration parameters</caption>" in text
    # (and what the toolkit says of the failed connections is no part of the page).
    assert text.endswith("<TD>Description</TR>\n<TR></TR>\n</table>\n</FORM>\n</BODY>\n"), text

    start_server(tarvo, instance, processes)
    text, _ = page(instance, "mode=showconfig")
    assert text.startswith("Content-type: text/html\nCache-Control: no-cache\n\n")
    assert "<H1>Welcome to the Pinewood DICOM server - version " in text
    rows = config_rows(text)
    by_parameter = {row[1]: row for row in rows}
    assert by_parameter["MyACRNema"] == ("dicom.ini", "MyACRNema", "TARVO",
                                         "DICOM name of server")
    assert by_parameter["TCPPort"][2] == str(instance.port)
    # Counted runs stop at the first missing number; a value is text in the page.
    assert [r[1] for r in rows if r[1].startswith("MAGDevice")] == ["MAGDevices", "MAGDevice0"]
    assert by_parameter["ExportConverter0"][2] == "lua:x=&#39;&lt;b&gt;&amp;&#39;"
    assert "ExportConverter2" not in by_parameter and "never" not in text
    amap = [r for r in rows if r[0] == "acrnema.map"]
    assert amap and amap[0][1] == "0" and amap[0][3] == "Known DICOM provider"
    assert "<TR></TR>" in text
    # The form carries only the server's port and address.
    form = text.split("<FORM", 1)[1].split("</FORM>")[0]
    assert re.findall(r"<INPUT NAME=(\w+)", form) == ["port", "address"]

    text, _ = page(instance, "mode=showsops")
    assert text.startswith("Content-type: text/html\n\n") and "Cache-Control" not in text
    descriptions = {row[3] for row in config_rows(text)}
    assert "Accepted transfer syntax " in descriptions
    assert "1.2.840.10008.1.1 Verification" in {row[2] for row in config_rows(text)}

    text, _ = page(instance, "mode=showdb")
    rows = config_rows(text)
    assert {r[0] for r in rows} == {"dicom.sql"}
    assert {r[1].split(",")[0] for r in rows} == {"PATIENT", "STUDY", "SERIES", "IMAGE",
                                                  "WORKLIST"}
    assert any("PatientID" in r[2] for r in rows if r[1] == "PATIENT,0")

    # The dictionary: thousands of commands, which share one association.
    started = time.monotonic()
    text, _ = page(instance, "mode=showdictionary")
    took = time.monotonic() - started
    rows = config_rows(text)
    with open(os.path.join(instance.folder, "tarvo.dic")) as f:
        entries = sum(1 for line in f if line.startswith("("))
    assert len(rows) == min(entries, 9000) and rows[0][1] == "0"
    print(f"showdictionary: {len(rows)} rows in {took:.2f} s")


def test_pages_in_a_browser(tarvo, web_server, browser, work_folder, processes):
    by = pytest.importorskip("selenium.webdriver.common.by").By
    add_sections(web_server, DEFAULT_PAGE)
    start_server(tarvo, web_server, processes)

    browser.get(f"{web_server.url}?study=%3Cscript%3Edocument.title%3D1%3C/script%3E:1.2")
    browser.save_screenshot(f"{work_folder}/default-page.png")
    assert browser.find_element(by.TAG_NAME, "h1").text == "From the section"
    body = browser.find_element(by.TAG_NAME, "body").text
    assert "Database type: built-in SQLite driver" in body and "TARVOsum 2 done" in body
    assert "<script>document.title=1</script>" in body and browser.title == ""
    assert browser.find_element(by.TAG_NAME, "a").get_attribute("href").startswith(
        web_server.url.rsplit("/", 1)[0] + "/tarvo.cgi?p=%3Cscript%3E")

    browser.get(f"{web_server.url}?mode=showconfig")
    browser.save_screenshot(f"{work_folder}/showconfig.png")
    cells = [c.text for c in browser.find_elements(by.TAG_NAME, "td")]
    assert "DICOM name of server" in cells and "Known DICOM provider" in cells
    assert browser.title.startswith("Pinewood DICOM server - version ")


# Server answers inside a line page: a dump and an echo are text, a listing's own format keeps
# its links (the server escapes the values it fills in), two Lua commands of one request each
# answer their own.
ANSWER_PAGE = r"""
[answers]
line0 = <H1>Answers</H1>
line1 = --dump_header:%slice%
line2 = --echo:%dest%
line3 = <A ID=go HREF=%dest%>go</A>
line4 = --dump_header:%slice%,pre
line5 = --query:DICOMPatients|PatientID,PatientNam||<A ID=row HREF=x?id=%s>%s</A>|
line6 = --lua:returnfile = '%returned%'
line7 = --lua:return 'second answer'
returned = {returned}
"""


def test_server_answers_are_text_in_a_browser(tarvo, web_server, browser, work_folder, processes,
                                              dcmtk):
    by = pytest.importorskip("selenium.webdriver.common.by").By
    from helpers.store_peers import make_image, store
    returned = work_folder / "returned.txt"
    returned.write_text("from the file")
    add_sections(web_server, ANSWER_PAGE.replace("{returned}", str(returned)))
    assert run_tarvo(tarvo, web_server, "-i").returncode == 0
    start_server(tarvo, web_server, processes)
    name = "Evil<script>document.title='stored'</script>"
    image = make_image(str(work_folder / "evil.dcm"), "EVIL1", "1.2.826.0.1.81.1",
                       "1.2.826.0.1.81.1.1", 1, name=name)
    stored, failed, run = store(dcmtk, web_server.port, [image])
    assert len(stored) == 1 and not failed, run.stdout + run.stderr

    hostile_dest = "<script>document.title='echo'</script>"
    browser.get(f"{web_server.url}?mode=answers&slice=EVIL1:1.2.826.0.1.81.1.1.1"
                f"&dest={urllib.parse.quote(hostile_dest)}")
    browser.save_screenshot(f"{work_folder}/answers.png")
    assert browser.title == ""  # no script of a value ran
    body = browser.find_element(by.TAG_NAME, "body").text
    assert body.count(name) == 3, body  # both dumps and the listing show the name as text
    assert f"{hostile_dest} is DOWN" in body
    row = browser.find_element(by.ID, "row")
    assert row.text == name and row.get_attribute("href").endswith("x?id=EVIL1")
    # The second Lua command answers itself, not the file the first one named.
    assert "from the file" in body and "second answer" in body
    assert not returned.exists()

    # A value that would begin a link with a script's scheme is left out of it.
    browser.get(f"{web_server.url}?mode=answers&dest=javascript:document.title='link'")
    link = browser.find_element(by.ID, "go")
    assert not link.get_dom_attribute("href")
    link.click()
    time.sleep(0.5)
    assert browser.title == ""
    browser.get(f"{web_server.url}?mode=answers&dest=http://127.0.0.1/x")
    assert browser.find_element(by.ID, "go").get_dom_attribute("href") == "http://127.0.0.1/x"
