#!/usr/bin/env python3
"""Counts the user-space instructions per parsed head of bench_parser's BM_TracedHead cases.

Each case runs under valgrind's callgrind with counting switched on only inside
InputDriver::Receive, which is called once per head, so the count divided by the calls is the
cost of one head: the parse, the events and (when on) the trace lines and the sink's handler.
Instruction counts do not move with the machine's load, unlike times, so they are the figures
to compare before and after a change to the trace path.

    python3 bench/instructions.py --build-dir build-bench
    python3 bench/instructions.py --build-dir A --build-dir B      # two builds side by side
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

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


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", action="append",
                        help="a bench build directory (repeat for a comparison)")
    args = parser.parse_args()
    builds = [os.path.abspath(b) for b in (args.build_dir or ["build-bench"])]
    figures = {}
    for build in builds:
        for case in CASES:
            figures[(build, case)] = measure(build, *case)
            print(f"{build} {case}: {figures[(build, case)]:,.0f}", file=sys.stderr, flush=True)
    header = "| header lines | Header events | trace |"
    rule = "|---:|---|---|"
    for i, _ in enumerate(builds):
        header += f" instructions ({chr(65 + i)}) | ÷ off ({chr(65 + i)}) |"
        rule += "---:|---:|"
    print("\n".join(f"{chr(65 + i)}: {b}" for i, b in enumerate(builds)))
    print()
    print(header)
    print(rule)
    for lines, trace, events in CASES:
        row = f"| {lines} | {'raised' if events else 'declined'} | {TRACE_NAMES[trace]} |"
        for build in builds:
            value = figures[(build, (lines, trace, events))]
            base = figures[(build, (lines, 0, events))]
            row += f" {value:,.0f} | {value / base:.2f} |"
        print(row)


if __name__ == "__main__":
    main()
