"""Makes the benchmark's objects: synthetic CT images written with pydicom.

Three sets, each in a folder of its own below the output folder:

  ct/      300 slices of one series, 512 x 512 pixels of 16 bits (about 512 KiB each)
  tinya/   2,000 images of 8 x 8 pixels: 100 patients x 5 studies x 1 series x 4 images
  tinyb/   the same shape with other patients and UIDs, split over 8 sub-folders so that
           8 associations can send it side by side
  patients/ one tiny image for each of 1,000 patients, for the web patient list
  large/   with --large only: one multi-frame object of 1,000 frames of 512 x 512 x 16 bits
  codec/   with --codec only: one object of 100 noisy CT-like 12-bit frames, for the
           compression modes

Every UID is derived from a fixed root and a counter, so two runs make the same objects. A
file `manifest.json` holds what the workloads need to ask for them (the CT study and series
UIDs, the patient-name prefixes, the counts). The generator is deterministic and quick; the
harness makes a fresh copy in a temporary folder for each run unless told where to keep one.
"""

import json
import os
import sys

import numpy
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian

CT_IMAGE_STORAGE = "1.2.840.10008.5.1.4.1.1.2"
MULTIFRAME_WORD_SC = "1.2.840.10008.5.1.4.1.1.7.3"
UID_ROOT = "1.2.826.0.1.3680043.9.7433.1"  # a private root used only for benchmark data

CT_SLICES = 300
CT_SIZE = 512
TINY_PATIENTS = 100
TINY_STUDIES_PER_PATIENT = 5
TINY_IMAGES_PER_STUDY = 4
TINY_SIZE = 8
PARALLEL_FOLDERS = 8
LIST_PATIENTS = 1000  # patients/: one tiny image each, for the patient list
LARGE_FRAMES = 1000  # of 512 x 512 x 16 bits: 500 MiB of pixel data
CODEC_FRAMES = 100  # of 512 x 512, 12 bits stored: 50 MiB for the compression modes

LAYOUT_VERSION = 1


def uid(*parts):
    return ".".join([UID_ROOT, *(str(part) for part in parts)])


def base_dataset(patient_name, patient_id, study, series, instance, date,
                 sop_class=CT_IMAGE_STORAGE):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.MediaStorageSOPInstanceUID = instance
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    meta.ImplementationClassUID = uid(0, 1)

    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.SpecificCharacterSet = "ISO_IR 100"
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = instance
    ds.StudyDate = date
    ds.SeriesDate = date
    ds.StudyTime = "120000"
    ds.Modality = "CT"
    ds.Manufacturer = "BENCH"
    ds.PatientName = patient_name
    ds.PatientID = patient_id
    ds.PatientBirthDate = "19700101"
    ds.PatientSex = "O"
    ds.StudyInstanceUID = study
    ds.SeriesInstanceUID = series
    ds.StudyID = "1"
    ds.SeriesNumber = 1
    ds.AccessionNumber = ""
    ds.ReferringPhysicianName = ""
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = 16
    ds.BitsStored = 16
    ds.HighBit = 15
    ds.PixelRepresentation = 0
    ds.ImageType = ["ORIGINAL", "PRIMARY", "AXIAL"]
    return ds


def write(ds, path):
    ds.save_as(path, write_like_original=False)


def ct_instance_uids():
    return [uid(1, 1, 1, index + 1) for index in range(CT_SLICES)]


def tiny_study_uids(set_number):
    return [uid(set_number, patient + 1, study + 1) for patient in range(TINY_PATIENTS)
            for study in range(TINY_STUDIES_PER_PATIENT)]


def make_ct(folder):
    os.makedirs(folder, exist_ok=True)
    study, series = uid(1, 1), uid(1, 1, 1)
    instances = ct_instance_uids()
    rows = numpy.arange(CT_SIZE, dtype=numpy.uint32)
    for index in range(CT_SLICES):
        instance = instances[index]
        ds = base_dataset("BENCH^CT", "BENCHCT", study, series, instance, "20210101")
        ds.InstanceNumber = index + 1
        ds.ImagePositionPatient = [0.0, 0.0, float(index)]
        ds.ImageOrientationPatient = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0]
        ds.SliceThickness = 1.0
        ds.PixelSpacing = [0.5, 0.5]
        ds.Rows = CT_SIZE
        ds.Columns = CT_SIZE
        ds.RescaleIntercept = -1024
        ds.RescaleSlope = 1
        # A smooth pattern that changes from slice to slice: real-looking, not all zeros.
        pixels = ((rows[:, None] * 7 + rows[None, :] * 3 + index * 11) % 4096).astype(numpy.uint16)
        ds.PixelData = pixels.tobytes()
        write(ds, os.path.join(folder, f"ct{index + 1:04d}.dcm"))
    return {"study": study, "series": series, "images": CT_SLICES}


def make_tiny(folder, set_number, prefix, parallel):
    os.makedirs(folder, exist_ok=True)
    count = 0
    pixels = (numpy.arange(TINY_SIZE * TINY_SIZE, dtype=numpy.uint16) * 17).tobytes()
    for patient in range(TINY_PATIENTS):
        name = f"{prefix}^P{patient + 1:04d}"
        patient_id = f"{prefix}{patient + 1:04d}"
        for study_index in range(TINY_STUDIES_PER_PATIENT):
            study = uid(set_number, patient + 1, study_index + 1)
            series = uid(set_number, patient + 1, study_index + 1, 1)
            date = f"2020{1 + study_index:02d}{1 + patient % 28:02d}"
            for image in range(TINY_IMAGES_PER_STUDY):
                instance = uid(set_number, patient + 1, study_index + 1, 1, image + 1)
                ds = base_dataset(name, patient_id, study, series, instance, date)
                ds.InstanceNumber = image + 1
                ds.Rows = TINY_SIZE
                ds.Columns = TINY_SIZE
                ds.PixelData = pixels
                target = folder
                if parallel:
                    target = os.path.join(folder, f"part{count % PARALLEL_FOLDERS}")
                    os.makedirs(target, exist_ok=True)
                write(ds, os.path.join(target, f"{patient_id}_{study_index + 1}_{image + 1}.dcm"))
                count += 1
    return {"prefix": prefix, "images": count, "studies": TINY_PATIENTS * TINY_STUDIES_PER_PATIENT,
            "parts": PARALLEL_FOLDERS if parallel else 1}


def make_patients(folder, set_number, prefix, count):
    """One tiny image for each of `count` patients, for the patient lists."""
    os.makedirs(folder, exist_ok=True)
    pixels = (numpy.arange(TINY_SIZE * TINY_SIZE, dtype=numpy.uint16) * 17).tobytes()
    for patient in range(count):
        patient_id = f"{prefix}{patient + 1:04d}"
        ds = base_dataset(f"{prefix}^P{patient + 1:04d}", patient_id, uid(set_number, patient + 1),
                          uid(set_number, patient + 1, 1), uid(set_number, patient + 1, 1, 1),
                          "20210101")
        ds.InstanceNumber = 1
        ds.Rows = TINY_SIZE
        ds.Columns = TINY_SIZE
        ds.PixelData = pixels
        write(ds, os.path.join(folder, f"{patient_id}.dcm"))
    return {"prefix": prefix, "images": count, "patients": count, "parts": 1}


def multiframe_dataset(name, set_number, frames):
    """A multi-frame grayscale secondary capture object of `frames` 512 x 512 frames."""
    ds = base_dataset(f"BENCH^{name}", f"BENCH{name}", uid(set_number, 1),
                      uid(set_number, 1, 1), uid(set_number, 1, 1, 1), "20220101",
                      MULTIFRAME_WORD_SC)
    ds.Modality = "OT"
    ds.ConversionType = "WSD"
    ds.InstanceNumber = 1
    ds.NumberOfFrames = frames
    ds.FrameIncrementPointer = 0x00181063
    ds.FrameTime = 40.0
    ds.Rows = CT_SIZE
    ds.Columns = CT_SIZE
    return ds


def make_large(folder):
    """One multi-frame object of LARGE_FRAMES frames (about 500 MiB)."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "large.dcm")
    ds = multiframe_dataset("LARGE", 4, LARGE_FRAMES)
    rows = numpy.arange(CT_SIZE, dtype=numpy.uint16)
    frame = (rows[:, None] * 5 + rows[None, :]).astype(numpy.uint16)
    ds.PixelData = numpy.tile(frame, (LARGE_FRAMES, 1)).tobytes()
    write(ds, path)
    return {"study": ds.StudyInstanceUID, "series": ds.SeriesInstanceUID, "images": 1,
            "bytes": os.path.getsize(path)}


def phantom_frames(count):
    """CT-like 12-bit frames: a body of soft tissue with bone and air, plus noise, so that
    the compression modes meet the entropy of a real scan, not a flat pattern."""
    generator = numpy.random.default_rng(7433)
    y, x = numpy.mgrid[0:CT_SIZE, 0:CT_SIZE]
    centre = CT_SIZE / 2
    radius = numpy.hypot(x - centre, (y - centre) * 1.2)
    frames = numpy.empty((count, CT_SIZE, CT_SIZE), dtype=numpy.uint16)
    for index in range(count):
        image = numpy.where(radius < 220, 1040.0, 24.0)
        image += numpy.where(numpy.hypot(x - centre - 60, y - centre + 10 * numpy.sin(index / 9))
                             < 30, 700.0, 0.0)
        image -= numpy.where(numpy.hypot(x - centre + 70, y - centre) < 40 + index % 10, 800.0,
                             0.0)
        image += generator.normal(0, 18, image.shape)
        frames[index] = numpy.clip(image, 0, 4095).astype(numpy.uint16)
    return frames


def make_codec(folder):
    """One multi-frame object of CODEC_FRAMES 12-bit frames for the compression modes."""
    os.makedirs(folder, exist_ok=True)
    ds = multiframe_dataset("CODEC", 5, CODEC_FRAMES)
    ds.BitsStored = 12
    ds.HighBit = 11
    ds.PixelData = phantom_frames(CODEC_FRAMES).tobytes()
    write(ds, os.path.join(folder, "codec.dcm"))
    return {"file": os.path.join("codec", "codec.dcm"), "pixel_bytes": len(ds.PixelData)}


def generate(output, large=False, codec=False):
    manifest_path = os.path.join(output, "manifest.json")
    if os.path.exists(manifest_path):
        with open(manifest_path) as file:
            manifest = json.load(file)
        if manifest.get("version") == LAYOUT_VERSION:
            added = False
            if "patients" not in manifest:
                manifest["patients"] = make_patients(os.path.join(output, "patients"), 6,
                                                     "LISTP", LIST_PATIENTS)
                added = True
            if large and "large" not in manifest:
                manifest["large"] = make_large(os.path.join(output, "large"))
                added = True
            if codec and "codec" not in manifest:
                manifest["codec"] = make_codec(os.path.join(output, "codec"))
                added = True
            if added:
                with open(manifest_path, "w") as file:
                    json.dump(manifest, file, indent=1)
            return manifest
    manifest = {
        "version": LAYOUT_VERSION,
        "ct": make_ct(os.path.join(output, "ct")),
        "tinya": make_tiny(os.path.join(output, "tinya"), 2, "TINYA", parallel=False),
        "tinyb": make_tiny(os.path.join(output, "tinyb"), 3, "TINYB", parallel=True),
        "patients": make_patients(os.path.join(output, "patients"), 6, "LISTP", LIST_PATIENTS),
    }
    if large:
        manifest["large"] = make_large(os.path.join(output, "large"))
    if codec:
        manifest["codec"] = make_codec(os.path.join(output, "codec"))
    with open(manifest_path, "w") as file:
        json.dump(manifest, file, indent=1)
    return manifest


if __name__ == "__main__":
    options = set(sys.argv[2:])
    if len(sys.argv) < 2 or not options <= {"--large", "--codec"}:
        sys.exit("usage: generate.py OUTPUT-FOLDER [--large] [--codec]")
    print(json.dumps(generate(sys.argv[1], large="--large" in options,
                              codec="--codec" in options), indent=1))
