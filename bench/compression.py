"""Compression modes: tarvo's file recompression (`-j*MODE,FILE`) beside DCMTK's tools.

Each mode compresses a copy of one 50 MiB multi-frame object of CT-like 12-bit frames
(generate.py's codec set); speed is the object's pixel bytes over the wall-clock time of
the whole program run. A result counts only when the file then carries the mode's
transfer syntax and, for a lossless mode, decodes to the original pixels (checked once, in
the first round, outside the timing: DCMTK decodes JPEG and JPEG-LS, tarvo's own `-nu`
decodes JPEG 2000, so those are checked against tarvo alone).
"""

import os
import shutil
import subprocess
import time

import pydicom

from servers import environment
from workloads import WorkFailed

TIMEOUT = 300


class Mode:
    def __init__(self, code, title, syntax, lossless, dcmtk=None, decoder=None):
        self.code = code
        self.title = title
        self.syntax = syntax
        self.lossless = lossless
        self.dcmtk = dcmtk  # argument vector before IN OUT, or None
        self.decoder = decoder  # DCMTK program that decodes the result, or None (tarvo -nu)


MODES = [
    Mode("j1", "JPEG lossless, first-order prediction", "1.2.840.10008.1.2.4.70", True,
         ["dcmcjpeg", "+e1"], "dcmdjpeg"),
    Mode("j2", "JPEG lossless, any predictor", "1.2.840.10008.1.2.4.57", True,
         ["dcmcjpeg", "+el"], "dcmdjpeg"),
    Mode("j4", "JPEG extended, lossy, 12 bits", "1.2.840.10008.1.2.4.51", False,
         ["dcmcjpeg", "+ee"], "dcmdjpeg"),
    Mode("js", "JPEG-LS lossless", "1.2.840.10008.1.2.4.80", True, ["dcmcjpls", "+el"],
         "dcmdjpls"),
    Mode("j7", "JPEG-LS near-lossless", "1.2.840.10008.1.2.4.81", False, ["dcmcjpls", "+en"],
         "dcmdjpls"),
    Mode("jk", "JPEG 2000 lossless", "1.2.840.10008.1.2.4.90", True),
    Mode("jl", "JPEG 2000 lossy", "1.2.840.10008.1.2.4.91", False),
]


def run(arguments, cwd=None):
    start = time.perf_counter()
    completed = subprocess.run(arguments, cwd=cwd, env=environment(), stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, errors="replace",
                               timeout=TIMEOUT)
    elapsed = time.perf_counter() - start
    if completed.returncode != 0:
        text = (completed.stdout + completed.stderr).strip().splitlines()
        raise WorkFailed(f"{arguments[0]} exit {completed.returncode}: "
                         f"{text[-1] if text else ''}")
    return elapsed


def syntax_of(path):
    return str(pydicom.dcmread(path, stop_before_pixels=True).file_meta.TransferSyntaxUID)


def pixels_of(path):
    """The pixel bytes of an uncompressed file."""
    return pydicom.dcmread(path).PixelData


class Codecs:
    def __init__(self, program, config, data, manifest, work):
        self.program = program
        self.source = os.path.join(data, manifest["codec"]["file"])
        self.pixel_bytes = manifest["codec"]["pixel_bytes"]
        self.work = os.path.join(work, "codecs")
        self.instance = os.path.join(self.work, "instance")
        shutil.copytree(config, self.instance, dirs_exist_ok=True)
        self.times = {}  # (code, side) -> seconds of each round
        self.sizes = {}
        self.unavailable = {}
        self.checked = set()

    def tarvo(self, mode, path):
        if not os.path.exists(self.program):
            raise WorkFailed(f"{self.program} is not built")
        elapsed = run([self.program, f"-w{self.instance}", f"-j*{mode.code},{path}"],
                      cwd=self.instance)
        return elapsed

    def decoded(self, mode, path):
        out = path + ".decoded.dcm"
        if mode.decoder:
            run([mode.decoder, path, out])
        else:
            run([self.program, f"-w{self.instance}", "-nu", path, out], cwd=self.instance)
        return out

    def check(self, mode, side, path):
        found = syntax_of(path)
        if found != mode.syntax:
            raise WorkFailed(f"the file carries {found}, not {mode.syntax}")
        self.sizes[(mode.code, side)] = os.path.getsize(path)
        if mode.lossless and (mode.code, side) not in self.checked:
            if pixels_of(self.decoded(mode, path)) != pixels_of(self.source):
                raise WorkFailed("the decoded pixels differ from the original")
            self.checked.add((mode.code, side))

    def one(self, mode, side, number):
        path = os.path.join(self.work, f"{side}-{mode.code}-{number}.dcm")
        shutil.copyfile(self.source, path)
        try:
            if side == "tarvo":
                elapsed = self.tarvo(mode, path)
            else:
                out = path + ".out.dcm"
                elapsed = run([*mode.dcmtk, path, out])
                os.replace(out, path)
            self.check(mode, side, path)
            self.times.setdefault((mode.code, side), []).append(elapsed)
        finally:
            for name in os.listdir(self.work):
                if name.startswith(f"{side}-{mode.code}-{number}"):
                    os.remove(os.path.join(self.work, name))

    def round(self, number):
        for mode in MODES:
            sides = ["tarvo"] + (["dcmtk"] if mode.dcmtk else [])
            for side in sides if number % 2 == 0 else reversed(sides):
                if side == "tarvo" and mode.code in self.unavailable:
                    continue
                try:
                    self.one(mode, side, number)
                except WorkFailed as error:
                    if side != "tarvo":
                        raise SystemExit(f"bench: {mode.dcmtk[0]} failed at {mode.code}: {error}")
                    self.unavailable[mode.code] = str(error)

    def rows(self, median):
        rows = []
        megabytes = self.pixel_bytes / 1e6
        for mode in MODES:
            row = {"mode": mode.code, "title": mode.title,
                   "dcmtk": " ".join(mode.dcmtk) if mode.dcmtk else None}
            for side in ("tarvo", "dcmtk"):
                seconds = self.times.get((mode.code, side))
                if seconds:
                    row[f"{side}_mbs"] = megabytes / median(seconds)
                    row[f"{side}_ratio"] = self.pixel_bytes / self.sizes[(mode.code, side)]
            if mode.code in self.unavailable:
                row["unavailable"] = self.unavailable[mode.code]
            rows.append(row)
        return rows


def print_rows(rows):
    header = (f"{'compression mode':<44} {'tarvo MB/s':>10} {'size 1/x':>8}   "
              f"{'DCMTK tool':<14} {'MB/s':>7} {'size 1/x':>8}")
    print(header)
    print("-" * len(header))
    for row in rows:
        def cell(side, key, width, form):
            value = row.get(f"{side}_{key}")
            return f"{value:{width}{form}}" if value is not None else f"{'-':>{width}}"

        print(f"{row['mode'] + '  ' + row['title']:<44} {cell('tarvo', 'mbs', 10, '.1f')}"
              f" {cell('tarvo', 'ratio', 8, '.2f')}   {row['dcmtk'] or '(none)':<14}"
              f" {cell('dcmtk', 'mbs', 7, '.1f')} {cell('dcmtk', 'ratio', 8, '.2f')}")
        if "unavailable" in row:
            print(f"    tarvo: not available ({row['unavailable'][:150]})")


def markdown_rows(rows):
    lines = ["| mode | tarvo MB/s | tarvo size 1/x | DCMTK tool | DCMTK MB/s | DCMTK size 1/x |",
             "|---|---:|---:|---|---:|---:|"]
    for row in rows:
        def cell(side, key):
            value = row.get(f"{side}_{key}")
            return f"{value:.1f}" if value is not None else ""

        tarvo = "not available" if "unavailable" in row else cell("tarvo", "mbs")
        lines.append(f"| {row['mode']} {row['title']} | {tarvo} | {cell('tarvo', 'ratio')} |"
                     f" {row['dcmtk'] or ''} | {cell('dcmtk', 'mbs')} | {cell('dcmtk', 'ratio')} |")
    return "\n".join(lines) + "\n"
