"""The association and message layers against DCMTK's tools, in both roles.

`netpeer` (tests/tools/net) is a small DICOM peer made of the toolkit alone. As acceptor it
serves echoscu, storescu, findscu, movescu and getscu; as requester it calls storescp and
dcmqrscp. A lying, silent or noisy peer must lose its own association and nothing else.
"""

import pathlib
import socket
import struct
import time

import pytest

pydicom = pytest.importorskip("pydicom")

from helpers.processes import wait_for_port  # noqa: E402

SAMPLES = pathlib.Path(pydicom.__file__).parent / "data" / "test_files"
IMPLICIT_LE = "1.2.840.10008.1.2"
EXPLICIT_LE = "1.2.840.10008.1.2.1"
EXPLICIT_BE = "1.2.840.10008.1.2.2"
JPEG2000 = "1.2.840.10008.1.2.4.91"


@pytest.fixture
def netpeer(build_dir):
    program = build_dir / "tests" / "tools" / "net" / "netpeer"
    if not program.exists():
        pytest.skip(f"{program} is not built")
    return program


class Acceptor:
    """A netpeer acceptor on a free port, storing into `folder`."""

    def __init__(self, netpeer, processes, folder, port, *options):
        self.folder = folder
        self.port = port
        folder.mkdir(exist_ok=True)
        self.process = processes.start([netpeer, "scp", port, folder, "--timeout", "3", *options])
        assert wait_for_port(port, process=self.process), processes.output(self.process)

    def received(self):
        log = self.folder / "received.log"
        if not log.exists():
            return []
        return [line.split()[:2] for line in log.read_text().splitlines()]

    def alive(self):
        return self.process.poll() is None


@pytest.fixture
def acceptor(netpeer, processes, work_folder, free_port):
    def start(*options):
        return Acceptor(netpeer, processes, work_folder / "store", free_port(), *options)

    return start


def ok(result):
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def test_echo_release_abort_and_128_contexts(dcmtk, acceptor):
    peer = acceptor()
    ok(dcmtk.run("echoscu", "-aec", "ARCHIVE", "127.0.0.1", peer.port))
    ok(dcmtk.run("echoscu", "--abort", "127.0.0.1", peer.port))
    ok(dcmtk.run("echoscu", "--propose-pc", "128", "127.0.0.1", peer.port))
    assert peer.alive()


@pytest.mark.parametrize("option,syntax,sample", [
    ("-xi", IMPLICIT_LE, "MR_small_implicit.dcm"), ("-xe", EXPLICIT_LE, "MR_small.dcm"),
    ("-xb", EXPLICIT_BE, "MR_small_bigendian.dcm")])
def test_store_in_each_uncompressed_syntax(dcmtk, acceptor, option, syntax, sample):
    peer = acceptor()
    ok(dcmtk.run("storescu", option, "127.0.0.1", peer.port, SAMPLES / sample))
    (instance, received_syntax), = peer.received()
    assert received_syntax == syntax
    stored = pydicom.dcmread(peer.folder / f"{instance}.dcm")
    original = pydicom.dcmread(SAMPLES / sample)
    assert stored.PatientName == original.PatientName
    assert (stored.pixel_array == original.pixel_array).all()
    ok(dcmtk.run("dcmdump", "-q", peer.folder / f"{instance}.dcm"))


def test_store_compressed(dcmtk, acceptor):
    peer = acceptor()
    ok(dcmtk.run("storescu", "-xw", "127.0.0.1", peer.port, SAMPLES / "JPEG2000.dcm"))
    (instance, syntax), = peer.received()
    assert syntax == JPEG2000
    stored = pydicom.dcmread(peer.folder / f"{instance}.dcm")
    original = pydicom.dcmread(SAMPLES / "JPEG2000.dcm")
    assert stored.PixelData == original.PixelData


def test_rejection_by_sop_list(dcmtk, acceptor, work_folder):
    sop_list = work_folder / "tarvosop.lst"
    sop_list.write_text("Modality TRUSTED RemoteAE\nVerification 1.2.840.10008.1.1 sop\n")
    peer = acceptor("--sop-list", sop_list)
    refused = dcmtk.run("echoscu", "-aet", "STRANGER", "127.0.0.1", peer.port)
    assert refused.returncode != 0
    assert "Rejected" in refused.stdout + refused.stderr
    ok(dcmtk.run("echoscu", "-aet", "TRUSTED", "127.0.0.1", peer.port))
    # A SOP class that is not listed gets no context.
    store = dcmtk.run("storescu", "-aet", "TRUSTED", "127.0.0.1", peer.port,
                      SAMPLES / "CT_small.dcm")
    assert store.returncode != 0
    assert peer.received() == []


def test_find_move_and_get(dcmtk, acceptor, processes, free_port, work_folder):
    destination = work_folder / "destination"
    destination.mkdir()
    dest_port = free_port()
    storescp = dcmtk.start("storescp", "-od", destination, dest_port)
    assert wait_for_port(dest_port, process=storescp)
    peer = acceptor("--move", f"DEST=127.0.0.1:{dest_port}")
    samples = [SAMPLES / "CT_small.dcm", SAMPLES / "MR_small.dcm"]
    ok(dcmtk.run("storescu", "127.0.0.1", peer.port, *samples))

    found = ok(dcmtk.run("findscu", "-v", "-S", "-k", "QueryRetrieveLevel=STUDY",
                         "-k", "StudyInstanceUID", "-k", "PatientID", "127.0.0.1", peer.port))
    assert (found.stdout + found.stderr).count("Find Response: 2 (Pending)") == 1

    ok(dcmtk.run("movescu", "-S", "-aem", "DEST", "-k", "QueryRetrieveLevel=STUDY",
                 "-k", "StudyInstanceUID=", "127.0.0.1", peer.port))
    assert len(list(destination.iterdir())) == 2

    for max_pdu in ("4096", "131072"):
        got = work_folder / f"got-{max_pdu}"
        got.mkdir()
        ok(dcmtk.run("getscu", "--max-pdu", max_pdu, "-S", "-od", got, "-k",
                     "QueryRetrieveLevel=STUDY", "-k", "StudyInstanceUID=", "127.0.0.1",
                     peer.port))
        copies = sorted(pydicom.dcmread(f).SOPInstanceUID for f in got.iterdir())
        assert copies == sorted(pydicom.dcmread(s).SOPInstanceUID for s in samples)


def raw_request(calling=b"RAW"):
    """An A-ASSOCIATE-RQ proposing Verification in implicit VR little endian."""
    def item(kind, payload):
        return struct.pack(">BBH", kind, 0, len(payload)) + payload

    context = item(0x20, b"\x01\x00\x00\x00" + item(0x30, b"1.2.840.10008.1.1") +
                   item(0x40, b"1.2.840.10008.1.2"))
    user = item(0x50, item(0x51, struct.pack(">I", 16384)) + item(0x52, b"1.2.3"))
    body = (struct.pack(">HH", 1, 0) + b"ARCHIVE".ljust(16) + calling.ljust(16) + bytes(32) +
            item(0x10, b"1.2.840.10008.3.1.1.1") + context + user)
    return struct.pack(">BBI", 1, 0, len(body)) + body


def read_pdu(sock):
    head = b""
    while len(head) < 6:
        part = sock.recv(6 - len(head))
        if not part:
            return None, b""
        head += part
    kind, _, length = struct.unpack(">BBI", head)
    body = b""
    while len(body) < length:
        part = sock.recv(length - len(body))
        if not part:
            break
        body += part
    return kind, body


def closed_within(sock, seconds):
    """True when the peer ends the connection within `seconds` (an abort may come first)."""
    sock.settimeout(seconds)
    try:
        while sock.recv(4096):
            pass
        return True
    except (socket.timeout, ConnectionResetError):
        return False


@pytest.mark.parametrize("name,after_association", [
    ("noise first", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" * 20),
    ("request that lies about its length", None),
    ("PDV longer than its PDU", struct.pack(">BBIIBB", 4, 0, 6, 4000, 1, 3)),
    ("PDV length under 2", struct.pack(">BBIIBB", 4, 0, 6, 1, 1, 3)),
    ("PDU type 9", struct.pack(">BBI", 9, 0, 4) + bytes(4)),
    ("cut in the middle of a PDU", struct.pack(">BBIIBB", 4, 0, 100, 96, 1, 3) + b"\x00" * 10),
    ("huge PDU length", struct.pack(">BBI", 4, 0, 0xFFFFFFF0) + struct.pack(">IBB", 0xFFFFFFEC, 1, 3)),
])
def test_bad_peer_loses_only_its_association(dcmtk, acceptor, name, after_association):
    peer = acceptor()
    with socket.create_connection(("127.0.0.1", peer.port)) as sock:
        if name == "noise first":
            sock.sendall(after_association)
        elif after_association is None:
            request = bytearray(raw_request())
            request[2:6] = struct.pack(">I", 0x7FFFFFFF)
            sock.sendall(bytes(request))
        else:
            sock.sendall(raw_request())
            kind, _ = read_pdu(sock)
            assert kind == 2
            sock.sendall(after_association)
        if name.startswith("cut"):
            sock.shutdown(socket.SHUT_WR)
        # A peer that stops sending is dropped after the time-out (3 s) at the latest.
        assert closed_within(sock, 8), name
    assert peer.alive()
    ok(dcmtk.run("echoscu", "127.0.0.1", peer.port))
    assert peer.received() == []


def test_silent_peer_times_out_while_others_are_served(dcmtk, acceptor):
    peer = acceptor()
    with socket.create_connection(("127.0.0.1", peer.port)) as silent:
        silent.sendall(raw_request())
        assert read_pdu(silent)[0] == 2
        start = time.monotonic()
        ok(dcmtk.run("echoscu", "127.0.0.1", peer.port))  # served meanwhile
        kind, _ = read_pdu(silent)
        assert kind == 7  # an abort after the time-out
        assert 2 <= time.monotonic() - start < 8


@pytest.mark.parametrize("nodelay", ["1", "0"])
def test_no_exchange_waits_on_nagle(dcmtk, acceptor, work_folder, nodelay):
    peer = acceptor()
    files = []
    original = pydicom.dcmread(SAMPLES / "CT_small.dcm")
    for n in range(30):
        original.SOPInstanceUID = f"1.2.3.4.{n}"
        path = work_folder / f"ct{n}.dcm"
        original.save_as(path)
        files.append(path)
    dcmtk.env["TCP_NODELAY"] = nodelay
    # 30 stores with a 40 ms stall each take 1.2 s at least, in every run; the fastest of
    # three runs tells stalls from a machine that is merely busy.
    times = []
    for _ in range(3):
        start = time.monotonic()
        ok(dcmtk.run("storescu", "127.0.0.1", peer.port, *files))
        times.append(time.monotonic() - start)
    assert len(peer.received()) >= 30
    assert min(times) < 0.8, times


def test_we_call_storescp(dcmtk, netpeer, processes, free_port, work_folder):
    port = free_port()
    storescp = dcmtk.start("storescp", "-od", work_folder, port)
    assert wait_for_port(port, process=storescp)
    result = ok(dcmtk.run(netpeer, "store", "127.0.0.1", port, "STORESCP", "--compression", "j2",
                          SAMPLES / "CT_small.dcm", SAMPLES / "MR_small.dcm"))
    assert result.stdout.count("accepted") == 2
    ok(dcmtk.run(netpeer, "echo", "127.0.0.1", port, "STORESCP"))
    stored = [p for p in work_folder.iterdir() if p.name.startswith(("CT.", "MR."))]
    assert len(stored) == 2


def test_we_call_dcmqrscp(dcmtk, netpeer, processes, free_port, work_folder):
    port, dest_port = free_port(), free_port()
    archive = work_folder / "archive"
    archive.mkdir()
    destination = work_folder / "destination"
    destination.mkdir()
    config = work_folder / "dcmqrscp.cfg"
    config.write_text(f"""NetworkTCPPort = {port}
MaxPDUSize = 16384
MaxAssociations = 16
HostTable BEGIN
dest = (DEST, 127.0.0.1, {dest_port})
netpeer = (NETPEER, 127.0.0.1, {dest_port})
HostTable END
VendorTable BEGIN
VendorTable END
AETable BEGIN
ARCHIVE {archive} RW (200, 1024mb) ANY
AETable END
""")
    qrscp = dcmtk.start("dcmqrscp", "-c", config, "-dhl")
    assert wait_for_port(port, process=qrscp)
    storescp = dcmtk.start("storescp", "-od", destination, dest_port)
    assert wait_for_port(dest_port, process=storescp)
    ok(dcmtk.run(netpeer, "echo", "127.0.0.1", port, "ARCHIVE"))
    ok(dcmtk.run(netpeer, "store", "127.0.0.1", port, "ARCHIVE", SAMPLES / "CT_small.dcm"))
    found = ok(dcmtk.run(netpeer, "find", "127.0.0.1", port, "ARCHIVE", "*"))
    assert found.stdout.count("match") == 1
    ok(dcmtk.run(netpeer, "move", "127.0.0.1", port, "ARCHIVE", "DEST"))
    assert len(list(destination.iterdir())) == 1
    # C-GET: the object comes back on our own association, to the SCP role we proposed.
    got = work_folder / "got"
    got.mkdir()
    result = ok(dcmtk.run(netpeer, "get", "127.0.0.1", port, "ARCHIVE",
                          "1.2.840.10008.5.1.4.1.1.2", cwd=got))
    assert result.stdout.count("got ") == 1
    copy = pydicom.dcmread(next(got.iterdir()))
    assert copy.SOPInstanceUID == pydicom.dcmread(SAMPLES / "CT_small.dcm").SOPInstanceUID


def test_concurrent_associations(dcmtk, acceptor, work_folder):
    import concurrent.futures

    peer = acceptor()
    original = pydicom.dcmread(SAMPLES / "MR_small.dcm")
    batches = []
    for client in range(8):
        files = []
        for n in range(10):
            original.SOPInstanceUID = f"1.2.3.5.{client}.{n}"
            path = work_folder / f"mr{client}_{n}.dcm"
            original.save_as(path)
            files.append(path)
        batches.append(files)
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda files: dcmtk.run("storescu", "127.0.0.1", peer.port,
                                                        *files), batches))
    for result in results:
        ok(result)
    assert len(peer.received()) == 80
    assert peer.alive()
