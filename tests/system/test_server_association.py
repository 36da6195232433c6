"""The server from outside: echo over real associations, many at once and many in a row, the
association child on an inherited socket, server-command elements in a C-ECHO."""

import os
import socket
import struct
import subprocess
import threading
import time
from types import SimpleNamespace

import pytest

from helpers import raw_peer
from helpers.fake_command_server import read_pdu
from helpers.processes import wait_for_port
from helpers.instance import make_instance, run_tarvo, start_server
from helpers.store_peers import MR_IMAGE, make_image, stored_files

VERIFICATION = b"1.2.840.10008.1.1"
IMPLICIT_LE = b"1.2.840.10008.1.2"


def _item(kind, body):
    return struct.pack(">BBH", kind, 0, len(body)) + body


def _uid(text):
    return text + (b"\0" if len(text) % 2 else b"")


def associate_rq(called=b"TARVO", calling=b"PYTEST", abstract=VERIFICATION):
    body = struct.pack(">HH", 1, 0) + called.ljust(16) + calling.ljust(16) + bytes(32)
    body += _item(0x10, b"1.2.840.10008.3.1.1.1")
    context = struct.pack(">BBBB", 1, 0, 0, 0) + _item(0x30, abstract) + _item(0x40, IMPLICIT_LE)
    body += _item(0x20, context)
    body += _item(0x50, _item(0x51, struct.pack(">I", 16384)) + _item(0x52, b"1.2.3.4"))
    return struct.pack(">BBI", 1, 0, len(body)) + body


def element(group, elem, value):
    if len(value) % 2:
        value += b"\0"
    return struct.pack("<HHI", group, elem, len(value)) + value


def echo_command(message_id=1, extra=b""):
    body = element(0, 0x0002, _uid(VERIFICATION))
    body += element(0, 0x0100, struct.pack("<H", 0x0030))
    body += element(0, 0x0110, struct.pack("<H", message_id))
    body += element(0, 0x0800, struct.pack("<H", 0x0101))
    body += extra
    return element(0, 0, struct.pack("<I", len(body))) + body


def p_data(command):
    pdv = struct.pack(">IBB", len(command) + 2, 1, 0x03) + command
    return struct.pack(">BBI", 4, 0, len(pdv)) + pdv


def parse_elements(data):
    out = {}
    at = 0
    while at + 8 <= len(data):
        group, elem, length = struct.unpack_from("<HHI", data, at)
        out[(group, elem)] = data[at + 8:at + 8 + length]
        at += 8 + length
    return out


def read_command(sock):
    message = b""
    while True:
        kind, body = read_pdu(sock)
        assert kind == 4, f"expected P-DATA, got PDU type {kind}"
        at = 0
        while at < len(body):
            length, _, control = struct.unpack_from(">IBB", body, at)
            message += body[at + 6:at + 4 + length]
            at += 4 + length
            if control & 0x02:
                return parse_elements(message)


class Association:
    def __init__(self, port, timeout=30.0, sock=None):
        self.sock = sock or socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.settimeout(timeout)
        self.sock.sendall(associate_rq())
        kind, _ = read_pdu(self.sock)
        assert kind == 2, f"association not accepted (PDU type {kind})"

    def echo(self, message_id=1, extra=b""):
        self.sock.sendall(p_data(echo_command(message_id, extra)))
        return read_command(self.sock)

    def release(self):
        self.sock.sendall(struct.pack(">BBI", 5, 0, 4) + bytes(4))
        kind, _ = read_pdu(self.sock)
        assert kind == 6
        self.sock.close()


def status(response):
    return struct.unpack("<H", response[(0, 0x0900)])[0]


def proc_numbers(pid):
    threads = rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return threads, len(os.listdir(f"/proc/{pid}/fd")), rss


def test_echo_and_server_command_elements(tarvo, work_folder, free_port, processes):
    instance = make_instance(work_folder, free_port())
    server = start_server(tarvo, instance, processes)
    association = Association(instance.port)
    response = association.echo(7)
    assert status(response) == 0
    assert struct.unpack("<H", response[(0, 0x0120)])[0] == 7
    assert (0x9999, 0x0401) not in response
    # (9999,0403) comes back in (9999,0401); a server command makes the echo quiet.
    response = association.echo(9, element(0x9999, 0x0403, b"back"))
    assert response[(0x9999, 0x0401)] == b"back"
    response = association.echo(11, element(0x9999, 0x0400, b"display_status:"))
    assert response[(0x9999, 0x0401)].startswith(b"DICOM server 'TARVO'")
    association.release()
    time.sleep(0.3)
    log = processes.output(server)
    assert log.count("C-Echo\n") == 2
    assert "KRALM THREAD 0: STARTED AT" in log
    # The last command was a server command: no end lines.
    assert "ENDED AT" not in log
    # A lone server command writes no start line either.
    association = Association(instance.port)
    association.echo(1, element(0x9999, 0x0400, b"display_status:"))
    association.release()
    time.sleep(0.3)
    assert "KRALM THREAD 1: STARTED" not in processes.output(server)


def test_a_release_is_answered_and_then_the_link_closes(tarvo, work_folder, free_port,
                                                      processes):
    instance = make_instance(work_folder, free_port())
    start_server(tarvo, instance, processes)
    ct = b"1.2.840.10008.5.1.4.1.1.2"
    store_without_its_data = element(0, 0x0002, _uid(ct))
    store_without_its_data += element(0, 0x0100, struct.pack("<H", 0x0001))
    store_without_its_data += element(0, 0x0110, struct.pack("<H", 5))
    store_without_its_data += element(0, 0x0700, struct.pack("<H", 0))
    store_without_its_data += element(0, 0x0800, struct.pack("<H", 0x0000))
    store_without_its_data += element(0, 0x1000, _uid(b"1.2.3.4.5"))
    store_without_its_data = element(0, 0, struct.pack("<I", len(store_without_its_data))) + \
        store_without_its_data
    # Released with no command, after an echo, and where a stored object's data set was due.
    for case in ("none", "echo", "store"):
        association = Association(instance.port, timeout=10.0)
        if case == "echo":
            assert status(association.echo(3)) == 0
        if case == "store":
            association.sock.close()
            association.sock = socket.create_connection(("127.0.0.1", instance.port), timeout=10)
            association.sock.sendall(associate_rq(abstract=ct))
            assert read_pdu(association.sock)[0] == 2
            association.sock.sendall(p_data(store_without_its_data))
        association.sock.sendall(struct.pack(">BBI", 5, 0, 4) + bytes(4))
        kind, body = read_pdu(association.sock)
        assert (kind, body) == (6, bytes(4))
        # The peer that released keeps its end open: all that may come now is the server's
        # close, never a release request of the server's own.
        rest = b""
        while chunk := association.sock.recv(4096):
            rest += chunk
        assert rest == b"", f"after A-RELEASE-RP the server sent {rest!r}"
        association.sock.close()


def test_refused_presentation_context_gets_the_hint(tarvo, work_folder, free_port, processes):
    instance = make_instance(work_folder, free_port())
    server = start_server(tarvo, instance, processes)
    with socket.create_connection(("127.0.0.1", instance.port), timeout=10) as sock:
        sock.sendall(associate_rq(abstract=b"1.2.3.4.5.6.7"))
        kind, _ = read_pdu(sock)
        assert kind in (2, 3)
    time.sleep(0.3)
    assert server.poll() is None
    assert "multiplex: connection terminated" in processes.output(server)


def test_two_hundred_at_once_then_five_thousand_in_a_row(tarvo, work_folder, free_port,
                                                        processes):
    instance = make_instance(work_folder, free_port())
    server = start_server(tarvo, instance, processes, log_option="-l" + str(work_folder / "c.log"))
    open_now = [Association(instance.port, timeout=60) for _ in range(200)]
    results = [None] * len(open_now)

    def run(i):
        results[i] = status(open_now[i].echo(i + 1))
        open_now[i].release()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(open_now))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results == [0] * 200

    def serial(count):
        for i in range(count):
            association = Association(instance.port)
            assert status(association.echo(1)) == 0
            association.release()

    serial(500)
    time.sleep(0.5)
    threads_before, fds_before, rss_before = proc_numbers(server.pid)
    serial(4500)
    time.sleep(0.5)
    threads_after, fds_after, rss_after = proc_numbers(server.pid)
    assert threads_after <= threads_before + 2
    assert fds_after <= fds_before + 2
    assert rss_after < rss_before + 8 * 1024, (rss_before, rss_after)


def test_association_child_serves_an_inherited_socket(tarvo, work_folder, free_port, processes):
    instance = make_instance(work_folder, free_port())
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    client = socket.create_connection(listener.getsockname(), timeout=10)
    served, _ = listener.accept()
    name = f"tarvo_test_{os.getpid()}_{served.fileno()}"
    with open(f"/dev/shm/{name}", "wb") as f:
        f.write(struct.pack("=I", served.fileno()) + bytes(4))
    try:
        child = subprocess.Popen([str(tarvo), f"-w{instance.folder}", name, "-v"],
                                 pass_fds=(served.fileno(),), stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, cwd=instance.folder)
        served.close()
        association = Association(0, sock=client)
        assert status(association.echo(3)) == 0
        association.release()
        out, _ = child.communicate(timeout=20)
        assert child.returncode == 0, out
        assert b"Child: Socketfd" in out and b"C-Echo" in out
    finally:
        os.unlink(f"/dev/shm/{name}")
        listener.close()


def test_association_child_with_a_bad_mapping_fails(tarvo, work_folder, free_port):
    instance = make_instance(work_folder, free_port())
    run = subprocess.run([str(tarvo), f"-w{instance.folder}", "no_such_mapping_here"],
                         capture_output=True, timeout=20, cwd=instance.folder)
    assert run.returncode == 1
    assert b"Unable to OpenFileMapping" in run.stderr


def test_dcmtk_echoscu(tarvo, work_folder, free_port, processes, dcmtk):
    instance = make_instance(work_folder, free_port())
    server = start_server(tarvo, instance, processes)
    env = dict(os.environ, TCP_NODELAY="1")
    run = subprocess.run(["echoscu", "-aec", "TARVO", "127.0.0.1", str(instance.port)], env=env,
                         capture_output=True, timeout=30)
    assert run.returncode == 0, run.stderr
    assert wait_for_port(instance.port)
    assert "C-Echo" in processes.output(server)


def test_command_dump_masks_server_command_arguments(tarvo, work_folder, free_port, processes):
    instance = make_instance(work_folder, free_port())
    text = open(instance.ini).read().replace("DebugLevel             = 0", "DebugLevel = 1")
    open(instance.ini, "w").write(text)
    server = start_server(tarvo, instance, processes)
    association = Association(instance.port)
    assert status(association.echo(5, element(0x9999, 0x0400, b"put_param:Password,hushhush"))) == 0
    association.release()
    time.sleep(0.3)
    log = processes.output(server)
    assert "put_param:" in log
    assert "hushhush" not in log


def test_unknown_command_ends_the_association(tarvo, work_folder, free_port, processes):
    instance = make_instance(work_folder, free_port())
    server = start_server(tarvo, instance, processes)
    association = Association(instance.port)
    body = element(0, 0x0002, _uid(VERIFICATION)) + element(0, 0x0100, struct.pack("<H", 0x0130))
    body += element(0, 0x0110, struct.pack("<H", 1)) + element(0, 0x0800, struct.pack("<H", 0x0101))
    association.sock.sendall(p_data(element(0, 0, struct.pack("<I", len(body))) + body))
    # The server releases the association.
    kind, _ = read_pdu(association.sock)
    assert kind == 5
    time.sleep(0.3)
    assert "***Client Error: command 0130 failed **" in processes.output(server)
    # It goes on serving others.
    other = Association(instance.port)
    assert status(other.echo(2)) == 0
    other.release()


def test_a_retrieve_request_without_its_identifier_is_logged_as_wrong(tarvo, work_folder,
                                                                    free_port, processes):
    instance = make_instance(work_folder, free_port())
    server = start_server(tarvo, instance, processes)
    # Study root C-MOVE and C-GET, each announcing no data set: there is nothing to search.
    for abstract, field, line in ((b"1.2.840.10008.5.1.4.1.2.2.2", 0x0021, "Retrieve: wrong command"),
                                  (b"1.2.840.10008.5.1.4.1.2.2.3", 0x0010, "Get: wrong command")):
        sock = socket.create_connection(("127.0.0.1", instance.port), timeout=10)
        sock.sendall(associate_rq(abstract=abstract))
        assert read_pdu(sock)[0] == 2
        body = element(0, 0x0002, _uid(abstract)) + element(0, 0x0100, struct.pack("<H", field))
        body += element(0, 0x0110, struct.pack("<H", 1))
        body += element(0, 0x0600, b"RECEIVER") + element(0, 0x0800, struct.pack("<H", 0x0101))
        sock.sendall(p_data(element(0, 0, struct.pack("<I", len(body))) + body))
        assert read_pdu(sock)[0] == 5  # not served: the server releases
        sock.close()
        time.sleep(0.3)
        assert line + "\n" in processes.output(server), line


def test_store_and_find_without_tables_fail_with_a_status(tarvo, work_folder, free_port,
                                                         processes, dcmtk):
    from pydicom.data import get_testdata_file
    instance = make_instance(work_folder, free_port())  # no tables: the database is not there
    server = start_server(tarvo, instance, processes)
    store = dcmtk.run("storescu", "-v", "-aec", "TARVO", "127.0.0.1", str(instance.port),
                      get_testdata_file("CT_small.dcm"), timeout=30)
    assert "Status: 0x110" in store.stdout + store.stderr, store.stdout + store.stderr
    find = dcmtk.run("findscu", "-v", "-S", "-aec", "TARVO", "-k", "QueryRetrieveLevel=STUDY",
                     "-k", "PatientID=*", "127.0.0.1", str(instance.port), timeout=30)
    assert "Final Find Response (Failed" in find.stdout + find.stderr, (
        find.stdout + find.stderr)
    assert server.poll() is None


def test_log_targets_and_a_reader_that_never_reads(tarvo, work_folder, free_port, processes):
    instance = make_instance(work_folder, free_port())
    fifo = os.path.join(str(work_folder), "console.fifo")
    os.mkfifo(fifo)
    # A reader that opens the pipe and never reads: the pipe fills up, the server must not wait.
    stalled = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    udp.settimeout(5)
    text = open(instance.ini).read().replace("PACSName               = TARVO",
                                             "PACSName = TARVO\nOperatorConsole = 127.0.0.1")
    # Command dumps in the debug log: more than the pipe holds.
    open(instance.ini, "w").write(text.replace("DebugLevel             = 0", "DebugLevel = 1"))
    log_file = os.path.join(str(work_folder), "console.log")
    try:
        # The last console option wins; -u sends console and debug lines by UDP.
        server = processes.start([tarvo, f"-w{instance.folder}", f"-u{fifo}", "-l" + log_file],
                                 cwd=instance.folder)
        assert wait_for_port(instance.port, process=server)
        for i in range(300):
            association = Association(instance.port)
            assert status(association.echo(i + 1)) == 0
            association.release()
        time.sleep(0.3)
        assert open(log_file).read().count("C-Echo") == 300
        server2_port = free_port()
        other = make_instance(work_folder / "second", server2_port)
        text = open(other.ini).read().replace("PACSName               = TARVO",
                                              "PACSName = TARVO\nOperatorConsole = 127.0.0.1")
        open(other.ini, "w").write(text)
        server2 = processes.start([tarvo, f"-w{other.folder}", f"-u{udp.getsockname()[1]}"],
                                  cwd=other.folder)
        assert wait_for_port(server2_port, process=server2)
        association = Association(server2_port)
        association.echo(1)
        association.release()
        lines = []
        deadline = time.monotonic() + 5
        while not any(b"C-Echo" in line for line in lines) and time.monotonic() < deadline:
            lines.append(udp.recv(65536))
        assert any(line.startswith(b"[TARVO] ") and b"C-Echo" in line for line in lines)
    finally:
        os.close(stalled)
        udp.close()


def test_single_threaded_mode_serves_one_association_at_a_time(tarvo, work_folder, free_port,
                                                               processes):
    instance = make_instance(work_folder, free_port())
    server = start_server(tarvo, instance, processes, log_option="-b")
    first = Association(instance.port)
    waiting = socket.create_connection(("127.0.0.1", instance.port), timeout=10)
    waiting.sendall(associate_rq())
    waiting.settimeout(1.0)
    with pytest.raises(socket.timeout):
        waiting.recv(1)
    assert status(first.echo(1)) == 0
    first.release()
    waiting.settimeout(10)
    kind, _ = read_pdu(waiting)
    assert kind == 2
    assert "runs in non-threaded debug mode" in processes.output(server)
    waiting.close()


@pytest.mark.skipif(
    "asan" in os.environ.get("TARVO_BUILD_DIR", ""),
    reason="with every descriptor in use the sanitizers' own memory checks fail (they need a "
           "pipe) and report objects as invalid; the release build runs this test")
def test_running_out_of_descriptors_does_not_end_the_server(tarvo, work_folder, free_port,
                                                           processes):
    import resource

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))

    instance = make_instance(work_folder, free_port())
    server = processes.start([tarvo, f"-w{instance.folder}", "-v"], cwd=instance.folder,
                             preexec_fn=few_descriptors)
    assert wait_for_port(instance.port, process=server)
    crowd = [socket.create_connection(("127.0.0.1", instance.port), timeout=10)
             for _ in range(80)]
    time.sleep(1.0)
    for sock in crowd:
        sock.close()
    assert server.poll() is None, processes.output(server)
    deadline = time.monotonic() + 20
    while True:
        try:
            association = Association(instance.port, timeout=5)
            break
        except (ConnectionError, OSError, AssertionError):
            assert time.monotonic() < deadline
            time.sleep(0.2)
    assert status(association.echo(1)) == 0
    association.release()


def test_no_database_connection_rejects_transiently(tarvo, work_folder, free_port, processes,
                                                    dcmtk):
    # PostgreSQL on a loopback port where nothing listens: every connection is refused.
    nowhere = SimpleNamespace(database="tarvo", user="tarvo", password="secret-word",
                              port=free_port())
    instance = make_instance(work_folder, free_port(), "postgres", nowhere)
    server = start_server(tarvo, instance, processes)
    # The answer is an A-ASSOCIATE-RJ: rejected for now (2), by the service user (1), no reason
    # given (1); then the link closes.
    with socket.create_connection(("127.0.0.1", instance.port), timeout=30) as sock:
        sock.settimeout(30)
        sock.sendall(associate_rq())
        kind, body = read_pdu(sock)
        assert (kind, body[1:4]) == (3, bytes([2, 1, 1])), (kind, body)
        assert sock.recv(1) == b""
    # A peer's view: the store is refused, never acknowledged, and it may try again later.
    from pydicom.data import get_testdata_file
    run = dcmtk.run("storescu", "-aec", "TARVO", "127.0.0.1", str(instance.port),
                    get_testdata_file("CT_small.dcm"), timeout=30)
    output = run.stdout + run.stderr
    assert run.returncode != 0 and "Rejected Transient" in output, output
    time.sleep(0.3)
    log = processes.output(server)
    assert "***Error connecting datasource:tarvo user:tarvo" in log
    assert "secret-word" not in log
    assert server.poll() is None


def peak_memory_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def trickle(sock, data):
    """Sends one byte per segment."""
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for byte in data:
        sock.sendall(bytes([byte]))
        time.sleep(0.0002)


def test_bytes_trickled_one_per_segment_hold_no_block_each(tarvo, work_folder, free_port,
                                                           processes):
    instance = make_instance(work_folder, free_port())
    server = start_server(tarvo, instance, processes)
    Association(instance.port).release()  # the first association's thread and connection
    before = peak_memory_kb(server.pid)
    # Before any association: the body of an A-ASSOCIATE-RQ.
    with socket.create_connection(("127.0.0.1", instance.port), timeout=30) as sock:
        body = associate_rq()[6:]
        body += bytes(16000 - len(body))
        sock.sendall(struct.pack(">BBI", 1, 0, len(body)))
        trickle(sock, body)
        time.sleep(0.5)
    # After: one PDV of a command (a data set is due only after a command that announces one).
    association = Association(instance.port)
    data = bytes(16000)
    pdv = struct.pack(">IBB", len(data) + 2, 1, 0x01)
    association.sock.sendall(struct.pack(">BBI", 4, 0, len(pdv) + len(data)) + pdv)
    trickle(association.sock, data)
    time.sleep(0.5)
    grown = peak_memory_kb(server.pid) - before
    assert grown < 8 * 1024, f"VmHWM grew by {grown} kB"
    association.sock.close()
    echo = Association(instance.port)
    assert status(echo.echo(3)) == 0
    echo.release()


def test_a_peer_that_may_not_instruct_cannot_make_the_server_buffer_a_command(
        tarvo, work_folder, free_port, processes):
    instance = make_instance(work_folder, free_port())
    server = start_server(tarvo, instance, processes)
    Association(instance.port).release()
    before = peak_memory_kb(server.pid)
    sock = socket.create_connection(("127.0.0.1", instance.port), timeout=30,
                                    source_address=("127.0.0.2", 0))
    association = Association(instance.port, sock=sock)
    # A 200 MB server command in one command PDV, and then in PDVs of 16 kB.
    size = 200 << 20
    command = echo_command(5, struct.pack("<HHI", 0x9999, 0x0400, size))
    pdv = struct.pack(">IBB", len(command) + size + 2, 1, 0x03)
    sent = 0
    answered = []

    def other_peer():
        echo = Association(instance.port)
        answered.append(status(echo.echo(9)))
        echo.release()

    helper = threading.Thread(target=other_peer)

    def ended(link, send):
        """Sends until the server ends the association: it aborts (and may drain what
        follows) or resets the link."""
        try:
            send()
            kind, _ = read_pdu(link)
            return kind == 7
        except OSError:
            return True

    def whole():
        nonlocal sent
        sock.sendall(struct.pack(">BBI", 4, 0, len(pdv) + len(command) + size) + pdv + command)
        helper.start()
        chunk = bytes(1 << 20)
        while sent < size:
            sock.sendall(chunk)
            sent += len(chunk)

    assert ended(sock, whole)
    if helper.is_alive() or not answered:
        helper.join()
    assert answered == [0]
    sock.close()
    fragmented = socket.create_connection(("127.0.0.1", instance.port), timeout=30,
                                          source_address=("127.0.0.2", 0))
    Association(instance.port, sock=fragmented)

    def pieces():
        piece = bytes(16384)
        head = struct.pack(">IBB", len(piece) + 2, 1, 0x01)
        for _ in range(size // len(piece)):
            fragmented.sendall(struct.pack(">BBI", 4, 0, len(head) + len(piece)) + head + piece)

    assert ended(fragmented, pieces)
    fragmented.close()
    grown = peak_memory_kb(server.pid) - before
    assert grown < 64 * 1024, f"VmHWM grew by {grown} kB"
    echo = Association(instance.port)
    assert status(echo.echo(3)) == 0
    echo.release()


CT_IMAGE = "1.2.840.10008.5.1.4.1.1.2"


def data_fragments_until_ended(sock, total, context):
    """Sends data-set PDVs of 1 MiB on `context`, none of them the last, until `total` bytes
    are sent or the server ends the association; True when it ended it (an A-ABORT, or a
    reset link), False when it kept waiting for more."""
    chunk = bytes(1 << 20)
    pdv = struct.pack(">IBB", len(chunk) + 2, context, 0x00)
    pdu = struct.pack(">BBI", 4, 0, len(pdv) + len(chunk)) + pdv + chunk
    try:
        for _ in range(total // len(chunk)):
            sock.sendall(pdu)
        kind, _ = read_pdu(sock)
        return kind == 7
    except TimeoutError:
        return False
    except OSError:
        return True


@pytest.mark.parametrize("before", ["an echo", "no command", "a store on another context"])
def test_fragments_where_no_data_set_is_due_end_the_association(before, tarvo, work_folder,
                                                                 free_port, processes):
    instance = make_instance(work_folder, free_port())
    server = start_server(tarvo, instance, processes)
    Association(instance.port).release()
    before_kb = peak_memory_kb(server.pid)
    if before == "a store on another context":
        # The data set of a C-STORE on context 99, which was never proposed.
        link = raw_peer.RawLink(instance.port, timeout=30)
        assert link.associate("TARVO", "RAWPEER", CT_IMAGE)
        link.send(raw_peer.p_data(raw_peer.store_command(CT_IMAGE, "1.2.3.99", 1), True, True))
        sock, context = link.sock, 99
    else:
        association = Association(instance.port)
        if before == "an echo":
            assert status(association.echo(1)) == 0
        sock, context = association.sock, 1
    assert data_fragments_until_ended(sock, 96 << 20, context)
    sock.close()
    grown = peak_memory_kb(server.pid) - before_kb
    assert grown < 32 * 1024, f"VmHWM grew by {grown} kB"
    assert server.poll() is None
    echo = Association(instance.port)
    assert status(echo.echo(2)) == 0
    echo.release()


def test_one_address_that_holds_idle_associations_locks_no_other_out(tarvo, work_folder,
                                                                    free_port, processes):
    import resource
    import select

    def descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))

    instance = make_instance(work_folder, free_port())
    server = processes.start([tarvo, f"-w{instance.folder}", "-v"], cwd=instance.folder,
                             env=instance.env, preexec_fn=descriptors)
    assert wait_for_port(instance.port, process=server)
    # Under 1024 descriptors one address holds at most 102 associations and twice as many
    # connections.
    limit = 102

    def connect(source, timeout):
        return socket.create_connection(("127.0.0.1", instance.port), timeout=timeout,
                                        source_address=(source, 0))

    # Connections that never send a request: those past twice the limit are closed at once,
    # the others after the request timer (30 s), not after TCPIPTimeOut (300 s).
    silent = [connect("127.0.0.3", 45) for _ in range(250)]
    opened = time.monotonic()

    def closed_by_server(timeout):
        poller = select.poll()
        for sock in silent:
            poller.register(sock, select.POLLIN)
        ended = set()
        deadline = time.monotonic() + timeout
        while len(ended) < len(silent) and time.monotonic() < deadline:
            for fd, _ in poller.poll(200):
                ended.add(fd)
                poller.unregister(fd)
            if timeout < 10 and len(ended) >= len(silent) - 2 * limit:
                break
        return len(ended)

    assert closed_by_server(5) == len(silent) - 2 * limit
    # A thousand associations from one address, each silent once accepted: the limit is held,
    # the rest are told to come back later.
    held, refused = [], 0
    for _ in range(1000):
        sock = connect("127.0.0.2", 5)
        try:
            sock.sendall(associate_rq())
            kind, body = read_pdu(sock)
        except OSError:
            sock.close()
            break  # unanswered: the server has nothing left to answer with
        if kind == 2:
            held.append(sock)
            continue
        assert (kind, body[1:4]) == (3, bytes([2, 1, 1])), (kind, body)
        refused += 1
        sock.close()
    assert (len(held), refused) == (limit, 1000 - limit)
    # Meanwhile another address is answered at once.
    started = time.monotonic()
    echo = Association(instance.port, timeout=5)
    assert status(echo.echo(1)) == 0
    echo.release()
    assert time.monotonic() - started < 5
    assert closed_by_server(opened + 40 - time.monotonic()) == len(silent)
    for sock in held + silent:
        sock.close()
    assert server.poll() is None
    assert "***Association from 127.0.0.2 refused: it holds 102 associations already" in \
        processes.output(server)


def test_a_store_whose_class_its_context_does_not_carry_is_refused(tarvo, work_folder,
                                                                    free_port, processes):
    instance = make_instance(work_folder, free_port())
    assert run_tarvo(tarvo, instance, "-i").returncode == 0
    server = start_server(tarvo, instance, processes)
    image = make_image(str(work_folder / "ct.dcm"), "C1", "1.2.826.0.1.3.11", "1.2.826.0.1.3.11.1",
                       1)
    # Proposed and accepted as CT, named MR in the command: answered, and nothing kept.
    assert raw_peer.store_once(instance.port, image, named=MR_IMAGE) == 0x0122
    assert stored_files(instance.data) == []
    # A blank class is no class either.
    assert raw_peer.store_once(instance.port, image, named=" ") == 0x0122
    assert stored_files(instance.data) == []
    # A CT object sent under a class that the server accepts for another service.
    verification = "1.2.840.10008.1.1"
    assert raw_peer.store_once(instance.port, image, proposed=verification,
                               named=verification) == 0x0122
    assert stored_files(instance.data) == []
    assert raw_peer.store_once(instance.port, image) == 0
    assert len(stored_files(instance.data)) == 1
    assert server.poll() is None


def test_a_move_destination_with_a_line_break_fills_one_line(tarvo, work_folder, free_port,
                                                             processes):
    instance = make_instance(work_folder, free_port())
    assert run_tarvo(tarvo, instance, "-i").returncode == 0
    server = start_server(tarvo, instance, processes)
    move = b"1.2.840.10008.5.1.4.1.2.2.2"
    sock = socket.create_connection(("127.0.0.1", instance.port), timeout=10,
                                    source_address=("127.0.0.2", 0))
    sock.sendall(associate_rq(abstract=move))
    assert read_pdu(sock)[0] == 2
    body = element(0, 0x0002, _uid(move)) + element(0, 0x0100, struct.pack("<H", 0x0021))
    body += element(0, 0x0110, struct.pack("<H", 1))
    body += element(0, 0x0600, b"X\n*** FORGED") + element(0, 0x0800, struct.pack("<H", 0))
    sock.sendall(p_data(element(0, 0, struct.pack("<I", len(body))) + body))
    identifier = element(0x0008, 0x0052, b"STUDY ") + element(0x0020, 0x000D, b"1.2.3\0")
    pdv = struct.pack(">IBB", len(identifier) + 2, 1, 0x02) + identifier
    sock.sendall(struct.pack(">BBI", 4, 0, len(pdv)) + pdv)
    assert status(read_command(sock)) == 0xC003
    sock.close()
    time.sleep(0.3)
    console = processes.output(server).splitlines()
    with open(os.path.join(instance.folder, "PacsTrouble.log")) as f:
        trouble = f.read().splitlines()
    assert ": X\\x0a*** FORGED" in console, "\n".join(console)
    for lines in (console, trouble):
        assert not [line for line in lines if "FORGED" in line and "X\\x0a" not in line and
                    "X\\n" not in line], lines
