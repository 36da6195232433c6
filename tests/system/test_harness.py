"""The harness itself: peers start on free ports, talk, and stop when the test ends."""

import os
import subprocess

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


def test_database_servers_take_logins(postgres_server, mariadb_server):
    pg = postgres_server
    answer = subprocess.run(
        ["psql", "-h", pg.host, "-p", str(pg.port), "-U", pg.user, "-d", pg.database, "-tAc",
         "SELECT 40 + 2"], env=dict(os.environ, PGPASSWORD=pg.password), capture_output=True,
        text=True, timeout=30)
    assert answer.stdout.strip() == "42", answer.stderr

    maria = mariadb_server
    answer = subprocess.run(
        ["mariadb", "--no-defaults", "-h", maria.host, "-P", str(maria.port), "-u", maria.user,
         "-p" + maria.password, maria.database, "-N", "-e", "SELECT 40 + 2"],
        capture_output=True, text=True, timeout=30)
    assert answer.stdout.strip() == "42", answer.stderr
