#!/usr/bin/python3
"""Writes the seed corpus of printmgmt_scp_fuzz: what print peers send on a new connection."""

import pathlib
import struct

from make_net_corpus import element, item, pdata, request

OUT = pathlib.Path(__file__).resolve().parent / "corpus" / "printmgmt_scp_fuzz"
IMPLICIT = b"1.2.840.10008.1.2"


def uid(text):
    return text + b"\0" if len(text) % 2 else text


def command(sop_tag, sop_class, field, message_id, data_set, extra=b""):
    body = (element(0, sop_tag, uid(sop_class)) + element(0, 0x0100, struct.pack("<H", field)) +
            element(0, 0x0110, struct.pack("<H", message_id)) +
            element(0, 0x0800, b"\x02\x01" if data_set else b"\x01\x01") + extra)
    return pdata(1, 3, body) + (pdata(1, 2, data_set) if data_set else b"")


def implicit(group, elem, value):
    return struct.pack("<HHI", group, elem, len(value)) + value


def sequence(group, elem, items):
    body = b"".join(struct.pack("<HHI", 0xFFFE, 0xE000, len(i)) + i for i in items)
    return struct.pack("<HHI", group, elem, len(body)) + body


GRAY = request([(b"1.2.840.10008.5.1.1.9", [IMPLICIT])])
COLOR = request([(b"1.2.840.10008.5.1.1.18", [IMPLICIT])])
session = command(2, b"1.2.840.10008.5.1.1.1", 0x0140, 1, implicit(0x2000, 0x0010, b"1 "))
film_box = command(2, b"1.2.840.10008.5.1.1.2", 0x0140, 3,
                   implicit(0x2010, 0x0010, b"STANDARD\\2,2") + implicit(0x2010, 0x0040, b"PORTRAIT"))
huge_box = command(2, b"1.2.840.10008.5.1.1.2", 0x0140, 3,
                   implicit(0x2010, 0x0010, b"STANDARD\\99999,99999"))
pixels = (implicit(0x0028, 0x0002, b"\x01\x00") + implicit(0x0028, 0x0004, b"MONOCHROME2 ") +
          implicit(0x0028, 0x0010, b"\x02\x00") + implicit(0x0028, 0x0011, b"\x02\x00") +
          implicit(0x0028, 0x0100, b"\x08\x00") + implicit(0x7FE0, 0x0010, b"\x01\x02\x03\x04"))
image_box = command(3, b"1.2.840.10008.5.1.1.4", 0x0120, 5,
                    implicit(0x2020, 0x0010, b"\x01\x00") + sequence(0x2020, 0x0110, [pixels]),
                    element(0, 0x1001, b"1.2.3.4\0"))
hostile_box = command(3, b"1.2.840.10008.5.1.1.4", 0x0120, 5,
                      sequence(0x2020, 0x0110, [pixels]), element(0, 0x1001, b"../../x\0"))
color_box = command(3, b"1.2.840.10008.5.1.1.4.1", 0x0120, 5,
                    sequence(0x2020, 0x0111, [pixels]), element(0, 0x1001, b"1.2.3.5\0"))
printer_get = command(3, b"1.2.840.10008.5.1.1.16", 0x0110, 7, b"",
                      element(0, 0x1001, b"1.2.840.10008.5.1.1.17\0"))
film_print = command(3, b"1.2.840.10008.5.1.1.2", 0x0130, 9, b"",
                     element(0, 0x1001, b"1.2.3\0") + element(0, 0x1008, b"\x01\x00"))
film_delete = command(3, b"1.2.840.10008.5.1.1.2", 0x0150, 11, b"",
                      element(0, 0x1001, b"1.2.3\0"))
release = struct.pack(">BBII", 5, 0, 4, 0)

SEEDS = {
    "film": b"\x80" + GRAY + printer_get + session + film_box + image_box + film_print +
            film_delete + release,
    "film_pieces": b"\x05" + GRAY + session + film_box + image_box + release,
    "colour": b"\x80" + COLOR + session + color_box + release,
    "hostile": b"\x80" + GRAY + session + huge_box + hostile_box + release,
}

OUT.mkdir(parents=True, exist_ok=True)
for name, data in SEEDS.items():
    (OUT / name).write_bytes(data)
