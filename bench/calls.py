#!/usr/bin/env python3
"""System calls per connection: Netlace's server and nginx under a new connection per request.

Each server runs pinned to one CPU; wrk -t2 -c64 with "Connection: close" (each request a new
connection) warms it up for 1 s, then runs 3 s while perf stat counts the server's system
calls (syscalls:sys_enter_*, the worker for nginx). Prints per server the calls per request
(= per connection) in all and per call, largest first. --tls serves https with a P-256 ECDSA
certificate made here, under tls.py's OpenSSL configuration (TLS 1.3, one suite, X25519), and
counts OpenSSL's getpid calls apart, since both servers make them alike.

    python3 bench/calls.py --build-dir build-bench
    python3 bench/calls.py --netlace before=../old/build-bench/bench/bench_netlace_server --tls

Needs perf with the syscalls tracepoints (root, or a low perf_event_paranoid), wrk and nginx.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run as driver  # noqa: E402  (run.py beside this file)
import tls  # noqa: E402


def count(args, server, scheme):
    """Calls per request of server under the load, as {call: calls per request}."""
    url = f"{scheme}://127.0.0.1:{server.port}/"
    load = ["wrk", "-t2", "-c64", "--timeout", "5s", "-H", "Connection: close"]
    driver.run(load + ["-d1s", url], 30, args.load_cpus)
    perf = subprocess.Popen(["perf", "stat", "-x,", "-e", "syscalls:sys_enter_*", "-p",
                             str(server.worker_pid())], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    time.sleep(0.3)  # perf attaches
    out = driver.run(load + ["-d3s", url], 60, args.load_cpus)
    perf.send_signal(signal.SIGINT)
    counted = perf.communicate(timeout=30)[1]
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    calls = {}
    for line in counted.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[0].strip().isdigit() and int(fields[0]) > 0:
            calls[fields[2].replace("syscalls:sys_enter_", "")] = int(fields[0]) / requests
    return calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(HERE, "..", "build-bench"))
    parser.add_argument("--netlace", action="append", default=[], metavar="NAME=PATH",
                        help="another Netlace server binary to count as well")
    parser.add_argument("--tls", action="store_true", help="https instead of http")
    parser.add_argument("--server-cpu")
    parser.add_argument("--load-cpus")
    args = parser.parse_args()
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not shutil.which("perf") or not shutil.which("wrk") or not os.path.exists(nginx):
        sys.exit("needs perf, wrk and nginx")
    if not args.server_cpu or not args.load_cpus:
        cpus = driver.least_busy_cpus(3)
        args.server_cpu = args.server_cpu or str(cpus[0])
        args.load_cpus = args.load_cpus or f"{cpus[1]},{cpus[2]}"
    binaries = [("netlace", os.path.join(args.build_dir, "bench", "bench_netlace_server"))]
    binaries += [tuple(item.split("=", 1)) for item in args.netlace]
    directory = tempfile.mkdtemp(prefix="netlace-bench-calls-")
    os.chmod(directory, 0o755)  # nginx's worker reads the certificate as another user
    try:
        words = []
        if args.tls:
            certificate, key, config = tls.make_files(directory)
            os.environ["OPENSSL_CONF"] = config
            words = [certificate, key]
        makers = [(name, lambda b=binary: driver.Program([b, "0"] + words, args.server_cpu))
                  for name, binary in binaries]
        if args.tls:
            makers.append(("nginx", lambda: tls.TlsNginx(nginx, args.server_cpu, *words)))
        else:
            makers.append(("nginx", lambda: driver.Nginx(nginx, args.server_cpu)))
        _, _, load_before = driver.machine()
        rows = []
        for name, make in makers:
            server = make()
            try:
                rows.append((name, count(args, server, "https" if args.tls else "http")))
            finally:
                server.close()
        _, _, load_after = driver.machine()
    finally:
        shutil.rmtree(directory, ignore_errors=True)
        driver.kill_all()
    print(f"wrk -t2 -c64, Connection: close, {'https' if args.tls else 'http'}; server on CPU "
          f"{args.server_cpu}, wrk on {args.load_cpus}; load average {load_before} before, "
          f"{load_after} after.\n")
    print("| server | calls a connection | without getpid | per call |")
    print("|---|---:|---:|---|")
    for name, calls in rows:
        total = sum(calls.values())
        listed = ", ".join(f"{call} {each:.2f}" for call, each in
                           sorted(calls.items(), key=lambda item: -item[1]) if each >= 0.01)
        print(f"| {name} | {total:.2f} | {total - calls.get('getpid', 0):.2f} | {listed} |")


if __name__ == "__main__":
    main()
