#!/usr/bin/env python3
"""Large answers and uploads: Netlace builds side by side with nginx and Beast, interleaved.

Loads (wrk -t2, a fresh server per run, 1 s warm-up):
  get64k, get1m   GET answered with a 64 KiB / 1 MiB body
  post1m          POST of a 1 MiB body, small answer (Netlace and Beast store the body;
                  nginx's `return` discards it)
  small           the usual 13-byte answer, for the keep-alive figures
Servers: each --netlace NAME=BUILD_DIR (bench_netlace_server --body N), nginx with sendfile on
and off (static files of the size), and a Beast server given with --beast (a program taking
`[port] --body N` whose request body limit allows 1 MiB).
A second table gives, over the measured runs, the server's time on its CPU per request
(schedstat of every thread; nginx's worker), how busy that CPU was, and wrk's CPU time (user and
system) as a share of its two CPUs: a load whose server is not busy is bound by wrk.

    python3 bench/large.py --netlace before=B1 --netlace after=B2 --beast PROG --runs 5
"""

import argparse
import os
import re
import resource
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run as driver  # noqa: E402  (run.py beside this file)

SIZES = {"small": 13, "get64k": 64 * 1024, "get1m": 1024 * 1024, "post1m": 13}
# run.py's nginx, with files to serve, large uploads allowed and sendfile as asked.
NGINX_LOCATION = (
    "root {dir}/root;\n"
    "            location = / { return 200 \"Hello, world!\"; }\n"
    "            location = /post { return 200 \"Hello, world!\"; }")


class Nginx(driver.Nginx):
    def __init__(self, binary, cpus, sendfile):
        super().__init__(binary, cpus, location=NGINX_LOCATION,
                         http_extra=f"client_max_body_size 4m;\n    sendfile {sendfile};")
        # nginx opens the files when they are asked for, so they can follow its start.
        root = os.path.join(self.dir, "root")
        os.mkdir(root)
        for name, size in SIZES.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(b"x" * size)
        os.chmod(root, 0o755)


def wrk(args, port, load, conns, script):
    path = {"small": "/", "post1m": "/post"}.get(load, "/" + load)
    cmd = [args.wrk, "-t2", f"-c{conns}", f"-d{args.duration}s", "--timeout", "5s"]
    if script:
        cmd += ["-s", script]
    out = driver.run(cmd + [f"http://127.0.0.1:{port}{path}"], args.duration + 30, args.load_cpus)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    bad = (int(errors.group(1)) if errors else 0) + (sum(map(int, sock.groups())) if sock else 0)
    return rps, bad


def measured(args, server, load, conns, script):
    """The measured wrk run: (req/s, errors, server CPU µs per request, server CPU busy %,
    wrk's CPU % of its two CPUs)."""
    pid = server.worker_pid()
    _, ns_before, _ = driver.cpu_time(pid)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    rps, bad = wrk(args, server.port, load, conns, script)
    _, ns_after, _ = driver.cpu_time(pid)
    reaped = resource.getrusage(resource.RUSAGE_CHILDREN)
    wrk_s = (reaped.ru_utime - children.ru_utime) + (reaped.ru_stime - children.ru_stime)
    server_s = (ns_after - ns_before) / 1e9
    per_request = server_s * 1e6 / (rps * args.duration) if rps else 0.0
    return (rps, bad, per_request, 100 * server_s / args.duration,
            100 * wrk_s / (2 * args.duration))


def spread(values, digits=0):
    return (f"{statistics.median(values):,.{digits}f} "
            f"({min(values):,.{digits}f}-{max(values):,.{digits}f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--netlace", action="append", default=[], metavar="NAME=BUILD_DIR")
    parser.add_argument("--beast", help="Beast program taking --body N [port]")
    parser.add_argument("--loads", default="get64k,get1m,post1m,small")
    parser.add_argument("--conns", default="64", help="for the large loads; small runs 64,256")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--server-cpu", default="4")
    parser.add_argument("--load-cpus", default="11,12")
    parser.add_argument("--no-nginx", action="store_true")
    args = parser.parse_args()
    args.wrk = shutil.which("wrk")
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"

    post = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
    post.write('wrk.method = "POST"\nwrk.body = string.rep("x", 1048576)\n'
               'wrk.headers["Content-Type"] = "application/octet-stream"\n')
    post.close()

    servers = []
    for named in args.netlace:
        name, build = named.split("=", 1)
        binary = os.path.join(build, "bench", "bench_netlace_server")
        servers.append((name, lambda size, b=binary: driver.Program([b, "0", "--body", str(size)],
                                                                  args.server_cpu)))
    if not args.no_nginx:
        servers.append(("nginx sendfile", lambda size: Nginx(nginx, args.server_cpu, "on")))
        servers.append(("nginx", lambda size: Nginx(nginx, args.server_cpu, "off")))
    if args.beast:
        servers.append(("beast", lambda size: driver.Program(
            [args.beast, "0", "--body", str(size)], args.server_cpu)))

    cases = []
    for load in args.loads.split(","):
        for conns in (["64", "256"] if load == "small" else args.conns.split(",")):
            cases.append((load, int(conns)))
    results = {}
    cpu = {}
    for rnd in range(args.runs):
        for load, conns in cases:
            for name, make in servers:
                size = SIZES[load]
                server = make(size)
                try:
                    script = post.name if load == "post1m" else None
                    wrk(args, server.port, load, conns, script) if args.duration > 1 else None
                    rps, bad, per_request, busy, load_busy = measured(args, server, load, conns,
                                                                      script)
                finally:
                    server.close()
                results.setdefault((load, conns), {}).setdefault(name, []).append(rps)
                cpu.setdefault((load, conns), {}).setdefault(name, []).append(
                    (per_request, busy, load_busy))
                driver.log(f"round {rnd + 1} {load} -c{conns} {name}: {rps:,.0f} req/s, "
                           f"server {per_request:,.1f} µs a request, {busy:.0f} % busy, "
                           f"wrk {load_busy:.0f} % of its CPUs"
                           + (f" ({bad} errors)" if bad else ""))
    os.unlink(post.name)

    names = [n for n, _ in servers]
    ours = [n for n, _ in servers if n in dict(s.split("=", 1) for s in args.netlace)]
    peers = [n for n in names if n not in ours]
    print(f"load average at the end: {os.getloadavg()}; {args.runs} rounds of {args.duration} s; "
          f"server CPU {args.server_cpu}, load CPUs {args.load_cpus}")
    print()
    print("| load | " + " | ".join(names) + " | " +
          " | ".join(f"{o} ÷ best peer" for o in ours) + " |")
    print("|---|" + "---:|" * (len(names) + len(ours)))
    for (load, conns), by in results.items():
        cells = []
        for n in names:
            v = by[n]
            cells.append(f"{statistics.median(v):,.0f} ({min(v):,.0f}-{max(v):,.0f})")
        for o in ours:
            ratios = [by[o][i] / max(by[p][i] for p in peers) for i in range(len(by[o]))] \
                if peers else [0]
            cells.append(f"{statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})")
        print(f"| {load} -c{conns} | " + " | ".join(cells) + " |")
    print()
    print("| load | server | server CPU µs a request | server CPU busy % | wrk's CPUs busy % |")
    print("|---|---|---:|---:|---:|")
    for (load, conns), by in cpu.items():
        for n in names:
            runs = by[n]
            print(f"| {load} -c{conns} | {n} | {spread([r[0] for r in runs], 1)} | "
                  f"{spread([r[1] for r in runs])} | {spread([r[2] for r in runs])} |")


if __name__ == "__main__":
    main()
