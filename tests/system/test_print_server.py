"""tarvo as a DICOM printer: DCMTK's print client (dcmpsprt, dcmprscu) prints on it, and a raw
requester sends what DCMTK never does (a colour image box, a film box N-GET, hostile instance
UIDs, oversized display formats, a meta class proposed twice)."""

import glob
import os
import re
import shutil
import subprocess
import time

import numpy as np
import pydicom
import pytest
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.uid import ExplicitVRLittleEndian, RLELossless, generate_uid

from helpers.instance import make_instance, start_server
from helpers.print_peer import (COLOR_IMAGE_BOX, COLOR_META, EXPLICIT_LITTLE, FILM_BOX,
                                FILM_SESSION, GRAYSCALE_IMAGE_BOX, GRAYSCALE_META,
                                IMPLICIT_LITTLE, PRINTER, PrintRequester, command_set,
                                tarvo_printer, text, us, write_print_config)

RLE_LOSSLESS = str(RLELossless)

pytestmark = pytest.mark.skipif(not all(
    os.path.exists(f"/usr/bin/{tool}") for tool in ("dcmpsprt", "dcmprscu")),
    reason="DCMTK's print tools are not installed")


def make_image(path, bits, seed, rows=64, columns=48, **extra):
    rng = np.random.default_rng(seed)
    ds = Dataset()
    ds.SOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    ds.SOPInstanceUID = generate_uid()
    ds.StudyInstanceUID = generate_uid()
    ds.SeriesInstanceUID = generate_uid()
    ds.PatientName = "Print^Test"
    ds.PatientID = "PRT1"
    ds.Modality = "OT"
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.Rows, ds.Columns = rows, columns
    ds.BitsAllocated = 8 if bits == 8 else 16
    ds.BitsStored, ds.HighBit, ds.PixelRepresentation = bits, bits - 1, 0
    ds.add_new(0x00091010, "LO", "private text")
    for key, value in extra.items():
        setattr(ds, key, value)
    dtype = np.uint8 if bits == 8 else np.uint16
    ds.PixelData = rng.integers(0, 2 ** bits, (rows, columns), dtype=dtype).tobytes()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.file_meta.MediaStorageSOPClassUID = ds.SOPClassUID
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(str(path), write_like_original=False)
    return str(path)


@pytest.fixture
def printer(tarvo, processes, free_port, work_folder):
    """A running tarvo with its console on standard output, and a DCMTK print configuration
    that names it as printer TARVO."""
    port = free_port()
    instance = make_instance(work_folder, port, settings={"MyACRNema": "TARVO"})
    instance.process = start_server(tarvo, instance, processes)
    instance.printer_files = os.path.join(instance.data, "printer_files")
    instance.config = str(work_folder / "print.cfg")
    write_print_config(instance.config, str(work_folder / "dcmpstat"),
                       {"TARVO": tarvo_printer(port)})
    instance.console = lambda: processes.output(instance.process)
    return instance


def stored_prints(dcmtk, printer, work_folder):
    images = [make_image(work_folder / "a8.dcm", 8, 1), make_image(work_folder / "b12.dcm", 12, 2),
              make_image(work_folder / "c8.dcm", 8, 3)]
    made = dcmtk.run("dcmpsprt", "-c", printer.config, "-p", "TARVO", "--layout", "2", "2",
                     *images)
    assert made.returncode == 0, made.stdout + made.stderr
    database = work_folder / "dcmpstat" / "database"
    return sorted(glob.glob(str(database / "SP_*.dcm"))), sorted(glob.glob(str(database / "HG_*.dcm")))


def wait_for(predicate, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def test_dcmtk_prints_a_film_of_three_images(dcmtk, printer, work_folder):
    prints, hardcopies = stored_prints(dcmtk, printer, work_folder)
    assert len(prints) == 1 and len(hardcopies) == 3
    spooled = dcmtk.run("dcmprscu", "-c", printer.config, "-p", "TARVO", *prints)
    assert spooled.returncode == 0, spooled.stdout + spooled.stderr
    assert not re.search(r"(?m)^E:", spooled.stdout + spooled.stderr), spooled.stderr

    console = printer.console()
    steps = ["getting Printer", "Creating Basic Film Session",
             "Creating Basic Film Box with 4 Image boxes", "Print file:", "Print file:",
             "Print file:", "Printing Basic Film Box", "Deleting Basic Film Box",
             "Deleting Basic Film Session"]
    at = 0
    for step in steps:
        found = console.find(step, at)
        assert found >= 0, f"{step!r} missing after position {at}:\n{console}"
        at = found + len(step)

    named = re.findall(r"Print file: (\S+)", console)
    files = sorted(glob.glob(os.path.join(printer.printer_files, "*.dcm")))
    assert sorted(named) == files and len(files) == 3
    places = sorted(re.search(r"\.2\.2\.(\d)\.dcm$", f).group(1) for f in files)
    assert places == ["0", "1", "2"]
    written = [pydicom.dcmread(f) for f in files]
    for ds in written:
        assert "SOPInstanceUID" not in ds and "PatientID" not in ds  # the item only
        assert ds.Rows > 0 and ds.file_meta.TransferSyntaxUID
    expected = sorted(pydicom.dcmread(f).PixelData for f in hardcopies)
    assert sorted(ds.PixelData for ds in written) == expected


def test_session_print_and_two_clients_at_once(dcmtk, printer, work_folder):
    prints, _ = stored_prints(dcmtk, printer, work_folder)
    clients = [subprocess.Popen(["dcmprscu", "-c", printer.config, "-p", "TARVO", *options,
                                 *prints],
                                env=dcmtk.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
               for options in ([], ["--session-print"])]
    for client in clients:
        out, _ = client.communicate(timeout=60)
        assert client.returncode == 0, out
    console = printer.console()
    assert "Printing Basic Film Session" in console
    assert sorted(re.findall(r"Film# (\d+)", console)) == ["1", "2"]
    assert len(glob.glob(os.path.join(printer.printer_files, "*.dcm"))) == 6


# ---- The raw requester ----

def film_session(peer, context):
    answer, ds, _ = peer.request(context, [((0, 0x0002), FILM_SESSION), ((0, 0x0100), 0x0140)],
                                 Dataset())
    return answer


def film_box(peer, context, display_format):
    ds = Dataset()
    ds.ImageDisplayFormat = display_format
    ds.FilmOrientation = "PORTRAIT"
    return peer.request(context, [((0, 0x0002), FILM_BOX), ((0, 0x0100), 0x0140)], ds)


def image_box_set(peer, context, instance, image_box=GRAYSCALE_IMAGE_BOX, item=None):
    ds = Dataset()
    ds.ImagePosition = 1
    sequence = "BasicColorImageSequence" if image_box == COLOR_IMAGE_BOX \
        else "BasicGrayscaleImageSequence"
    setattr(ds, sequence, [item if item is not None else gray_item()])
    elements = [((0, 0x0003), image_box), ((0, 0x0100), 0x0120)]
    if instance is not None:
        elements.append(((0, 0x1001), instance.encode() if isinstance(instance, str) else instance))
    return peer.request(context, elements, ds)


def gray_item():
    item = Dataset()
    item.SamplesPerPixel = 1
    item.PhotometricInterpretation = "MONOCHROME2"
    item.Rows, item.Columns = 4, 4
    item.BitsAllocated, item.BitsStored, item.HighBit, item.PixelRepresentation = 8, 8, 7, 0
    item.PixelData = bytes(range(16))
    return item


def rgb_item():
    item = gray_item()
    item.SamplesPerPixel = 3
    item.PhotometricInterpretation = "RGB"
    item.PlanarConfiguration = 0
    item.PixelData = bytes(range(48))
    return item


def test_colour_image_box_is_written_and_answered_as_colour(printer):
    peer = PrintRequester(printer.port, [(COLOR_META, [IMPLICIT_LITTLE])])
    assert us(film_session(peer, 1)[(0, 0x0900)]) == 0
    answer, ds, _ = film_box(peer, 1, "STANDARD\\1,1")
    assert us(answer[(0, 0x0900)]) == 0
    (box,) = ds.ReferencedImageBoxSequence
    assert box.ReferencedSOPClassUID == GRAYSCALE_IMAGE_BOX  # always the grayscale class
    answer, _, _ = image_box_set(peer, 1, box.ReferencedSOPInstanceUID, COLOR_IMAGE_BOX,
                                 rgb_item())
    assert us(answer[(0, 0x0900)]) == 0
    assert text(answer[(0, 0x0002)]) == COLOR_IMAGE_BOX
    peer.release()
    written = pydicom.dcmread(os.path.join(printer.printer_files,
                                           box.ReferencedSOPInstanceUID + ".dcm"))
    assert written.PhotometricInterpretation == "RGB" and written.PixelData == bytes(range(48))


def test_film_box_answer_and_image_box_uids(printer):
    peer = PrintRequester(printer.port, [(GRAYSCALE_META, [EXPLICIT_LITTLE])])
    film_session(peer, 1)
    answer, ds, _ = film_box(peer, 1, "STANDARD\\2,3")
    film = text(answer[(0, 0x1000)])
    boxes = [item.ReferencedSOPInstanceUID for item in ds.ReferencedImageBoxSequence]
    assert len(boxes) == 6 and all(len(uid) <= 64 for uid in boxes)
    assert [uid.split(".")[-4:][1:] for uid in boxes] == [["2", "3", str(i)] for i in range(6)]
    assert all(uid.startswith(film[:40]) for uid in boxes)
    # Without a display format, one image box.
    answer, ds, _ = peer.request(1, [((0, 0x0002), FILM_BOX), ((0, 0x0100), 0x0140)], Dataset())
    (one,) = ds.ReferencedImageBoxSequence
    assert one.ReferencedSOPInstanceUID.endswith(".1.1.0")
    # A printer N-GET gives its three attributes whatever is asked; an event report is answered
    # without a data set.
    answer, ds, _ = peer.request(1, [((0, 0x0003), PRINTER), ((0, 0x0100), 0x0110),
                                     ((0, 0x1001), "1.2.840.10008.5.1.1.17")])
    assert (ds.PrinterStatus, ds.PrinterStatusInfo, ds.PrinterName) == \
        ("NORMAL", "NORMAL", "Pinewood dicom printer")
    answer, ds, _ = peer.request(1, [((0, 0x0002), PRINTER), ((0, 0x0100), 0x0100),
                                     ((0, 0x1000), "1.2.840.10008.5.1.1.17"),
                                     ((0, 0x1002), 1)])
    assert us(answer[(0, 0x0100)]) == 0x8100 and ds is None
    peer.release()


def test_hostile_requests_write_nothing_and_the_server_lives(printer, work_folder):
    outside = work_folder / "outside"
    peer = PrintRequester(printer.port, [(GRAYSCALE_META, [IMPLICIT_LITTLE])])
    film_session(peer, 1)
    answer, ds, _ = film_box(peer, 1, "STANDARD\\99999,99999")
    assert us(answer[(0, 0x0900)]) == 0x0106 and ds is None
    answer, ds, _ = film_box(peer, 1, "STANDARD\\0,5")
    assert us(answer[(0, 0x0900)]) == 0 and len(ds.ReferencedImageBoxSequence) == 0
    for instance in ("../../x", str(outside), "1.2.3/../../4", b"1.2.3 \0", None):
        answer, _, _ = image_box_set(peer, 1, instance)
        assert us(answer[(0, 0x0900)]) == 0x0117, instance
    peer.release()
    assert not outside.with_suffix(".dcm").exists()
    assert not glob.glob(os.path.join(printer.data, "..", "**", "x.dcm"), recursive=True)
    assert not glob.glob(os.path.join(printer.printer_files, "*.dcm"))
    assert printer.process.poll() is None
    assert "***Print: image box SOP instance UID is no UID" in printer.console()


def test_an_image_box_uid_with_a_line_break_fills_one_line(printer, work_folder):
    peer = PrintRequester(printer.port, [(GRAYSCALE_META, [IMPLICIT_LITTLE])], source="127.0.0.2")
    film_session(peer, 1)
    answer, _, _ = image_box_set(peer, 1, "1.2\n*** FORGED")
    assert us(answer[(0, 0x0900)]) == 0x0117
    peer.release()
    time.sleep(0.3)
    with open(os.path.join(printer.folder, "PacsTrouble.log")) as f:
        trouble = f.read().splitlines()
    for lines in (printer.console().splitlines(), trouble):
        carrying = [line for line in lines if "FORGED" in line and "no file written" in line]
        assert carrying and carrying[0].endswith(": 1.2\\x0a*** FORGED"), lines
        assert not [line for line in lines if line.startswith("*** FORGED")], lines


def image_boxes(peer, context, display_format="STANDARD\\1,1"):
    """A film box on the association; the UIDs of its image boxes."""
    answer, ds, _ = film_box(peer, context, display_format)
    assert us(answer[(0, 0x0900)]) == 0
    return [item.ReferencedSOPInstanceUID for item in ds.ReferencedImageBoxSequence]


def test_unwritable_printer_files_is_a_failure(printer):
    shutil.rmtree(printer.printer_files)
    with open(printer.printer_files, "w") as f:
        f.write("a file where the folder should be")
    peer = PrintRequester(printer.port, [(GRAYSCALE_META, [IMPLICIT_LITTLE])])
    film_session(peer, 1)
    (box,) = image_boxes(peer, 1)
    answer, _, _ = image_box_set(peer, 1, box)
    assert us(answer[(0, 0x0900)]) == 0x0110
    peer.release()
    assert "***Print: could not write the printed image" in printer.console()


@pytest.mark.parametrize("sop_class, field", [
    (FILM_BOX, 0x0110),                  # a film box has no N-GET
    (FILM_SESSION.encode() + b" ", 0x0150),  # a blank pad is no print class
    ("1.2.840.10008.5.1.1", 0x0150),     # shorter than 22 bytes
])
def test_requests_no_print_class_takes_end_the_association(printer, sop_class, field):
    peer = PrintRequester(printer.port, [(GRAYSCALE_META, [IMPLICIT_LITTLE])])
    film_session(peer, 1)
    peer.message_id += 2
    peer._send(1, command_set([((0, 0x0003), sop_class), ((0, 0x0100), field),
                               ((0, 0x0110), peer.message_id), ((0, 0x0800), 0x0101),
                               ((0, 0x1001), "1.2.3")]), True)
    assert peer.closed_by_peer()
    assert wait_for(lambda: f"***Client Error: command {field:04x} failed **" in
                    printer.console())


def test_a_printserver_script_sees_every_request_and_takes_the_image(tarvo, processes, free_port,
                                                                     work_folder):
    instance = make_instance(work_folder, free_port())
    with open(instance.ini, "a") as f:
        f.write("\n[lua]\nprintserver = local s = Data.BasicGrayscaleImageSequence; "
                "print('event', command_line, Command.MessageID, Data.NumberOfCopies or '-', "
                "Data.ImageDisplayFormat or '-', s and s[0].Rows or '-')\n")
    server = start_server(tarvo, instance, processes)
    peer = PrintRequester(instance.port, [(GRAYSCALE_META, [IMPLICIT_LITTLE])])
    session = Dataset()
    session.NumberOfCopies = 3
    peer.request(1, [((0, 0x0003), PRINTER), ((0, 0x0100), 0x0110),
                     ((0, 0x1001), "1.2.840.10008.5.1.1.17")])
    answer, _, _ = peer.request(1, [((0, 0x0002), FILM_SESSION), ((0, 0x0100), 0x0140)], session)
    assert us(answer[(0, 0x0900)]) == 0
    (box,) = image_boxes(peer, 1)
    answer, _, _ = image_box_set(peer, 1, box)
    assert us(answer[(0, 0x0900)]) == 0
    peer.release()
    assert not os.path.exists(os.path.join(instance.data, "printer_files", box + ".dcm"))
    console = processes.output(server)
    assert "Print file:" not in console and "Creating Basic Film Session" not in console
    events = re.findall(r"event\t(\S+)\t(\d+)\t(\S*)\t(\S*)\t(\S*)", console)
    # Each request's command and data set: the session's copies, the film box's format and the
    # image box's image, under the would-be file name.
    assert [e[0] for e in events[:3]] == ["gettingprinter", "creatingbasicfilmsession",
                                          "createbasicfilmbox"], console
    assert len({e[1] for e in events}) == 4  # four requests, four message IDs
    assert events[1][2] == "3" and events[2][3] == "STANDARD\\1,1", console
    assert re.fullmatch(r"\S*printer_files/" + re.escape(box) + r"\.dcm", events[3][0])
    assert events[3][4] == "4", console


def test_an_association_writes_only_the_image_boxes_its_film_boxes_made(printer):
    first = PrintRequester(printer.port, [(GRAYSCALE_META, [IMPLICIT_LITTLE])])
    film_session(first, 1)
    answer, made, _ = film_box(first, 1, "STANDARD\\1,2")
    mine_film = text(answer[(0, 0x1000)])
    mine = [item.ReferencedSOPInstanceUID for item in made.ReferencedImageBoxSequence]
    marked = gray_item()
    marked.PixelData = b"\xaa" * 16
    assert us(image_box_set(first, 1, mine[0], item=marked)[0][(0, 0x0900)]) == 0
    written = os.path.join(printer.printer_files, mine[0] + ".dcm")
    before = open(written, "rb").read()

    # A second association, with film boxes of its own, names the first one's boxes and UIDs
    # that no film box made: refused, nothing written.
    second = PrintRequester(printer.port, [(GRAYSCALE_META, [IMPLICIT_LITTLE])])
    film_session(second, 1)
    theirs = image_boxes(second, 1, "STANDARD\\1,1")
    overwrite = gray_item()
    overwrite.PixelData = b"\xbb" * 16
    guessed = mine[0][:-1] + "7"  # a place the film box does not have
    for uid in (mine[0], mine[1], guessed, "1.2.3.4"):
        answer, _, _ = image_box_set(second, 1, uid, item=overwrite)
        assert us(answer[(0, 0x0900)]) == 0x0112, uid
    assert us(image_box_set(second, 1, theirs[0], item=overwrite)[0][(0, 0x0900)]) == 0
    second.release()
    # The first association still fills its other box, until it deletes the film box; then a
    # film box it makes afresh is its only one.
    assert us(image_box_set(first, 1, mine[1])[0][(0, 0x0900)]) == 0
    deleted, _, _ = first.request(1, [((0, 0x0003), FILM_BOX), ((0, 0x0100), 0x0150),
                                      ((0, 0x1001), mine_film.encode())])
    assert us(deleted[(0, 0x0900)]) == 0
    assert us(image_box_set(first, 1, mine[1])[0][(0, 0x0900)]) == 0x0112
    (fresh,) = image_boxes(first, 1)
    assert us(image_box_set(first, 1, fresh)[0][(0, 0x0900)]) == 0
    first.release()
    assert open(written, "rb").read() == before
    assert pydicom.dcmread(written).PixelData == b"\xaa" * 16
    files = sorted(os.path.basename(f)
                   for f in glob.glob(os.path.join(printer.printer_files, "*.dcm")))
    assert files == sorted(f"{uid}.dcm" for uid in (mine[0], mine[1], theirs[0], fresh))
    assert printer.console().count("was not made by a film box of this association") == 5


def encapsulated_item():
    item = gray_item()
    item.PixelData = encapsulate([bytes(range(16))])
    item["PixelData"].VR = "OB"
    item["PixelData"].is_undefined_length = True
    return item


@pytest.mark.parametrize("label, item, status, written_as", [
    # Native pixels labelled compressed are written as what they are.
    (RLE_LOSSLESS, gray_item, 0, EXPLICIT_LITTLE),
    ("1.2.840.10008.1.2.4.50", gray_item, 0, EXPLICIT_LITTLE),
    (None, gray_item, 0, EXPLICIT_LITTLE),
    # Encapsulated pixels keep the compressed syntax they name, or are refused without one.
    (RLE_LOSSLESS, encapsulated_item, 0, RLE_LOSSLESS),
    (None, encapsulated_item, 0x0106, None),
    (IMPLICIT_LITTLE, encapsulated_item, 0x0106, None),
])
def test_the_printed_file_names_the_syntax_its_pixels_are_in(dcmtk, printer, label, item, status,
                                                             written_as):
    peer = PrintRequester(printer.port, [(GRAYSCALE_META, [IMPLICIT_LITTLE])])
    film_session(peer, 1)
    (box,) = image_boxes(peer, 1)
    image = item()
    if label:
        image.add_new(0x00020010, "UI", label)
    answer, _, _ = image_box_set(peer, 1, box, item=image)
    peer.release()
    assert us(answer[(0, 0x0900)]) == status
    path = os.path.join(printer.printer_files, box + ".dcm")
    if written_as is None:
        assert not os.path.exists(path)
        return
    dumped = dcmtk.run("dcmdump", path)
    assert dumped.returncode == 0 and "E:" not in dumped.stdout + dumped.stderr, dumped.stderr
    ds = pydicom.dcmread(path)
    assert ds.file_meta.TransferSyntaxUID == written_as
    if written_as == EXPLICIT_LITTLE:
        assert ds.PixelData == bytes(range(16))


def test_components_answer_on_the_accepted_meta_context(printer):
    # The meta class proposed twice, the first time in a transfer syntax that is refused.
    peer = PrintRequester(printer.port, [(GRAYSCALE_META, ["1.2.3.4.5.6"]),
                                         (GRAYSCALE_META, [IMPLICIT_LITTLE])])
    assert list(peer.accepted) == [3]
    answer, _, context = peer.request(3, [((0, 0x0002), FILM_SESSION), ((0, 0x0100), 0x0140)],
                                      Dataset())
    assert us(answer[(0, 0x0900)]) == 0 and context == 3
    peer.release()
