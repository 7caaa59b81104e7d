#!/usr/bin/env python3
"""TLS: Netlace's server against nginx, with the same certificate, key and cipher suite.

Two loads, each server pinned to one CPU and wrk to two, runs interleaved (netlace, nginx,
netlace, nginx, ...), a fresh server per run and a 1 s warm-up before each:

- keep-alive: wrk -t2 -c64 (and -c256) over https, every connection kept for the whole run:
  the cost of the records;
- handshakes: the same with "Connection: close", so that every request is a new TCP
  connection with a full TLS handshake (wrk resumes no sessions): handshakes per second.

The certificate is a P-256 ECDSA one that the script makes with the openssl command, in a
temporary directory. Before the loads it asks each server with openssl s_client which
version and cipher suite it agrees to, and prints them. Prints one Markdown table of medians.

    python3 bench/tls.py --build-dir build-bench
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run as driver  # noqa: E402  (run.py beside this file)


class TlsNginx(driver.Nginx):
    """nginx with the same certificate, TLS 1.2 and 1.3, the client's order of suites."""

    def __init__(self, binary, cpus, certificate, key):
        self.CONFIG = driver.Nginx.CONFIG.replace(
            "listen 127.0.0.1:{port} backlog=4096;",
            "listen 127.0.0.1:{port} ssl backlog=4096;\n"
            f"        ssl_certificate {certificate};\n"
            f"        ssl_certificate_key {key};\n"
            "        ssl_protocols TLSv1.2 TLSv1.3;\n"
            "        ssl_session_cache off;\n"
            "        ssl_session_tickets off;")
        super().__init__(binary, cpus)


def make_certificate(directory):
    certificate = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out",
                    certificate], check=True, capture_output=True, timeout=30)
    return certificate, key


def agreed(port):
    """The version and cipher suite that openssl s_client agrees with the server."""
    out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-brief"],
                         input=b"", capture_output=True, timeout=20)
    text = out.stderr.decode(errors="replace") + out.stdout.decode(errors="replace")
    version = re.search(r"Protocol version: (\S+)", text)
    cipher = re.search(r"Ciphersuite: (\S+)", text)
    return f"{version.group(1) if version else '?'} {cipher.group(1) if cipher else '?'}"


def wrk_tls(binary, port, connections, duration, cpus, close):
    extra = ["-H", "Connection: close"] if close else []
    return driver.wrk(binary, port, connections, duration, cpus, scheme="https", extra=extra)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default="build-bench")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--server-cpu")
    parser.add_argument("--load-cpus")
    args = parser.parse_args()
    wrk = shutil.which("wrk")
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx")
                                      else None)
    server = os.path.join(args.build_dir, "bench", "bench_netlace_server")
    if not wrk or not nginx or not os.path.exists(server):
        sys.exit("needs wrk, nginx and " + server)
    if not args.server_cpu or not args.load_cpus:
        cpus = driver.least_busy_cpus(3)
        args.server_cpu = args.server_cpu or str(cpus[0])
        args.load_cpus = args.load_cpus or f"{cpus[1]},{cpus[2]}"
    directory = tempfile.mkdtemp(prefix="netlace-bench-tls-")
    try:
        certificate, key = make_certificate(directory)
        makers = [("netlace", lambda cpus: driver.Program([server, "0", certificate, key], cpus)),
                  ("nginx", lambda cpus: TlsNginx(nginx, cpus, certificate, key))]
        suites = {}
        for name, make in makers:
            peer = make(args.server_cpu)
            try:
                suites[name] = agreed(peer.port)
            finally:
                peer.close()
            driver.log(f"{name} agrees to {suites[name]}")
        results = {}
        loads = [("keep-alive", 64, False), ("keep-alive", 256, False), ("handshakes", 64, True)]
        for load, connections, close in loads:
            for run_index in range(args.runs):
                for name, make in makers:
                    peer = make(args.server_cpu)
                    try:
                        wrk_tls(wrk, peer.port, connections, 1, args.load_cpus, close)
                        figures = wrk_tls(wrk, peer.port, connections, args.duration,
                                          args.load_cpus, close)
                    finally:
                        peer.close()
                    driver.log(f"{load} -c{connections} run {run_index + 1} {name}: "
                               f"{figures['rps']:.0f}/s p99 {figures['p99']:.0f} us "
                               f"errors {figures['errors']}")
                    results.setdefault((load, connections), {}).setdefault(name, []) \
                        .append(figures)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    print(f"Server on CPU {args.server_cpu}, wrk -t2 on CPUs {args.load_cpus}, "
          f"{args.runs} runs of {args.duration} s, medians.\n")
    print(f"Agreed: netlace {suites['netlace']}, nginx {suites['nginx']}.\n")
    print("| load | netlace /s | nginx /s | netlace ÷ nginx | p99 netlace / nginx (ms) | errors |")
    print("|---|---|---|---|---|---|")
    for (load, connections), by_name in results.items():
        mine = driver.median([f["rps"] for f in by_name.get("netlace", [])])
        theirs = driver.median([f["rps"] for f in by_name.get("nginx", [])])
        p99_mine = driver.median([f["p99"] for f in by_name.get("netlace", [])]) / 1000
        p99_theirs = driver.median([f["p99"] for f in by_name.get("nginx", [])]) / 1000
        errors = sum(f["errors"] for figures in by_name.values() for f in figures)
        what = "requests" if load == "keep-alive" else "handshakes"
        print(f"| {load} ({what}) -c{connections} | {mine:,.0f} | {theirs:,.0f} | "
              f"{mine / theirs:.2f} | {p99_mine:.2f} / {p99_theirs:.2f} | {errors} |")


if __name__ == "__main__":
    main()
