#!/usr/bin/env python3
"""Thousands of connections and every core: Netlace's server against nginx.

Two sections, each with its runs interleaved (one run of every server, then the next round),
a fresh server per run and a 1 s warm-up before each:

- many: one core each, wrk -t2 keep-alive small answers at -c64, -c256, -c1000 and -c5000;
  req/s, p50 and p99, and how deep SendResponse's waits nested in the Netlace host;
- cores: N cores (--threads, default 4): bench_netlace_server --threads N on N CPUs against
  nginx with worker_processes N on the same CPUs, and the one-core Netlace server on one of
  them (for "N x one core"), at -c256 and -c1000 with wrk on other CPUs (a wrk thread per
  CPU unless --cores-wrk-threads says otherwise); --pin on pins each instance's thread and
  each nginx worker to a CPU of its own (--cpus, worker_cpu_affinity), off leaves them to the
  scheduler inside the set, both (the default) measures both ways in the same rounds;
- fresh: one core each, wrk -t2 -c64 with "Connection: close", so that every request is a
  new connection (accepted, read, answered, closed): connections per second.

--netlace NAME=PATH (repeatable) adds another Netlace server binary under a name of its own,
so that two builds (before and after a change) are measured in the same rounds. Prints one
Markdown table of medians with the range (min-max) of the runs.

    python3 bench/many.py --build-dir build-bench                 # all three, about 12 minutes
    python3 bench/many.py --only many --runs 5 --netlace old=/tmp/bench_netlace_server
"""

import argparse
import json
import os
import re
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run as driver  # noqa: E402  (run.py beside this file)

SECTIONS = ["many", "cores", "fresh"]


class MultiNginx(driver.Nginx):
    """nginx with workers workers (the driver's configuration otherwise)."""

    def __init__(self, binary, cpus, workers, pin=False):
        """pin: worker i runs on the i-th CPU of cpus alone (worker_cpu_affinity)."""
        processes = f"worker_processes {workers};"
        if pin:
            listed = [int(c) for c in cpus.split(",")]
            masks = ["1" + "0" * listed[i % len(listed)] for i in range(workers)]
            processes += f"\nworker_cpu_affinity {' '.join(masks)};"
        self.CONFIG = driver.Nginx.CONFIG.replace("worker_processes 1;", processes)
        super().__init__(binary, cpus)


def wrk(args, port, connections, threads, cpus, headers=()):
    """wrk with threads threads and the header lines given; the driver's parsing of the
    figures."""
    cmd = [args.wrk, f"-t{threads}", f"-c{connections}", f"-d{args.duration}s", "--latency",
           "--timeout", "5s"]
    for header in headers:
        cmd += ["-H", header]
    cmd.append(f"http://127.0.0.1:{port}/")
    out = driver.run(cmd, args.duration + 60, cpus)
    figures = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))}
    for name, percent in (("p50", "50"), ("p99", "99")):
        match = re.search(rf"^\s+{percent}%\s+(\S+)", out, re.M)
        figures[name] = driver.parse_duration_us(match.group(1))
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                       out)
    figures["errors"] = sum(int(x) for x in errors.groups()) if errors else 0
    return figures


def measure(args, results, section, servers, connections, threads, cpus, headers=()):
    """Runs every server of servers ((name, make) pairs) against wrk, interleaved; headers:
    the header lines of every request."""
    for count in connections:
        for round_index in range(args.runs):
            for name, make in servers:
                try:
                    server = make()
                except RuntimeError as error:
                    driver.log(f"{name}: {error}")
                    continue
                try:
                    wrk_warm(args, server.port, count, threads, cpus, headers)
                    figures = wrk(args, server.port, count, threads, cpus, headers)
                except (RuntimeError, AttributeError) as error:
                    driver.log(f"{name} -c{count}: {error}")
                    figures = None
                finally:
                    report = server.close()
                if not figures:
                    continue
                figures["round"] = round_index
                depth = re.search(r"deepest_depth (\d+)", report or "")
                if depth:
                    figures["depth"] = int(depth.group(1))
                # How the instances of a --threads server shared the load (the connections
                # count the warm-up's too).
                shares = re.search(r"per_instance (\S+)(?: connections (\S+))?", report or "")
                if shares:
                    each = [int(x) for x in shares.group(1).split(",")]
                    figures["evenness"] = min(each) / max(max(each), 1)
                driver.log(f"{section} -c{count} round {round_index + 1} {name}: "
                           f"{figures['rps']:.0f} req/s p50 {figures['p50']:.0f} us "
                           f"p99 {figures['p99']:.0f} us errors {figures['errors']}"
                           + (f" depth {figures['depth']}" if depth else "")
                           + (f" instances {shares.group(1)} connections {shares.group(2)}"
                              if shares else ""))
                results.setdefault(section, {}).setdefault(count, {}) \
                    .setdefault(name, []).append(figures)


def wrk_warm(args, port, connections, threads, cpus, headers=()):
    cmd = [args.wrk, f"-t{threads}", f"-c{connections}", "-d1s", "--timeout", "5s"]
    for header in headers:
        cmd += ["-H", header]
    cmd.append(f"http://127.0.0.1:{port}/")
    driver.run(cmd, 60, cpus)


def netlace_binaries(args):
    binaries = [("netlace", os.path.join(args.build_dir, "bench", "bench_netlace_server"))]
    for item in args.netlace:
        name, _, path = item.partition("=")
        binaries.append((name, path))
    return binaries


def many(args, results):
    servers = [(name, lambda b=binary: driver.Program([b], args.server_cpu))
               for name, binary in netlace_binaries(args)]
    servers.append(("nginx", lambda: driver.Nginx(args.nginx, args.server_cpu)))
    connections = [int(c) for c in args.connections.split(",")]
    measure(args, results, "many", servers, connections, 2, args.load_cpus)


def fresh(args, results):
    """A new connection for every request: what accepting and closing cost."""
    servers = [(name, lambda b=binary: driver.Program([b], args.server_cpu))
               for name, binary in netlace_binaries(args)]
    servers.append(("nginx", lambda: driver.Nginx(args.nginx, args.server_cpu)))
    measure(args, results, "fresh", servers, [64], 2, args.load_cpus, ("Connection: close",))


def cores(args, results):
    n = args.threads
    cpus = args.cores_cpus
    load = args.cores_load_cpus
    one = cpus.split(",")[0]
    pins = {"off": [False], "on": [True], "both": [False, True]}[args.pin]
    servers = []
    for pin in pins:
        mark = " pinned" if pin else ""
        # A build named by --netlace may be older than --cpus: it runs unpinned only.
        for name, binary in netlace_binaries(args)[:1] if pin else netlace_binaries(args):
            cmd = [binary, "0", "--threads", str(n)] + (["--cpus", cpus] if pin else [])
            servers.append((f"{name} {n} threads{mark}",
                            lambda c=cmd: driver.Program(c, cpus)))
    binary = netlace_binaries(args)[0][1]
    servers.append(("netlace 1 thread", lambda: driver.Program([binary], one)))
    for pin in pins:
        mark = " pinned" if pin else ""
        servers.append((f"nginx {n} workers{mark}",
                        lambda p=pin: MultiNginx(args.nginx, cpus, n, p)))
    wrk_threads = args.cores_wrk_threads or len(load.split(","))
    measure(args, results, "cores", servers, [256, 1000], wrk_threads, load)


def spread(values, scale=1.0, digits=0):
    values = [v * scale for v in values]
    med = statistics.median(values)
    return f"{med:,.{digits}f} ({min(values):,.{digits}f}-{max(values):,.{digits}f})"


def table(results):
    lines = []
    for section, title in (("many", "one core each, wrk -t2"),
                           ("cores", f"{args_threads} cores, wrk -t{args_wrk_threads}"),
                           ("fresh", "one core each, wrk -t2, a connection per request")):
        if section not in results:
            continue
        # cores: the least busy instance's requests over the busiest one's.
        even = section == "cores"
        lines += [f"### {section}: {title}; median (min-max) of the rounds", "",
                  "| load | server | req/s | p50 ms | p99 ms | errors | deepest depth |"
                  + (" least ÷ most busy instance |" if even else ""),
                  "|---|---|---:|---:|---:|---:|---:|" + ("---:|" if even else "")]
        for count, per_server in results[section].items():
            for name, runs in per_server.items():
                depths = [r["depth"] for r in runs if "depth" in r]
                evenness = [r["evenness"] for r in runs if "evenness" in r]
                lines.append(f"| -c{count} | {name} | {spread([r['rps'] for r in runs])} | "
                             f"{spread([r['p50'] for r in runs], 1e-3, 2)} | "
                             f"{spread([r['p99'] for r in runs], 1e-3, 2)} | "
                             f"{sum(r['errors'] for r in runs)} | "
                             f"{max(depths) if depths else ''} |"
                             + (f" {spread(evenness, 1, 2) if evenness else ''} |"
                                if even else ""))
        lines.append("")
        if even:
            lines += core_ratios(results[section])
    return "\n".join(lines)


def core_ratios(per_count):
    """The cores section's targets as ratios of one round's figures: each N-thread server
    over N x the one thread and over nginx pinned the same way."""
    n = args_threads
    lines = ["| load | server | ÷ (N × 1 thread) | ÷ nginx |", "|---|---|---:|---:|"]
    for count, per_server in per_count.items():
        by_round = {name: {r["round"]: r["rps"] for r in runs}
                    for name, runs in per_server.items()}
        one = by_round.get("netlace 1 thread", {})
        for name, rounds in by_round.items():
            if f" {n} threads" not in name:
                continue
            nginx = by_round.get(f"nginx {n} workers" + (" pinned" if "pinned" in name else ""),
                                 {})
            cells = []
            for other, scale in ((one, n), (nginx, 1)):
                ratios = [rps / (scale * other[i]) for i, rps in rounds.items() if other.get(i)]
                cells.append(spread(ratios, 1, 2) if ratios else "")
            lines.append(f"| -c{count} | {name} | {cells[0]} | {cells[1]} |")
    lines.append("")
    return lines


args_threads = 4
args_wrk_threads = 4


def main():
    global args_threads, args_wrk_threads
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(HERE, "..", "build-bench"))
    parser.add_argument("--only", default=",".join(SECTIONS),
                        help="comma-separated sections: " + ",".join(SECTIONS))
    parser.add_argument("--runs", type=int, default=5, help="interleaved rounds per figure")
    parser.add_argument("--duration", type=int, default=5, help="seconds per wrk run")
    parser.add_argument("--connections", default="64,256,1000,5000",
                        help="the loads of the many section")
    parser.add_argument("--netlace", action="append", default=[], metavar="NAME=PATH",
                        help="another Netlace server binary to measure in the same rounds")
    parser.add_argument("--server-cpu", help="CPU for the one-core servers")
    parser.add_argument("--load-cpus", help="two CPUs for wrk in the many section, as 3,4")
    parser.add_argument("--threads", type=int, default=4, help="cores of the cores section")
    parser.add_argument("--cores-cpus", help="the CPUs of the servers in the cores section, as 0,1,2,3")
    parser.add_argument("--cores-load-cpus", help="the CPUs of wrk in the cores section, as 4,5,6,7,8")
    parser.add_argument("--cores-wrk-threads", type=int,
                        help="wrk's threads in the cores section (default: one per load CPU)")
    parser.add_argument("--json", help="also write the raw figures to this file")
    parser.add_argument("--pin", choices=["off", "on", "both"], default="both",
                        help="cores section: pin each instance and nginx worker to a CPU")
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    args_threads = args.threads
    sections = [s for s in args.only.split(",") if s]
    driver.prepare(args)
    if not args.wrk or not args.nginx:
        parser.error("wrk and nginx are needed")
    if "cores" in sections and (not args.cores_cpus or not args.cores_load_cpus):
        idle = driver.least_busy_cpus(2 * args.threads)
        args.cores_cpus = args.cores_cpus or ",".join(str(c) for c in idle[:args.threads])
        args.cores_load_cpus = args.cores_load_cpus or ",".join(
            str(c) for c in idle[args.threads:])
    args_wrk_threads = args.cores_wrk_threads or len((args.cores_load_cpus or "").split(","))
    driver.raise_nofile()
    _, _, load_before = driver.machine()
    results = {}
    try:
        if "many" in sections:
            many(args, results)
        if "cores" in sections:
            cores(args, results)
        if "fresh" in sections:
            fresh(args, results)
    finally:
        driver.kill_all()
    model, count, load_after = driver.machine()
    where = []
    if "many" in sections or "fresh" in sections:
        where.append(f"one-core servers on CPU {args.server_cpu}, wrk on {args.load_cpus}")
    if "cores" in sections:
        where.append(f"cores: servers on {args.cores_cpus}, wrk on {args.cores_load_cpus}")
    print(f"{model}, {count} CPUs, load average {load_before} before, {load_after} after; "
          f"{'; '.join(where)}\n")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"threads": args.threads, "results": results}, f, indent=1)
    print(table(results))


if __name__ == "__main__":
    main()
