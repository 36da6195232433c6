"""Measures tarvo against DCMTK's servers on the same machine, in the same run.

Run through scripts/bench (which builds the release program first). Each round starts a
fresh tarvo instance (the shipped configuration, an empty SQLite database) and fresh
storescp servers, then runs every workload on each side, tarvo first in even rounds and
last in odd ones. dcmqrscp is loaded once, before the first round, with the CT series and
the first tiny set, and answers the find and move workloads in every round. The table
gives the median of the rounds for each side and their ratio; a side that cannot do a
workload says why instead of giving a figure.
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

import generate  # noqa: E402
import workloads  # noqa: E402
from servers import DcmQRSCP, NotAvailable, StoreSCP, Tarvo  # noqa: E402
from workloads import WorkFailed  # noqa: E402

ROOT = os.path.dirname(HERE)
PEAK_MEMORY_GOAL_MIB = 64


def parse_arguments():
    parser = argparse.ArgumentParser(prog="scripts/bench", description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds (default 5)")
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "release", "tarvo"),
                        help="the tarvo program (default build/release/tarvo)")
    parser.add_argument("--data", help="keep the generated objects in this folder and reuse "
                        "them next time (default: a temporary folder)")
    parser.add_argument("--work", help="keep the servers' folders and logs here (default: a "
                        "temporary folder, removed at the end)")
    parser.add_argument("--only", help="comma-separated workload keys to run: " +
                        ", ".join(w.key for w in workloads.ALL))
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--markdown", help="also write the table, as Markdown, to this file")
    return parser.parse_args()


def load_dcmqrscp(server, data, manifest, log):
    """Sends the CT series and the first tiny set to dcmqrscp, untimed."""
    for folder in ("ct", "tinya"):
        code, output, _ = workloads.client(
            ["storescu", "-v", *workloads.address(server, folder), "+sd", os.path.join(data, folder)],
            log)
        count = output.count("Received Store Response (Success)")
        if code != 0 or count != manifest[folder]["images"]:
            raise SystemExit(f"bench: loading dcmqrscp failed ({count} stored): "
                             f"{workloads.first_error(output)}")


class Results:
    def __init__(self, chosen):
        self.times = {w.key: {} for w in chosen}
        self.unavailable = {}  # workload key -> reason tarvo's side cannot run
        self.memory = {"tarvo": [], "storescp": []}

    def add(self, key, side, seconds):
        self.times[key].setdefault(side, []).append(seconds)

    def median_ms(self, key, side):
        values = self.times[key].get(side)
        return statistics.median(values) * 1000 if values else None


def run_side(workload, side, server, results):
    if side == "tarvo" and workload.key in results.unavailable:
        return
    try:
        if server is None:
            raise NotAvailable(results.unavailable.get("*", "not started"))
        results.add(workload.key, side, workload.run(server))
    except (NotAvailable, WorkFailed) as error:
        if side != "tarvo":
            raise SystemExit(f"bench: {side} failed at {workload.key}: {error}")
        results.unavailable[workload.key] = str(error)


def start_tarvo(arguments, folder, destinations, results):
    try:
        return Tarvo(folder, arguments.program, os.path.join(ROOT, "config"),
                     destinations).start()
    except NotAvailable as error:
        results.unavailable["*"] = str(error)
        return None


def one_round(number, chosen, arguments, work, destinations, qr, results):
    folder = os.path.join(work, f"round{number}")
    peers = {
        "storescp": StoreSCP(os.path.join(folder, "storescp")),
        "storescp --fork": StoreSCP(os.path.join(folder, "fork"), "--fork"),
        "storescp --bit-preserving": StoreSCP(os.path.join(folder, "bitp"), "--bit-preserving"),
    }
    tarvo = start_tarvo(arguments, os.path.join(folder, "tarvo"), destinations, results)
    try:
        for peer in peers.values():
            peer.start()
        peers["dcmqrscp"] = qr
        for workload in chosen:
            sides = [workload.peer] + ([workload.floor] if workload.floor else [])
            order = ["tarvo", *sides] if number % 2 == 0 else [*sides, "tarvo"]
            for side in order:
                run_side(workload, side, tarvo if side == "tarvo" else peers[side], results)
        if tarvo:
            results.memory["tarvo"].append(tarvo.peak_rss_kib())
        results.memory["storescp"].append(peers["storescp"].peak_rss_kib())
    finally:
        if tarvo:
            tarvo.stop()
        for side, peer in peers.items():
            if side != "dcmqrscp":
                peer.stop()
    shutil.rmtree(folder, ignore_errors=True) if not arguments.work else None


def fmt_ms(value):
    return f"{value:9.1f}" if value is not None else f"{'-':>9}"


def report(chosen, results, arguments):
    lines = []
    header = (f"{'workload':<58} {'tarvo ms':>9}  {'peer':<26} {'peer ms':>9} {'ratio':>6}"
              f" {'goal':>6}  verdict   floor ms")
    lines.append(header)
    lines.append("-" * len(header))
    rows = []
    for workload in chosen:
        tarvo = results.median_ms(workload.key, "tarvo")
        peer = results.median_ms(workload.key, workload.peer)
        floor = results.median_ms(workload.key, workload.floor) if workload.floor else None
        floor_text = f"{floor:.1f} ({workload.floor})" if floor is not None else ""
        row = {"workload": workload.title, "key": workload.key, "peer": workload.peer,
               "peer_ms": peer, "tarvo_ms": tarvo, "goal": workload.goal,
               "floor": workload.floor, "floor_ms": floor}
        if tarvo is None:
            reason = results.unavailable.get(workload.key) or results.unavailable.get("*", "")
            row["unavailable"] = reason
            lines.append(f"{workload.title:<58} {'-':>9}  {workload.peer:<26} {fmt_ms(peer)}"
                         f" {'':>6} {workload.goal:>5}x  {floor_text}")
            lines.append(f"    tarvo: not available ({reason[:150]})")
        else:
            ratio = tarvo / peer
            verdict = "met" if ratio <= workload.goal else "MISSED"
            row.update(ratio=ratio, verdict=verdict)
            lines.append(f"{workload.title:<58} {fmt_ms(tarvo)}  {workload.peer:<26}"
                         f" {fmt_ms(peer)} {ratio:6.2f} {workload.goal:>5}x  {verdict:<8}  "
                         f"{floor_text}")
        rows.append(row)
    tarvo_peak = [kib for kib in results.memory["tarvo"] if kib]
    scp_peak = [kib for kib in results.memory["storescp"] if kib]
    memory = {"tarvo_mib": max(tarvo_peak) / 1024 if tarvo_peak else None,
              "storescp_mib": max(scp_peak) / 1024 if scp_peak else None,
              "goal_mib": PEAK_MEMORY_GOAL_MIB}
    scp_text = f"storescp {memory['storescp_mib']:.1f} MiB" if scp_peak else "storescp -"
    if tarvo_peak:
        verdict = "met" if memory["tarvo_mib"] <= PEAK_MEMORY_GOAL_MIB else "MISSED"
        lines.append(f"{'peak memory over the workloads (VmHWM, worst round)':<58} "
                     f"{memory['tarvo_mib']:7.1f} MiB  {scp_text:<37} goal {PEAK_MEMORY_GOAL_MIB}"
                     f" MiB  {verdict}")
        if results.unavailable:
            lines.append("    (over the workloads that tarvo could run)")
    else:
        lines.append(f"{'peak memory over the workloads (VmHWM, worst round)':<58} {'-':>9}  "
                     f"{scp_text}")
        lines.append("    tarvo: not available")
    print("\n".join(lines))
    if arguments.json:
        with open(arguments.json, "w") as file:
            json.dump({"rows": rows, "memory": memory, "rounds": arguments.rounds,
                       "machine": machine()}, file, indent=1)
    if arguments.markdown:
        with open(arguments.markdown, "w") as file:
            file.write(markdown(rows, memory))


def markdown(rows, memory):
    def ms(value):
        return f"{value:.0f}" if value is not None and value >= 100 else (
            f"{value:.1f}" if value is not None else "")

    lines = ["| workload | tarvo ms | peer | peer ms | ratio | goal | verdict | floor ms |",
             "|---|---:|---|---:|---:|---:|---|---:|"]
    for row in rows:
        floor = f"{ms(row['floor_ms'])} ({row['floor']})" if row["floor_ms"] else ""
        if "unavailable" in row:
            tarvo, ratio, verdict = "not available", "", ""
        else:
            tarvo, ratio, verdict = ms(row["tarvo_ms"]), f"{row['ratio']:.2f}", row["verdict"]
        lines.append(f"| {row['workload']} | {tarvo} | {row['peer']} | {ms(row['peer_ms'])} |"
                     f" {ratio} | {row['goal']} x | {verdict} | {floor} |")
    tarvo_mib = memory["tarvo_mib"]
    scp = f"{memory['storescp_mib']:.1f} MiB" if memory["storescp_mib"] else ""
    if tarvo_mib is None:
        lines.append(f"| peak memory over all of the above | not available | storescp | {scp} |"
                     f" | {memory['goal_mib']} MiB | | |")
    else:
        verdict = "met" if tarvo_mib <= memory["goal_mib"] else "missed"
        lines.append(f"| peak memory over all of the above | {tarvo_mib:.1f} MiB | storescp |"
                     f" {scp} | | {memory['goal_mib']} MiB | {verdict} | |")
    return "\n".join(lines) + "\n"


def machine():
    return {"cores": os.cpu_count(), "kernel": platform.release(),
            "dcmtk": subprocess.run(["storescp", "--version"], capture_output=True,
                                    text=True).stdout.splitlines()[0].strip()}


def main():
    arguments = parse_arguments()
    chosen = workloads.ALL
    if arguments.only:
        keys = arguments.only.split(",")
        chosen = [w for w in workloads.ALL if w.key in keys]
        if len(chosen) != len(keys):
            raise SystemExit(f"bench: unknown workload in {arguments.only}")
    work = arguments.work or tempfile.mkdtemp(prefix="tarvo-bench-")
    os.makedirs(work, exist_ok=True)
    logs = os.path.join(work, "logs")
    os.makedirs(logs, exist_ok=True)
    data = arguments.data or os.path.join(work, "data")
    started = time.monotonic()
    print(f"bench: making data in {data}", flush=True)
    manifest = generate.generate(data)
    chosen = [w(data, manifest, logs) for w in chosen]
    results = Results(chosen)
    destination = StoreSCP(os.path.join(work, "ignore"), "--ignore")
    destinations = {workloads.MOVE_DESTINATION: destination.port}
    for workload in chosen:
        workload.destination = destination
    qr = DcmQRSCP(os.path.join(work, "dcmqrscp"), destinations)
    try:
        destination.start()
        if any(w.peer == "dcmqrscp" for w in chosen):
            qr.start()
            print("bench: loading dcmqrscp", flush=True)
            load_dcmqrscp(qr, data, manifest, os.path.join(logs, "load.log"))
        for number in range(arguments.rounds):
            print(f"bench: round {number + 1} of {arguments.rounds}", flush=True)
            one_round(number, chosen, arguments, work, destinations, qr, results)
    finally:
        qr.stop()
        destination.stop()
    m = machine()
    print(f"\nmedians of {arguments.rounds} interleaved rounds; {m['cores']} cores, "
          f"{m['dcmtk']}; {time.monotonic() - started:.0f} s in all\n")
    report(chosen, results, arguments)
    if not arguments.work:
        shutil.rmtree(work, ignore_errors=True)
        if arguments.data is None:
            pass  # the data lived in the work folder and went with it
    else:
        print(f"\nbench: servers' folders and client logs kept in {work}")


if __name__ == "__main__":
    main()
