"""The server killed (SIGKILL) while it stores, forwards to a peer through an export converter
and imports files dropped into its incoming folder: after each restart no stored image is lost,
every dropped file is either stored or still waiting in the folder, and the work goes on."""

import os
import random
import signal
import threading
import time

import pydicom

from helpers.instance import make_instance, rows, run_tarvo, start_server
from helpers.processes import ProcessGroup, wait_for_port, wait_until
from helpers.store_peers import make_image, store, stored_files


def stored(instance):
    """SOP instance UID -> file of every image row whose file exists."""
    out = {}
    for sop, object_file in rows(instance, "DICOMImages", "SOPInstanc, ObjectFile"):
        path = os.path.join(instance.data, object_file.replace("\\", "/"))
        assert sop not in out, f"two rows for {sop}"
        out[sop] = path
    return out


def archived(instance):
    """The object files of the device, those still waiting in the incoming folder aside."""
    return [p for p in stored_files(instance.data) if "/incoming/" not in p]


def drop(folder, incoming, name, patient, study, number):
    """An image written beside the folder and moved in whole, as a careful sender drops it."""
    made = make_image(os.path.join(folder, name), patient, study, study + ".1", number)
    os.rename(made, os.path.join(incoming, name))
    return f"{study}.1.{number}"


def test_killed_while_forwarding_and_importing_loses_no_stored_image(tarvo, dcmtk, processes,
                                                                     work_folder, free_port):
    sink_port = free_port()
    received = work_folder / "sink"
    received.mkdir()
    sink = dcmtk.start("storescp", "+xa", "-od", str(received), str(sink_port))
    assert wait_for_port(sink_port, process=sink)

    instance = make_instance(work_folder, free_port(), "sqlite", settings={
        "ExportConverters": "1", "ExportConverter0": "forward to SINK",
        "FailHoldOff": "1", "RetryDelay": "2"})
    with open(os.path.join(instance.folder, "acrnema.map"), "a") as f:
        f.write(f"\nSINK  127.0.0.1  {sink_port}  un\n")
    created = run_tarvo(tarvo, instance, "-i")
    assert created.returncode == 0, created.stdout + created.stderr
    incoming = os.path.join(instance.data, "incoming")
    os.makedirs(incoming)
    made = work_folder / "made"
    made.mkdir()
    server = start_server(tarvo, instance, processes)

    chance = random.Random(20251229)
    acknowledged, dropped = set(), {}  # dropped: file name -> SOP instance UID
    interrupted = 0
    for round_number in range(6):
        study = f"1.2.826.0.1.3.40.{round_number}"
        round_folder = made / f"r{round_number}"
        round_folder.mkdir()
        files = [make_image(str(round_folder / f"s{n}.dcm"), "KILL0001", study, study + ".2", n,
                            size=64) for n in range(1, 151)]
        for n in range(1, 21):
            name = f"d{round_number}_{n}.dcm"
            dropped[name] = drop(str(round_folder), incoming, name, "KILL0002",
                                 f"1.2.826.0.1.3.41.{round_number}", n)
        time.sleep(chance.uniform(0.0, 1.0))  # the folder is walked once a second
        result = []
        sender = threading.Thread(target=lambda: result.append(store(dcmtk, instance.port, files)))
        target = len(archived(instance)) + chance.randint(5, 120)
        sender.start()
        # Killed once part of the round is stored, however fast the machine is.
        while sender.is_alive() and len(archived(instance)) < target:
            time.sleep(0.01)
        os.kill(server.pid, signal.SIGKILL)
        server.wait(timeout=10)
        sender.join(timeout=120)
        sent = {str(pydicom.dcmread(p).SOPInstanceUID) for p in result[0][0]}
        acknowledged |= sent
        interrupted += len(sent) < len(files)

        # Nothing acknowledged is lost; each dropped file is stored or still in the folder.
        now = stored(instance)
        assert acknowledged <= set(now), sorted(acknowledged - set(now))
        for sop, path in now.items():
            assert pydicom.dcmread(path).SOPInstanceUID == sop, path
        waiting = set(os.listdir(incoming))
        for name, sop in dropped.items():
            assert sop in now or name in waiting, (name, sop)
        server = start_server(tarvo, instance, processes)
    assert interrupted >= 2, "the kills came after the sends"

    # A last round that is not interrupted is forwarded whole, and the folder empties.
    study = "1.2.826.0.1.3.40.99"
    files = [make_image(str(made / f"last{n}.dcm"), "KILL0001", study, study + ".2", n)
             for n in range(1, 11)]
    last, failed, run = store(dcmtk, instance.port, files)
    assert len(last) == 10 and not failed, run.stdout + run.stderr
    last_sops = {str(pydicom.dcmread(p).SOPInstanceUID) for p in last}

    def forwarded():
        return {str(pydicom.dcmread(str(received / n)).SOPInstanceUID)
                for n in os.listdir(received) if not n.startswith(".")}

    assert wait_until(lambda: last_sops <= forwarded(), 60), ProcessGroup.output(server)
    assert wait_until(lambda: not os.listdir(incoming), 60), os.listdir(incoming)
    final = stored(instance)
    assert acknowledged | last_sops <= set(final)
    assert set(dropped.values()) <= set(final)
    # What reached the peer is what was stored, whole.
    assert forwarded() <= set(final)
    processes.stop(server)
