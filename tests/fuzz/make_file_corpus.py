"""Writes the fuzz corpus of the object file readers (corpus/dicomlib_file_fuzz): small
objects made here from nothing, in every layout the readers meet, and broken variants."""
import io, pathlib, struct, sys
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import ImplicitVRLittleEndian, ExplicitVRLittleEndian, ExplicitVRBigEndian, RLELossless
from pydicom.encaps import encapsulate

out = pathlib.Path(sys.argv[1]); out.mkdir(parents=True, exist_ok=True)

def base():
    ds = Dataset()
    ds.SOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    ds.SOPInstanceUID = "1.2.3.4.5.6"
    ds.PatientName = "FUZZ^CORPUS"
    ds.PatientID = "F1"
    item = Dataset(); item.ReferencedSOPInstanceUID = "1.2.3.9"
    inner = Dataset(); inner.CodeValue = "X"; item.ConceptNameCodeSequence = Sequence([inner])
    ds.ReferencedSeriesSequence = Sequence([item, Dataset()])
    ds.add_new(0x00091010, "LO", "private")
    ds.Rows, ds.Columns, ds.BitsAllocated, ds.SamplesPerPixel = 2, 2, 16, 1
    ds.PixelData = b"\x01\x00\x02\x00\x03\x00\x04\x00"
    return ds

def part10(ds, syntax):
    ds.file_meta = FileMetaDataset()
    ds.file_meta.TransferSyntaxUID = syntax
    ds.file_meta.MediaStorageSOPClassUID = ds.SOPClassUID
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    ds.is_implicit_VR = syntax == ImplicitVRLittleEndian
    ds.is_little_endian = syntax != ExplicitVRBigEndian
    buf = io.BytesIO(); ds.save_as(buf, write_like_original=False); return buf.getvalue()

def headerless(ds, implicit):
    buf = pydicom.filebase.DicomBytesIO(); buf.is_little_endian = True; buf.is_implicit_VR = implicit
    pydicom.filewriter.write_dataset(buf, ds); return buf.getvalue()

files = {
    "part10_implicit.dcm": part10(base(), ImplicitVRLittleEndian),
    "part10_explicit.dcm": part10(base(), ExplicitVRLittleEndian),
    "part10_big_endian.dcm": part10(base(), ExplicitVRBigEndian),
    "headerless_implicit.v2": headerless(base(), True),
    "headerless_explicit.dcm": headerless(base(), False),
}
rle = base(); rle.PixelData = encapsulate([b"\x00\x01\x02\x03", b"\x04\x05"]); rle["PixelData"].is_undefined_length = True
files["part10_encapsulated.dcm"] = part10(rle, RLELossless)
# Headerless with items of defined, empty and undefined length.
def el(g, e, v): return struct.pack("<HHI", g, e, len(v)) + v
item = el(0x0008, 0x1155, b"1.2.3.4\x00")
v2 = el(0x0008, 0x0016, b"1.2.840.10008.5.1.4.1.1.7\x00") + struct.pack("<HHI", 0x0008, 0x1115, 0xFFFFFFFF)
v2 += struct.pack("<HHI", 0xFFFE, 0xE000, len(item)) + item + struct.pack("<HHI", 0xFFFE, 0xE000, 0)
v2 += struct.pack("<HHI", 0xFFFE, 0xE000, 0xFFFFFFFF) + item + struct.pack("<HHI", 0xFFFE, 0xE00D, 0)
v2 += struct.pack("<HHI", 0xFFFE, 0xE0DD, 0) + el(0x0010, 0x0020, b"ID") + el(0x7FE0, 0x0010, b"\x00" * 64)
files["headerless_items.v2"] = v2
files["cut_part10.dcm"] = files["part10_explicit.dcm"][:-5]
files["cut_headerless.v2"] = v2[:-20]
files["odd_length.v2"] = v2[:40] + el(0x0010, 0x0010, b"ODD")
long_ts = part10(base(), ExplicitVRLittleEndian).replace(b"1.2.840.10008.1.2.1\x00", b"1.2.840.10008.1.2.1 ")
files["padded_syntax.dcm"] = long_ts
# Files longer than their elements: zeros after the last element, and zeros inside an item of
# undefined length (no element repeats its tag).
files["zeros_after.dcm"] = files["part10_explicit.dcm"] + b"\x00" * 4096
files["zeros_in_item.v2"] = (el(0x0008, 0x0016, b"1.2\x00") +
                             struct.pack("<HHI", 0x0008, 0x1115, 0xFFFFFFFF) +
                             struct.pack("<HHI", 0xFFFE, 0xE000, 0xFFFFFFFF) + b"\x00" * 4096)
for name, data in files.items():
    (out / name).write_bytes(data)
print(len(files), "files")
