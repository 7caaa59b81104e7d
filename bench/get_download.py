#!/usr/bin/env python3
"""`netlace get` of a large file from nginx against curl: byte-exact, peak RSS, time.

nginx (Debian's, sendfile on, one worker) serves a sparse file of --size bytes with a MiB of
random bytes at its start, its middle and its end. First each client downloads it once to
standard output, which this script hashes (SHA-256) and compares with the file's own hash.
Then --runs rounds in which each client (with --before also another build's netlace) writes
to /dev/null and then into a new file beside the served one, interleaved (the order turns
every round), with the wall time, the user and system time (the client's rusage) and the
peak RSS (VmHWM of /proc/PID/status, read every 10 ms while it runs) of each run; each
round's times are compared with curl's. --server-cpu and --client-cpu pin nginx and the
clients (taskset).

Usage: python3 bench/get_download.py --build-dir build-bench [--size 4GiB] [--runs 5]
                                     [--before OTHER/tools/netlace]
                                     [--server-cpu N] [--client-cpu N]
Prints one line per run and a summary; exits 1 when a download is not byte-exact or
netlace's peak RSS passes --max-rss-mib.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as driver  # noqa: E402  (run.py beside this file)
from streaming_rss import parse_size  # noqa: E402


class FileNginx(driver.Nginx):
    """run.py's nginx, serving the files under its directory's www/ with sendfile."""

    def __init__(self, binary, cpus):
        super().__init__(binary, cpus, location="root {dir}/www;", http_extra="sendfile on;")


def make_file(path, size):
    """A sparse file with random islands; returns its SHA-256."""
    rng = random.Random(15)
    island = 1 << 20
    with open(path, "wb") as f:
        f.truncate(size)
        for offset in sorted({0, max(0, size // 2 - island // 2), max(0, size - island)}):
            f.seek(offset)
            f.write(rng.randbytes(min(island, size - offset)))
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            digest.update(block)
    return digest.hexdigest()


def watch_peak(pid, peak, done):
    """Reads the process's VmHWM every 10 ms until it has ended. (ru_maxrss would not do: it
    counts the memory of the process that forked it, this script, as well.)"""
    while not done.is_set():
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        peak[0] = max(peak[0], int(line.split()[1]))
        except OSError:
            return
        done.wait(0.01)


def run_client(command, hash_output):
    """Runs a client to its end; returns (seconds, peak RSS in MiB, exit status, hash, user
    seconds, system seconds)."""
    started = time.monotonic()
    out = subprocess.PIPE if hash_output else subprocess.DEVNULL
    proc = subprocess.Popen(command, stdout=out, stderr=subprocess.PIPE)
    peak, done = [0], threading.Event()
    watcher = threading.Thread(target=watch_peak, args=(proc.pid, peak, done))
    watcher.start()
    digest = hashlib.sha256()
    if hash_output:
        while block := proc.stdout.read(1 << 20):
            digest.update(block)
    errors = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.monotonic() - started
    done.set()
    watcher.join()
    if proc.returncode != 0:
        print(f"{command[0]} exited {proc.returncode}: {errors.decode(errors='replace')}")
    return (seconds, peak[0] / 1024, proc.returncode, digest.hexdigest(), usage.ru_utime,
            usage.ru_stime)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build-bench")
    parser.add_argument("--size", type=parse_size, default=parse_size("4GiB"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--max-rss-mib", type=float, default=32.0)
    parser.add_argument("--before", help="another build's netlace, run in the same rounds")
    parser.add_argument("--server-cpu", help="the CPU (or list) that nginx runs on")
    parser.add_argument("--client-cpu", help="the CPU (or list) that the clients run on")
    parser.add_argument("--json", help="also write the raw figures to this file")
    args = parser.parse_args()
    pin = ["taskset", "-c", args.client_cpu] if args.client_cpu else []

    netlace = os.path.join(args.build_dir, "tools", "netlace")
    curl = shutil.which("curl")
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx")
                                      else None)
    if not os.access(netlace, os.X_OK) or curl is None or nginx is None:
        sys.exit(f"needs {netlace} (the tools of that build), curl and nginx")

    print(f"load average at the start {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    server = FileNginx(nginx, args.server_cpu)
    failed = False
    try:
        www = os.path.join(server.dir, "www")
        os.makedirs(www, exist_ok=True)
        expected = make_file(os.path.join(www, "big.bin"), args.size)
        url = f"http://127.0.0.1:{server.port}/big.bin"
        commands = {"netlace": pin + [netlace, "get", "-s"], "curl": pin + [curl, "-s"]}

        for name, command in commands.items():
            seconds, rss, code, digest, _, _ = run_client(command + [url], True)
            exact = code == 0 and digest == expected
            failed |= not exact
            print(f"{name:7} to a pipe: {'byte-exact' if exact else 'NOT byte-exact'}, "
                  f"{seconds:.2f} s, peak RSS {rss:.1f} MiB")

        if args.before:
            commands["before"] = pin + [args.before, "get", "-s"]
        # The output: thrown away, or written into a new file in the server's directory (the
        # page cache's work, as a download to disk has it). A file is removed after its run.
        sinks = {"/dev/null": "/dev/null", "file": os.path.join(server.dir, "out.bin")}
        figures = {(sink, name): {"seconds": [], "rss": [], "user": [], "system": []}
                   for sink in sinks for name in commands}
        for run in range(args.runs):
            names = list(commands)
            order = names[run % len(names):] + names[:run % len(names)]
            for sink, path in sinks.items():
                for name in order:
                    seconds, rss, code, _, user, system = run_client(
                        commands[name] + ["-o", path, url], False)
                    if path != "/dev/null" and os.path.exists(path):
                        os.remove(path)
                    failed |= code != 0
                    figures[(sink, name)]["seconds"].append(seconds)
                    figures[(sink, name)]["rss"].append(rss)
                    figures[(sink, name)]["user"].append(user)
                    figures[(sink, name)]["system"].append(system)
                    print(f"run {run + 1} {sink:9} {name:7}: {seconds:.3f} s, "
                          f"{args.size / seconds / 1e6:.0f} MB/s, user {user:.3f} s, "
                          f"system {system:.3f} s, peak RSS {rss:.1f} MiB")
    finally:
        server.close()

    def spread(values, digits=2):
        return (f"{statistics.median(values):.{digits}f} "
                f"({min(values):.{digits}f}-{max(values):.{digits}f})")

    for (sink, name), values in figures.items():
        print(f"{sink:9} {name:7}: median {spread(values['seconds'], 3)} s, "
              f"user {spread(values['user'], 3)} s, system {spread(values['system'], 3)} s, "
              f"peak RSS at most {max(values['rss']):.1f} MiB, {len(values['seconds'])} runs")
    for sink in sinks:
        for name in commands:
            if name == "curl":
                continue
            ratios = [a / b for a, b in zip(figures[(sink, name)]["seconds"],
                                            figures[(sink, "curl")]["seconds"])]
            print(f"{sink:9} {name} time / curl time (per round): {spread(ratios)}")
    print(f"load average at the end {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    if args.json:
        raw = {}
        for (sink, name), values in figures.items():
            raw.setdefault(sink, {})[name] = values
        with open(args.json, "w") as f:
            json.dump({"size": args.size, "failed": failed, "figures": raw}, f,
                      indent=1)
    if max(max(figures[(sink, "netlace")]["rss"]) for sink in sinks) >= args.max_rss_mib:
        failed = True
        print("netlace's peak RSS passes the bound")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
