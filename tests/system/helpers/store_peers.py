"""What the store tests send and how they judge it: small images made with pydicom, storescu
runs parsed per file, and a comparison of a stored file with the one that was sent."""

import os
import re

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, ImplicitVRLittleEndian

SAMPLES = os.path.dirname(pydicom.__file__) + "/data/test_files"
CT_IMAGE = "1.2.840.10008.5.1.4.1.1.2"
MR_IMAGE = "1.2.840.10008.5.1.4.1.1.4"


def make_image(path, patient, study, series, number, syntax=ExplicitVRLittleEndian, size=16,
               name=None, date="20240102", variant=0, sop_class=CT_IMAGE):
    """A small image (CT unless `sop_class` says otherwise) with its own SOP instance UID
    derived from series and number; `variant` changes the pixels only."""
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.MediaStorageSOPInstanceUID = f"{series}.{number}"
    meta.TransferSyntaxUID = syntax
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = f"{series}.{number}"
    ds.PatientID = patient
    ds.PatientName = name or f"Test^{patient}"
    ds.PatientBirthDate = "19700101"
    ds.PatientSex = "F"
    ds.StudyInstanceUID = study
    ds.StudyDate = date
    ds.StudyTime = "101010"
    ds.AccessionNumber = "A" + patient[-4:]
    ds.StudyID = "1"
    ds.SeriesInstanceUID = series
    ds.SeriesNumber = "1"
    ds.InstanceNumber = str(number)
    ds.Modality = "CT"
    ds.Rows = ds.Columns = size
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = ds.BitsStored = 16
    ds.HighBit = 15
    ds.PixelRepresentation = 0
    pixels = (np.arange(size * size, dtype=np.uint16) * (number + 1) + variant * 7) % 4096
    ds.PixelData = pixels.tobytes()
    ds.is_little_endian = True
    ds.is_implicit_VR = syntax == ImplicitVRLittleEndian
    ds.save_as(path, write_like_original=False)
    return path


def store(dcmtk, port, files, called="TARVO", calling="STORESCU", options=(), timeout=120):
    """Sends `files` with storescu on one association (further storescu `options`); returns
    (acknowledged files, failed files, the run)."""
    run = dcmtk.run("storescu", "-v", "-nh", *options, "-aet", calling, "-aec", called,
                    "127.0.0.1", str(port), *files, timeout=timeout)
    acknowledged, failed, current = [], [], None
    for line in (run.stdout + run.stderr).splitlines():
        sending = re.match(r"I: Sending file: (.*)$", line)
        if sending:
            current = sending.group(1)
        elif "Received Store Response" in line and current:
            (acknowledged if "(Success)" in line else failed).append(current)
            current = None
    return acknowledged, failed, run


def stored_files(data_folder):
    """Every stored object file below a device folder (the database and logs aside)."""
    found = []
    for root, _, names in os.walk(data_folder):
        for name in names:
            if name.endswith((".dcm", ".v2")):
                found.append(os.path.join(root, name))
    return sorted(found)


def differences(sent_path, stored_path):
    """Elements whose presence or value differ between the data sets, and the two transfer
    syntaxes when they differ. Group lengths belong to an encoding, and the data-set trailing
    padding is not an element a peer sends: both are passed over."""
    sent = pydicom.dcmread(sent_path)
    kept = pydicom.dcmread(stored_path)
    out = []
    if sent.file_meta.TransferSyntaxUID != kept.file_meta.TransferSyntaxUID:
        out.append(("syntax", sent.file_meta.TransferSyntaxUID, kept.file_meta.TransferSyntaxUID))
    tags = {e.tag for e in sent} | {e.tag for e in kept}
    for tag in sorted(tags):
        if tag == 0xFFFCFFFC or tag & 0xFFFF == 0:
            continue
        a, b = sent.get(tag), kept.get(tag)
        if a is None or b is None or a.value != b.value:
            out.append((str(tag), a and a.value, b and b.value))
    return out


def find(dcmtk, port, folder, model, keys):
    """The records findscu (`model` -P, -S or -O) receives for `keys`, as data sets; each
    call keeps its answers in a new folder below `folder`."""
    out = folder / f"find{len(os.listdir(folder))}"
    out.mkdir()
    args = [model, "-X", "-od", str(out), "-aec", "TARVO", "127.0.0.1", str(port)]
    for key in keys:
        args += ["-k", key]
    run = dcmtk.run("findscu", *args, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    return [pydicom.dcmread(str(out / name)) for name in sorted(os.listdir(out))]


def get(dcmtk, port, folder, keys):
    """The objects getscu (study root) receives for `keys`, as data sets, and the run."""
    folder.mkdir()
    args = ["-S", "-od", str(folder), "-aec", "TARVO", "127.0.0.1", str(port)]
    for key in keys:
        args += ["-k", key]
    run = dcmtk.run("getscu", *args, timeout=120)
    return [pydicom.dcmread(str(folder / name)) for name in sorted(os.listdir(folder))], run


def start_dcmqrscp(dcmtk, folder, port, hosts, title="QRSCP"):
    """dcmqrscp on `port` keeping its objects in `folder` under the AE `title`, knowing the
    move destinations `hosts` ({name: (AE title, port)} on 127.0.0.1); it is listening when
    this returns."""
    from helpers.processes import wait_for_port
    table = "".join(f"{name} = ({ae}, 127.0.0.1, {host_port})\n"
                    for name, (ae, host_port) in hosts.items())
    config = os.path.join(os.path.dirname(str(folder)), f"dcmqrscp-{port}.cfg")
    with open(config, "w") as f:
        f.write(f"NetworkTCPPort = {port}\nMaxPDUSize = 16384\nMaxAssociations = 16\n"
                f"HostTable BEGIN\n{table}HostTable END\nVendorTable BEGIN\nVendorTable END\n"
                f"AETable BEGIN\n{title} {folder} RW (200, 1024mb) ANY\nAETable END\n")
    process = dcmtk.start("dcmqrscp", "-c", config)
    assert wait_for_port(port, process=process)
    return process
