#!/usr/bin/python3
"""Writes the seed corpus of dicomlib_net_fuzz: what peers send on a new connection."""

import pathlib
import struct

OUT = pathlib.Path(__file__).resolve().parent / "corpus" / "dicomlib_net_fuzz"


def item(kind, payload):
    return struct.pack(">BBH", kind, 0, len(payload)) + payload


def request(contexts, max_pdu=16384, extra_user=b""):
    body = struct.pack(">HH", 1, 0) + b"ARCHIVE".ljust(16) + b"PEER".ljust(16) + bytes(32)
    body += item(0x10, b"1.2.840.10008.3.1.1.1")
    for number, (abstract, syntaxes) in enumerate(contexts):
        sub = item(0x30, abstract) + b"".join(item(0x40, s) for s in syntaxes)
        body += item(0x20, bytes([2 * number + 1, 0, 0, 0]) + sub)
    body += item(0x50, item(0x51, struct.pack(">I", max_pdu)) + item(0x52, b"1.2.3") + extra_user)
    return struct.pack(">BBI", 1, 0, len(body)) + body


def element(group, elem, value):
    return struct.pack("<HHI", group, elem, len(value)) + value


def pdata(context, control, payload):
    pdv = struct.pack(">IBB", len(payload) + 2, context, control) + payload
    return struct.pack(">BBI", 4, 0, len(pdv)) + pdv


ECHO = request([(b"1.2.840.10008.1.1", [b"1.2.840.10008.1.2"])])
STORE = request([(b"1.2.840.10008.5.1.4.1.1.2", [b"1.2.840.10008.1.2.1", b"1.2.840.10008.1.2"])])
echo_command = (element(0, 0x0002, b"1.2.840.10008.1.1\0") + element(0, 0x0100, b"\x30\x00") +
                element(0, 0x0110, b"\x01\x00") + element(0, 0x0800, b"\x01\x01"))
store_command = (element(0, 0x0100, b"\x01\x00") + element(0, 0x0800, b"\x02\x01"))
data_set = b"\x10\x00\x10\x00PN\x04\x00Doe^" + b"\x10\x00\x20\x00LO\x02\x00P1"
role = item(0x54, struct.pack(">H", 27) + b"1.2.840.10008.5.1.4.1.1.2.0" + b"\x01\x01")

SEEDS = {
    "echo_release": b"\x80" + ECHO + pdata(1, 3, echo_command) + struct.pack(">BBII", 5, 0, 4, 0),
    "echo_pieces": b"\x07" + ECHO + pdata(1, 1, echo_command[:10]) + pdata(1, 3, echo_command[10:]),
    "store_two_pdvs": b"\x80" + STORE + pdata(1, 3, store_command) + pdata(1, 0, data_set[:8]) +
                      pdata(1, 2, data_set[8:]),
    "abort": b"\x80" + ECHO + struct.pack(">BBIBBBB", 7, 0, 4, 0, 0, 2, 5),
    "roles": b"\x80" + request([(b"1.2.840.10008.5.1.4.1.1.2", [b"1.2.840.10008.1.2"])],
                               extra_user=role) + pdata(1, 3, store_command),
    "tiny_max": b"\x80" + request([(b"1.2.840.10008.1.1", [b"1.2.840.10008.1.2"])], max_pdu=6),
    "short_pdv": b"\x80" + ECHO + struct.pack(">BBIIBB", 4, 0, 6, 1, 1, 3),
}

OUT.mkdir(parents=True, exist_ok=True)
for name, data in SEEDS.items():
    (OUT / name).write_bytes(data)
