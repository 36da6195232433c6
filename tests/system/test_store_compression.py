"""Incoming compression: the "~" suffix of the called AE title and the IncomingCompression
setting choose the form an image is stored in; independent decoders give back every pixel,
and -jd makes a stored file plain again."""

import numpy as np
import pydicom
import pytest

from helpers.instance import make_instance, run_tarvo, start_server
from helpers.store_peers import make_image, store, stored_files

JPEG_LOSSLESS_SV1 = "1.2.840.10008.1.2.4.70"
JPEG_LS_LOSSLESS = "1.2.840.10008.1.2.4.80"


@pytest.mark.parametrize("called, setting, syntax, decoder", [
    ("TARVO~js", None, JPEG_LS_LOSSLESS, "dcmdjpls"),
    ("TARVO", "j1", JPEG_LOSSLESS_SV1, "dcmdjpeg"),
])
def test_incoming_compression_is_lossless_and_undone_by_jd(tarvo, work_folder, free_port,
                                                           processes, dcmtk, called, setting,
                                                           syntax, decoder):
    settings = {"IncomingCompression": setting} if setting else None
    instance = make_instance(work_folder, free_port(), settings=settings)
    assert run_tarvo(tarvo, instance, "-i").returncode == 0
    start_server(tarvo, instance, processes)
    sent = make_image(str(work_folder / "plain.dcm"), "PATJ", "1.2.826.0.1.3.8",
                      "1.2.826.0.1.3.8.1", 1, size=64)
    acknowledged, _, run = store(dcmtk, instance.port, [sent], called=called)
    assert acknowledged == [sent], run.stdout + run.stderr
    (kept,) = stored_files(instance.data)
    assert pydicom.dcmread(kept).file_meta.TransferSyntaxUID == syntax
    dump = dcmtk.run("dcmdump", kept)
    assert dump.returncode == 0 and "W:" not in dump.stdout + dump.stderr, dump.stderr
    assert "(7fe0,0010) OB (PixelSequence" in dump.stdout
    decoded = str(work_folder / "decoded.dcm")
    run = dcmtk.run(decoder, kept, decoded)
    assert run.returncode == 0, run.stdout + run.stderr
    original = pydicom.dcmread(sent).PixelData
    assert pydicom.dcmread(decoded).PixelData == original

    run = run_tarvo(tarvo, instance, f"-jd{kept}")
    assert run.returncode == 0, run.stdout + run.stderr
    plain = pydicom.dcmread(kept)
    assert plain.file_meta.TransferSyntaxUID in ("1.2.840.10008.1.2.1", "1.2.840.10008.1.2")
    assert plain.PixelData == original


@pytest.mark.parametrize("compress", ["-nc4", "-jc2", "-j*jk"])
def test_file_utilities_compress_and_decompress_in_place(tarvo, work_folder, free_port, compress):
    instance = make_instance(work_folder, free_port())
    path = make_image(str(work_folder / "file.dcm"), "PATN", "1.2.826.0.1.3.10",
                      "1.2.826.0.1.3.10.1", 1, size=48)
    original = pydicom.dcmread(path).PixelData
    run = run_tarvo(tarvo, instance, f"{compress}{path}")
    assert run.returncode == 0, run.stdout + run.stderr
    with open(path, "rb") as f:
        assert original not in f.read()  # the pixels are no longer stored plain
    run = run_tarvo(tarvo, instance, f"-{compress[1]}d{path}")
    assert run.returncode == 0, run.stdout + run.stderr
    assert pydicom.dcmread(path).PixelData == original


def test_the_jpeg_2000_library_notes_show_above_debug_level_1(tarvo, work_folder, free_port):
    instance = make_instance(work_folder, free_port())
    path = make_image(str(work_folder / "j2k.dcm"), "PATK", "1.2.826.0.1.3.12",
                      "1.2.826.0.1.3.12.1", 1, size=32)
    # -b raises the debug level to 4, -v leaves it at the shipped 0.
    for option, shown in (("-v", False), ("-b", True)):
        for utility in ("-j*jk", "-jd"):
            run = run_tarvo(tarvo, instance, option, f"{utility}{path}")
            assert run.returncode == 0, run.stdout + run.stderr
            notes = "Info[OpenJP2(J2k)]: " in run.stdout + run.stderr
            assert notes == shown, (option, utility, run.stdout + run.stderr)


@pytest.mark.parametrize("compress", ["-jc2", "-j*jk", "-j*js"])
def test_a_frame_count_the_fragments_do_not_hold_is_refused(tarvo, work_folder, free_port,
                                                             compress):
    instance = make_instance(work_folder, free_port())
    path = make_image(str(work_folder / "file.dcm"), "PATF", "1.2.826.0.1.3.12",
                      "1.2.826.0.1.3.12.1", 1, size=48)
    assert run_tarvo(tarvo, instance, f"{compress}{path}").returncode == 0
    ds = pydicom.dcmread(path)
    ds.NumberOfFrames = 50  # over the one fragment there is
    ds.save_as(path)
    size = len(open(path, "rb").read())
    run = run_tarvo(tarvo, instance, f"-jd{path}")
    assert "Only found 1 of 50 frames" in run.stdout + run.stderr, run.stdout + run.stderr
    assert len(open(path, "rb").read()) == size  # kept as it was, not 50 frames of zeros
    kept = pydicom.dcmread(path)
    assert kept.file_meta.TransferSyntaxUID == ds.file_meta.TransferSyntaxUID


def test_thirteen_bit_mode_asked_by_a_peer_keeps_wider_values(tarvo, work_folder, free_port,
                                                              processes, dcmtk):
    instance = make_instance(work_folder, free_port())
    assert run_tarvo(tarvo, instance, "-i").returncode == 0
    server = start_server(tarvo, instance, processes)
    sent = make_image(str(work_folder / "wide.dcm"), "PATW", "1.2.826.0.1.3.13",
                      "1.2.826.0.1.3.13.1", 1, size=32)
    ds = pydicom.dcmread(sent)
    ds.PixelData = (np.arange(32 * 32, dtype=np.uint16) * 61 + 0x2525).tobytes()
    ds.save_as(sent)
    acknowledged, _, run = store(dcmtk, instance.port, [sent], called="TARVO~n5")
    assert acknowledged == [sent], run.stdout + run.stderr
    (kept,) = stored_files(instance.data)
    # A Part-10 file holds the pixels plain again: every value as it was sent.
    assert pydicom.dcmread(kept).PixelData == ds.PixelData, processes.output(server)
