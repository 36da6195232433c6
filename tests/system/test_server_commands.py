"""Server commands from outside: the command client (a second program with a "--" option),
raw C-ECHO associations carrying commands, and the peer check that guards them."""

import os
import re
import socket
import stat
import subprocess
import threading
import time

import pytest

from helpers.instance import make_instance, run_tarvo, start_server
from test_server_association import Association, element, status

COMMAND = (0x9999, 0x0400)
ANSWER = (0x9999, 0x0401)
ECHO_VALUE = (0x9999, 0x0403)


def answer(tarvo, instance, command):
    """The answer of one command through the client; an odd answer keeps its pad byte."""
    return run_tarvo(tarvo, instance, "--" + command).stdout.removesuffix("\0")


def ini_text(instance):
    with open(instance.ini) as f:
        return f.read()


def test_command_client_against_a_running_server_and_none(tarvo, work_folder, free_port,
                                                           processes):
    instance = make_instance(work_folder, free_port())
    # No server: the client says so with exit code 1.
    assert run_tarvo(tarvo, instance, "--get_param:MyACRNema").returncode == 1
    server = start_server(tarvo, instance, processes)
    got = run_tarvo(tarvo, instance, "--get_param:MyACRNema")
    assert got.returncode == 255 and got.stdout.removesuffix("\0") == "TARVO", got
    # A client format takes the value; conversions without a value print nothing.
    assert answer(tarvo, instance, "get_param:MyACRNema,[%-8s|%s|%n%d]") == "[TARVO   ||]"
    # The database password never leaves the server; nor does an unknown key answer.
    for key in ("Password", "NoSuchKey"):
        got = run_tarvo(tarvo, instance, f"--get_param:{key}")
        assert got.returncode == 0 and got.stdout == "", got
    # Unknown and miscased names answer nothing.
    assert run_tarvo(tarvo, instance, "--Get_param:MyACRNema").returncode == 0
    time.sleep(0.3)
    log = processes.output(server)
    assert "Server command sent using TARVO -- option" in log


def test_put_param_round_trip_keeps_the_mode_and_reads_back(tarvo, work_folder, free_port,
                                                             processes):
    instance = make_instance(work_folder, free_port())
    os.chmod(instance.ini, 0o600)
    start_server(tarvo, instance, processes)
    assert run_tarvo(tarvo, instance, "--put_param:MyACRNema,NEWTITLE").returncode == 0
    text = ini_text(instance)
    assert text.startswith("# Written by put_param on ")
    assert text.count("# Written by put_param on ") == 1
    assert re.search(r"(?m)^MyACRNema {15} = NEWTITLE$", text)
    assert stat.S_IMODE(os.stat(instance.ini).st_mode) == 0o600
    assert answer(tarvo, instance, "get_param:MyACRNema") == "NEWTITLE"
    # A new key lands at the end; get_ini_num: reads lines by number, the password blanked.
    run_tarvo(tarvo, instance, "--put_param:AddedKey,42")
    text = ini_text(instance)
    assert text.rstrip().endswith("AddedKey                 = 42")
    lines = text.splitlines(keepends=True)
    assert answer(tarvo, instance, "get_ini_num:0") == lines[0]
    secret = next(i for i, l in enumerate(lines) if re.match(r"(?i)password\s*=", l))
    assert answer(tarvo, instance, f"get_ini_num:{secret}").rstrip().endswith("=")
    assert run_tarvo(tarvo, instance, "--get_ini_num:-1").stdout == ""
    # Names and values that would not read back change nothing.
    before = ini_text(instance)
    for bad in ("put_param:A=B,1", "put_param:,1", "put_param:Key,one\ntwo"):
        run_tarvo(tarvo, instance, "--" + bad)
    assert ini_text(instance) == before
    # delete_param: takes every line of the key away; read_ini: applies the file.
    run_tarvo(tarvo, instance, "--delete_param:AddedKey")
    assert "AddedKey" not in ini_text(instance)
    assert run_tarvo(tarvo, instance, "--read_ini:").returncode == 0


def test_eight_writers_at_once_keep_all_eight_keys(tarvo, work_folder, free_port, processes):
    instance = make_instance(work_folder, free_port())
    start_server(tarvo, instance, processes)
    results = []
    threads = [threading.Thread(target=lambda i=i: results.append(
        run_tarvo(tarvo, instance, f"--put_param:Parallel{i},{i}").returncode)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [0] * 8
    text = ini_text(instance)
    for i in range(8):
        assert re.search(rf"(?m)^Parallel{i} +\= {i}$", text), text


def test_a_peer_that_may_not_instruct_has_its_command_refused(tarvo, work_folder, free_port,
                                                              processes):
    instance = make_instance(work_folder, free_port(), settings={"InstructingPeers": "127.0.0.1"})
    server = start_server(tarvo, instance, processes)
    before = ini_text(instance)
    sock = socket.create_connection(("127.0.0.1", instance.port), timeout=30,
                                    source_address=("127.0.0.2", 0))
    association = Association(instance.port, sock=sock)
    for command in (b"put_param:MyACRNema,TAKEN", b"lua:return 'ran'"):
        response = association.echo(3, element(*COMMAND, command) + element(*ECHO_VALUE, b"xy"))
        # Refused (not authorized), never answered as if the command had run.
        assert status(response) == 0x0124
        assert ANSWER not in response
    response = association.echo(4)  # a plain echo is still a success
    assert status(response) == 0
    association.release()
    time.sleep(0.3)
    assert ini_text(instance) == before
    log = processes.output(server)
    assert "*** Server command from 127.0.0.2 refused" in log
    # From the host itself the same command runs.
    association = Association(instance.port)
    response = association.echo(5, element(*COMMAND, b"get_param:MyACRNema"))
    assert response[ANSWER].rstrip(b"\0 ") == b"TARVO"
    response = association.echo(6, element(*COMMAND, b"lua:return 'ran'"))
    assert response[ANSWER].rstrip(b"\0 ") == b"ran"
    association.release()


def test_ae_title_map_edits_write_and_read_back(tarvo, work_folder, free_port, processes):
    instance = make_instance(work_folder, free_port())
    start_server(tarvo, instance, processes)
    map_file = os.path.join(instance.folder, "acrnema.map")
    count = len(answer(tarvo, instance, "get_amaps:%s\n").split())
    assert run_tarvo(tarvo, instance, f"--put_amap:{count},NEWAE,127.0.0.1,1234,j2").returncode == 0
    assert answer(tarvo, instance, f"get_amap:{count},%s|%s|%s|%s|%s") == "NEWAE|127.0.0.1|1234|j2|NEWAE"
    # Values that would not read back from the file are refused; out-of-range indexes answer
    # nothing.
    run_tarvo(tarvo, instance, f"--put_amap:{count},TWO WORDS")
    assert answer(tarvo, instance, f"get_amap:{count},%s") == "NEWAE"
    for index in (-1, count + 1):
        assert answer(tarvo, instance, f"get_amap:{index}") == ""
    run_tarvo(tarvo, instance, "--write_amap:")
    text = open(map_file).read()
    assert " * Written by write_amap on " in text
    assert re.search(r"(?m)^NEWAE {12} 127\.0\.0\.1 {21} 1234 {7}j2 *$", text)
    run_tarvo(tarvo, instance, f"--delete_amap:{count}")
    assert answer(tarvo, instance, f"get_amap:{count}") == ""
    run_tarvo(tarvo, instance, "--read_amap:")
    assert answer(tarvo, instance, f"get_amap:{count},%s") == "NEWAE"
    # get_amaps: leaves out wildcard titles, get_amap: does not.
    run_tarvo(tarvo, instance, f"--put_amap:{count + 1},WS*,10.0.1.*,104,un")
    assert "WS*" not in answer(tarvo, instance, "get_amaps:")
    assert answer(tarvo, instance, f"get_amap:{count + 1},%s") == "WS*"
    # A title with markup fills a web page's options as text; plain formats keep it as it is.
    run_tarvo(tarvo, instance, f"--put_amap:{count + 2},<b>X</b>,127.0.0.1,104,un")
    options = answer(tarvo, instance, "get_amaps:<option value='%s'>%0.0s%0.0s%0.0s%s</option>")
    assert "<option value='&lt;b&gt;X&lt;/b&gt;'>&lt;b&gt;X&lt;/b&gt;</option>" in options
    assert "<b>" not in options
    assert "<b>X</b>" in answer(tarvo, instance, "get_amaps:%s\n")


def test_acceptance_lists_gate_the_next_association(tarvo, work_folder, free_port, processes,
                                                    dcmtk):
    instance = make_instance(work_folder, free_port())
    start_server(tarvo, instance, processes)

    def echo(calling):
        return dcmtk.run("echoscu", "-aet", calling, "-aec", "TARVO", "127.0.0.1",
                         instance.port).returncode

    assert echo("OTHER") == 0
    # The command client calls with the server's own title, so that title is listed first.
    run_tarvo(tarvo, instance, "--put_remoteae:0,TARVO,TARVO")
    run_tarvo(tarvo, instance, "--put_remoteae:1,ALLOWED,ALLOWED")
    sop_list = open(os.path.join(instance.folder, "tarvosop.lst")).read()
    assert sop_list.startswith("#\n# DICOM Application / sop / transfer UID list.\n")
    assert "# File written by put_remoteae:1 on: " in sop_list
    assert re.search(r"(?m)^ALLOWED {36}ALLOWED {38}RemoteAe$", sop_list)
    assert answer(tarvo, instance, "get_remoteae:1") == "ALLOWED ALLOWED"
    assert echo("OTHER") != 0
    assert echo("ALLOWED") == 0
    # A value with a blank would not read back: refused, the list unchanged.
    run_tarvo(tarvo, instance, "--put_remoteae:2,TWO WORDS,x")
    assert answer(tarvo, instance, "get_remoteae:2") == ""
    run_tarvo(tarvo, instance, "--delete_remoteae:1")
    assert echo("ALLOWED") != 0
    run_tarvo(tarvo, instance, "--delete_remoteae:0")
    assert echo("OTHER") == 0


def test_dictionary_and_layout_entries(tarvo, work_folder, free_port, processes):
    instance = make_instance(work_folder, free_port())
    start_server(tarvo, instance, processes)
    assert re.fullmatch(r"[0-9a-f]{4} [0-9a-f]{4} [A-Z]{2} .*", answer(tarvo, instance, "get_dic:0"))
    assert answer(tarvo, instance, "get_dic:-1") == ""
    first = answer(tarvo, instance, "get_sqldef:IMAGE,0")
    assert re.fullmatch(r"0x[0-9a-f]{4}, 0x[0-9a-f]{4} +\w+ +\d+ +SQL_C_\w+ +DT_.*", first), first
    assert answer(tarvo, instance, "get_sqldef:nolevel,0") == ""
    assert answer(tarvo, instance, "get_sqldef:image,9999") == ""
    binary = os.path.join(instance.folder, "dict.bin")
    run_tarvo(tarvo, instance, f"--mk_binary_dic:{binary}")
    assert open(binary, "rb").read(8) == b"#!BinRTC"


def test_utility_commands_lua_and_quit(tarvo, work_folder, free_port, processes):
    import zlib
    instance = make_instance(work_folder, free_port())
    assert run_tarvo(tarvo, instance, "-i").returncode == 0
    server = start_server(tarvo, instance, processes)
    # The CRC-32 table of zlib, started at 0 and not inverted at the end.
    assert answer(tarvo, instance, "checksum:abc") == str(~zlib.crc32(b"abc", 0xFFFFFFFF) & 0xFFFFFFFF)
    first, second = answer(tarvo, instance, "genuid:"), answer(tarvo, instance, "genuid:")
    assert re.fullmatch(r"[0-9.]+", first) and first != second
    new = answer(tarvo, instance, "changeuid:1.2.3.4")
    assert re.fullmatch(r"[0-9.]+", new) and new != "1.2.3.4"
    assert answer(tarvo, instance, "changeuid:1.2.3.4") == new
    assert answer(tarvo, instance, "changeuidback:" + new) == "1.2.3.4"
    assert answer(tarvo, instance, "get_freestore:mag0").lstrip("-").isdigit()
    assert int(answer(tarvo, instance, "get_freestore:mag0")) >= 0
    assert answer(tarvo, instance, "get_freestore:JUKEBOX0") == "-1"
    assert answer(tarvo, instance, "get_freestore:MAG0,[%5d]").startswith("[")
    # testmode: may not reach another folder; browsepatient: only logs.
    run_tarvo(tarvo, instance, "--testmode:../x")
    run_tarvo(tarvo, instance, "--browsepatient:P1")
    # lua: answers the chunk's result; a returnfile is sent and then removed.
    assert answer(tarvo, instance, "lua:return 'ok'") == "ok"
    kept = os.path.join(instance.folder, "answer.txt")
    with open(kept, "w") as f:
        f.write("from a file\n")
    assert answer(tarvo, instance, f"lua:returnfile = '{kept}'") == "from a file\n"
    assert not os.path.exists(kept)
    time.sleep(0.3)
    log = processes.output(server)
    assert "*** testmode: refused" in log
    assert "Browse patient: P1" in log
    # quit: ends the server with exit code 0, answering nothing.
    assert run_tarvo(tarvo, instance, "--quit:").returncode in (0, 1)
    assert server.wait(timeout=10) == 0


def test_echo_and_status_string_answer_in_their_listing_target(tarvo, work_folder, free_port,
                                                                 processes):
    instance = make_instance(work_folder, free_port())
    start_server(tarvo, instance, processes)
    count = len(answer(tarvo, instance, "get_amaps:%s\n").split())
    run_tarvo(tarvo, instance, f"--put_amap:{count},SELF,127.0.0.1,{instance.port},un")
    assert answer(tarvo, instance, "echo:SELF") == "SELF is UP"
    assert answer(tarvo, instance, "echo:NOSUCH") == "NOSUCH is DOWN"
    assert answer(tarvo, instance, "echo:SELF,pre") == "<pre>SELF is UP"
    assert answer(tarvo, instance, "echo:SELF,cgi") == "Content-type: text/html\n\n<pre>SELF is UP"
    # A target that names a file gets the text, and nothing is answered.
    target = os.path.join(instance.folder, "echo.txt")
    got = run_tarvo(tarvo, instance, f"--echo:SELF,{target}")
    assert got.returncode == 0 and open(target).read() == "SELF is UP"
    cgi = run_tarvo(tarvo, instance, "--status_string:cgi").stdout
    assert cgi.startswith("Content-type: text/plain\n\n<pre>") and len(cgi) % 2 == 0


def wait_for(predicate, seconds=10.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return predicate()


DATABASE_LINES = {"sqlite": "built-in SQLite driver", "dbase": "built-in Dbase driver",
                  "postgres": "native PostGres connection", "mariadb": "native MySQL connection"}


@pytest.mark.parametrize("back_end", sorted(DATABASE_LINES))
def test_display_status_prints_the_page_and_counts_only_plain_echoes(request, back_end, tarvo,
                                                                     work_folder, free_port,
                                                                     processes, dcmtk):
    server = (request.getfixturevalue(f"{back_end}_server")
              if back_end in ("postgres", "mariadb") else None)
    instance = make_instance(work_folder, free_port(), back_end, server)
    assert run_tarvo(tarvo, instance, "-i").returncode == 0
    start_server(tarvo, instance, processes)
    assert dcmtk.run("echoscu", "-aec", "TARVO", "127.0.0.1", instance.port).returncode == 0
    got = run_tarvo(tarvo, instance, f"-p{instance.port}", "--display_status:")
    assert got.returncode == 255, got
    page = got.stdout.removesuffix("\0")
    lines = page.splitlines()
    assert re.fullmatch(r"DICOM server 'TARVO' \(version [^,]+, port %d, bits 64\) was started "
                        r"on \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}" % instance.port, lines[0]), page
    assert lines[1] == "Old JPEG decoder=0, JPEGLIB jpeg codec=1, LIBJASPER jpeg2000 codec=1"
    # The echo of echoscu counts; the commands (this one included) do not.
    assert "\nAssociations=1; Threads=" in page and "\nActivity: Echo:1, " in page, page
    assert re.search(r"(?m)^Space on MAG0  : \d+ MByte$", page)
    database = lines.index("Database type: " + DATABASE_LINES[back_end])
    # The built-in dBase driver names each table file it holds open, with its records.
    for line in lines[database + 1:]:
        assert back_end == "dbase" and re.fullmatch(r"Database \S+ has \d+ records", line), line
    # The listing targets: a web page, <pre>, or a file named by the client (nothing answered).
    # As a page the report is text: its quotes (and whatever a peer's title holds) escaped.
    cgi = run_tarvo(tarvo, instance, "--display_status:cgi").stdout
    assert cgi.startswith("Content-type: text/html\n\n<pre>DICOM server &#39;TARVO&#39;")
    assert answer(tarvo, instance, "display_status:pre").startswith(
        "<pre>DICOM server &#39;TARVO&#39;")
    target = os.path.join(instance.folder, "status.txt")
    got = run_tarvo(tarvo, instance, f"--display_status:{target}")
    assert got.returncode == 0 and got.stdout == ""
    assert open(target).read().startswith("DICOM server 'TARVO'")


def test_logs_are_repointed_to_udp_and_to_a_time_stamped_file(tarvo, work_folder, free_port,
                                                              processes):
    instance = make_instance(work_folder, free_port(), settings={"OperatorConsole": "127.0.0.1"})
    start_server(tarvo, instance, processes)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    udp.settimeout(10)
    try:
        assert run_tarvo(tarvo, instance, f"--debuglog_on:{udp.getsockname()[1]}").returncode == 0
        run_tarvo(tarvo, instance, "--browsepatient:OVERUDP")
        seen = b""
        while b"Browse patient: OVERUDP" not in seen:
            seen += udp.recvfrom(65536)[0]
        # Datagrams carry no time stamp.
        assert not re.search(rb"\d{8} \d\d:\d\d:\d\d Browse patient", seen)
        log_file = os.path.join(instance.folder, "repointed.log")
        assert run_tarvo(tarvo, instance, f"--log_on:{log_file}").returncode == 0
        run_tarvo(tarvo, instance, "--browsepatient:TOFILE")

        def logged():
            return os.path.exists(log_file) and "TOFILE" in open(log_file).read()

        assert wait_for(logged), open(log_file).read() if os.path.exists(log_file) else "none"
        text = open(log_file).read()
        # (The name prefix that the UDP target turned on stays.)
        assert re.search(r"(?m)^(\[TARVO\] )?\d{8} \d\d:\d\d:\d\d Browse patient: TOFILE$", text), text
        assert "Started zip and cleanup thread" in text
        # The console has left the UDP port: nothing more arrives there.
        udp.settimeout(0.5)
        late = b""
        try:
            while True:
                late += udp.recvfrom(65536)[0]
        except socket.timeout:
            pass
        assert b"TOFILE" not in late
    finally:
        udp.close()


def test_safequit_waits_for_the_other_association_then_ends_with_0(tarvo, work_folder, free_port,
                                                                   processes):
    instance = make_instance(work_folder, free_port())
    server = start_server(tarvo, instance, processes)
    held = Association(instance.port)
    assert status(held.echo(1)) == 0  # the server counts it open by now
    quitter = subprocess.Popen([str(tarvo), f"-w{instance.folder}", "--safequit:"],
                               cwd=instance.folder, env=instance.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.5)
        assert server.poll() is None
        # The held association still works meanwhile.
        assert status(held.echo(2)) == 0
        held.release()
        assert server.wait(timeout=15) == 0
    finally:
        quitter.wait(timeout=15)


def test_lua_in_the_main_state_and_after_closing_the_connection(tarvo, work_folder, free_port,
                                                                processes):
    instance = make_instance(work_folder, free_port())
    server = start_server(tarvo, instance, processes)
    # globallua: keeps one state between commands; lua: has its association's own.
    assert answer(tarvo, instance, "globallua:kept = 41") == ""
    assert answer(tarvo, instance, "globallua:return kept + 1") == "42"
    assert answer(tarvo, instance, "lua:return tostring(kept)") == "nil"
    # luastart: ends the client's connection first, so no answer comes; the chunk still runs.
    marker = os.path.join(instance.folder, "luastart.txt")
    got = run_tarvo(tarvo, instance,
                    f"--luastart:local f = io.open('{marker}', 'w') f:write('ran') f:close()")
    assert got.stdout == "" and got.returncode != 255
    assert wait_for(lambda: os.path.exists(marker) and open(marker).read() == "ran")
    # A Lua error answers nothing and the server goes on.
    assert answer(tarvo, instance, "globallua:error('boom')") == ""
    assert answer(tarvo, instance, "globallua:return kept") == "41"
    run_tarvo(tarvo, instance, "--checklargestmalloc:")
    assert wait_for(lambda: re.search(r"Largest malloc = \d+ MB", processes.output(server)))


def test_a_log_text_with_line_breaks_fills_one_line_of_each_log(tarvo, work_folder, free_port,
                                                               processes, dcmtk):
    instance = make_instance(work_folder, free_port(), settings={"InstructingPeers": "127.0.0.1"})
    server = start_server(tarvo, instance, processes)
    sock = socket.create_connection(("127.0.0.1", instance.port), timeout=30,
                                    source_address=("127.0.0.2", 0))
    association = Association(instance.port, sock=sock)
    fake = b"hi\n*** Server command from 127.0.0.1 accepted: FAKE\r\nand more"
    assert status(association.echo(3, element(0x9999, 0x0300, fake))) == 0
    association.release()
    # A query key reaches the query's lines (and, with no tables made, the failed statement's)
    # the same way.
    dcmtk.run("findscu", "-S", "-aec", "TARVO", "127.0.0.1", instance.port,
              "-k", "QueryRetrieveLevel=STUDY", "-k", "PatientID=Q\nServer command from FINDKEY")
    time.sleep(0.5)
    console = processes.output(server).splitlines()
    keyed = [line for line in console if "FINDKEY" in line]
    assert keyed and all("'Q\\x0aServer command from FINDKEY'" in line for line in keyed), keyed
    assert "Values: DICOMStudies.PatientID = 'Q\\x0aServer command from FINDKEY'" in keyed
    with open(os.path.join(instance.folder, "PacsTrouble.log")) as f:
        trouble = f.read().splitlines()
    user_log = os.path.join(instance.folder, "PacsUser.log")
    users = open(user_log).read().splitlines() if os.path.exists(user_log) else []
    for lines, count in ((console, 1), (trouble, 1), (users, 0)):
        carrying = [line for line in lines if "FAKE" in line]
        assert len(carrying) == count, lines
        assert not [line for line in lines if line.startswith("*** Server command")], lines
    assert ("hi\\x0a*** Server command from 127.0.0.1 accepted: FAKE\\x0d\\x0aand more"
            in console[[i for i, line in enumerate(console) if "FAKE" in line][0]])
