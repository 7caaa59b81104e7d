#!/usr/bin/env python3
"""TLS: Netlace's server against nginx, with the same certificate, key, version and suite.

Both servers (and the clients) run with an OpenSSL configuration that this script writes,
which allows TLS 1.3 only, the suite TLS_AES_128_GCM_SHA256 and the group X25519, so that
neither side can pick something cheaper. The certificate is a P-256 ECDSA one that the script
makes with the openssl command. Both servers keep OpenSSL's own settings for resumption: its
built-in session cache and stateless tickets, two per full handshake (nginx:
"ssl_session_cache builtin; ssl_session_tickets on").

Loads, each server pinned to one CPU and the clients to the load CPUs, a fresh server per
run and a 1 s warm-up before each; rounds interleaved, each round starting with the next
server (netlace, nginx; nginx, netlace; ...):

- keep-alive: wrk -t2 -c64 and -c256 over https, every connection kept for the whole run;
- handshakes: wrk -t2 -c64 with "Connection: close", so that every request is a new TCP
  connection with a full handshake (wrk resumes no sessions): handshakes per second;
- resumed: parallel "openssl s_time -reuse" clients, each resuming the session of its first
  connection on every new one. These clients are slower than the server, so the rate says
  little; the server's CPU time per connection is the figure to compare.

For every load the server's CPU time per request (or connection) is measured too, from
/proc/PID/stat around the run: on a machine shared with other work it moves less than the
rates. Prints one Markdown table: medians with the range (min-max) over the rounds, and the
ratio of each round's pair.

    python3 bench/tls.py --build-dir build-bench            # 5 rounds, about 5 minutes
    python3 bench/tls.py --before ../old/build-bench/bench/bench_netlace_server

With --before, the bench server of another build (the commit before a change, say) runs in
every round as well, and the table gains its figures and the ratio of the two builds.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run as driver  # noqa: E402  (run.py beside this file)

SUITE = "TLS_AES_128_GCM_SHA256"
GROUP = "X25519"

# The system default section applies to every SSL_CTX that a process makes once OpenSSL has
# loaded its configuration, which nginx, wrk, the openssl command and Netlace all do.
OPENSSL_CONFIG = f"""openssl_conf = bench_tls
[bench_tls]
ssl_conf = bench_ssl
[bench_ssl]
system_default = bench_pinned
[bench_pinned]
MinProtocol = TLSv1.3
MaxProtocol = TLSv1.3
Ciphersuites = {SUITE}
Groups = {GROUP}
"""


class TlsNginx(driver.Nginx):
    """nginx with the same certificate, TLS 1.3, OpenSSL's session cache and tickets."""

    def __init__(self, binary, cpus, certificate, key):
        self.CONFIG = driver.Nginx.CONFIG.replace(
            "listen 127.0.0.1:{port} backlog=4096;",
            "listen 127.0.0.1:{port} ssl backlog=4096;\n"
            f"        ssl_certificate {certificate};\n"
            f"        ssl_certificate_key {key};\n"
            "        ssl_protocols TLSv1.3;\n"
            "        ssl_session_cache builtin;\n"
            "        ssl_session_tickets on;")
        super().__init__(binary, cpus)


def make_files(directory):
    certificate = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out",
                    certificate], check=True, capture_output=True, timeout=30)
    config = os.path.join(directory, "openssl.cnf")
    with open(config, "w") as f:
        f.write(OPENSSL_CONFIG)
    return certificate, key, config


def agreed(port):
    """The version, suite and group that openssl s_client agrees with the server, and
    whether a second connection resumes the first one's session."""
    directory = tempfile.mkdtemp(prefix="netlace-bench-tls-session-")
    session = os.path.join(directory, "session.pem")
    request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    texts = []
    try:
        for extra in (["-sess_out", session], ["-sess_in", session]):
            out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
                                  "-ign_eof"] + extra, input=request, capture_output=True,
                                 timeout=20)
            texts.append(out.stdout.decode(errors="replace"))
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    first = re.search(r"^New, (\S+), Cipher is (\S+)", texts[0], re.M)
    group = re.search(r"Server Temp Key: (\S+)", texts[0])
    resumed = re.search(r"^Reused, ", texts[1], re.M) is not None
    return (f"{first.group(1) if first else '?'} {first.group(2) if first else '?'} "
            f"{group.group(1).rstrip(',') if group else '?'}, "
            f"{'resumes' if resumed else 'does not resume'}")


def server_seconds(server):
    return driver.cpu_time(server.worker_pid())[0]


def wrk_load(args, server, connections, close):
    extra = ["-H", "Connection: close"] if close else []
    driver.wrk(args.wrk, server.port, connections, 1, args.load_cpus, scheme="https",
               extra=extra)
    before = server_seconds(server)
    figures = driver.wrk(args.wrk, server.port, connections, args.duration, args.load_cpus,
                         scheme="https", extra=extra)
    spent = server_seconds(server) - before
    figures["cpu_us"] = spent * 1e6 / max(1.0, figures["rps"] * args.duration)
    return figures


def s_time_load(args, server):
    """Parallel openssl s_time -reuse clients for the run's duration."""
    command = ["openssl", "s_time", "-connect", f"127.0.0.1:{server.port}", "-reuse",
               "-www", "/", "-time"]
    cpus = ["taskset", "-c", args.load_cpus]

    def launch(seconds):
        return [subprocess.Popen(cpus + command + [str(seconds)], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
                for _ in range(args.s_time_clients)]

    for proc in launch(1):
        proc.communicate(timeout=30)
    before = server_seconds(server)
    started = time.monotonic()
    procs = launch(args.duration)
    connections = 0
    for proc in procs:
        out, _ = proc.communicate(timeout=args.duration + 30)
        match = re.search(rb"(\d+) connections in [\d.]+ real seconds", out)
        connections += int(match.group(1)) if match else 0
    elapsed = time.monotonic() - started
    spent = server_seconds(server) - before
    return {"rps": connections / elapsed, "p99": float("nan"), "errors": 0,
            "cpu_us": spent * 1e6 / max(1, connections)}


LOADS = {
    "keep-alive-64": ("keep-alive -c64 (requests)", lambda a, s: wrk_load(a, s, 64, False)),
    "keep-alive-256": ("keep-alive -c256 (requests)", lambda a, s: wrk_load(a, s, 256, False)),
    "handshakes-64": ("full handshakes -c64", lambda a, s: wrk_load(a, s, 64, True)),
    "resumed": ("resumed handshakes, s_time -reuse", s_time_load),
}


def spread(values, fmt):
    values = [v for v in values if v == v]
    if not values:
        return "-"
    return f"{fmt.format(driver.median(values))} ({fmt.format(min(values))}-" \
           f"{fmt.format(max(values))})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default="build-bench")
    parser.add_argument("--runs", type=int, default=5, help="rounds (default 5)")
    parser.add_argument("--duration", type=int, default=5, help="seconds per run (default 5)")
    parser.add_argument("--only", default=",".join(LOADS),
                        help="loads, comma-separated: " + ", ".join(LOADS))
    parser.add_argument("--s-time-clients", type=int, default=8,
                        help="parallel s_time clients of the resumed load (default 8)")
    parser.add_argument("--server-cpu")
    parser.add_argument("--load-cpus")
    parser.add_argument("--before", help="another build's bench_netlace_server, run as well")
    parser.add_argument("--json", help="also write the raw figures to this file")
    args = parser.parse_args()
    args.wrk = shutil.which("wrk")
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx")
                                      else None)
    server = os.path.join(args.build_dir, "bench", "bench_netlace_server")
    if not args.wrk or not nginx or not os.path.exists(server) or not shutil.which("openssl"):
        sys.exit("needs wrk, nginx, openssl and " + server)
    loads = [name for name in args.only.split(",") if name]
    for name in loads:
        if name not in LOADS:
            sys.exit(f"unknown load {name}; known: {', '.join(LOADS)}")
    if not args.server_cpu or not args.load_cpus:
        cpus = driver.least_busy_cpus(3)
        args.server_cpu = args.server_cpu or str(cpus[0])
        args.load_cpus = args.load_cpus or f"{cpus[1]},{cpus[2]}"
    _, _, load_before = driver.machine()
    directory = tempfile.mkdtemp(prefix="netlace-bench-tls-")
    os.chmod(directory, 0o755)  # nginx's worker reads the certificate as another user
    try:
        certificate, key, config = make_files(directory)
        os.environ["OPENSSL_CONF"] = config
        makers = [("netlace", lambda cpus: driver.Program([server, "0", certificate, key], cpus)),
                  ("nginx", lambda cpus: TlsNginx(nginx, cpus, certificate, key))]
        if args.before:
            makers.append(("before", lambda cpus: driver.Program(
                [args.before, "0", certificate, key], cpus)))
        suites = {}
        for name, make in makers:
            peer = make(args.server_cpu)
            try:
                suites[name] = agreed(peer.port)
            finally:
                peer.close()
            driver.log(f"{name}: {suites[name]}")
        results = {}
        for load in loads:
            title, measure = LOADS[load]
            for round_index in range(args.runs):
                shift = round_index % len(makers)
                order = makers[shift:] + makers[:shift]
                for name, make in order:
                    peer = make(args.server_cpu)
                    try:
                        figures = measure(args, peer)
                    finally:
                        peer.close()
                    driver.log(f"{title} round {round_index + 1} {name}: "
                               f"{figures['rps']:.0f}/s, server {figures['cpu_us']:.1f} us "
                               f"each, errors {figures['errors']}")
                    results.setdefault(load, {}).setdefault(name, []).append(figures)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    _, _, load_after = driver.machine()
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"suites": suites, "results": results}, f, indent=1)
    commit = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True, timeout=10).stdout.strip()
    print(f"Commit {commit}; server on CPU {args.server_cpu}, clients on CPUs {args.load_cpus}; "
          f"{args.runs} rounds of {args.duration} s; load average {load_before} before, "
          f"{load_after} after.\n")
    print("Agreed: " + "; ".join(f"{name} {suite}" for name, suite in suites.items()) + ".\n")
    before = " before /s | netlace ÷ before | server CPU µs each, before |" if args.before else ""
    print("| load | netlace /s | nginx /s | netlace ÷ nginx | server CPU µs each, netlace | "
          "nginx | p99 ms, netlace / nginx | errors |" + before)
    print("|---|---|---|---|---|---|---|---|" + ("---|---|---|" if args.before else ""))
    for load in loads:
        by_name = results.get(load, {})
        mine, theirs = by_name.get("netlace", []), by_name.get("nginx", [])
        ratios = [a["rps"] / b["rps"] for a, b in zip(mine, theirs) if b["rps"]]
        p99 = "-"
        if load != "resumed":
            p99 = (f"{driver.median([f['p99'] for f in mine]) / 1000:.2f} / "
                   f"{driver.median([f['p99'] for f in theirs]) / 1000:.2f}")
        errors = sum(f["errors"] for figures in by_name.values() for f in figures)
        print(f"| {LOADS[load][0]} | {spread([f['rps'] for f in mine], '{:,.0f}')} | "
              f"{spread([f['rps'] for f in theirs], '{:,.0f}')} | {spread(ratios, '{:.2f}')} | "
              f"{spread([f['cpu_us'] for f in mine], '{:.1f}')} | "
              f"{spread([f['cpu_us'] for f in theirs], '{:.1f}')} | {p99} | {errors} |", end="")
        if args.before:
            old = by_name.get("before", [])
            gains = [a["rps"] / b["rps"] for a, b in zip(mine, old) if b["rps"]]
            print(f" {spread([f['rps'] for f in old], '{:,.0f}')} | {spread(gains, '{:.2f}')} | "
                  f"{spread([f['cpu_us'] for f in old], '{:.1f}')} |", end="")
        print()


if __name__ == "__main__":
    main()
