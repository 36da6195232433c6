"""A listener that speaks just enough DICOM to answer server commands with text of its own
choosing: it accepts every association, answers each C-ECHO request with status 0 and the
answer element (9999,0401) that `answer(command)` gives, and releases when asked. It stands
for a server that a web request's "address" and "port" name."""

import socket
import struct
import threading

from helpers.print_peer import parse_command

VERIFICATION = "1.2.840.10008.1.1"


def _element(group, element, value):
    if len(value) % 2:
        value += b"\0"
    return struct.pack("<HHI", group, element, len(value)) + value


def _command_set(elements, private):
    body = b"".join(elements)
    return _element(0x0000, 0x0000, struct.pack("<I", len(body))) + body + private


def read_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def read_pdu(sock):
    kind, _, length = struct.unpack(">BBI", read_exact(sock, 6))
    return kind, read_exact(sock, length)


def _items(data):
    at = 0
    while at + 4 <= len(data):
        kind, _, length = struct.unpack(">BBH", data[at:at + 4])
        yield kind, data[at + 4:at + 4 + length]
        at += 4 + length


def _accept(request):
    called, calling = request[4:20], request[20:36]
    items = b""
    for kind, payload in _items(request[68:]):
        if kind == 0x10:
            items += struct.pack(">BBH", 0x10, 0, len(payload)) + payload
        elif kind == 0x20:
            context = payload[0]
            syntax = next(p for k, p in _items(payload[4:]) if k == 0x40)
            sub = struct.pack(">BBH", 0x40, 0, len(syntax)) + syntax
            body = bytes([context, 0, 0, 0]) + sub
            items += struct.pack(">BBH", 0x21, 0, len(body)) + body
    max_length = struct.pack(">BBHI", 0x51, 0, 4, 16384)
    items += struct.pack(">BBH", 0x50, 0, len(max_length)) + max_length
    body = struct.pack(">HH", 1, 0) + called + calling + b"\0" * 32 + items
    return struct.pack(">BBI", 2, 0, len(body)) + body


class FakeCommandServer:
    def __init__(self, port, answer):
        self.port, self.answer, self.commands = port, answer, []
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", port))
        self._listener.listen(8)
        self._listener.settimeout(0.5)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def close(self):
        self._stop.set()
        self._thread.join(timeout=10)
        self._listener.close()

    def _serve(self):
        while not self._stop.is_set():
            try:
                link, _ = self._listener.accept()
            except socket.timeout:
                continue
            with link:
                link.settimeout(10)
                try:
                    self._association(link)
                except (ConnectionError, OSError, StopIteration, struct.error):
                    pass

    def _association(self, link):
        kind, request = read_pdu(link)
        if kind != 1:
            return
        link.sendall(_accept(request))
        command = b""
        while True:
            kind, payload = read_pdu(link)
            if kind == 5:  # release
                link.sendall(struct.pack(">BBI", 6, 0, 4) + b"\0" * 4)
                return
            if kind != 4:
                return
            for data, context, control in self._pdvs(payload):
                command += data
                if control & 2:  # the last fragment of the command
                    self._answer(link, context, command)
                    command = b""

    @staticmethod
    def _pdvs(payload):
        at = 0
        while at + 6 <= len(payload):
            (length,) = struct.unpack(">I", payload[at:at + 4])
            context, control = payload[at + 4], payload[at + 5]
            yield payload[at + 6:at + 4 + length], context, control
            at += 4 + length

    def _answer(self, link, context, command):
        elements = parse_command(command)
        text = elements.get((0x9999, 0x0400), b"").rstrip(b"\0 ").decode("latin-1")
        self.commands.append(text)
        message_id = elements.get((0x0000, 0x0110), b"\1\0")[:2]
        response = _command_set([
            _element(0x0000, 0x0002, VERIFICATION.encode()),
            _element(0x0000, 0x0100, struct.pack("<H", 0x8030)),
            _element(0x0000, 0x0120, message_id),
            _element(0x0000, 0x0800, struct.pack("<H", 0x0101)),
            _element(0x0000, 0x0900, struct.pack("<H", 0)),
        ], _element(0x9999, 0x0401, self.answer(text)))
        pdv = struct.pack(">IBB", len(response) + 2, context, 3) + response
        link.sendall(struct.pack(">BBI", 4, 0, len(pdv)) + pdv)
