"""A DICOM peer made of raw PDUs, for links that a well-behaved tool never leaves in the
state a test needs: closed in the middle of a PDU, aborted in the middle of a store.

Only what those tests need is here: an association request for one storage class in
explicit VR little endian, a C-STORE request split into data PDVs, A-ABORT and the reading
of the answers. Command sets are implicit VR little endian, data sets explicit VR little
endian (the one transfer syntax proposed)."""

import io
import socket
import struct

import pydicom
from pydicom.filewriter import write_dataset
from pydicom.filebase import DicomBytesIO
from pydicom.uid import PYDICOM_IMPLEMENTATION_UID

APPLICATION_CONTEXT = "1.2.840.10008.3.1.1.1"
EXPLICIT_LITTLE = "1.2.840.10008.1.2.1"
IMPLEMENTATION_CLASS = PYDICOM_IMPLEMENTATION_UID
CONTEXT_ID = 1


def _item(kind, payload):
    return struct.pack(">BBH", kind, 0, len(payload)) + payload


def _uid(text):
    """A UID as a command element value: padded to even length with a zero byte."""
    data = text.encode("ascii")
    return data + b"\0" if len(data) % 2 else data


def _pdu(kind, payload):
    return struct.pack(">BBI", kind, 0, len(payload)) + payload


def associate_request(called, calling, sop_class, max_length=16384):
    """An A-ASSOCIATE-RQ proposing `sop_class` in explicit VR little endian (context 1)."""
    # UIDs in association items are not padded; their item length ends them.
    context = (struct.pack(">BBBB", CONTEXT_ID, 0, 0, 0) + _item(0x30, sop_class.encode()) +
               _item(0x40, EXPLICIT_LITTLE.encode()))
    user = (_item(0x51, struct.pack(">I", max_length)) +
            _item(0x52, IMPLEMENTATION_CLASS.encode()))
    body = (struct.pack(">HH", 1, 0) + called.encode().ljust(16)[:16] +
            calling.encode().ljust(16)[:16] + bytes(32) +
            _item(0x10, APPLICATION_CONTEXT.encode()) + _item(0x20, context) + _item(0x50, user))
    return _pdu(0x01, body)


def abort_pdu():
    return _pdu(0x07, bytes(4))


def release_request():
    return _pdu(0x05, bytes(4))


def _element(group, element, value):
    """An implicit VR little endian element; `value` is bytes (padded to even) or an int
    (US)."""
    if isinstance(value, int):
        value = struct.pack("<H", value)
    return struct.pack("<HHI", group, element, len(value)) + value


def store_command(sop_class, sop_instance, message_id, extra=b""):
    """The command set of a C-STORE-RQ with a data set following; `extra` holds further
    command elements that sort after (0000,1000), such as a move originator."""
    body = (_element(0, 0x0002, _uid(sop_class)) + _element(0, 0x0100, 0x0001) +
            _element(0, 0x0110, message_id) + _element(0, 0x0700, 0) +
            _element(0, 0x0800, 0x0000) + _element(0, 0x1000, _uid(sop_instance)) + extra)
    return _element(0, 0x0000, struct.pack("<I", len(body))) + body


def move_originator(title, message_id):
    """The Move Originator AE Title and Message ID elements of a C-STORE-RQ."""
    return (_element(0, 0x1030, title.encode().ljust(16)[:16]) +
            _element(0, 0x1031, message_id))


def data_set_bytes(ds):
    """The data set (no file meta) encoded in explicit VR little endian."""
    out = DicomBytesIO()
    out.is_little_endian = True
    out.is_implicit_VR = False
    write_dataset(out, ds)
    return out.getvalue()


def p_data(payload, command, last):
    """One P-DATA-TF holding one PDV of context 1."""
    header = (1 if command else 0) | (2 if last else 0)
    pdv = struct.pack(">IBB", len(payload) + 2, CONTEXT_ID, header) + payload
    return _pdu(0x04, pdv)


def data_pdus(data, fragment=8192):
    """The data set as P-DATA-TF PDUs of at most `fragment` bytes of value each."""
    pieces = [data[i:i + fragment] for i in range(0, len(data), fragment)] or [b""]
    return [p_data(piece, False, i == len(pieces) - 1) for i, piece in enumerate(pieces)]


class RawLink:
    """One TCP link to the server, with PDU-level sends and reads."""

    def __init__(self, port, timeout=20.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send(self, data):
        self.sock.sendall(data)

    def _exactly(self, count):
        out = io.BytesIO()
        while out.tell() < count:
            chunk = self.sock.recv(count - out.tell())
            if not chunk:
                raise ConnectionError("link closed by the server")
            out.write(chunk)
        return out.getvalue()

    def read_pdu(self):
        """(type, payload) of the next PDU."""
        kind, _, length = struct.unpack(">BBI", self._exactly(6))
        return kind, self._exactly(length)

    def associate(self, called, calling, sop_class):
        """Sends the request; True when it was accepted with context 1."""
        self.send(associate_request(called, calling, sop_class))
        kind, payload = self.read_pdu()
        if kind != 0x02:
            return False
        # Walk the items after the fixed part for the answer of context 1.
        position = 68
        while position + 4 <= len(payload):
            item, _, length = struct.unpack(">BBH", payload[position:position + 4])
            if item == 0x21:
                context_id, _, result = payload[position + 4], payload[position + 5], \
                    payload[position + 6]
                if context_id == CONTEXT_ID:
                    return result == 0
            position += 4 + length
        return False

    def store_status(self):
        """The status of the C-STORE-RSP that the server sends back (command PDVs only)."""
        command = b""
        while True:
            kind, payload = self.read_pdu()
            if kind != 0x04:
                raise ConnectionError(f"PDU type {kind:#x} instead of an answer")
            position = 0
            last = False
            while position < len(payload):
                length, _, header = struct.unpack(">IBB", payload[position:position + 6])
                command += payload[position + 6:position + 4 + length]
                last = header & 2
                position += 4 + length
            if last:
                break
        position = 0
        while position + 8 <= len(command):
            group, element, length = struct.unpack("<HHI", command[position:position + 8])
            if (group, element) == (0, 0x0900):
                return struct.unpack("<H", command[position + 8:position + 10])[0]
            position += 8 + length
        raise ValueError("answer without a status")

    def reset(self):
        """Closes with a TCP reset instead of an orderly close."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()


def store_once(port, path, calling="RAWPEER", proposed=None, named=None, extra=b""):
    """Sends the image at `path` with C-STORE from a raw peer calling as `calling`, which
    proposes the class `proposed` (the image's own by default) and names `named` in the
    command (likewise); the answer's status, or None when the server ended the link."""
    ds = pydicom.dcmread(path)
    proposed = proposed or str(ds.SOPClassUID)
    link = RawLink(port)
    try:
        if not link.associate("TARVO", calling, proposed):
            raise ConnectionError("association refused")
        link.send(p_data(store_command(named or proposed, str(ds.SOPInstanceUID), 1, extra),
                         True, True))
        for pdu in data_pdus(data_set_bytes(ds)):
            link.send(pdu)
        try:
            return link.store_status()
        except ConnectionError:
            return None
    finally:
        link.close()
