"""Every sample file that pydicom installs is read and written again by our file layer.

For each sample and each output form, `dicomcopy` (tests/tools) reads the file with our reader
and writes it with our writer. pydicom must then find the same elements with the same values in
the original and in the copy (group lengths and the rebuilt meta group aside), and dcmdump must
read the copy without an error. The headerless form is also read back by our own loader and
written as a Part-10 file, which must again match. Only the forms that can carry a sample are
tried; a sample in a transfer syntax the codec does not know (the deflated one) must be refused.
"""

import functools
import pathlib
import subprocess
import warnings

import pytest

pydicom = pytest.importorskip("pydicom")
from pydicom.filebase import DicomBytesIO  # noqa: E402
from pydicom.filewriter import write_data_element  # noqa: E402

SAMPLE_ROOT = pathlib.Path(pydicom.__file__).parent / "data"

# pydicom warns about odd values in some samples (badVR.dcm); they are compared as bytes.
pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")

IMPLICIT_LE = "1.2.840.10008.1.2"
EXPLICIT_LE = "1.2.840.10008.1.2.1"
EXPLICIT_BE = "1.2.840.10008.1.2.2"
UNCOMPRESSED = {IMPLICIT_LE, EXPLICIT_LE, EXPLICIT_BE}

# The transfer syntaxes that the codec knows: the three above, RLE and the JPEG families.
KNOWN_SYNTAXES = UNCOMPRESSED | {"1.2.840.10008.1.2.5"} | {
    f"1.2.840.10008.1.2.4.{n}" for n in list(range(50, 67)) + [70, 80, 81, 90, 91]
}

# Samples that are not well formed, with what is wrong with them.
NOT_WELL_FORMED = {
    "no_meta.dcm": "a stray byte before the first element; pydicom itself reads one element",
    "MR_truncated.dcm": "cut short inside the pixel data",
    "rtplan_truncated.dcm": "cut short inside (300A,012C)",
    "SC_rgb_jpeg.dcm": "its data set is not in the transfer syntax that its meta group names",
    "winter.dcm": "(0008,0018) occurs twice in the data set",
    "nested_priv_SQ.dcm": "its data set starts with group 0001, before the meta group 0002",
    "meta_missing_tsyntax.dcm": "its data set starts with group 0001, before the meta group 0002",
    "DICOMDIR-nooffset": "its last record's item runs 24 bytes past its sequence and the file",
    "ExplVR_BigEndNoMeta.dcm": "big endian without a meta group: nothing in the file says so, "
    "and a headerless file is read as little endian",
}

# Output forms: the object's own syntax, each uncompressed syntax, the layout with an
# implicit meta group (written by WriteDICOMFile mode 2) and the headerless form.
FORMS = ["same", IMPLICIT_LE, EXPLICIT_LE, EXPLICIT_BE, "implicit-meta", "v2"]

# Value types whose bytes are numbers of this size, reversed in big-endian files.
SWAP_SIZE = {"US": 2, "SS": 2, "OW": 2, "AT": 2, "UL": 4, "SL": 4, "FL": 4, "OF": 4, "OL": 4,
             "FD": 8, "OD": 8, "OV": 8, "SV": 8, "UV": 8}
TEXT_VRS = {"AE", "AS", "CS", "DA", "DS", "DT", "IS", "LO", "LT", "PN", "SH", "ST", "TM", "UC",
            "UI", "UR", "UT"}


def _samples():
    skip_suffixes = (".py", ".pyc", ".json", ".txt", ".dump", ".gz")
    for path in sorted(SAMPLE_ROOT.rglob("*")):
        if path.is_file() and not path.name.endswith(skip_suffixes) and \
                not path.name.startswith("README") and "__pycache__" not in path.parts:
            yield path


SAMPLES = list(_samples())


def _read(path, force=False):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return pydicom.dcmread(str(path), force=force)


@functools.lru_cache(maxsize=None)
def _survey(sample):
    """Why pydicom cannot judge the sample (None: it can), and its transfer syntax."""
    if sample.name in NOT_WELL_FORMED:
        return f"not well formed: {NOT_WELL_FORMED[sample.name]}", None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ds = _read(sample, force=not _has_meta(sample))
            sum(1 for _ in ds.iterall())
    except Exception as error:  # noqa: BLE001 - any failure means pydicom cannot judge it
        return f"pydicom cannot read it whole: {error}", None
    syntax = _syntax_of(ds)
    if syntax is None:
        syntax = EXPLICIT_LE if not ds.is_implicit_VR else IMPLICIT_LE
    return None, syntax


def _forms(sample):
    """The output forms that apply to a sample that can be judged."""
    reason, syntax = _survey(sample)
    if reason:
        return ["same"]  # one case, which says why it is not judged
    # Encapsulated pixel data is carried only in its own syntax, and a DICOMDIR names its
    # records by byte offsets into its Part-10 form.
    forms = FORMS if syntax in UNCOMPRESSED else ["same"]
    if _is_directory(_read(sample, force=not _has_meta(sample))):
        forms = [form for form in forms if form != "v2"]
    return forms


def _unknown_syntax(sample):
    reason, syntax = _survey(sample)
    return reason is None and syntax not in KNOWN_SYNTAXES


def _syntax_of(ds):
    meta = getattr(ds, "file_meta", None)
    uid = meta.get("TransferSyntaxUID") if meta is not None else None
    return str(uid) if uid is not None else None


def _is_directory(ds):
    meta = getattr(ds, "file_meta", None)
    return meta is not None and meta.get("MediaStorageSOPClassUID") == "1.2.840.10008.1.3.10"


def _has_meta(path):
    with open(path, "rb") as f:
        head = f.read(132)
    return len(head) == 132 and head[128:132] == b"DICM"


def _vr_of(raw, tag):
    if getattr(raw, "VR", None):
        return str(raw.VR)
    try:
        return pydicom.datadict.dictionary_VR(tag).split(" or ")[0]
    except KeyError:
        return "UN"


def _swap(value, size):
    return b"".join(value[i:i + size][::-1] for i in range(0, len(value) - len(value) % size, size))


def _value_bytes(raw, vr, little_endian):
    """The type and the value of one element, the value as little-endian bytes."""
    value = raw.value
    if not isinstance(value, (bytes, bytearray)):  # already converted by pydicom: encode it again
        fp = DicomBytesIO()
        fp.is_little_endian, fp.is_implicit_VR = True, True
        write_data_element(fp, raw)
        value = fp.getvalue()[8:]
        little_endian = True
    value = bytes(value or b"")
    if not little_endian and vr in SWAP_SIZE:
        value = _swap(value, SWAP_SIZE[vr])
    return vr, value


def _canonical(ds, little_endian):
    """Element tag -> value bytes, or a list of canonical items for a sequence."""
    out = {}
    for tag in list(ds.keys()):
        if tag.element == 0 or tag.group == 2:
            continue
        raw = ds.get_item(tag)
        vr = _vr_of(raw, tag)
        elem = ds[tag]
        if elem.VR == "SQ":
            out[int(tag)] = [_canonical(item, little_endian) for item in elem.value]
        else:
            out[int(tag)] = _value_bytes(raw, vr, little_endian)
    return out


def _same_value(x, y):
    """Equal bytes; text may differ in its trailing padding (one side may know it only as UN)."""
    if x[1] == y[1]:
        return True
    return (x[0] in TEXT_VRS or y[0] in TEXT_VRS) and x[1].rstrip(b" \x00") == y[1].rstrip(b" \x00")


def _first_difference(a, b, where=""):
    for tag in sorted(set(a) | set(b)):
        name = f"{where}({tag >> 16:04X},{tag & 0xFFFF:04X})"
        if tag not in a or tag not in b:
            return f"{name} only in the {'copy' if tag in b else 'original'}"
        x, y = a[tag], b[tag]
        if isinstance(x, list) != isinstance(y, list):
            return f"{name} is a sequence on one side only"
        if isinstance(x, list):
            if len(x) != len(y):
                return f"{name} has {len(x)} items, the copy {len(y)}"
            for i, (p, q) in enumerate(zip(x, y)):
                diff = _first_difference(p, q, f"{name}[{i}]/")
                if diff:
                    return diff
        elif not _same_value(x, y):
            return f"{name} differs: {x[1][:40]!r} against {y[1][:40]!r}"
    return None


def _dcmdump_errors(path, headerless=False):
    args = ["dcmdump", "-q"] + (["-f", "-ti"] if headerless else []) + [str(path)]
    run = subprocess.run(args, capture_output=True, text=True, errors="replace", timeout=60)
    errors = [line for line in (run.stdout + run.stderr).splitlines() if line.startswith("E:")]
    if run.returncode != 0 and not errors:
        errors = [f"exit code {run.returncode}"]
    return errors


@pytest.fixture(scope="session")
def dicomcopy(build_dir):
    tool = build_dir / "tests" / "tools" / "dicomcopy"
    if not tool.exists():
        pytest.skip(f"{tool} is not built")
    return tool


def _copy(tool, source, target, syntax=None, mode=None):
    args = [str(tool), str(source), str(target)] + (["--syntax", syntax] if syntax else [])
    args += ["--mode", str(mode)] if mode else []
    run = subprocess.run(args, capture_output=True, text=True, errors="replace", timeout=60)
    assert run.returncode == 0, f"dicomcopy failed ({run.returncode}): {run.stdout}{run.stderr}"
    assert target.exists()


def _original(sample):
    """The unconverted sample and its transfer syntax, or the reason it is skipped."""
    reason, syntax = _survey(sample)
    if reason:
        pytest.skip(reason)
    if _has_meta(sample) and _dcmdump_errors(sample):
        pytest.skip(f"dcmdump refuses the original: {_dcmdump_errors(sample)[0]}")
    # iterall() converted every value; compare the raw bytes of a fresh read.
    return _read(sample, force=not _has_meta(sample)), syntax


def _name(sample):
    return str(sample.relative_to(SAMPLE_ROOT))


CASES = [(sample, form) for sample in SAMPLES if not _unknown_syntax(sample)
         for form in _forms(sample)]


@pytest.mark.parametrize("sample, form", CASES, ids=[f"{_name(s)}-{f}" for s, f in CASES])
def test_round_trip(sample, form, dicomcopy, tmp_path):
    ds, syntax = _original(sample)
    expected = _canonical(ds, ds.is_little_endian)

    if form == "v2":
        headerless = tmp_path / "copy.v2"
        _copy(dicomcopy, sample, headerless)
        assert not _has_meta(headerless)
        copy = _read(headerless, force=True)
        assert copy.is_implicit_VR and copy.is_little_endian
        diff = _first_difference(expected, _canonical(copy, True))
        assert diff is None, f"headerless copy: {diff}"
        assert not _dcmdump_errors(headerless, headerless=True)
        target, wanted = tmp_path / "again.dcm", EXPLICIT_LE
        if headerless.stat().st_size < 132:
            # The loader takes a file shorter than a Part-10 header for no object file.
            run = subprocess.run([str(dicomcopy), str(headerless), str(target)],
                                 capture_output=True, text=True, timeout=60)
            assert run.returncode != 0 and "cannot read" in run.stderr and not target.exists()
            return
        # Our own headerless loader reads it back; written as Part 10 it must match again.
        _copy(dicomcopy, headerless, target, wanted)
    elif form == "implicit-meta":
        target, wanted = tmp_path / "copy.dcm", IMPLICIT_LE
        _copy(dicomcopy, sample, target, mode=2)
    else:
        target = tmp_path / "copy.dcm"
        wanted = None if form == "same" else form
        _copy(dicomcopy, sample, target, wanted)

    errors = _dcmdump_errors(target)
    assert not errors, f"dcmdump: {errors[:3]}"
    copy = _read(target)
    # A big-endian data set is held little endian once read, so "same" writes it little endian;
    # an object that names no transfer syntax is written implicit.
    same = IMPLICIT_LE if not _has_meta(sample) else EXPLICIT_LE if syntax == EXPLICIT_BE else syntax
    written = wanted or same
    assert _syntax_of(copy) == written
    meta = copy.file_meta
    if "SOPClassUID" in ds:
        assert meta.MediaStorageSOPClassUID == ds.SOPClassUID
    if "SOPInstanceUID" in ds:
        assert meta.MediaStorageSOPInstanceUID == ds.SOPInstanceUID
    diff = _first_difference(expected, _canonical(copy, copy.is_little_endian))
    assert diff is None, diff


UNKNOWN = [sample for sample in SAMPLES if _unknown_syntax(sample)]


@pytest.mark.parametrize("sample", UNKNOWN, ids=[_name(s) for s in UNKNOWN])
def test_a_transfer_syntax_the_codec_does_not_know_is_refused(sample, dicomcopy, tmp_path):
    # The deflated sample: its data set cannot be read, so nothing is written.
    target = tmp_path / "copy.dcm"
    run = subprocess.run([str(dicomcopy), str(sample), str(target)], capture_output=True,
                         text=True, errors="replace", timeout=60)
    assert run.returncode != 0 and not target.exists(), run.stdout + run.stderr
    assert "Unknown transfer syntax" in run.stdout + run.stderr
