"""A server instance for system tests: a copy of config/ in a fresh folder whose dicom.ini
names absolute paths, on one of the five database back ends, with the means to run the
program on it and to read its tables from outside."""

import csv
import io
import os
import re
import shutil
import sqlite3
import subprocess
from types import SimpleNamespace

from helpers.processes import wait_for_port

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))

BACK_ENDS = ("sqlite", "dbase", "odbc", "postgres", "mariadb")


def _set_keys(text, values):
    """Sets each key of `values` in the main section: replaced where it stands, else added."""
    for key, value in values.items():
        text, count = re.subn(rf"(?mi)^{key}\s*=.*$", f"{key} = {value}", text)
        if count == 0:
            text = text.replace("[sscscp]\n", f"[sscscp]\n{key} = {value}\n", 1)
    return text


def make_instance(folder, port, back_end="sqlite", server=None, settings=None):
    """An instance in `folder`/inst. `server` is the DatabaseServer of the postgres and
    mariadb back ends; `settings` are further main-section keys."""
    folder = os.path.join(str(folder), "inst")
    shutil.copytree(os.path.join(SOURCE_DIR, "config"), folder)
    data = os.path.join(folder, "data")
    os.makedirs(data, exist_ok=True)
    env = dict(os.environ)
    keys = {"MAGDevice0": data + "/", "TCPPort": str(port)}
    database = None
    if back_end == "sqlite":
        # Beside the device folder, as the shipped configuration keeps it.
        os.makedirs(os.path.join(folder, "db"), exist_ok=True)
        database = os.path.join(folder, "db", "tarvo.db")
        keys.update(SqLite="1", SQLServer=database)
    elif back_end == "dbase":
        database = os.path.join(folder, "dbf")
        os.makedirs(database)
        keys.update(SqLite="0", SQLServer=database + "/")
    elif back_end == "odbc":
        database = os.path.join(folder, "odbc.db")
        odbc_ini = os.path.join(folder, "odbc.ini")
        with open(odbc_ini, "w") as f:
            f.write(f"[tarvo_test]\nDriver=SQLite3\nDatabase={database}\nTimeout=60000\n")
        env["ODBCINI"] = odbc_ini
        keys.update(SqLite="0", SQLServer="tarvo_test")
    else:
        keys.update(SqLite="0", SQLServer=server.database, Username=server.user,
                    Password=server.password, SQLHost=f"127.0.0.1:{server.port}")
        keys["Postgres" if back_end == "postgres" else "Mysql"] = "1"
    keys.update(settings or {})
    if server is not None:
        # The server's database is shared by the tests of a run, and -i keeps a worklist that
        # holds rows: the worklist an earlier test filled goes, as a fresh SQLite file has none.
        # (A server that does not answer, for the tests of a refused connection, has none.)
        try:
            _server_sql(server, back_end,
                        f"DROP TABLE IF EXISTS {keys.get('WorkListTableName', 'DICOMWorkList')}")
        except subprocess.CalledProcessError:
            pass
    ini = os.path.join(folder, "dicom.ini")
    with open(ini) as f:
        text = f.read()
    with open(ini, "w") as f:
        f.write(_set_keys(text, keys))
    return SimpleNamespace(folder=folder, ini=ini, data=data, port=port, back_end=back_end,
                           server=server, database=database, env=env)


def _server_sql(server, kind, statement):
    """Runs `statement` with the postgres or mariadb server's own client; its output, one
    tab-separated line a row."""
    if kind == "postgres":
        run = subprocess.run(
            ["psql", "-h", "127.0.0.1", "-p", str(server.port), "-U", server.user, "-d",
             server.database, "-A", "-t", "-F", "\t", "-c", statement],
            env=dict(os.environ, PGPASSWORD=server.password), capture_output=True, text=True,
            timeout=30, check=True)
    else:
        run = subprocess.run(
            ["mysql", "--no-defaults", "-h", "127.0.0.1", "-P", str(server.port), "-u",
             server.user, f"-p{server.password}", "-B", "-N", server.database, "-e", statement],
            capture_output=True, text=True, timeout=30, check=True)
    return run.stdout


def run_tarvo(tarvo, instance, *options, timeout=60):
    return subprocess.run([str(tarvo), f"-w{instance.folder}", *options], capture_output=True,
                          text=True, timeout=timeout, cwd=instance.folder, env=instance.env)


def start_server(tarvo, instance, processes, log_option="-v", wait=True):
    server = processes.start([tarvo, f"-w{instance.folder}", log_option], cwd=instance.folder,
                             env=instance.env)
    if wait:
        assert wait_for_port(instance.port, process=server), processes.output(server)
    return server


def rows(instance, table, columns="*"):
    """The rows of `table` as tuples of text (None for NULL), read with the back end's own
    client, never through the program."""
    kind = instance.back_end
    if kind in ("sqlite", "odbc"):
        with sqlite3.connect(instance.database) as db:
            return [tuple(None if v is None else str(v) for v in row)
                    for row in db.execute(f"SELECT {columns} FROM {table}")]
    if kind == "dbase":
        import dbfread
        name = next(n for n in os.listdir(instance.database) if n.lower() == table.lower() + ".dbf")
        table_file = dbfread.DBF(os.path.join(instance.database, name), encoding="latin-1",
                                 char_decode_errors="replace")
        wanted = None if columns == "*" else [c.strip().lower() for c in columns.split(",")]
        out = []
        for record in table_file:
            fields = {k.lower(): v for k, v in record.items()}
            values = fields.values() if wanted is None else [fields[c] for c in wanted]
            out.append(tuple(None if v is None else str(v).rstrip() for v in values))
        return out
    text = _server_sql(instance.server, kind, f"SELECT {columns} FROM {table}")
    reader = csv.reader(io.StringIO(text), delimiter="\t", quoting=csv.QUOTE_NONE)
    return [tuple(None if v in ("", "NULL") else v for v in row) for row in reader if row]
