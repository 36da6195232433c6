"""tarvo's print client (driven by tests/tools/print/printclient) against DCMTK's print server
dcmprscp, and against tarvo's own print server."""

import glob
import os
import re
import subprocess

import pydicom
import pytest

from helpers.instance import make_instance, start_server
from helpers.print_peer import write_print_config
from helpers.processes import wait_for_port
from test_print_server import make_image

pytestmark = pytest.mark.skipif(not os.path.exists("/usr/bin/dcmprscp"),
                                reason="DCMTK's print server is not installed")


def dcmprscp_entry(port, media="PAPER\\CLEAR FILM\\BLUE FILM"):
    # The landscape forms (4,3) too: dcmprscp checks a format against the orientation.
    return dict(Aetitle="PRINTSCP", Description="dcmprscp", Hostname="localhost", Port=port,
                Type="LOCALPRINTER", BorderDensity="150\\20\\BLACK\\WHITE",
                DisableNewVRs="false", DisplayFormat="1,1\\1,2\\2,1\\2,2\\3,3\\3,4\\4,3",
                EmptyImageDensity="20\\BLACK\\WHITE", FilmDestination="MAGAZINE\\PROCESSOR",
                FilmSizeID="8INX10IN\\14INX17IN", ImplicitOnly="false",
                MagnificationType="REPLICATE\\BILINEAR\\CUBIC\\NONE", MaxDensity=320,
                MaxPDU=32768, MediumType=media, MinDensity=20,
                OmitSOPClassUIDFromCreateResponse="false", PresentationLUTMatchRequired="false",
                PresentationLUTinFilmSession="false", ResolutionID="STANDARD\\HIGH",
                SmoothingType="NONE", Supports12Bit="true", SupportsDecimateCrop="false",
                SupportsImageSize="false", SupportsPresentationLUT="false", SupportsTrim="false")


@pytest.fixture
def client(build_dir, free_port, work_folder):
    """An instance folder for the client with PRINTSCP (a free port) and the instance itself as TARVOPRINT in its map."""
    tool = build_dir / "tests" / "tools" / "print" / "printclient"
    if not tool.exists():
        pytest.skip(f"{tool} is not built")
    instance = make_instance(work_folder, free_port(), settings={"MyACRNema": "CLIENT"})
    instance.scp_port = free_port()
    with open(os.path.join(instance.folder, "acrnema.map"), "a") as f:
        f.write(f"\nPRINTSCP 127.0.0.1 {instance.scp_port} un\n"
                f"TARVOPRINT 127.0.0.1 {instance.port} un\n"
                f"SILENT 127.0.0.1 {free_port()} un\n")

    def run(printer, *files, options=None, target=None):
        argv = [str(tool), "-w", instance.folder, "-p", printer]
        if options is not None:
            argv += ["-o", options]
        if target is not None:
            argv += ["-t", target]
        return subprocess.run(argv + [str(f) for f in files], capture_output=True, text=True,
                              timeout=120, cwd=instance.folder)

    instance.run = run
    return instance


@pytest.fixture
def dcmprscp(dcmtk, client, work_folder):
    def start(**entry):
        folder = work_folder / "dcmprscp"
        config = str(work_folder / "dcmprscp.cfg")
        write_print_config(config, str(folder),
                           {"PRINTSCP": dcmprscp_entry(client.scp_port, **entry)})
        server = dcmtk.start("dcmprscp", "-c", config, "-p", "PRINTSCP")
        assert wait_for_port(client.scp_port, process=server)
        server.database = folder / "database"
        return server
    return start


def images(work_folder, count):
    return [make_image(work_folder / f"source{i}.dcm", 12 if i % 2 else 8, 10 + i)
            for i in range(count)]


def stored_prints(database):
    out = []
    for name in sorted(glob.glob(str(database / "SP_*.dcm"))):
        box = pydicom.dcmread(name).FilmBoxContentSequence[0]
        out.append((box.ImageDisplayFormat, box.FilmOrientation))
    return sorted(out)


def test_five_images_make_two_films(client, dcmprscp, work_folder):
    server = dcmprscp()
    sources = images(work_folder, 5)
    result = client.run("PRINTSCP", *sources, target="7")
    assert result.returncode == 0, result.stdout + result.stderr
    assert stored_prints(server.database) == [("STANDARD\\2,2", "PORTRAIT")] * 2
    printed = sorted(pydicom.dcmread(f).PixelData
                     for f in glob.glob(str(server.database / "HG_*.dcm")))
    assert printed == sorted(pydicom.dcmread(f).PixelData for f in sources)
    progress = re.findall(r"(?m)^Process=7.*$", result.stdout)
    currents = [int(m) for m in re.findall(r"Current=(\d+)", " ".join(progress))]
    assert progress[0] == "Process=7, Type='dicomprint', Active=1"
    assert currents == [0, 0, 1, 2, 3, 4, 4]
    assert progress[-1] == "Process=7 Type='dicomprint', Active=0"
    assert "FPC: 1.2.840.10008.1.2" in result.stdout


@pytest.mark.parametrize("count, options, expected", [
    (2, None, [("STANDARD\\1,2", "PORTRAIT")]),
    (2, "ImageDisplayFormat=STANDARD\\3,4;FilmOrientation=LANDSCAPE",
     [("STANDARD\\3,4", "LANDSCAPE")]),
])
def test_display_format_and_options(client, dcmprscp, work_folder, count, options, expected):
    server = dcmprscp()
    result = client.run("PRINTSCP", *images(work_folder, count), options=options)
    assert result.returncode == 0, result.stdout + result.stderr
    assert stored_prints(server.database) == expected


def test_unreachable_printers(client, work_folder):
    source = images(work_folder, 1)
    unknown = client.run("NOSUCHAE", *source, target="9")
    assert unknown.returncode == 1 and "Process=9" not in unknown.stdout
    silent = client.run("SILENT", *source, target="9")
    assert silent.returncode == 1
    assert "Process=9 Error='DCM_E_PRINT_CONNECT' Type='dicomprint', Active=0" in silent.stdout


def test_a_format_without_places_fails_before_the_first_film(client, dcmprscp, work_folder):
    server = dcmprscp()
    result = client.run("PRINTSCP", *images(work_folder, 2),
                        options="ImageDisplayFormat=STANDARD\\0,1", target="4")
    assert result.returncode == 2, result.stdout
    assert "Process=4, Error='DCM_E_PRINT_FILM'" in result.stdout
    assert not glob.glob(str(server.database / "SP_*.dcm"))


def test_refused_medium_fails_the_print(client, dcmprscp, work_folder):
    dcmprscp(media="PAPER\\CLEAR FILM")
    result = client.run("PRINTSCP", *images(work_folder, 1), target="5")
    assert result.returncode == 2, result.stdout
    assert "StandardFilm::WriteCreate Msg = Invalid Attribute Value" in result.stdout
    assert "Process=5, Error='DCM_E_PRINT_FILM'" in result.stdout


def test_round_trip_to_tarvo_keeps_only_the_image(tarvo, client, processes, dcmtk, work_folder):
    start_server(tarvo, client, processes)
    plain = make_image(work_folder / "plain.dcm", 8, 21, PatientName="Secret^Name",
                       PatientID="SECRET")
    compressed = str(work_folder / "compressed.dcm")
    made = dcmtk.run("dcmcjpeg", "+e1", make_image(work_folder / "to_compress.dcm", 8, 22),
                     compressed)
    assert made.returncode == 0, made.stderr
    result = client.run("TARVOPRINT", plain, compressed)
    assert result.returncode == 0, result.stdout + result.stderr
    files = glob.glob(os.path.join(client.data, "printer_files", "*.dcm"))
    assert len(files) == 2
    wanted = {0x00280002, 0x00280004, 0x00280010, 0x00280011, 0x00280034, 0x00280100,
              0x00280101, 0x00280102, 0x00280103, 0x7FE00010}
    expected = sorted(pydicom.dcmread(f).PixelData
                      for f in (plain, str(work_folder / "to_compress.dcm")))
    written = [pydicom.dcmread(f) for f in files]
    for ds in written:
        # Group lengths are the file writer's own.
        assert {int(element.tag) for element in ds if element.tag.element} <= wanted
        assert "PatientName" not in ds and 0x00091010 not in ds
    assert sorted(ds.PixelData for ds in written) == expected
