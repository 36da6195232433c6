"""Printing: DCMTK's print configuration, its print server dcmprscp as the peer, and the
workload that prints one film of four images with dcmprscu on either side."""

import os
import re

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

from servers import Server

TEMPLATE = "/etc/dcmtk/dcmpstat.cfg"


def write_config(path, folder, entries):
    """A dcmpstat.cfg: DCMTK's template with its folders below `folder` and `entries`
    ({name: {key: value}}) as the communication part."""
    with open(TEMPLATE) as f:
        template = f.read()
    general = template[:template.index("[[COMMUNICATION]]")]
    general = re.sub(r"(?m)^(Log|TLS)?Directory = (\w+)",
                     lambda m: f"{m.group(1) or ''}Directory = {folder}/{m.group(2)}", general)
    for sub in ("spool", "database", "log", "lut", "reports", "tls"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    body = "[[COMMUNICATION]]\n" + "".join(
        f"[{name}]\n" + "".join(f"{k} = {v}\n" for k, v in keys.items()) + "\n"
        for name, keys in entries.items())
    with open(path, "w") as f:
        f.write(general + body + template[template.index("[[USERS]]"):])


def printer(title, port, local):
    """A printer entry: dcmprscp's own (LOCALPRINTER) or a remote one."""
    return dict(Aetitle=title, Description=title, Hostname="localhost", Port=port,
                Type="LOCALPRINTER" if local else "PRINTER", DisplayFormat="1,1\\2,2",
                FilmSizeID="14INX17IN", MagnificationType="REPLICATE\\BILINEAR",
                MediumType="PAPER\\BLUE FILM", MaxPDU=32768, Supports12Bit="true",
                ImplicitOnly="false", DisableNewVRs="false", MaxDensity=320, MinDensity=20,
                SupportsPresentationLUT="false", PresentationLUTinFilmSession="false",
                PresentationLUTMatchRequired="false", BorderDensity="BLACK\\WHITE",
                EmptyImageDensity="BLACK\\WHITE", FilmDestination="MAGAZINE")


class DcmPrSCP(Server):
    """DCMTK's print server, keeping what it prints in its own database folder."""

    name = "dcmprscp"
    title = "PRINTSCP"

    def command(self):
        config = os.path.join(self.folder, "dcmprscp.cfg")
        write_config(config, os.path.join(self.folder, "pstate"),
                     {self.title: printer(self.title, self.port, True)})
        return ["dcmprscp", "-c", config, "-p", self.title]


def make_images(folder, count=4, rows=1024, columns=1024):
    """`count` 8-bit secondary capture images of random pixels."""
    os.makedirs(folder, exist_ok=True)
    paths = []
    for index in range(count):
        ds = Dataset()
        ds.SOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
        ds.SOPInstanceUID = generate_uid()
        ds.StudyInstanceUID, ds.SeriesInstanceUID = generate_uid(), generate_uid()
        ds.PatientID, ds.Modality = "BENCHPRINT", "OT"
        ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
        ds.Rows, ds.Columns = rows, columns
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 8, 8, 7, 0
        ds.PixelData = np.random.default_rng(index).integers(
            0, 256, (rows, columns), dtype=np.uint8).tobytes()
        ds.file_meta = FileMetaDataset()
        ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
        ds.file_meta.MediaStorageSOPClassUID = ds.SOPClassUID
        ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
        ds.is_little_endian, ds.is_implicit_VR = True, False
        path = os.path.join(folder, f"print{index}.dcm")
        ds.save_as(path, write_like_original=False)
        paths.append(path)
    return paths
