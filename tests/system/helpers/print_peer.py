"""Print peers: a DCMTK print configuration for dcmpsprt, dcmprscu and dcmprscp, and a raw
print requester for the requests that DCMTK's tools never send (a colour image box, a film
box N-GET, hostile instance UIDs, a meta class proposed twice). Command sets are implicit VR
little endian; data sets go in the transfer syntax of their context."""

import os
import re
import socket
import struct

from pydicom.dataset import Dataset
from pydicom.filebase import DicomBytesIO
from pydicom.filereader import read_dataset
from pydicom.filewriter import write_dataset

from helpers.raw_peer import APPLICATION_CONTEXT, IMPLEMENTATION_CLASS, _element, _item, _pdu, \
    _uid

IMPLICIT_LITTLE = "1.2.840.10008.1.2"
EXPLICIT_LITTLE = "1.2.840.10008.1.2.1"
GRAYSCALE_META = "1.2.840.10008.5.1.1.9"
COLOR_META = "1.2.840.10008.5.1.1.18"
FILM_SESSION = "1.2.840.10008.5.1.1.1"
FILM_BOX = "1.2.840.10008.5.1.1.2"
GRAYSCALE_IMAGE_BOX = "1.2.840.10008.5.1.1.4"
COLOR_IMAGE_BOX = "1.2.840.10008.5.1.1.4.1"
PRINTER = "1.2.840.10008.5.1.1.16"


def write_print_config(path, folder, entries):
    """A dcmpstat.cfg from DCMTK's template: its general part with the folders moved below
    `folder`, and `entries` ({name: {key: value}}) as the communication part."""
    with open("/etc/dcmtk/dcmpstat.cfg") as f:
        template = f.read()
    general = template[:template.index("[[COMMUNICATION]]")]
    general = re.sub(r"(?m)^(Log|TLS)?Directory = (\w+)",
                     lambda m: f"{m.group(1) or ''}Directory = {folder}/{m.group(2)}", general)
    general = re.sub(r"(?m)^Sleep = .*", "Sleep = 1", general)
    for sub in ("spool", "database", "log", "lut", "reports", "tls"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    body = "[[COMMUNICATION]]\n"
    for name, keys in entries.items():
        body += f"[{name}]\n" + "".join(f"{k} = {v}\n" for k, v in keys.items()) + "\n"
    with open(path, "w") as f:
        f.write(general + body + template[template.index("[[USERS]]"):])


def tarvo_printer(port, title="TARVO"):
    """The entry of a tarvo server as a remote printer."""
    return dict(Aetitle=title, Description="tarvo", Hostname="localhost", Port=port,
                Type="PRINTER", DisplayFormat="1,1\\1,2\\2,2\\3,3", FilmSizeID="14INX17IN",
                MagnificationType="REPLICATE\\BILINEAR", MediumType="PAPER\\BLUE FILM",
                MaxPDU=32768, Supports12Bit="true", ImplicitOnly="false",
                DisableNewVRs="false")


def command_set(elements):
    """An implicit VR little endian command set with its group length; `elements` holds
    ((group, element), value) pairs, a value being bytes, a text UID or an int (US)."""
    body = b""
    for (group, element), value in sorted(elements):
        if isinstance(value, str):
            value = _uid(value)
        body += _element(group, element, value)
    return _element(0, 0, struct.pack("<I", len(body))) + body


def parse_command(data):
    """{(group, element): bytes} of an implicit VR little endian command set."""
    out, at = {}, 0
    while at + 8 <= len(data):
        group, element, length = struct.unpack("<HHI", data[at:at + 8])
        out[(group, element)] = data[at + 8:at + 8 + length]
        at += 8 + length
    return out


def us(value):
    return struct.unpack("<H", value[:2])[0]


def text(value):
    return value.rstrip(b"\0 ").decode("ascii", "replace")


def encode(ds, implicit):
    out = DicomBytesIO()
    out.is_little_endian = True
    out.is_implicit_VR = implicit
    write_dataset(out, ds)
    return out.getvalue()


class PrintRequester:
    """One association to a print SCP with the presentation contexts of `contexts`
    ([(abstract syntax, [transfer syntaxes])], numbered 1, 3, ...)."""

    def __init__(self, port, contexts, called="TARVO", calling="PRINTPEER", timeout=20.0,
                 source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                             source_address=(source, 0))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.accepted = {}  # context ID -> transfer syntax
        self.message_id = 1
        items = b""
        for index, (abstract, syntaxes) in enumerate(contexts):
            items += _item(0x20, struct.pack(">BBBB", 2 * index + 1, 0, 0, 0) +
                           _item(0x30, abstract.encode()) +
                           b"".join(_item(0x40, s.encode()) for s in syntaxes))
        user = _item(0x51, struct.pack(">I", 65536)) + _item(0x52, IMPLEMENTATION_CLASS.encode())
        body = (struct.pack(">HH", 1, 0) + called.encode().ljust(16)[:16] +
                calling.encode().ljust(16)[:16] + bytes(32) +
                _item(0x10, APPLICATION_CONTEXT.encode()) + items + _item(0x50, user))
        self.sock.sendall(_pdu(0x01, body))
        kind, payload = self.read_pdu()
        if kind != 0x02:
            raise ConnectionError(f"association not accepted (PDU type {kind:#x})")
        at = 68
        while at + 4 <= len(payload):
            item, _, length = struct.unpack(">BBH", payload[at:at + 4])
            if item == 0x21 and payload[at + 6] == 0:
                sub = payload[at + 8:at + 4 + length]
                self.accepted[payload[at + 4]] = sub[4:4 + struct.unpack(">H", sub[2:4])[0]].decode()
            at += 4 + length

    def _exactly(self, count):
        out = b""
        while len(out) < count:
            chunk = self.sock.recv(count - len(out))
            if not chunk:
                raise ConnectionError("link closed by the server")
            out += chunk
        return out

    def read_pdu(self):
        kind, _, length = struct.unpack(">BBI", self._exactly(6))
        return kind, self._exactly(length)

    def _send(self, context, payload, command):
        header = (1 if command else 0) | 2
        self.sock.sendall(_pdu(0x04, struct.pack(">IBB", len(payload) + 2, context, header) +
                               payload))

    def request(self, context, elements, ds=None):
        """Sends one request on `context` (the message ID and the data set type are added)
        and returns (command, data set, context) of the answer."""
        self.message_id += 2
        elements = list(elements) + [((0, 0x0110), self.message_id),
                                     ((0, 0x0800), 0x0102 if ds is not None else 0x0101)]
        self._send(context, command_set(elements), True)
        if ds is not None:
            self._send(context, encode(ds, self.accepted[context] == IMPLICIT_LITTLE), False)
        return self.read_message()

    def read_message(self):
        """(command, data set or None, context of the command) of the next message."""
        command = self._read_part(True)
        context, data = command
        fields = parse_command(data)
        ds = None
        if us(fields.get((0, 0x0800), b"\x01\x01")) != 0x0101:
            data_context, raw = self._read_part(False)
            ds = _decode(raw, self.accepted[data_context])
        return fields, ds, context

    def _read_part(self, command):
        out, context = b"", None
        while True:
            kind, payload = self.read_pdu()
            if kind != 0x04:
                raise ConnectionError(f"PDU type {kind:#x} instead of an answer")
            at, last = 0, False
            while at < len(payload):
                length, pc, header = struct.unpack(">IBB", payload[at:at + 6])
                out += payload[at + 6:at + 4 + length]
                context, last = pc, header & 2
                at += 4 + length
            if last:
                return context, out

    def release(self):
        self.sock.sendall(_pdu(0x05, bytes(4)))
        try:
            self.read_pdu()
        except (ConnectionError, OSError):
            pass
        self.sock.close()

    def closed_by_peer(self):
        """True when the server ends the link (an abort, a release request or a close)."""
        try:
            kind, _ = self.read_pdu()
            return kind in (0x05, 0x07)
        except (ConnectionError, OSError):
            return True


def _decode(raw, syntax):
    fp = DicomBytesIO(raw)
    fp.is_little_endian = True
    fp.is_implicit_VR = syntax == IMPLICIT_LITTLE
    ds = read_dataset(fp, syntax == IMPLICIT_LITTLE, True)
    return ds if isinstance(ds, Dataset) else Dataset(ds)
