"""How C-FIND keys match and what the answers declare, judged from outside with findscu and
pydicom over names in several character sets: patterns compare bytes and fold only the
letters A to Z, bytes of ISO 2022 two-byte characters are never wildcards, a multi-valued
ModalitiesInStudy key matches any of its values, a time range's end takes in the whole unit
it names, and an answer carries the character set of the object its values came from; on
each database back end that has SQL of its own."""

import os

import pydicom
import pytest
from pydicom.dataset import Dataset

from helpers.instance import make_instance, run_tarvo, start_server
from helpers.store_peers import make_image, store

SERVER_BACK_ENDS = ("sqlite", "postgres", "mariadb")

# (patient ID, Specific Character Set, patient name as bytes, modality, study time)
PATIENTS = [
    ("LAT1", "ISO_IR 100", b"M\xfcller^Hans", "CT", "083000"),
    ("LAT2", "ISO_IR 100", b"M\xdcLLER^HANS", "MR", "090000"),
    ("CYR1", "ISO_IR 144", b"\xb8\xd2\xd0\xdd\xde\xd2^\xb8\xd2\xd0\xdd", "US", "075959"),
    # ISO 2022 IR 87: "oka" holds the two-byte character 0x242A ('$*'), "aika" does not.
    ("JIS1", "\\ISO 2022 IR 87", b"\x1b$B$*$+\x1b(B", "CT", "083000.5"),
    ("JIS2", "\\ISO 2022 IR 87", b"\x1b$B$\"$$$+\x1b(B", "NM", "080000"),
    ("ASC1", None, b"Smith^John", "XA", "0830"),
]


def patient_image(folder, n, patient, charset, name, modality, time):
    study = f"1.2.826.0.1.3.11.{n}"
    path = make_image(str(folder / f"m{n}.dcm"), patient, study, study + ".1", 1)
    ds = pydicom.dcmread(path)
    if charset:
        ds.add_new(0x00080005, "CS", charset)
    ds.add_new(0x00100010, "PN", name)
    ds.Modality = modality
    ds.StudyTime = time
    ds.save_as(path)
    return path


def find(dcmtk, instance, folder, keys, charset=None, level="STUDY"):
    """The patient IDs of the answers to `keys` (name: bytes or text) at `level` (STUDY by
    default; PATIENT in the patient root model, the others in the study root), and the
    answers themselves."""
    query = Dataset()
    query.QueryRetrieveLevel = level
    query.PatientID = ""
    if level != "PATIENT":
        query.StudyInstanceUID = ""
    if level in ("SERIES", "IMAGE"):
        query.SeriesInstanceUID = ""
    if level == "IMAGE":
        query.SOPInstanceUID = ""
    if charset:
        query.add_new(0x00080005, "CS", charset)
    for keyword, value in keys.items():
        tag = pydicom.datadict.tag_for_keyword(keyword)
        vr = pydicom.datadict.dictionary_VR(tag)
        # A number's key is sent as text: "*" is no number, and the server matches by tag.
        query.add_new(tag, "CS" if vr in ("IS", "DS") else vr, value)
    out = folder / f"answers{len(os.listdir(folder))}"
    out.mkdir()
    query_file = str(out) + ".dcm"
    query.is_little_endian, query.is_implicit_VR = True, False
    pydicom.filewriter.dcmwrite(query_file, query, write_like_original=True)
    model = "-P" if level == "PATIENT" else "-S"
    run = dcmtk.run("findscu", model, "-X", "-od", str(out), "-aec", "TARVO", "127.0.0.1",
                    str(instance.port), query_file, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    answers = [pydicom.dcmread(str(out / name)) for name in sorted(os.listdir(out))]
    return sorted(str(a.PatientID) for a in answers), answers


@pytest.fixture
def matching(request, tarvo, work_folder, free_port, processes, dcmtk):
    def make(back_end):
        server = None
        if back_end != "sqlite":
            server = request.getfixturevalue(f"{back_end}_server")
        instance = make_instance(work_folder / back_end, free_port(), back_end, server)
        created = run_tarvo(tarvo, instance, "-i")
        assert created.returncode == 0, created.stdout + created.stderr
        instance.process = start_server(tarvo, instance, processes)
        images = [patient_image(work_folder, n, *p) for n, p in enumerate(PATIENTS)]
        instance.sent = {p[0]: pydicom.dcmread(path) for p, path in zip(PATIENTS, images)}
        acknowledged, _, run = store(dcmtk, instance.port, images)
        assert acknowledged == images, run.stdout + run.stderr
        instance.answers = work_folder / f"answers_{back_end}"
        instance.answers.mkdir()
        return instance

    return make


@pytest.mark.filterwarnings("ignore:Invalid value for VR")  # "*" and blanks in dates, numbers
@pytest.mark.parametrize("back_end", SERVER_BACK_ENDS)
def test_keys_match_as_the_conformance_statement_says(matching, dcmtk, back_end):
    instance = matching(back_end)
    folder = instance.answers

    def ids(keys, charset=None):
        return find(dcmtk, instance, folder, keys, charset)[0]

    # A pattern folds A-Z only: Latin-1 U-umlaut is not u-umlaut, ISO_IR 144 bytes are not
    # each other; plain letters fold on every back end.
    assert ids({"PatientName": b"M\xdcLLER*"}, "ISO_IR 100") == ["LAT2"]
    assert ids({"PatientName": b"m\xfcl*"}, "ISO_IR 100") == ["LAT1"]
    assert ids({"PatientName": b"\xb8\xd2\xf0*"}, "ISO_IR 144") == []
    assert ids({"PatientName": b"\xb8\xd2\xd0*"}, "ISO_IR 144") == ["CYR1"]
    assert ids({"PatientName": "smith*"}) == ["ASC1"]
    if back_end != "mariadb":  # whose collation decides an exact value's case
        assert ids({"PatientName": "smith^john"}) == []  # an exact value heeds case
    # The bytes of a two-byte character are no wildcards, exact or in a pattern.
    assert ids({"PatientName": b"\x1b$B$*$+\x1b(B"}, "\\ISO 2022 IR 87") == ["JIS1"]
    assert ids({"PatientName": b"*\x1b$B$*$+\x1b(B"}, "\\ISO 2022 IR 87") == ["JIS1"]
    # Any of the values of a multi-valued ModalitiesInStudy key.
    assert ids({"ModalitiesInStudy": "CT\\MR"}) == ["JIS1", "LAT1", "LAT2"]
    assert ids({"ModalitiesInStudy": "US"}) == ["CYR1"]
    # A time range's end reaches to the end of the minute (or hour) it names.
    assert ids({"StudyTime": "0800-0830"}) == ["ASC1", "JIS1", "JIS2", "LAT1"]
    assert ids({"StudyTime": "-08"}) == ["ASC1", "CYR1", "JIS1", "JIS2", "LAT1"]
    assert ids({"StudyTime": "0830-"}) == ["ASC1", "JIS1", "LAT1", "LAT2"]
    # "*" alone matches every record, also those that hold no value (none holds one here).
    everyone = sorted(p[0] for p in PATIENTS)
    assert ids({"AccessionNumber": "*"}) == everyone
    assert ids({"StudyDescription": "*", "ModalitiesInStudy": "*"}) == everyone
    # So do "*" and blanks at every level, over columns that hold values and that hold none.
    for level, keys in [("PATIENT", {"PatientSex": "*", "PatientBirthDate": "  "}),
                        ("STUDY", {"ReferringPhysicianName": "  ", "StudyID": "*"}),
                        ("SERIES", {"SeriesDescription": "*", "BodyPartExamined": "  ",
                                    "SeriesNumber": "*"}),
                        ("IMAGE", {"SliceLocation": "*", "NumberOfFrames": "  "})]:
        answered = find(dcmtk, instance, folder, keys, level=level)[0]
        assert answered == everyone, (level, keys)


@pytest.mark.parametrize("back_end", SERVER_BACK_ENDS)
def test_answers_declare_the_character_set_of_their_objects(matching, dcmtk, back_end):
    instance = matching(back_end)
    _, answers = find(dcmtk, instance, instance.answers, {"PatientName": ""})
    by_id = {str(answer.PatientID): answer for answer in answers}
    assert sorted(by_id) == sorted(instance.sent)
    for patient, charset, *_ in PATIENTS:
        answer = by_id[patient]
        declared = answer.get((0x0008, 0x0005))
        if charset is None:
            assert declared is None, patient  # plain ASCII: the default repertoire
            continue
        assert declared is not None, patient
        values = declared.value if declared.VM > 1 else [declared.value]
        assert "\\".join(v or "" for v in values) == charset, patient
        # Read by what the answer declares, the name is the one that was sent.
        assert str(answer.PatientName) == str(instance.sent[patient].PatientName), patient
