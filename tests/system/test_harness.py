"""The harness itself: peers start on free ports, talk, and stop when the test ends."""

from helpers.processes import wait_for_port


def test_dcmtk_peers_talk_on_loopback(dcmtk, free_port, processes, work_folder):
    port = free_port()
    store = work_folder / "received"
    store.mkdir()
    listener = dcmtk.start("storescp", "-aet", "HARNESS", "-od", store, port)
    assert wait_for_port(port, process=listener), processes.output(listener)

    echo = dcmtk.run("echoscu", "-aec", "HARNESS", "127.0.0.1", port, timeout=30)
    assert echo.returncode == 0, echo.stdout + echo.stderr

    assert processes.stop(listener) is not None
    assert listener.poll() is not None
