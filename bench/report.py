#!/usr/bin/env python3
"""Turns the raw results of bench/compare into one Markdown table and the goals' standing, and
draws the listing's time over N as an SVG.

usage: report.py RESULTS_DIR

Reads machine.tsv, floor-PINNING.json (Google Benchmark), GROUP-nN-PINNING.json (hyperfine),
memory.tsv, anatomy.tsv, steps-PINNING.tsv, references.tsv and lookups.tsv, all written by
bench/compare in the same run. Writes listing.gnuplot there and, when gnuplot is installed,
listing.svg from it.
"""

import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

PINNINGS = ("unpinned", "pinned")

# The listing of names served by one process, and of the same names served by several in turn
# (bench/compare's spreadProcesses of them).
ONE_PROCESS = "service list, one process"
SPREAD = "service list, 10 processes"

# Each group: our command, then its peers, by the names bench/compare gave them.
GROUPS = {
    "list": ("service list", ["dbus peer list", "broker peer list", "busctl list"]),
    "spread": (SPREAD, [ONE_PROCESS]),
    "call": ("service call", ["dbus-send call", "dbus-send call, broker", "busctl call"]),
    "check": ("service check", ["dbus-send check", "dbus-send check, broker", "busctl check"]),
    "start": ("service start", ["empty program"]),
}

# Goals, as ratios from one run.
LIST_VS_PEER = 2.5  # our per-service slope at least this many times below the peer's
LIST_VS_BROKER = 2.0  # and below the same peer's on dbus-broker
LIST_VS_FLOOR = 1.3  # and within this many times two bare round trips (a lookup and a query)
SPREAD_VS_FLOOR = 1.5  # the same listing with its names spread over several processes
ANATOMY_SWITCHES = 4.5  # context switches per listed name over the three processes, at most
ANATOMY_CALLS = 14  # system calls per listed name over the three processes, at most
REFERENCE_DESCRIPTORS = 1  # descriptors that 10,000 references to one process take each side
REFERENCE_BYTES = 256  # heap bytes per reference on each side, at most
LOOKUPS_VS_PEER = 2.0  # lookups per second under load, at least this many times the peer's
LOOKUPS_VS_BROKER = 1.5  # and this many times the same on dbus-broker
CALL_VS_DBUS_SEND = 2.0
CALL_VS_BUSCTL = 4.0
START_VS_EMPTY = 1.3
LIST_MEMORY_VS_BUSCTL = 0.5
DAEMON_MEMORY_KIB = 8 * 1024
LINEAR_GROWTH = 1.5  # per-service cost of the last step over that of the first, at most


def load_hyperfine(directory):
    """{(group, n, pinning): {command name: median seconds}}, and the same with the fastest run"""
    results = {}
    fastest = {}
    for path in directory.glob("*-n*-*.json"):
        match = re.fullmatch(r"(\w+)-n(\d+)-(\w+)\.json", path.name)
        if not match:
            continue
        group, n, pinning = match.group(1), int(match.group(2)), match.group(3)
        data = json.loads(path.read_text())
        results[(group, n, pinning)] = {r["command"]: r["median"] for r in data["results"]}
        fastest[(group, n, pinning)] = {r["command"]: r["min"] for r in data["results"]}
    return results, fastest


def load_floor(directory, pinning):
    """{benchmark base name: median real time in microseconds}"""
    path = directory / f"floor-{pinning}.json"
    if not path.exists():
        return {}
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
    floor = {}
    for entry in json.loads(path.read_text())["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            name = entry["run_name"].split("/")[0]
            floor[name] = entry["real_time"] * scale[entry["time_unit"]]
    return floor


def load_tsv(path):
    rows = []
    if path.exists():
        for line in path.read_text().splitlines():
            if line.strip():
                rows.append(line.split("\t"))
    return rows


def slope(points):
    """Least-squares slope of (n, seconds) points, in microseconds per name."""
    if len(points) < 2:
        return None
    mean_n = sum(n for n, _ in points) / len(points)
    mean_t = sum(t for _, t in points) / len(points)
    num = sum((n - mean_n) * (t - mean_t) for n, t in points)
    den = sum((n - mean_n) ** 2 for n, _ in points)
    return num / den * 1e6 if den else None


def growth(points):
    """Per-name cost of the last step over that of the first: 1 when linear."""
    if len(points) < 3:
        return None
    (n0, t0), (n1, t1) = points[0], points[1]
    (m0, u0), (m1, u1) = points[-2], points[-1]
    first = (t1 - t0) / (n1 - n0)
    last = (u1 - u0) / (m1 - m0)
    return last / first if first > 0 else None


ANATOMY_PARTS = ("client", "daemon", "serving")


def anatomy_table(rows, goals):
    """Per listed name: processor time, context switches and system calls of each process, from
    anatomy.tsv rows (part, side, pinning, names listed, µs, switches, N, system calls of one
    listing of N). Adds the goals on our side's switches and system calls to `goals`."""
    table = {}
    for row in rows:
        if len(row) < 8:
            continue
        part, side, pinning, listed, micros, switches, n, calls = row[:8]
        listed, n = int(listed), int(n)
        table[(side, pinning, part)] = (
            int(micros) / listed if listed else None,
            int(switches) / listed if listed else None,
            int(calls) / n if calls.isdigit() and n else None)
    out = []
    if not table:
        return out
    out.append("")
    out.append("The anatomy of a listing, per listed name at the largest N (the client's figures "
               "include its start): processor time, context switches and system calls of the "
               "client, the daemon and the serving process:")
    out.append("")
    out.append("| side | pinning | process | processor (µs) | context switches | system calls |")
    out.append("| --- | --- | --- | ---: | ---: | ---: |")
    for side in ("ours", "peer"):
        for pinning in PINNINGS:
            parts = [table.get((side, pinning, part)) for part in ANATOMY_PARTS]
            if not any(parts):
                continue
            for part, values in zip(ANATOMY_PARTS, parts):
                if values:
                    out.append(f"| {side} | {pinning} | {part} | {fmt(values[0])} | "
                               f"{fmt(values[1])} | {fmt(values[2])} |")
            def total(column):
                values = [values[column] if values else None for values in parts]
                return None if None in values else sum(values)

            out.append(f"| {side} | {pinning} | **all three** | {fmt(total(0))} | "
                       f"{fmt(total(1))} | {fmt(total(2))} |")
            if side != "ours":
                continue
            if total(1) is not None:
                goals.append((f"a listing makes at most {ANATOMY_SWITCHES:g} context switches per "
                              f"name over the three processes ({pinning})", fmt(total(1)),
                              total(1) <= ANATOMY_SWITCHES))
            if total(2) is not None:
                goals.append((f"a listing makes at most {ANATOMY_CALLS:g} system calls per name "
                              f"over the three processes ({pinning})", fmt(total(2)),
                              total(2) <= ANATOMY_CALLS))
    return out


def steps_table(directory):
    """The steps of a listing timed one by one (velorin-lookup-steps), unpinned and pinned, and
    what the connection that each lookup makes adds to them."""
    steps = {}
    for pinning in PINNINGS:
        for row in load_tsv(directory / f"steps-{pinning}.tsv"):
            if len(row) == 2:
                steps.setdefault(row[0], {})[pinning] = float(row[1])
    out = []
    if not steps:
        return out
    out.append("")
    out.append("The steps of a listing, each timed on its own over every name (µs per name, "
               "median of five rounds):")
    out.append("")
    out.append("| step | unpinned | pinned |")
    out.append("| --- | ---: | ---: |")
    for step, values in steps.items():
        out.append(f"| {step} | {fmt(values.get('unpinned'))} | {fmt(values.get('pinned'))} |")
    pairs = (("lookup", "lookup of a missing name"),
             ("lookup and query", "lookup of a missing name and query on a held connection"))
    for made, without in pairs:
        if made in steps and without in steps:
            added = [steps[made].get(p, 0) - steps[without].get(p, 0) for p in PINNINGS]
            out.append(f"| what the connection adds to \"{made}\" | {fmt(added[0])} | "
                       f"{fmt(added[1])} |")
    return out


def spread_table(times, floors, sizes, goals):
    """The listing of names served by one process beside the same names served by several in turn
    (the spread group, both through `env`): per name, and against two bare round trips."""
    out = []
    rows = []
    for pinning in PINNINGS:
        series = {name: [(n, times[("spread", n, pinning)][name]) for n in sizes
                         if name in times.get(("spread", n, pinning), {})]
                  for name in (ONE_PROCESS, SPREAD)}
        one, spread = slope(series[ONE_PROCESS]), slope(series[SPREAD])
        if spread is None:
            continue
        bare = floors[pinning].get("BM_BareRoundTripProcesses")
        vs_floor = spread / (2 * bare) if bare else None
        rows.append(f"| {pinning} | {fmt(one)} | {fmt(spread)} | "
                    f"{fmt(spread / one if one else None)} | {fmt(vs_floor)} |")
        if vs_floor is not None:
            goals.append((f"`service list` of names spread over 10 processes, per name within "
                          f"{SPREAD_VS_FLOOR:g}× two bare round trips ({pinning})",
                          f"{fmt(vs_floor)}×", vs_floor <= SPREAD_VS_FLOOR))
    if rows:
        out.append("")
        out.append("The same N names served by one process and by 10 processes in turn (name i by "
                   "process i mod 10), the listing's cost per name (least-squares slope over N):")
        out.append("")
        out.append("| pinning | one process (µs) | 10 processes (µs) | spread/one | "
                   "spread/(2 × bare) |")
        out.append("| --- | ---: | ---: | ---: | ---: |")
        out.extend(rows)
    return out


def references_table(rows, goals):
    """What holding 10,000 references to the objects of one process costs the client and the
    serving process (velorin-reference-footprint)."""
    out = []
    sides = [row for row in rows if len(row) == 6 and row[0] in ("client", "service")]
    if not sides:
        return out
    out.append("")
    out.append("10,000 references to the objects of one process (velorin-reference-footprint): "
               "descriptors before the first lookup and with every reference held, and what each "
               "reference added:")
    out.append("")
    out.append("| side | uid | descriptors before | descriptors after | heap bytes per reference "
               "| resident bytes per reference |")
    out.append("| --- | ---: | ---: | ---: | ---: | ---: |")
    for side, uid, before, after, heap, resident in sides:
        out.append(f"| {side} | {uid} | {before} | {after} | {heap} | {resident} |")
        added = int(after) - int(before)
        goals.append((f"10,000 references to one process take at most {REFERENCE_DESCRIPTORS} "
                      f"descriptor on the {side}'s side", f"{added}",
                      added <= REFERENCE_DESCRIPTORS))
        goals.append((f"10,000 references to one process take at most {REFERENCE_BYTES} bytes "
                      f"each on the {side}'s side (heap in use)", f"{float(heap):.0f}",
                      float(heap) <= REFERENCE_BYTES))
    return out


def median(values):
    ordered = sorted(values)
    if not ordered:
        return None
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def lookups_table(rows, goals):
    """The daemons' lookups per second with many clients at once (lookups.tsv: side, pinning,
    round, lookups per second): the median of the rounds."""
    out = []
    rates = {}
    for row in rows:
        if len(row) == 4 and row[3].replace(".", "", 1).isdigit():
            rates.setdefault((row[0], row[1]), []).append(float(row[3]))
    if not rates:
        return out
    out.append("")
    out.append("Lookups per second of each daemon, 16 clients at once over 1000 names "
               "(`velorin-load --lookups-only`, `bench-dbus-peer-load`: GetNameOwner, on "
               "dbus-daemon and on dbus-broker), median of the rounds:")
    out.append("")
    out.append("| pinning | ours | dbus-daemon | ours/dbus-daemon | dbus-broker | "
               "ours/dbus-broker | rounds |")
    out.append("| --- | ---: | ---: | ---: | ---: | ---: | ---: |")
    for pinning in PINNINGS:
        ours, peer, broker = (median(rates.get((side, pinning), []))
                              for side in ("ours", "peer", "broker"))
        if ours is None and peer is None and broker is None:
            continue
        ratio = ours / peer if ours and peer else None
        vs_broker = ours / broker if ours and broker else None
        out.append(f"| {pinning} | {fmt(ours)} | {fmt(peer)} | {fmt(ratio)} | {fmt(broker)} | "
                   f"{fmt(vs_broker)} | {len(rates.get(('ours', pinning), []))} |")
        if ratio is not None:
            goals.append((f"lookups per second with 16 clients at least {LOOKUPS_VS_PEER:g}× "
                          f"dbus-daemon's GetNameOwner ({pinning})", f"{fmt(ratio)}×",
                          ratio >= LOOKUPS_VS_PEER))
        if vs_broker is not None:
            goals.append((f"lookups per second with 16 clients at least {LOOKUPS_VS_BROKER:g}× "
                          f"dbus-broker's GetNameOwner ({pinning})", f"{fmt(vs_broker)}×",
                          vs_broker >= LOOKUPS_VS_BROKER))
    return out


def fmt(value, digits=2):
    if value is None:
        return "–"
    if value >= 100:
        return f"{value:.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.{digits}f}"


def verdict(ok):
    return "met" if ok else "**missed**"


# Each line of the plot: its command, and the group it was measured in.
LISTERS = (("service list", "list"), ("dbus peer list", "list"), ("broker peer list", "list"),
           ("busctl list", "list"), (SPREAD, "spread"))


def write_plot(directory, times, sizes, title):
    """The median time of each listing over N, pinned and unpinned, as listing.gnuplot; drawn
    into listing.svg when gnuplot is there. Returns the SVG's path, or None."""
    script = [
        "set terminal svg size 800,500 dynamic enhanced font 'sans,12' background rgb 'white'",
        f"set output '{directory / 'listing.svg'}'",
        f"set title \"{title}\" noenhanced",
        "set xlabel 'registered services (N)'",
        "set ylabel 'median time of one listing (ms)'",
        "set logscale xy",
        "set grid",
        "set key bottom right noenhanced",
        "set style data linespoints",
    ]
    plots = []
    colours = {"service list": "#1b7837", "dbus peer list": "#2166ac",
               "broker peer list": "#762a83", "busctl list": "#b2182b", SPREAD: "#7fbc41"}
    for lister, group in LISTERS:
        for pinning in PINNINGS:
            points = [(n, times[(group, n, pinning)][lister]) for n in sizes
                      if lister in times.get((group, n, pinning), {})]
            if not points:
                continue
            block = "$" + re.sub(r"\W+", "_", lister) + f"_{pinning}"
            script.append(f"{block} << EOD")
            script.extend(f"{n} {seconds * 1e3:.4f}" for n, seconds in points)
            script.append("EOD")
            dash, point = (1, 7) if pinning == "unpinned" else (2, 5)
            plots.append(f"{block} using 1:2 title '{lister}, {pinning}' lw 2 pt {point} "
                         f"dt {dash} lc rgb '{colours[lister]}'")
    if not plots:
        return None
    script.append("plot " + ", \\\n     ".join(plots))
    source = directory / "listing.gnuplot"
    source.write_text("\n".join(script) + "\n")
    if shutil.which("gnuplot") is None:
        return None
    subprocess.run(["gnuplot", str(source)], check=True)
    return directory / "listing.svg"


def main():
    directory = Path(sys.argv[1])
    times, fastest = load_hyperfine(directory)
    machine = dict((row[0], row[1]) for row in load_tsv(directory / "machine.tsv") if len(row) > 1)
    memory = load_tsv(directory / "memory.tsv")
    floors = {p: load_floor(directory, p) for p in PINNINGS}
    sizes = sorted({n for (_, n, _) in times})
    out = []
    goals = []
    worst = {}  # (ours, peer, pinning): the smallest speed-up over every N

    out.append(f"Machine: {machine.get('cpu', '?')}, {machine.get('cores', '?')} cores, "
               f"Linux {machine.get('kernel', '?')}; {machine.get('date', '?')}; "
               f"load average {machine.get('load before', '?')} before, "
               f"{machine.get('load after', '?')} after; {machine.get('runs', '?')} runs "
               f"per command.")
    out.append("")
    out.append("| what | N | pinning | ours (ms) | peer | peer (ms) | ours/peer |")
    out.append("| --- | ---: | --- | ---: | --- | ---: | ---: |")
    for group, (ours, peers) in GROUPS.items():
        for n in sizes:
            for pinning in PINNINGS:
                medians = times.get((group, n, pinning))
                if not medians or ours not in medians:
                    continue
                for peer in peers:
                    if peer not in medians:
                        continue
                    ratio = medians[ours] / medians[peer]
                    out.append(f"| {ours} | {n} | {pinning} | {fmt(medians[ours] * 1e3)} | "
                               f"{peer} | {fmt(medians[peer] * 1e3)} | {fmt(ratio)} |")
                    if group in ("call", "check"):
                        key = (ours, peer, pinning)
                        worst[key] = min(worst.get(key, float("inf")), 1 / ratio)
                    if group == "start":
                        goals.append((f"start of `service` within {START_VS_EMPTY:g}× an empty "
                                      f"C++ program ({pinning})", f"{fmt(ratio)}×",
                                      ratio <= START_VS_EMPTY))

    for (ours, peer, pinning), speedup in worst.items():
        limit = CALL_VS_DBUS_SEND if peer.startswith("dbus-send") else CALL_VS_BUSCTL
        goals.append((f"`{ours}` at least {limit:g}× faster than {peer} ({pinning}, the least "
                      f"over every N)", f"{fmt(speedup)}×", speedup >= limit))

    out.append("")
    out.append("Listing, cost per service (least-squares slope over N), and the bare floor of the "
               "same run:")
    out.append("")
    out.append("| pinning | service list (µs) | dbus peer list (µs) | broker peer list (µs) | "
               "busctl list (µs) | peer/ours | broker peer/ours | bare round trip (µs) | "
               "ours/(2 × bare) | runtime round trip (µs) | growth (last/first step, fastest "
               "runs) |")
    out.append("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for pinning in PINNINGS:
        series = {}
        for name in ("service list", "dbus peer list", "broker peer list", "busctl list"):
            series[name] = [(n, times[("list", n, pinning)][name]) for n in sizes
                            if name in times.get(("list", n, pinning), {})]
        ours = slope(series["service list"])
        peer = slope(series["dbus peer list"])
        broker = slope(series["broker peer list"])
        busctl = slope(series["busctl list"])
        bare = floors[pinning].get("BM_BareRoundTripProcesses")
        runtime = floors[pinning].get("BM_TransactionRoundTripProcesses")
        # Linearity from the fastest run of each N: the load of other processes, which drifts
        # over a run, disturbs it least.
        ours_growth = growth([(n, fastest[("list", n, pinning)]["service list"]) for n, _ in
                              series["service list"]])
        vs_peer = peer / ours if ours and peer else None
        vs_broker = broker / ours if ours and broker else None
        vs_floor = ours / (2 * bare) if ours and bare else None
        out.append(f"| {pinning} | {fmt(ours)} | {fmt(peer)} | {fmt(broker)} | {fmt(busctl)} | "
                   f"{fmt(vs_peer)} | {fmt(vs_broker)} | {fmt(bare)} | {fmt(vs_floor)} | "
                   f"{fmt(runtime)} | {fmt(ours_growth)} |")
        if vs_peer is not None:
            goals.append((f"`service list` of names of one process, per service at least "
                          f"{LIST_VS_PEER:g}× cheaper than the D-Bus peer's lookup and query "
                          f"with dbus-daemon ({pinning})", f"{fmt(vs_peer)}×",
                          vs_peer >= LIST_VS_PEER))
        if vs_broker is not None:
            goals.append((f"`service list` of names of one process, per service at least "
                          f"{LIST_VS_BROKER:g}× cheaper than the D-Bus peer's lookup and query "
                          f"with dbus-broker ({pinning})", f"{fmt(vs_broker)}×",
                          vs_broker >= LIST_VS_BROKER))
        if vs_floor is not None:
            goals.append((f"`service list` of names of one process, per service within "
                          f"{LIST_VS_FLOOR:g}× two bare round trips ({pinning})",
                          f"{fmt(vs_floor)}×", vs_floor <= LIST_VS_FLOOR))
        if ours_growth is not None:
            goals.append((f"listing cost linear in N ({pinning}): per-service cost of the last "
                          f"step within {LINEAR_GROWTH:g}× that of the first",
                          f"{fmt(ours_growth)}×", ours_growth <= LINEAR_GROWTH))

    out.extend(spread_table(times, floors, sizes, goals))
    out.extend(anatomy_table(load_tsv(directory / "anatomy.tsv"), goals))
    out.extend(steps_table(directory))
    out.extend(references_table(load_tsv(directory / "references.tsv"), goals))
    out.extend(lookups_table(load_tsv(directory / "lookups.tsv"), goals))

    out.append("")
    out.append("Peak resident memory:")
    out.append("")
    out.append("| process | peak (KiB) |")
    out.append("| --- | ---: |")
    clients = {}
    for kind, label, kib in memory:
        out.append(f"| {label} | {kib} |")
        if kind == "client":
            clients[label] = int(kib)
        elif label.startswith("velorin-servicemanager"):
            goals.append((f"daemon under {DAEMON_MEMORY_KIB // 1024} MiB with "
                          f"{label.split(', ')[-1]}", f"{int(kib) / 1024:.1f} MiB",
                          int(kib) < DAEMON_MEMORY_KIB))
    if "service list" in clients and "busctl list" in clients:
        share = clients["service list"] / clients["busctl list"]
        goals.append((f"`service list` at N={sizes[-1] if sizes else '?'} under half of busctl "
                      f"list's memory", f"{fmt(share)}×", share < LIST_MEMORY_VS_BUSCTL))

    out.append("")
    out.append("| goal | measured | standing |")
    out.append("| --- | ---: | --- |")
    for text, value, ok in goals:
        out.append(f"| {text} | {value} | {verdict(ok)} |")
    title = (f"service list and its D-Bus peers ({machine.get('cpu', '?')}, "
             f"{machine.get('cores', '?')} cores; dashed, squares: pinned to one core)")
    svg = write_plot(directory, times, sizes, title)
    if svg is not None:
        out.append("")
        out.append(f"The listing's time over N: {svg}")
    print("\n".join(out))


if __name__ == "__main__":
    main()
