#!/usr/bin/env python3
"""Uploads into a Netlace host that stores no body: the server's peak RSS and the rate.

curl uploads a sparse file of --size bytes to bench_netlace_sink_server twice per run, once
with a Content-Length and once chunked, and the server answers with the number of bytes that
reached its Transfer events. Each upload must arrive whole, and the server's peak resident
memory (VmHWM of /proc/PID/status, read after the uploads) must stay under --max-rss-mib.

With --store the host stores the bodies instead (what a host paid before it could say not
to), for a size of at most 2 GiB - 1.

Usage: python3 bench/streaming_rss.py --build-dir build-bench [--size 4GiB] [--runs 3] [--store]
Prints one line per upload and a summary; exits 1 when an upload is short or the peak
passes the bound.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def parse_size(text):
    units = {"": 1, "k": 1 << 10, "kib": 1 << 10, "m": 1 << 20, "mib": 1 << 20,
             "g": 1 << 30, "gib": 1 << 30}
    match = re.fullmatch(r"(\d+)\s*([a-zA-Z]*)", text.strip())
    if not match or match.group(2).lower() not in units:
        raise argparse.ArgumentTypeError("a size such as 4GiB, 256MiB or 1000")
    return int(match.group(1)) * units[match.group(2).lower()]


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for {pid}")


def start_server(binary, store):
    server = subprocess.Popen([binary, "0"] + (["store"] if store else []), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    line = server.stdout.readline()
    match = re.match(r"port (\d+)", line)
    if not match:
        server.kill()
        raise RuntimeError(f"{binary} did not report its port: {line!r}")
    return server, int(match.group(1))


def upload(curl, port, path, size, chunked):
    command = [curl, "-sS", "--fail", "-T", path, "-o", "-",
               "-w", "\n%{http_code} %{size_upload} %{speed_upload}",
               f"http://127.0.0.1:{port}/upload"]
    if chunked:
        command[1:1] = ["-H", "Transfer-Encoding: chunked"]
    started = time.monotonic()
    done = subprocess.run(command, capture_output=True, text=True, timeout=600)
    seconds = time.monotonic() - started
    if done.returncode != 0:
        raise RuntimeError(f"curl failed ({done.returncode}): {done.stderr.strip()}")
    answer, _, figures = done.stdout.rpartition("\n")
    code, sent, _ = figures.split()
    received = int(answer.split()[1]) if answer.startswith("bytes ") else -1
    return {"code": int(code), "sent": int(float(sent)), "received": received,
            "seconds": seconds, "mb_per_s": size / seconds / 1e6}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build-bench")
    parser.add_argument("--size", type=parse_size, default=parse_size("4GiB"))
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--max-rss-mib", type=float, default=32.0)
    parser.add_argument("--store", action="store_true",
                        help="the host stores the bodies (no bound on the peak then)")
    args = parser.parse_args()

    binary = os.path.join(args.build_dir, "bench", "bench_netlace_sink_server")
    curl = shutil.which("curl")
    if not os.access(binary, os.X_OK) or curl is None:
        sys.exit(f"needs {binary} (configure with -DNETLACE_BUILD_BENCH=ON) and curl")

    failed = False
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "upload.bin")
        with open(path, "wb") as sparse:
            sparse.truncate(args.size)
        server, port = start_server(binary, args.store)
        try:
            start_rss = status_kib(server.pid, "VmRSS")
            rates = {"length": [], "chunked": []}
            for run in range(args.runs):
                for chunked in (False, True):
                    kind = "chunked" if chunked else "length"
                    result = upload(curl, port, path, args.size, chunked)
                    whole = result["code"] == 200 and result["received"] == args.size
                    failed |= not whole
                    rates[kind].append(result["mb_per_s"])
                    print(f"run {run + 1} {kind:7}: {result['received']} of {args.size} bytes, "
                          f"{result['seconds']:.2f} s, {result['mb_per_s']:.0f} MB/s, "
                          f"VmHWM {status_kib(server.pid, 'VmHWM') / 1024:.1f} MiB"
                          + ("" if whole else "  SHORT"))
            peak = status_kib(server.pid, "VmHWM") / 1024
        finally:
            server.terminate()
            server.wait(timeout=10)
    for kind, values in rates.items():
        print(f"{kind:7} MB/s: median {statistics.median(values):.0f}, "
              f"min {min(values):.0f}, max {max(values):.0f} ({len(values)} uploads)")
    print(f"server RSS at start {start_rss / 1024:.1f} MiB, peak (VmHWM) {peak:.1f} MiB, "
          f"bound {args.max_rss_mib:.0f} MiB")
    if peak >= args.max_rss_mib and not args.store:
        failed = True
        print("peak RSS passes the bound")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
