#!/usr/bin/env python3
"""Compares two Netlace bench builds, before and after a change, in one interleaved run.

Runs the figures a change must not make worse, each build beside the other and beside nginx,
interleaved so that the machine's drift falls on all of them alike: the keep-alive server under
wrk -c64 and -c256 (before, after, nginx, before, after, nginx, ...), then bench_parser's
request head with Header events and with the host declining them (before, after, ...). Prints
one Markdown table of medians, min-max, after ÷ before and each ÷ nginx. With --trace (or
--trace-only) it also measures each build's server CPU per request with tracing off and on,
as run.py's trace section does, the builds and modes interleaved. With --client (or
--client-only) it runs the client section: each build's bench_netlace_client, then Boost.Beast's
synchronous client, libcurl and the raw-socket floor (from the after build), each doing
--requests sequential GETs on one kept-alive connection to nginx, interleaved; req/s, and the
client's CPU per request (user and system, from the kernel's accounting of the finished child).

Builds nothing: build both directories first (see bench/README.md). Uses run.py's processes,
pinning and wrk driver, so every program is pinned with taskset, bounded in time and killed
at the end; only 127.0.0.1 is used.

    python3 bench/compare.py --before build-bench --after ../other/build-bench
    python3 bench/compare.py --before A --after B --trace-only --runs 7
    python3 bench/compare.py --before A --after B --client-only --runs 9
"""

import argparse
import json
import os
import resource
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run as driver  # noqa: E402  (run.py beside this file)

BUILDS = ("before", "after")
HEADS = [("BM_RequestHead/trace:0/header_events:1", "parser: M heads/s, Header events"),
         ("BM_RequestHead/trace:0/header_events:0",
          "parser: M heads/s, host declining Header events")]
SIGN_ROUNDS = 5  # rounds needed before "every round the same way" says anything


def source_of(build_dir):
    """The source tree a build directory was configured from, its commit and whether it has
    changes not committed; the binaries may of course be older than the tree."""
    source = None
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    source = line.split("=", 1)[1].strip()
                    break
    except OSError:
        return "unknown source"
    if not source:
        return "unknown source"
    # --no-optional-locks: reading another tree's state must not write its index.
    git = ["git", "--no-optional-locks", "-C", source]
    try:
        commit = subprocess.run(git + ["rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True, timeout=10).stdout.strip()
        dirty = subprocess.run(git + ["status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, timeout=30).stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        return source
    changes = " with changes not committed" if dirty else ""
    return f"{source} at {commit or 'unknown commit'}{changes}"


def built_at(path):
    return time.strftime("%Y-%m-%d %H:%M", time.localtime(os.path.getmtime(path)))


def servers(args):
    """(name, make) pairs in the order of each round: before, after, nginx."""
    factories = []
    for name in BUILDS:
        binary = os.path.join(getattr(args, name), "bench", "bench_netlace_server")
        factories.append((name, lambda cpus, b=binary: driver.Program([b], cpus)))
    if args.nginx:
        factories.append(("nginx", lambda cpus: driver.Nginx(args.nginx, cpus)))
    else:
        driver.log("skipping nginx: not installed")
    return factories


def parser_heads(args, results):
    """bench_parser's two head cases, one invocation per build and round, interleaved; the
    figure of an invocation is the median of its 3 repetitions, which keeps one burst of
    another program's work from deciding it. Unless --server-cpu was given, each round runs
    on the CPU that is idlest when it starts: the compilers of others move between CPUs
    within seconds, and a benchmark of one thread feels every one that lands on its CPU."""
    binaries = {name: os.path.join(getattr(args, name), "bench", "bench_parser")
                for name in BUILDS}
    for name, binary in binaries.items():
        if not os.path.exists(binary):
            driver.log(f"skipping the parser heads: {binary} not built")
            return
    args.parser_cpus = []
    for round_index in range(args.parser_runs):
        cpu = args.server_cpu if args.cpu_given else str(driver.least_busy_cpus(1)[0])
        args.parser_cpus.append(cpu)
        for name, binary in binaries.items():
            try:
                out = driver.run([binary, "--benchmark_format=json",
                                  "--benchmark_filter=^BM_RequestHead/trace:0/",
                                  "--benchmark_repetitions=3", "--benchmark_min_time=0.1",
                                  "--benchmark_report_aggregates_only=true"],
                                 120, cpu)
            except RuntimeError as error:
                driver.log(f"parser {name}: {error}")
                continue
            for entry in json.loads(out)["benchmarks"]:
                case = entry.get("run_name", entry["name"])
                if entry.get("aggregate_name") != "median":
                    continue
                if entry.get("error_occurred") or entry.get("error_message"):
                    driver.log(f"parser {name} {case}: {entry.get('error_message', '')}")
                    continue
                figure = entry.get("items_per_second", 0.0)
                driver.log(f"parser run {round_index + 1} {name} {case}: {figure:.0f}/s")
                results.setdefault("parser", {}).setdefault(case, {}).setdefault(name, []) \
                    .append({"run": round_index + 1, "items_per_second": figure})


CLIENTS = [("before", "before", "bench_netlace_client"), ("after", "after", "bench_netlace_client"),
           ("beast sync", "after", "bench_beast_client"), ("libcurl easy", "after",
                                                           "bench_curl_client"),
           ("raw socket floor", "after", "bench_raw_client")]


def client_rounds(args, results):
    """The clients in turn against one nginx on the server CPU, each pinned to the first
    load CPU, --runs rounds; req/s and the client's user and system CPU per request."""
    if not args.nginx:
        driver.log("skipping the clients: nginx not installed")
        return
    programs = [(name, os.path.join(getattr(args, build), "bench", binary))
                for name, build, binary in CLIENTS]
    nginx = driver.Nginx(args.nginx, args.server_cpu)
    try:
        for round_index in range(args.runs):
            for name, binary in programs:
                if not os.path.exists(binary):
                    continue
                used = resource.getrusage(resource.RUSAGE_CHILDREN)
                try:
                    out = driver.run([binary, str(nginx.port), str(args.requests)], 120,
                                     args.load_cpus.split(",")[0])
                except RuntimeError as error:
                    driver.log(f"client {name}: {error}")
                    continue
                now = resource.getrusage(resource.RUSAGE_CHILDREN)
                match = re.search(r"requests (\d+) seconds ([\d.]+)", out)
                count = int(match.group(1))
                figures = {"run": round_index + 1, "rps": count / float(match.group(2)),
                           "user_us": (now.ru_utime - used.ru_utime) * 1e6 / count,
                           "sys_us": (now.ru_stime - used.ru_stime) * 1e6 / count}
                driver.log(f"client run {round_index + 1} {name}: {figures['rps']:.0f} req/s, "
                           f"{figures['user_us']:.2f} + {figures['sys_us']:.2f} µs CPU")
                results.setdefault("client", {}).setdefault(name, []).append(figures)
    finally:
        nginx.close()


def client_table(figures):
    if not figures:
        return []
    lines = ["", "Clients, sequential GETs on one kept-alive connection to nginx:", "",
             "| client | req/s | ÷ before | ÷ after | user µs/request | system µs/request "
             "| note |",
             "|---|---:|---:|---:|---:|---:|---|"]
    for name, _, _ in CLIENTS:
        runs = figures.get(name, [])
        if not runs:
            continue
        rps = driver.values(runs, "rps")
        over_before = driver.per_round(runs, figures.get("before", []), "rps")
        over_after = driver.per_round(runs, figures.get("after", []), "rps")
        shown = note(driver.values(figures.get("before", []), "rps"), rps, over_before, 0) \
            if name == "after" else ""
        lines.append(f"| {name} | {driver.cell(rps, req_s)} | {driver.ratio_cell(over_before)} | "
                     f"{driver.ratio_cell(over_after)} | "
                     f"{driver.cell(driver.values(runs, 'user_us'), microseconds)} | "
                     f"{driver.cell(driver.values(runs, 'sys_us'), microseconds)} | {shown} |")
    return lines


# ----------------------------------------------------------------------------------------
# The table


def note(before, after, ratios, errors):
    """Says whether after differs from before by more than the runs of either spread, and
    whether every round came out the same way."""
    parts = []
    if min(len(before), len(after)) < 2:
        parts.append("one run of a build: no spread to judge by")
    elif before and after:
        difference = abs(driver.median(after) / driver.median(before) - 1)
        wider = max(driver.spread(before), driver.spread(after))
        if difference < wider:
            parts.append(f"medians {difference:.1%} apart, less than the spread ({wider:.1%}): "
                         "no difference shown")
        else:
            parts.append(f"medians {difference:.1%} apart, more than the spread ({wider:.1%})")
    if len(ratios) >= SIGN_ROUNDS and (min(ratios) > 1 or max(ratios) < 1):
        parts.append(f"after {'above' if min(ratios) > 1 else 'below'} before in every round")
    if errors:
        parts.append(f"wrk errors: {errors}")
    return "; ".join(parts)


def req_s(value):
    return f"{value:,.0f}"


def per_s_millions(value):
    return f"{value / 1e6:.2f}"


def row(title, figures, key, fmt, errors=0):
    before, after, nginx = (driver.values(figures.get(n, []), key)
                            for n in ("before", "after", "nginx"))
    after_before = driver.per_round(figures.get("after", []), figures.get("before", []), key)
    before_nginx = driver.per_round(figures.get("before", []), figures.get("nginx", []), key)
    after_nginx = driver.per_round(figures.get("after", []), figures.get("nginx", []), key)
    return (f"| {title} | {driver.cell(before, fmt)} | {driver.cell(after, fmt)} | "
            f"{driver.cell(nginx, fmt)} | {driver.ratio_cell(after_before)} | "
            f"{driver.ratio_cell(before_nginx)} | {driver.ratio_cell(after_nginx)} | "
            f"{note(before, after, after_before, errors)} |")


def trace_table(figures):
    """The trace cost of each build: CPU per request and its ratio to tracing off, per round,
    and after ÷ before of the traced figures."""
    if not figures:
        return []
    lines = ["", "Server CPU per request with tracing off and on (wrk -t2 -c64):", "",
             "| header lines | trace | before µs | after µs | before ÷ off | after ÷ off "
             "| after ÷ before | note |",
             "|---:|---|---:|---:|---:|---:|---:|---|"]
    before, after = figures.get("before", {}), figures.get("after", {})
    for head in before:
        for mode in driver.TRACE_MODES:
            b, a = before[head].get(mode, []), after.get(head, {}).get(mode, [])
            b_off = driver.per_round(b, before[head].get("off", []), "cpu_us")
            a_off = driver.per_round(a, after.get(head, {}).get("off", []), "cpu_us")
            after_before = driver.per_round(a, b, "cpu_us")
            lines.append(
                f"| {head} | {mode} | {driver.cell(driver.values(b, 'cpu_us'), microseconds)} | "
                f"{driver.cell(driver.values(a, 'cpu_us'), microseconds)} | "
                f"{driver.ratio_cell(b_off)} | {driver.ratio_cell(a_off)} | "
                f"{driver.ratio_cell(after_before)} | "
                f"{note(driver.values(b, 'cpu_us'), driver.values(a, 'cpu_us'), after_before, 0)} |")
    return lines


def microseconds(value):
    return f"{value:.2f}"


def parser_cpus(args):
    """The CPUs the parser rounds ran on, as 3 or 3, 7 (rounds 1-4), 5 (rounds 5-9)."""
    cpus = getattr(args, "parser_cpus", []) or [args.server_cpu]
    spans = []
    for index, cpu in enumerate(cpus, 1):
        if spans and spans[-1][0] == cpu:
            spans[-1][2] = index
        else:
            spans.append([cpu, index, index])
    if len(spans) == 1:
        return spans[0][0]
    return ", ".join(f"{cpu} (round{'s' if a != b else ''} {a}{f'-{b}' if a != b else ''})"
                     for cpu, a, b in spans)


def table(results, args, load_before):
    model, cpus, load_after = driver.machine()
    lines = [f"Machine: {cpus} CPUs, {model}; load average before {load_before}, "
             f"after {load_after}.",
             f"Before: {args.before} ({source_of(args.before)}; server built "
             f"{built_at(os.path.join(args.before, 'bench', 'bench_netlace_server'))}).",
             f"After: {args.after} ({source_of(args.after)}; server built "
             f"{built_at(os.path.join(args.after, 'bench', 'bench_netlace_server'))}).",
             f"Servers on CPU {args.server_cpu}, wrk on CPUs {args.load_cpus}, bench_parser on "
             f"CPU {parser_cpus(args)}; "
             f"{args.runs} interleaved run(s) of {args.duration} s per server figure, "
             f"{args.parser_runs} interleaved bench_parser run(s) per build."
             if not args.client_only else
             f"nginx on CPU {args.server_cpu}, the clients on CPU "
             f"{args.load_cpus.split(',')[0]}; {args.runs} interleaved round(s) of "
             f"{args.requests} requests per client."]
    if results.get("server") or results.get("parser"):
        lines += ["", "| figure | before | after | nginx | after ÷ before | before ÷ nginx "
                  "| after ÷ nginx | note |",
                  "|---|---:|---:|---:|---:|---:|---:|---|"]
    for connections, figures in results.get("server", {}).items():
        errors = sum(f["errors"] for name in BUILDS for f in figures.get(name, []))
        lines.append(row(f"keep-alive -c{connections}, req/s", figures, "rps", req_s, errors))
    for case, title in HEADS:
        if case in results.get("parser", {}):
            lines.append(row(title, results["parser"][case], "items_per_second",
                             per_s_millions))
    lines += trace_table(results.get("trace", {}))
    lines += client_table(results.get("client", {}))
    lines += ["",
              "Figures: median (min-max) over the runs. Ratios: median (min-max) of the ratios "
              "of the figures of one round, each round being one run of each, back to back. "
              "Spread: (max - min) ÷ median of the wider of the two builds' runs; medians "
              "closer than that are within what this machine moves by between runs."]
    return "\n".join(lines)


def main():
    parser_ = argparse.ArgumentParser(description=__doc__,
                                      formatter_class=argparse.RawDescriptionHelpFormatter)
    parser_.add_argument("--before", required=True, help="bench build directory before")
    parser_.add_argument("--after", required=True, help="bench build directory after")
    parser_.add_argument("--runs", type=int, default=5, help="interleaved runs per server figure")
    parser_.add_argument("--parser-runs", type=int, default=15,
                         help="interleaved bench_parser runs per build")
    parser_.add_argument("--duration", type=int, default=5, help="seconds per wrk run")
    parser_.add_argument("--server-cpu", help="CPU for the servers and bench_parser (default: "
                         "the idlest; for bench_parser, the idlest at each round)")
    parser_.add_argument("--load-cpus", help="two CPUs for wrk, as 3,4")
    parser_.add_argument("--trace", action="store_true",
                         help="also the server's CPU per request with tracing off and on")
    parser_.add_argument("--trace-only", action="store_true",
                         help="only the server's CPU per request with tracing off and on")
    parser_.add_argument("--client", action="store_true",
                         help="also the clients against nginx (see above)")
    parser_.add_argument("--client-only", action="store_true",
                         help="only the clients against nginx")
    parser_.add_argument("--requests", type=int, default=20000, help="requests per client run")
    parser_.add_argument("--json", help="also write the raw figures to this file")
    args = parser_.parse_args()
    for name in BUILDS:
        path = os.path.abspath(getattr(args, name))
        setattr(args, name, path)
        server = os.path.join(path, "bench", "bench_netlace_server")
        if not os.path.exists(server):
            parser_.error(f"{server} not built (configure with -DNETLACE_BUILD_BENCH=ON)")
    args.cpu_given = args.server_cpu is not None
    driver.prepare(args)
    driver.raise_nofile()
    _, _, load_before = driver.machine()
    results = {}
    try:
        if args.client_only:
            client_rounds(args, results)
        elif not args.trace_only:
            driver.load_servers(args, None, results, "server", servers(args))
            parser_heads(args, results)
        if args.client and not args.client_only:
            client_rounds(args, results)
        if (args.trace or args.trace_only) and args.wrk:
            results["trace"] = driver.trace_rounds(
                args, [(name, os.path.join(getattr(args, name), "bench", "bench_netlace_server"))
                       for name in BUILDS])
    finally:
        driver.kill_all()
    driver.report(args, results, table(results, args, load_before))


if __name__ == "__main__":
    main()
