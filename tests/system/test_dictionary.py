"""config/tarvo.dic against pydicom's table, read the way the dictionary loader reads it."""

import re
import subprocess

from pydicom._dicom_dict import DicomDictionary, RepeatersDictionary

LINE = re.compile(r'^\(([0-9A-F]{4}),([0-9A-F]{4})\) VR="([A-Z]{2})"(?: Keyword="([A-Za-z0-9]+)")?$')


def read_dictionary(path):
    entries = {}
    for number, line in enumerate(path.read_text(encoding="ascii").splitlines(), 1):
        assert len(line) <= 1019 and "\t" not in line, f"line {number}"
        if not line.startswith(("(", "{")):
            continue
        match = LINE.match(line)
        assert match, f"line {number}: {line!r}"
        tag = int(match[1], 16) << 16 | int(match[2], 16)
        assert tag not in entries, f"line {number}: duplicate {tag:08X}"
        entries[tag] = (match[3], match[4] or "")
    return entries


def test_every_element_once_with_one_vr_and_its_keyword(source_dir):
    entries = read_dictionary(source_dir / "config" / "tarvo.dic")
    assert not [tag for tag in entries if tag >> 16 == 0xFFFE]
    expected_vr = {"US or SS": "US", "OB or OW": "OW", "US or SS or OW": "US", "US or OW": "US"}
    for tag, (vr, _vm, _name, _retired, keyword) in DicomDictionary.items():
        if tag >> 16 == 0xFFFE:
            continue
        assert entries.get(tag) == (expected_vr.get(vr, vr), keyword), f"{tag:08X}"
    # Sequences and UIDs, on which implicit decoding and UID replacement rely.
    for vr in ("SQ", "UI"):
        wanted = {tag for tag, value in DicomDictionary.items() if value[0] == vr}
        assert wanted <= {tag for tag, value in entries.items() if value[0] == vr}
    assert entries[0x7FE00010] == ("OW", "PixelData")
    assert entries[0x00000100] == ("US", "CommandField")
    assert entries[0x00020010] == ("UI", "TransferSyntaxUID")


def test_repeating_groups_cover_the_even_groups(source_dir):
    entries = read_dictionary(source_dir / "config" / "tarvo.dic")
    for mask, (vr, _vm, _name, _retired, keyword) in RepeatersDictionary.items():
        if not mask.startswith(("50xx", "60xx", "7Fxx")):
            continue
        element = int(mask[4:], 16)
        for low in range(0x00, 0x20):
            tag = (int(mask[:2], 16) << 24) | (low << 16) | element
            if low % 2:
                assert tag not in entries, f"{tag:08X}"
            else:
                assert entries[tag][1] == keyword, f"{tag:08X}"
    assert entries[0x60003000] == ("OW", "OverlayData")
    assert entries[0x601E3000] == ("OW", "OverlayData")


def test_committed_file_is_what_the_script_writes(source_dir):
    result = subprocess.run(
        ["/usr/bin/python3", source_dir / "scripts" / "make-dictionary", "--check"],
        capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
