#!/usr/bin/env python3
"""Counts user-space instructions per head and per request with tracing off and on.

Parser: each of bench_parser's BM_TracedHead cases runs under valgrind's callgrind with
counting switched on only inside InputDriver::Receive, which is called once per head, so the
count over the calls is the cost of one head: the parse, the events and (when on) the trace
lines and the sink's handler.

Server (--server): bench_netlace_server (tracing off, into a handler that does nothing, into
a TraceFile, and through fwrite) runs under callgrind while wrk sends requests with heads of 10 and of
100 lines, as run.py's trace section does; everything the process does counts, the answer and
its trace lines included, but not the kernel's part of the system calls.

Client (--client): each build's bench_netlace_client, then Boost.Beast's synchronous client,
libcurl and the raw-socket floor of the last build, each doing sequential GETs on one
kept-alive connection to nginx under callgrind; everything the client does in user space
counts (its own checks of each answer too), the kernel's part of the system calls does not.
--server-cpu and --client-cpu pin nginx and the clients (the counts do not depend on it).

Each figure is the difference of a short and a longer run over the difference of their heads
or requests, so that what is done once (start, storage grown, the time zone read) drops out.
Instruction counts do not move with the machine's load, unlike times, so they are the figures
to compare before and after a change to the trace path.

    python3 bench/instructions.py --build-dir build-bench
    python3 bench/instructions.py --build-dir A --build-dir B      # two builds side by side
    python3 bench/instructions.py --build-dir A --build-dir B --server
    python3 bench/instructions.py --build-dir A --build-dir B --client
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as driver  # noqa: E402  (run.py beside this file)

RECEIVE = "netlace::InputDriver::Receive("
CASES = [(lines, trace, events) for events in (1, 0) for lines in (10, 100) for trace in (0, 1, 2)]
TRACE_NAMES = {0: "off", 1: "on, null sink", 2: "on, file sink"}


def receive_calls_and_cost(path):
    """(calls of Receive, instructions counted) from a callgrind output file."""
    names = {}
    calls = 0
    total = 0
    pending_receive = False
    with open(path) as f:
        for line in f:
            if line.startswith(("fn=", "cfn=")):
                match = re.match(r"c?fn=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
                if match:
                    if match.group(2):
                        names[match.group(1)] = match.group(2)
                    name = names.get(match.group(1), "")
                else:
                    name = line.split("=", 1)[1]
                pending_receive = line.startswith("cfn=") and name.startswith(RECEIVE)
            elif line.startswith("calls=") and pending_receive:
                calls += int(line.split("=", 1)[1].split()[0])
                pending_receive = False
            elif line.startswith(("summary:", "totals:")):
                total = max(total, int(line.split(":", 1)[1].split()[0]))
    return calls, total


def count(binary, name, min_time):
    """(calls, instructions) of one run of a case."""
    with tempfile.TemporaryDirectory(prefix="netlace-cg-") as tmp:
        out = os.path.join(tmp, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                        "--collect-atstart=no", f"--toggle-collect={RECEIVE}*", binary,
                        f"--benchmark_filter=^{name}$", f"--benchmark_min_time={min_time}"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=600)
        return receive_calls_and_cost(out)


def measure(build_dir, lines, trace, events):
    """Instructions per head: the difference of a short and a longer run, so that what the
    first heads cost once (storage grown, the time zone read) is not counted."""
    binary = os.path.join(build_dir, "bench", "bench_parser")
    name = f"BM_TracedHead/lines:{lines}/trace:{trace}/header_events:{events}"
    calls1, total1 = count(binary, name, 0.02)
    calls2, total2 = count(binary, name, 0.2)
    if calls2 <= calls1:
        raise RuntimeError(f"{name}: the longer run made no more calls of Receive in {binary}")
    return (total2 - total1) / (calls2 - calls1)


def server_run(binary, mode, headers, seconds):
    """(requests, instructions) of one server under callgrind for a wrk run of seconds."""
    with tempfile.TemporaryDirectory(prefix="netlace-cg-") as tmp:
        out = os.path.join(tmp, "callgrind.out")
        server = driver.Program(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                                 binary, "0", mode], None)
        try:
            driver.wrk(shutil.which("wrk"), server.port, 16, seconds, None, headers=headers)
        finally:
            report = server.close()
        served = re.search(r"requests (\d+)", report)
        if not served:
            raise RuntimeError(f"{binary} {mode}: no request count in {report[-300:]!r}")
        _, total = receive_calls_and_cost(out)
        return int(served.group(1)), total


def measure_server(build_dir, lines, mode):
    binary = os.path.join(build_dir, "bench", "bench_netlace_server")
    headers = driver.header_lines(lines)
    requests1, total1 = server_run(binary, mode, headers, 1)
    requests2, total2 = server_run(binary, mode, headers, 4)
    if requests2 <= requests1:
        raise RuntimeError(f"{binary} {mode}: the longer run served no more requests")
    return (total2 - total1) / (requests2 - requests1)


# The clients' runs: few enough requests to stay short under callgrind, and the difference
# large enough that what a run does once is a small share of it.
CLIENT_REQUESTS = (2000, 12000)
PEERS = [("beast sync", "bench_beast_client"), ("libcurl easy", "bench_curl_client"),
         ("raw socket floor", "bench_raw_client")]


def client_run(binary, port, requests, cpu):
    """The instructions of one client run of requests GETs under callgrind."""
    with tempfile.TemporaryDirectory(prefix="netlace-cg-") as tmp:
        out = os.path.join(tmp, "callgrind.out")
        cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", binary,
               str(port), str(requests)]
        if cpu:
            cmd = ["taskset", "-c", cpu] + cmd
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=600)
        return receive_calls_and_cost(out)[1]


def measure_clients(builds, server_cpu, client_cpu):
    """Prints one Markdown table of the instructions per request of each client."""
    clients = [(f"netlace ({chr(65 + i)})", os.path.join(build, "bench", "bench_netlace_client"))
               for i, build in enumerate(builds)]
    clients += [(name, os.path.join(builds[-1], "bench", program)) for name, program in PEERS]
    nginx = driver.Nginx(shutil.which("nginx") or "/usr/sbin/nginx", server_cpu)
    figures = []
    try:
        for name, binary in clients:
            if not os.path.exists(binary):
                print(f"{name}: skipped: {binary} was not built", file=sys.stderr, flush=True)
                continue
            short, long = (client_run(binary, nginx.port, n, client_cpu) for n in CLIENT_REQUESTS)
            figure = (long - short) / (CLIENT_REQUESTS[1] - CLIENT_REQUESTS[0])
            print(f"{name}: {figure:,.0f}", file=sys.stderr, flush=True)
            figures.append((name, figure))
    finally:
        nginx.close()
    print("\n".join(f"{chr(65 + i)}: {build}" for i, build in enumerate(builds)))
    print()
    print("| client | instructions per request |")
    print("|---|---:|")
    for name, figure in figures:
        print(f"| {name} | {figure:,.0f} |")


def print_table(builds, cases, measure_case, labels, off_of, what):
    """Measures every case of every build and prints one Markdown table: the labels of each
    case, then per build its instructions and their ratio to the untraced case (off_of)."""
    figures = {}
    for build in builds:
        for case in cases:
            try:
                figures[(build, case)] = measure_case(build, *case)
            except RuntimeError as error:
                # An older build may lack a case (the server's stdio mode): its cells stay empty.
                print(f"{build} {case}: skipped: {error}", file=sys.stderr, flush=True)
                continue
            print(f"{build} {case}: {figures[(build, case)]:,.0f}", file=sys.stderr, flush=True)
    names = [chr(65 + i) for i in range(len(builds))]
    print("\n".join(f"{name}: {build}" for name, build in zip(names, builds)))
    print()
    print("| " + " | ".join(labels[0]) + " | " +
          " | ".join(f"{what} ({name}) | ÷ off ({name})" for name in names) + " |")
    print("|" + "".join("---|" for _ in labels[0]) + "---:|---:|" * len(builds))
    for case in cases:
        row = "| " + " | ".join(labels[1](case)) + " |"
        for build in builds:
            value, off = figures.get((build, case)), figures.get((build, off_of(case)))
            if value is None or off is None:
                row += " — | — |"
                continue
            row += f" {value:,.0f} | {value / off:.2f} |"
        print(row)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", action="append",
                        help="a bench build directory (repeat for a comparison)")
    parser.add_argument("--server", action="store_true",
                        help="count per request of bench_netlace_server instead")
    parser.add_argument("--client", action="store_true",
                        help="count per request of the clients against nginx instead")
    parser.add_argument("--server-cpu", help="--client: the CPU for nginx")
    parser.add_argument("--client-cpu", help="--client: the CPU for the clients")
    args = parser.parse_args()
    builds = [os.path.abspath(b) for b in (args.build_dir or ["build-bench"])]
    if args.client:
        measure_clients(builds, args.server_cpu, args.client_cpu)
    elif args.server:
        cases = [(lines, mode) for lines in (10, 100) for mode in driver.TRACE_MODES]
        print_table(builds, cases, measure_server,
                    (["header lines", "trace"], lambda c: [str(c[0]), c[1]]),
                    lambda c: (c[0], "off"), "instructions per request")
    else:
        print_table(builds, CASES, measure,
                    (["header lines", "Header events", "trace"],
                     lambda c: [str(c[0]), "raised" if c[2] else "declined", TRACE_NAMES[c[1]]]),
                    lambda c: (c[0], 0, c[2]), "instructions per head")


if __name__ == "__main__":
    main()
