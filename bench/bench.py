"""Measures tarvo against DCMTK's servers on the same machine, in the same run.

Run through scripts/bench (which builds the release program first). Each round starts a
fresh tarvo instance (the shipped configuration, an empty database) and fresh storescp
servers, then runs every workload on each side, tarvo first in even rounds and last in
odd ones. dcmqrscp is loaded once, before the first round, with the CT series and the
first tiny set, and answers the find and move workloads in every round. The table gives
the median of the rounds for each side and their ratio; a side that cannot do a workload
says why instead of giving a figure.
"""

import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import backends  # noqa: E402
import compression  # noqa: E402
import scale  # noqa: E402
import generate  # noqa: E402
import printing  # noqa: E402
import paired  # noqa: E402
import workloads  # noqa: E402
from servers import DcmQRSCP, NotAvailable, StoreSCP, Tarvo  # noqa: E402
from workloads import WorkFailed  # noqa: E402

ROOT = os.path.dirname(HERE)
PEAK_MEMORY_GOAL_MIB = 64
LARGE_MEMORY_GOAL = 1.3  # peak memory, as a multiple of the large object's size
PEER_MODES = {"storescp": None, "storescp --fork": "--fork",
              "storescp --bit-preserving": "--bit-preserving",
              "storescp --fork --bit-preserving": "--fork --bit-preserving"}


def parse_arguments():
    parser = argparse.ArgumentParser(prog="scripts/bench", description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds (default 5)")
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "release", "tarvo"),
                        help="the tarvo program (default build/release/tarvo)")
    parser.add_argument("--database", choices=sorted(backends.KINDS), default="sqlite",
                        help="tarvo's database back end (default sqlite, the shipped one)")
    parser.add_argument("--data", help="keep the generated objects in this folder and reuse "
                        "them next time (default: a temporary folder)")
    parser.add_argument("--work", help="keep the servers' folders and logs here (default: a "
                        "temporary folder, removed at the end)")
    parser.add_argument("--only", help="comma-separated workload keys to run: " +
                        ", ".join(w.key for w in workloads.ALL + paired.ALL))
    parser.add_argument("--large", action="store_true",
                        help="also store and retrieve one 500 MB multi-frame object")
    parser.add_argument("--codecs", action="store_true",
                        help="also time each compression mode beside DCMTK's tools")
    parser.add_argument("--scale", action="store_true",
                        help="also compare tarvo holding 1,000,000 image rows with a nearly "
                        "empty tarvo (SQLite)")
    parser.add_argument("--wrap", help="run the tarvo server under this command (for a "
                        "diagnosis, e.g. eatmydata; it must exec the program in place so "
                        "that the memory figure stays tarvo's)")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--markdown", help="also write the table, as Markdown, to this file")
    return parser.parse_args()


def load_dcmqrscp(server, data, manifest, log):
    """Sends the CT series and the first tiny set to dcmqrscp, untimed."""
    for folder in ("ct", "tinya"):
        code, output, _ = workloads.client(
            ["storescu", "-v", *workloads.address(server, folder), "+sd",
             os.path.join(data, folder)], log)
        count = output.count("Received Store Response (Success)")
        if code != 0 or count != manifest[folder]["images"]:
            raise SystemExit(f"bench: loading dcmqrscp failed ({count} stored): "
                             f"{workloads.first_error(output)}")


class Results:
    def __init__(self):
        self.times = {}  # workload key -> side -> seconds of each round
        self.unavailable = {}  # workload key -> why tarvo's side cannot run; "*" for all
        self.unavailable_sides = {}  # paired workload key -> side -> why it cannot run
        self.memory = {}  # group -> side -> peak KiB of each round

    def add(self, key, side, seconds):
        self.times.setdefault(key, {}).setdefault(side, []).append(seconds)

    def add_memory(self, group, side, kib):
        if kib:
            self.memory.setdefault(group, {}).setdefault(side, []).append(kib)

    def median_ms(self, key, side):
        values = self.times.get(key, {}).get(side)
        return statistics.median(values) * 1000 if values else None

    def peak_mib(self, group, side):
        values = self.memory.get(group, {}).get(side)
        return max(values) / 1024 if values else None

    def reason(self, key):
        return self.unavailable.get(key) or self.unavailable.get("*", "")


class Run:
    """What every round shares: the options, folders, data and long-lived servers."""

    def __init__(self, arguments, work, data, manifest, destinations, qr, database):
        self.arguments = arguments
        self.work = work
        self.logs = os.path.join(work, "logs")
        self.data = data
        self.manifest = manifest
        self.destinations = destinations
        self.qr = qr
        self.database = database
        self.results = Results()


def run_side(workload, side, server, results):
    if side == "tarvo" and workload.key in results.unavailable:
        return
    try:
        if server is None:
            raise NotAvailable(results.reason("*") or "not started")
        value = workload.run(server)
        for key, seconds in (value if isinstance(value, dict) else {workload.key: value}).items():
            results.add(key, side, seconds)
    except (NotAvailable, WorkFailed) as error:
        if side != "tarvo":
            raise SystemExit(f"bench: {side} failed at {workload.key}: {error}")
        results.unavailable[workload.key] = str(error)


def start_tarvo(run, folder):
    try:
        tarvo = Tarvo(folder, run.arguments.program, os.path.join(ROOT, "config"),
                      run.destinations, run.database.fresh(folder))
        tarvo.wrapper = run.arguments.wrap.split() if run.arguments.wrap else []
        return tarvo.start()
    except NotAvailable as error:
        run.results.unavailable.setdefault("*", str(error))
        return None


def tarvo_factory(run):
    """Makes and starts a fresh tarvo instance for a paired workload's side."""

    def make(folder, settings, sections, map_lines=(), folders=(), port_setting=None):
        instance = os.path.join(folder, "tarvo")
        tarvo = Tarvo(instance, run.arguments.program, os.path.join(ROOT, "config"),
                      run.destinations, {**run.database.fresh(instance), **settings})
        if port_setting:  # the instance's port, written into dicom.ini under this key too
            tarvo.settings[port_setting] = str(tarvo.port)
        tarvo.wrapper = run.arguments.wrap.split() if run.arguments.wrap else []
        tarvo.sections, tarvo.map_lines, tarvo.folders = sections, map_lines, folders
        return tarvo.start()
    return make


def one_round(number, group, everything, run):
    """Runs the workloads of `group` once on every side, on fresh servers."""
    folder = os.path.join(run.work, f"round{number}-{group}")
    chosen = [w for w in everything if not isinstance(w, paired.Paired)]
    for workload in everything:
        if isinstance(workload, paired.Paired):
            paired.run_round(workload, number, folder, tarvo_factory(run), run.results)
    if not chosen:
        if not run.arguments.work:
            shutil.rmtree(folder, ignore_errors=True)
        return
    wanted = {side for w in chosen for side in (w.peer, w.floor) if side}
    peers = {side: StoreSCP(os.path.join(folder, side.replace("storescp", "").replace(
        " --", "-").strip("- ") or "plain"), PEER_MODES[side])
        for side in PEER_MODES if side in wanted}
    if "dcmprscp" in wanted:
        peers["dcmprscp"] = printing.DcmPrSCP(os.path.join(folder, "dcmprscp"))
    tarvo = start_tarvo(run, os.path.join(folder, "tarvo"))
    try:
        for peer in peers.values():
            peer.start()
        peers["dcmqrscp"] = run.qr
        stored = {w.folder for w in chosen if isinstance(w, workloads.Store)}
        for data_set in sorted({d for w in chosen for d in w.needs} - stored):
            if tarvo and data_set != "large":
                try:
                    workloads.preload(tarvo, data_set, run.data, run.manifest, run.logs)
                except WorkFailed as error:
                    run.results.unavailable.setdefault("*", f"loading {data_set}: {error}")
        for workload in chosen:
            sides = [side for side in (workload.peer, workload.floor) if side]
            order = ["tarvo", *sides] if number % 2 == 0 else [*sides, "tarvo"]
            for side in order:
                run_side(workload, side, tarvo if side == "tarvo" else peers[side],
                         run.results)
        if tarvo:
            run.results.add_memory(group, "tarvo", tarvo.peak_rss_kib())
        if "storescp" in peers:
            run.results.add_memory(group, "storescp", peers["storescp"].peak_rss_kib())
    finally:
        if tarvo:
            tarvo.stop()
        for side, peer in peers.items():
            if side != "dcmqrscp":
                peer.stop()
    if not run.arguments.work:
        shutil.rmtree(folder, ignore_errors=True)


def time_rows(chosen, results):
    rows = []
    for workload in chosen:
        tarvo = results.median_ms(workload.key, "tarvo")
        peer = results.median_ms(workload.key, workload.peer) if workload.peer else None
        floor = results.median_ms(workload.key, workload.floor) if workload.floor else None
        row = {"workload": workload.title, "key": workload.key, "peer": workload.peer,
               "peer_ms": peer, "tarvo_ms": tarvo, "goal": workload.goal,
               "floor": workload.floor, "floor_ms": floor}
        if tarvo is None:
            row["unavailable"] = results.reason(workload.key)
        elif peer is not None:
            # A store row is judged against its floor, the peer that writes what arrives and
            # keeps no index; the plain peer is shown beside it.
            judged = floor if floor else peer
            row["ratio"] = tarvo / judged
            if floor:
                row["peer_ratio"] = tarvo / peer
            if workload.goal:
                row["verdict"] = "met" if row["ratio"] <= workload.goal else "missed"
        missing = results.unavailable_sides.get(workload.key, {}).get(workload.peer)
        if missing:
            row["peer_unavailable"] = missing
        rows.append(row)
        for key, title in workload.extra_rows:
            extra = {"workload": title, "key": key, "peer": workload.peer, "goal": None,
                     "floor": None, "floor_ms": None, "tarvo_ms": results.median_ms(key, "tarvo"),
                     "peer_ms": results.median_ms(key, workload.peer)}
            if extra["tarvo_ms"] is None:
                extra["unavailable"] = row.get("unavailable", "no figure")
            elif extra["peer_ms"]:
                extra["ratio"] = extra["tarvo_ms"] / extra["peer_ms"]
            rows.append(extra)
    return rows


def memory_rows(results, manifest, large):
    rows = [{"workload": "peak memory over all of the above", "key": "memory",
             "tarvo_mib": results.peak_mib("main", "tarvo"),
             "peer": "storescp", "peer_mib": results.peak_mib("main", "storescp"),
             "goal_mib": PEAK_MEMORY_GOAL_MIB}]
    if large:
        size = manifest["large"]["bytes"] / 2**20
        rows.append({"workload": "peak memory, storing then retrieving the 500 MB object",
                     "key": "memory_large", "tarvo_mib": results.peak_mib("large", "tarvo"),
                     "peer": "storescp", "peer_mib": results.peak_mib("large", "storescp"),
                     "goal_mib": LARGE_MEMORY_GOAL * size, "object_mib": size})
    for row in rows:
        if row["tarvo_mib"] is not None:
            row["verdict"] = "met" if row["tarvo_mib"] <= row["goal_mib"] else "missed"
        else:
            row["unavailable"] = results.reason("*") or "no figure"
        if results.unavailable and row["tarvo_mib"] is not None:
            row["note"] = "over the workloads that tarvo could run"
    return rows


def fmt(value, unit=""):
    if value is None:
        return "-"
    return f"{value:.1f}{unit}" if value < 100 else f"{value:.0f}{unit}"


def print_table(rows, memory):
    header = (f"{'workload':<56} {'tarvo':>10}  {'peer':<25} {'peer':>9} {'ratio':>6}"
              f" {'goal':>7}  {'verdict':<7}  floor")
    print(header)
    print("-" * len(header))
    for row in rows:
        floor = f"{fmt(row['floor_ms'], ' ms')} ({row['floor']})" if row["floor_ms"] else ""
        if "peer_ratio" in row:
            floor += f"; {row['peer_ratio']:.2f} x {row['peer']}"
        ratio = f"{row['ratio']:6.2f}" if "ratio" in row else f"{'':6}"
        goal = f"{row['goal']} x" if row["goal"] else ""
        tarvo = fmt(row["tarvo_ms"], " ms") if "unavailable" not in row else "-"
        print(f"{row['workload']:<56} {tarvo:>10}  {row['peer'] or '':<25}"
              f" {fmt(row['peer_ms'], ' ms'):>9} {ratio} {goal:>7}  {row.get('verdict', ''):<7}"
              f"  {floor}")
        if "unavailable" in row:
            print(f"    tarvo: not available ({row['unavailable'][:150]})")
        if "peer_unavailable" in row:
            print(f"    {row['peer']}: not available ({row['peer_unavailable'][:150]})")
    for row in memory:
        tarvo = fmt(row["tarvo_mib"], " MiB")
        print(f"{row['workload']:<56} {tarvo:>10}  {row['peer']:<25}"
              f" {fmt(row['peer_mib'], ' MiB'):>9} {'':6} {fmt(row['goal_mib'], ' MiB'):>7}"
              f"  {row.get('verdict', '')}")
        if "unavailable" in row:
            print("    tarvo: not available")
        elif "note" in row:
            print(f"    ({row['note']})")


def markdown(rows, memory):
    lines = ["| workload | tarvo | peer | peer | ratio | goal | verdict | floor (the ratio's side) |",
             "|---|---:|---|---:|---:|---:|---|---:|"]
    for row in rows:
        floor = f"{fmt(row['floor_ms'], ' ms')} ({row['floor']})" if row["floor_ms"] else ""
        if "peer_ratio" in row:
            floor += f"; {row['peer_ratio']:.2f} x {row['peer']}"
        tarvo = "not available" if "unavailable" in row else fmt(row["tarvo_ms"], " ms")
        peer_ms = fmt(row['peer_ms'], ' ms') if row['peer'] else ''
        if "peer_unavailable" in row:
            peer_ms = "not available"
        ratio = f"{row['ratio']:.2f}" if "ratio" in row else ""
        goal = f"{row['goal']} x" if row["goal"] else ""
        lines.append(f"| {row['workload']} | {tarvo} | {row['peer'] or ''} |"
                     f" {peer_ms} | {ratio} | {goal} |"
                     f" {row.get('verdict', '')} | {floor} |")
    for row in memory:
        tarvo = "not available" if "unavailable" in row else fmt(row["tarvo_mib"], " MiB")
        lines.append(f"| {row['workload']} | {tarvo} | {row['peer']} |"
                     f" {fmt(row['peer_mib'], ' MiB')} | | {fmt(row['goal_mib'], ' MiB')} |"
                     f" {row.get('verdict', '')} | |")
    return "\n".join(lines) + "\n"


def machine():
    version = subprocess.run(["storescp", "--version"], capture_output=True, text=True)
    return {"cores": os.cpu_count(), "kernel": platform.release(),
            "dcmtk": version.stdout.splitlines()[0].strip("$ ").strip()}


def choose(arguments):
    everything = workloads.ALL + paired.ALL
    chosen = everything
    if arguments.only:
        keys = arguments.only.split(",")
        chosen = [w for w in everything if w.key in keys]
        if len(chosen) != len(keys):
            raise SystemExit(f"bench: unknown workload in {arguments.only}")
    return chosen


def main():
    arguments = parse_arguments()
    chosen_classes = choose(arguments)
    work = arguments.work or tempfile.mkdtemp(prefix="tarvo-bench-")
    logs = os.path.join(work, "logs")
    os.makedirs(logs, exist_ok=True)
    data = arguments.data or os.path.join(work, "data")
    started = time.monotonic()
    print(f"bench: making data in {data}", flush=True)
    manifest = generate.generate(data, large=arguments.large, codec=arguments.codecs)
    chosen = [w(data, manifest, logs) for w in chosen_classes]
    large = [w(data, manifest, logs) for w in workloads.LARGE] if arguments.large else []
    destination = StoreSCP(os.path.join(work, "ignore"), "--ignore")
    destinations = {workloads.MOVE_DESTINATION: destination.port}
    for workload in chosen + large:
        workload.destination = destination
    qr = DcmQRSCP(os.path.join(work, "dcmqrscp"), destinations)
    database = backends.make(arguments.database, os.path.join(work, "database"))
    run = Run(arguments, work, data, manifest, destinations, qr, database)
    codecs = (compression.Codecs(arguments.program, os.path.join(ROOT, "config"), data,
                                 manifest, work) if arguments.codecs else None)
    scaled = (scale.Scale(arguments.program, os.path.join(ROOT, "config"), data, manifest, logs,
                          work, destinations) if arguments.scale else None)
    try:
        destination.start()
        if any(w.peer == "dcmqrscp" for w in chosen):
            qr.start()
            print("bench: loading dcmqrscp", flush=True)
            load_dcmqrscp(qr, data, manifest, os.path.join(logs, "load.log"))
        database.start()
        for number in range(arguments.rounds):
            print(f"bench: round {number + 1} of {arguments.rounds}", flush=True)
            one_round(number, "main", chosen, run)
            if large:
                one_round(number, "large", large, run)
            if codecs:
                codecs.round(number)
            if scaled:
                scaled.round(number)
    except NotAvailable as error:
        raise SystemExit(f"bench: {error}")
    finally:
        database.stop()
        qr.stop()
        destination.stop()
    m = machine()
    wrapped = f" under {arguments.wrap}" if arguments.wrap else ""
    print(f"\nmedians of {arguments.rounds} interleaved rounds; tarvo{wrapped} on "
          f"{arguments.database}; {m['cores']} cores; {m['dcmtk']}; "
          f"{time.monotonic() - started:.0f} s in all\n")
    rows = time_rows(chosen + large, run.results)
    memory = memory_rows(run.results, manifest, bool(large))
    print_table(rows, memory)
    codec_rows = codecs.rows(statistics.median) if codecs else []
    if codecs:
        print()
        compression.print_rows(codec_rows)
    scale_rows = scaled.report(statistics.median) if scaled else []
    if scaled:
        print()
        scale.print_rows(scale_rows, scaled.rows)
    if arguments.json:
        with open(arguments.json, "w") as file:
            json.dump({"rows": rows, "memory": memory, "codecs": codec_rows, "scale": scale_rows,
                       "rounds": arguments.rounds, "database": arguments.database,
                       "machine": m}, file, indent=1)
    if arguments.markdown:
        with open(arguments.markdown, "w") as file:
            file.write(markdown(rows, memory))
            if codecs:
                file.write("\n" + compression.markdown_rows(codec_rows))
            if scaled:
                file.write("\n" + scale.markdown_rows(scale_rows, scaled.rows))
    if arguments.work:
        print(f"\nbench: servers' folders and client logs kept in {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
