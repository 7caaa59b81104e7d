#!/usr/bin/env python3
"""Runs the Netlace benchmarks and their peers and prints one table.

Builds nothing beyond `cmake --build` of an existing build directory configured with
-DNETLACE_BUILD_BENCH=ON (see bench/README.md). Every process it starts is pinned with
taskset, bounded in time and killed at the end; only 127.0.0.1 is used.

    python3 bench/run.py --build-dir build-bench --runs 5   # everything, about an hour
    python3 bench/run.py --only server,client --runs 1      # a subset
"""

import argparse
import atexit
import json
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SECTIONS = ["server", "pipeline", "answers", "uploads", "connections", "cores", "tls", "client",
            "downloads", "parser", "trace", "memory", "idle"]
REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
BODY = b"Hello, world!"

_started = []  # every Popen of ours, killed at exit whatever happens


def log(text):
    print(text, file=sys.stderr, flush=True)


# ----------------------------------------------------------------------------------------
# Processes


def kill(proc):
    """Ends a process of ours (and the group it leads): SIGTERM, then SIGKILL after 3 s."""
    if proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(timeout=3)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=3)


def kill_all():
    for proc in _started:
        kill(proc)
    _started.clear()


atexit.register(kill_all)


def _on_signal(number, _frame):
    kill_all()
    sys.exit(128 + number)


signal.signal(signal.SIGTERM, _on_signal)
signal.signal(signal.SIGINT, _on_signal)


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(hard, 20000)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def start(cmd, cpus=None, read_port=True):
    """Starts a program in its own process group; returns (proc, port) once it printed its
    "port N" line (or proc alone when read_port is False)."""
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    # A file, not a pipe, takes the errors: a pipe that nobody reads could stall the server.
    errors = tempfile.TemporaryFile()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=errors,
                            start_new_session=True, preexec_fn=raise_nofile)
    _started.append(proc)
    proc.errors = errors
    if not read_port:
        return proc
    line = read_line(proc, 10)
    match = re.match(r"port (\d+)", line or "")
    if not match:
        kill(proc)
        errors.seek(0)
        raise RuntimeError(f"{cmd} did not report its port: {line!r} "
                           f"{errors.read().decode(errors='replace')[:400]}")
    return proc, int(match.group(1))


def read_line(proc, timeout):
    """One line of a child's stdout, or None after timeout seconds."""
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    line = b""
    deadline = time.monotonic() + timeout
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not sel.select(left):
            return None
        byte = os.read(proc.stdout.fileno(), 1)
        if not byte:
            return None
        line += byte
    return line.decode().strip()


def stop(proc):
    kill(proc)
    if proc in _started:
        _started.remove(proc)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def run(cmd, timeout, cpus=None):
    """Runs a program to its end (killed after timeout seconds); returns its stdout."""
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True, preexec_fn=raise_nofile)
    _started.append(proc)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        stop(proc)
        raise RuntimeError(f"{' '.join(cmd)} took longer than {timeout} s")
    stop(proc)
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({proc.returncode}): "
                           f"{err.decode(errors='replace')[:400]}")
    return out.decode()


# ----------------------------------------------------------------------------------------
# The servers


class Nginx:
    """nginx from Debian with a generated configuration in a temporary directory."""

    CONFIG = """{modules}
daemon off;
master_process on;
worker_processes 1;
worker_rlimit_nofile 20000;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 20000; use epoll; }}
http {{
    access_log off;
    keepalive_requests 1000000;
    keepalive_timeout 300s;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    {http_extra}
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        location / {{
            default_type text/plain;
            {location}
        }}
    }}
}}
"""

    HELLO = 'return 200 "Hello, world!";'
    # The echo module (libnginx-mod-http-echo), for the loads that read or echo a body.
    ECHO_MODULE = "/usr/lib/nginx/modules/ngx_http_echo_module.so"

    def __init__(self, binary, cpus, location=HELLO, http_extra="", body=0, echo_module=False):
        """location: the directives of "location /" ({dir} is the server's directory);
        http_extra: more directives of the http block; body: the size of a file {dir}/body
        of x's to serve; echo_module: load the echo module."""
        self.dir = tempfile.mkdtemp(prefix="netlace-bench-nginx-")
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        if body:
            with open(os.path.join(self.dir, "body"), "wb") as f:
                f.write(b"x" * body)
        conf = os.path.join(self.dir, "nginx.conf")
        modules = f"load_module {self.ECHO_MODULE};" if echo_module else ""
        with open(conf, "w") as f:
            f.write(self.CONFIG.format(dir=self.dir, port=self.port, modules=modules,
                                       http_extra=http_extra,
                                       location=location.replace("{dir}", self.dir)))
        self.proc = start([binary, "-p", self.dir, "-e", os.path.join(self.dir, "error.log"),
                           "-c", conf], cpus, read_port=False)
        if not wait_listening(self.port):
            self.close()
            raise RuntimeError("nginx did not start")

    def worker_pid(self):
        """The worker, which holds the connections (the master only watches it)."""
        for task in os.listdir(f"/proc/{self.proc.pid}/task"):
            with open(f"/proc/{self.proc.pid}/task/{task}/children") as f:
                children = f.read().split()
            if children:
                return int(children[0])
        return self.proc.pid

    def close(self):
        stop(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)
        return ""


class Program:
    """One of our server programs, which prints the port it listens on."""

    def __init__(self, cmd, cpus):
        self.proc, self.port = start(cmd, cpus)
        if not wait_listening(self.port):
            self.close()
            raise RuntimeError(f"{cmd[0]} did not answer")

    def worker_pid(self):
        return self.proc.pid

    def close(self):
        """Stops the server; returns what it printed on stderr (the Netlace host's figures)."""
        stop(self.proc)
        self.proc.errors.seek(0)
        return self.proc.errors.read().decode(errors="replace")


# ----------------------------------------------------------------------------------------
# Measurements


def parse_duration_us(text):
    match = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    value, unit = float(match.group(1)), match.group(2)
    return value * {"us": 1, "ms": 1e3, "s": 1e6, "m": 60e6}[unit]


def header_lines(count):
    """The header lines besides Host (which wrk adds) of a request head of count lines: a
    desktop browser's, as bench_parser's BM_TracedHead, then proxy lines of about 50 bytes."""
    lines = ["User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
             "Chrome/120.0.0.0 Safari/537.36",
             "Accept: text/css,*/*;q=0.1",
             "Accept-Language: en-US,en;q=0.9",
             "Accept-Encoding: gzip, deflate, br",
             "Referer: http://127.0.0.1:8080/index.html",
             "Connection: keep-alive",
             "Cookie: session=4f2a9c81d7e3b6a05c9e1f27d84b3a6e; theme=dark; lang=en; "
             "_ga=GA1.1.1234567890.1700000000",
             "Cache-Control: no-cache",
             "Sec-Fetch-Dest: style"]
    lines += [f"X-Forwarded-Info-{i:03d}: for=10.0.{i // 8}.{i % 250};proto=http;by=edge"
              for i in range(10, count)]
    return lines[:count - 1]


def wrk(binary, port, connections, duration, cpus, script=None, scheme="http", extra=(),
        headers=(), script_args=()):
    """extra: more wrk arguments; headers: request header lines; script_args: the script's
    arguments; scheme "https" for a TLS server."""
    cmd = [binary, "-t2", f"-c{connections}", f"-d{duration}s", "--latency", "--timeout", "5s"]
    if script:
        cmd += ["-s", script]
    for header in headers:
        cmd += ["-H", header]
    url = [f"{scheme}://127.0.0.1:{port}/"]
    if script_args:
        url += ["--"] + [str(a) for a in script_args]
    out = run(cmd + list(extra) + url, duration + 30, cpus)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    p50 = parse_duration_us(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = parse_duration_us(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    errors = 0
    socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), "
                              r"timeout (\d+)", out)
    if socket_errors:
        errors += sum(int(x) for x in socket_errors.groups())
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if non2xx:
        errors += int(non2xx.group(1))
    return {"rps": rps, "p50": p50, "p99": p99, "errors": errors, "requests": requests}


def server_factories(args):
    bench = os.path.join(args.build_dir, "bench")
    mhd = os.path.join(bench, "bench_mhd_server")
    peers = [("netlace", os.path.join(bench, "bench_netlace_server"), []),
             ("nginx", args.nginx, []),
             ("libmicrohttpd epoll", mhd, ["0", "epoll"]),
             ("libmicrohttpd poll", mhd, ["0", "poll"]),
             ("beast", os.path.join(bench, "bench_beast_server"), []),
             ("asio floor", os.path.join(bench, "bench_asio_floor_server"), [])]
    factories = []
    for name, binary, extra in peers:
        if not binary or not os.path.exists(binary):
            log(f"skipping {name}: {binary} not built or not installed")
            continue
        if name == "nginx":
            factories.append((name, lambda cpus, b=binary: Nginx(b, cpus)))
        else:
            factories.append((name, lambda cpus, b=binary, e=extra: Program([b] + e, cpus)))
    return factories


def load_servers(args, script, results, section, factories=None):
    """wrk against every server, runs interleaved: run 1 of each, then run 2 of each, ...

    factories, a list of (name, make(cpus) -> server), defaults to server_factories(args)."""
    if not args.wrk:
        log("skipping the server load: wrk not installed")
        return
    if factories is None:
        factories = server_factories(args)
    for connections in (64, 256):
        for run_index in range(args.runs):
            for name, make in factories:
                try:
                    server = make(args.server_cpu)
                except RuntimeError as error:
                    log(f"{name}: {error}")
                    continue
                try:
                    wrk(args.wrk, server.port, connections, 1, args.load_cpus, script)  # warm-up
                    figures = wrk(args.wrk, server.port, connections, args.duration,
                                  args.load_cpus, script)
                except (RuntimeError, AttributeError) as error:
                    log(f"{name} -c{connections}: {error}")
                    figures = None
                finally:
                    report = server.close()
                depth = re.search(r"deepest_depth (\d+)", report or "")
                if figures and depth:
                    figures["deepest_depth"] = int(depth.group(1))
                if figures:
                    figures["run"] = run_index + 1  # pairs the servers' figures of one round
                    log(f"{section} -c{connections} run {run_index + 1} {name}: "
                        f"{figures['rps']:.0f} req/s p50 {figures['p50']:.0f} us "
                        f"p99 {figures['p99']:.0f} us errors {figures['errors']}")
                    results.setdefault(section, {}).setdefault(str(connections), {}) \
                        .setdefault(name, []).append(figures)


# ----------------------------------------------------------------------------------------
# Loads of real traffic: large answers, large requests, thousands of connections
#
# A load is one wrk run (connections, script) against a list of servers, each server a fresh
# process per run, the runs interleaved across the servers as in the keep-alive section. Each
# function below gives the loads of one section; LOAD_SECTIONS maps the section's name to it,
# so that a kind of load is added with one function and one entry there.

KIB = 1024
MIB = 1024 * 1024


class Load:
    """title: the table's heading; servers: [(name, make(cpus) -> server)]; payload: the body
    bytes that one request moves, for MB/s (0: none shown)."""

    def __init__(self, title, connections, servers, script=None, script_args=(), payload=0):
        self.title = title
        self.connections = connections
        self.servers = servers
        self.script = script
        self.script_args = script_args
        self.payload = payload


def netlace_server(args, *words):
    """bench_netlace_server with its words after the port (None when it was not built)."""
    binary = os.path.join(args.build_dir, "bench", "bench_netlace_server")
    if not os.path.exists(binary):
        return None
    return lambda cpus: Program([binary, "0"] + list(words), cpus)


def sink_server(args, *words):
    """bench_netlace_sink_server: a host that stores no request body (None when not built)."""
    binary = os.path.join(args.build_dir, "bench", "bench_netlace_sink_server")
    if not os.path.exists(binary):
        return None
    return lambda cpus: Program([binary, "0"] + list(words), cpus)


def beast_server(args, *words):
    binary = os.path.join(args.build_dir, "bench", "bench_beast_server")
    if not os.path.exists(binary):
        return None
    return lambda cpus: Program([binary, "0"] + list(words), cpus)


def nginx_server(args, **config):
    """nginx with the Nginx options given (location, http_extra, body, echo_module)."""
    if not args.nginx:
        return None
    if config.get("echo_module") and not os.path.exists(Nginx.ECHO_MODULE):
        return None
    return lambda cpus: Nginx(args.nginx, cpus, **config)


def servers_of(named):
    """The (name, make) pairs whose server can be started; the others are skipped with a
    message."""
    kept = []
    for name, make in named:
        if make is None:
            log(f"skipping {name}: not built or not installed")
        else:
            kept.append((name, make))
    return kept


# nginx serves a file of the answer's size from its directory.
NGINX_FILE = "root {dir}; rewrite ^ /body break;"
# nginx reads a request body of up to 2 MiB into memory; the echo module's directives.
NGINX_BODY = "client_max_body_size 2m; client_body_buffer_size 2m; "


def answer_loads(args):
    """GETs with 64 KiB and 1 MiB answers at -c64: nginx serving a file with sendfile on and
    off, Beast and Netlace answering from memory."""
    loads = []
    for size, label in ((64 * KIB, "64 KiB"), (MIB, "1 MiB")):
        loads.append(Load(f"GET, {label} answer, -c64", 64, servers_of([
            ("netlace", netlace_server(args, "--body", str(size))),
            ("nginx sendfile on", nginx_server(args, location=NGINX_FILE, body=size,
                                               http_extra="sendfile on;")),
            ("nginx sendfile off", nginx_server(args, location=NGINX_FILE, body=size,
                                                http_extra="sendfile off;")),
            ("beast", beast_server(args, "--body", str(size)))]), payload=size))
    return loads


def upload_loads(args):
    """POSTs of 1 MiB at -c64: a small answer from a host that keeps the body (nginx also
    when it throws the body away), from a host that stores none of it (nginx discarding it),
    and the body echoed back."""
    post = os.path.join(HERE, "post.lua")
    return [
        Load("POST 1 MiB, small answer, body kept, -c64", 64, servers_of([
            ("netlace", netlace_server(args)),
            ("nginx, body read into memory",
             nginx_server(args, location=NGINX_BODY + 'echo_read_request_body; '
                          'echo -n "Hello, world!";', echo_module=True)),
            ("nginx, body discarded",
             nginx_server(args, location=NGINX_BODY + Nginx.HELLO)),
            ("beast", beast_server(args))]), post, (MIB,), MIB),
        Load("POST 1 MiB, small answer, body not stored, -c64", 64, servers_of([
            ("netlace", sink_server(args)),
            ("nginx, body discarded",
             nginx_server(args, location=NGINX_BODY + Nginx.HELLO))]), post, (MIB,), MIB),
        Load("POST 1 MiB, echoed back, -c64", 64, servers_of([
            ("netlace", netlace_server(args, "--echo")),
            ("nginx", nginx_server(args, location=NGINX_BODY + "echo_read_request_body; "
                                   "echo_request_body;", echo_module=True)),
            ("beast", beast_server(args, "--echo"))]), post, (MIB,), MIB)]


def connection_loads(args):
    """Keep-alive GETs of the small answer from thousands of connections."""
    return [Load(f"keep-alive, -c{count}", count, servers_of([
        ("netlace", netlace_server(args)), ("nginx", nginx_server(args)),
        ("beast", beast_server(args))])) for count in (1000, 5000)]


# The sections of loads, in the order they run. Every core, TLS and downloads have scripts
# of their own (see companions() below), and so has file serving (files.py).
LOAD_SECTIONS = {"answers": answer_loads, "uploads": upload_loads,
                 "connections": connection_loads}


def run_loads(args, results, section):
    """Every load of a section, its runs interleaved across its servers; the figures go to
    results[section][title] with the load's payload."""
    if not args.wrk:
        log(f"skipping {section}: wrk not installed")
        return
    for load in LOAD_SECTIONS[section](args):
        entry = results.setdefault(section, {}).setdefault(
            load.title, {"payload": load.payload, "servers": {}})
        for run_index in range(args.runs):
            for name, make in load.servers:
                figures = load_once(args, load, name, make)
                if not figures:
                    continue
                figures["run"] = run_index + 1
                if load.payload:
                    figures["mbps"] = figures["rps"] * load.payload / 1e6
                log(f"{load.title} run {run_index + 1} {name}: {figures['rps']:.0f} req/s "
                    f"p99 {figures['p99'] / 1e3:.1f} ms errors {figures['errors']}")
                entry["servers"].setdefault(name, []).append(figures)


def load_once(args, load, name, make):
    """One run of a load on a fresh server: a 1 s warm-up, then --duration seconds."""
    try:
        server = make(args.server_cpu)
    except RuntimeError as error:
        log(f"{load.title} {name}: {error}")
        return None
    try:
        for seconds in (1, args.duration):
            figures = wrk(args.wrk, server.port, load.connections, seconds, args.load_cpus,
                          load.script, script_args=load.script_args)
    except (RuntimeError, AttributeError) as error:
        log(f"{load.title} {name}: {error}")
        figures = None
    finally:
        server.close()
    return figures


# ----------------------------------------------------------------------------------------
# Loads with scripts of their own: every core (many.py), TLS (tls.py) and the client's
# downloads (get_download.py). Each runs as a child with this run's build, rounds and CPUs and
# writes its raw figures to a file; the table shows what it printed (or rows made from its
# figures), and the targets take their figures from the raw ones.

DOWNLOAD_SIZES = ("1MiB", "64MiB", "1GiB")


def companion(args, script, words, timeout):
    """Runs script (beside this file) with words; {"text", "raw", "status"}, or None when it
    wrote no figures. A child that overruns timeout gets SIGTERM, on which it ends the
    processes it started."""
    with tempfile.NamedTemporaryFile(prefix="netlace-bench-", suffix=".json") as raw:
        cmd = [sys.executable, os.path.join(HERE, script), "--build-dir", args.build_dir] + \
            words + ["--json", raw.name]
        log("running " + " ".join(cmd[1:]))
        # Its progress lines go on to our standard error as they come.
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        try:
            text, _ = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.terminate()
            text, _ = proc.communicate(timeout=30)
            log(f"{script}: stopped after {timeout} s")
        try:
            with open(raw.name) as f:
                figures = json.load(f)
        except (OSError, ValueError):
            log(f"{script} exited {proc.returncode} and wrote no figures")
            return None
    return {"text": text.strip(), "raw": figures, "status": proc.returncode}


def companions(args, results, section):
    """The section's script(s); their output goes to results[section]."""
    rounds = ["--runs", str(args.runs), "--duration", str(args.duration)]
    # Generous bounds: a round of every server is a few wrk runs of --duration each.
    bound = 300 + args.runs * 12 * (args.duration + 10)
    if section == "cores":
        words = ["--only", "cores"] + rounds
        if args.cores_cpus:
            words += ["--cores-cpus", args.cores_cpus]
        if args.cores_load_cpus:
            words += ["--cores-load-cpus", args.cores_load_cpus]
        outcome = companion(args, "many.py", words, bound)
        if outcome:
            results["cores"] = outcome
    elif section == "tls":
        outcome = companion(args, "tls.py", rounds + ["--server-cpu", args.server_cpu,
                                                      "--load-cpus", args.load_cpus], bound)
        if outcome:
            results["tls"] = outcome
    elif section == "downloads":
        for size in DOWNLOAD_SIZES:
            outcome = companion(args, "get_download.py", [
                "--size", size, "--runs", str(args.runs), "--server-cpu", args.server_cpu,
                "--client-cpu", args.load_cpus.split(",")[0]], bound)
            if outcome:
                results.setdefault("downloads", {})[size] = outcome


def size_label(size):
    """1MiB as the tables write it: 1 MiB."""
    return re.sub(r"(\d)([KMG]iB)$", r"\1 \2", size)


def demoted(text):
    """A child's Markdown under our headings: its headings one level down."""
    return [("#" + line) if line.startswith("#") else line for line in text.splitlines()]


def companion_tables(results, args):
    lines = []
    if "cores" in results:
        lines += [f"### Every core: instances on one port (many.py --only cores)", ""]
        lines += demoted(results["cores"]["text"]) + [""]
    if "tls" in results:
        lines += ["### TLS against nginx (tls.py)", ""] + demoted(results["tls"]["text"]) + [""]
    if "downloads" in results:
        lines += ["### Downloads, `netlace get` against curl from nginx (get_download.py)", "",
                  "| size | output | client | seconds | user s | system s | peak RSS MiB "
                  "| ÷ curl (time) | |",
                  "|---|---|---|---:|---:|---:|---:|---:|---|"]
        for size, outcome in results["downloads"].items():
            for sink, clients_ in outcome["raw"]["figures"].items():
                curl = clients_.get("curl", {}).get("seconds", [])
                for name, f in clients_.items():
                    ratios = [a / b for a, b in zip(f["seconds"], curl) if b]
                    shown = "— |" if name == "curl" else \
                        f"{ratio_cell(ratios)} | {lead([1 / r for r in ratios])}"
                    lines.append(
                        f"| {size_label(size)} | {sink} | {name} | "
                        f"{cell(f['seconds'], lambda v: f'{v:.3f}')} | "
                        f"{cell(f['user'], lambda v: f'{v:.3f}')} | "
                        f"{cell(f['system'], lambda v: f'{v:.3f}')} | "
                        f"{max(f['rss']):.1f} | {shown} |")
            if outcome["raw"].get("failed"):
                lines.append(f"| {size_label(size)} | | | a download failed or was not byte-exact | | | | | |")
        lines.append("")
    return lines


def clients(args, results):
    if not args.nginx:
        log("skipping the client benchmark: nginx not installed")
        return
    bench = os.path.join(args.build_dir, "bench")
    programs = [("netlace", "bench_netlace_client"), ("libcurl easy", "bench_curl_client"),
                ("beast sync", "bench_beast_client"), ("raw socket floor", "bench_raw_client")]
    programs = [(n, os.path.join(bench, p)) for n, p in programs]
    nginx = Nginx(args.nginx, args.server_cpu)
    try:
        for run_index in range(args.runs):
            for name, binary in programs:
                if not os.path.exists(binary):
                    continue
                try:
                    out = run([binary, str(nginx.port), str(args.requests)], 120,
                              args.load_cpus.split(",")[0])
                except RuntimeError as error:
                    log(f"client {name}: {error}")
                    continue
                match = re.search(r"requests (\d+) seconds ([\d.]+)", out)
                rps = int(match.group(1)) / float(match.group(2))
                log(f"client run {run_index + 1} {name}: {rps:.0f} req/s")
                results.setdefault("client", {}).setdefault(name, []).append(
                    {"run": run_index + 1, "rps": rps})
    finally:
        nginx.close()


def parser(args, results):
    """bench_parser, --runs invocations one after the other; the figure of an invocation is
    the median of its 3 repetitions, and the cases of one invocation run back to back, so
    that the ratio of two cases of one invocation is a ratio of one round."""
    binary = os.path.join(args.build_dir, "bench", "bench_parser")
    if not os.path.exists(binary):
        log("skipping the parser benchmark: bench_parser not built")
        return
    for run_index in range(args.runs):
        try:
            out = run([binary, "--benchmark_format=json", "--benchmark_repetitions=3",
                       "--benchmark_min_time=0.2", "--benchmark_report_aggregates_only=true"],
                      600, args.server_cpu)
        except RuntimeError as error:
            log(f"parser run {run_index + 1}: {error}")
            continue
        for entry in json.loads(out)["benchmarks"]:
            if entry.get("aggregate_name") != "median":
                continue
            name = entry["run_name"]
            results.setdefault("parser", {}).setdefault(name, []).append({
                "run": run_index + 1,
                "items_per_second": entry.get("items_per_second", 0.0),
                "bytes_per_second": entry.get("bytes_per_second", 0.0),
                "error": entry.get("error_message", "")})
            log(f"parser run {run_index + 1} {name}: {entry.get('items_per_second', 0):.0f}/s "
                f"{entry.get('bytes_per_second', 0) / 1e6:.0f} MB/s")


# The trace sinks of bench_netlace_server: none, a handler that does nothing, a TraceFile, and
# fwrite into a FILE with a 64 KiB buffer (the parser benchmark numbers its cases 0 to 2).
TRACE_MODES = ("off", "null", "file", "stdio")


def trace_cost(args, results):
    """The Netlace server's CPU per request with tracing off and on (trace_rounds)."""
    binary = os.path.join(args.build_dir, "bench", "bench_netlace_server")
    if not args.wrk or not os.path.exists(binary):
        log("skipping the trace cost: wrk or bench_netlace_server missing")
        return
    figures = trace_rounds(args, [("netlace", binary)])
    if figures:
        results["trace"] = figures["netlace"]


def trace_rounds(args, servers):
    """CPU per request of each (label, bench_netlace_server binary) with tracing off, on into
    a handler that does nothing and on into one that writes every line to a file (through a
    TraceFile, and through fwrite), for heads
    of 10 and 100 lines: runs interleaved across servers and modes, a fresh server per run.
    The CPU is the server's time on the CPU (schedstat) during the measured wrk run, over
    the requests wrk completed. Returns {label: {lines: {mode: [runs]}}}."""
    figures = {}
    for lines in (10, 100):
        headers = header_lines(lines)
        for run_index in range(args.runs):
            for label, binary in servers:
                for mode in TRACE_MODES:
                    measured = cpu_per_request(args, binary, mode, headers)
                    if not measured:
                        continue
                    measured["run"] = run_index + 1
                    log(f"trace {lines} lines run {run_index + 1} {label} {mode}: "
                        f"{measured['cpu_us']:.2f} us CPU per request, "
                        f"{measured['rps']:.0f} req/s, errors {measured['errors']}")
                    figures.setdefault(label, {}).setdefault(str(lines), {}) \
                        .setdefault(mode, []).append(measured)
    return figures


def cpu_per_request(args, binary, mode, headers):
    """One run: a fresh server, a 1 s warm-up, then wrk -c64 for --duration seconds."""
    try:
        server = Program([binary, "0", mode], args.server_cpu)
    except RuntimeError as error:
        log(f"trace {mode}: {error}")
        return None
    try:
        wrk(args.wrk, server.port, 64, 1, args.load_cpus, headers=headers)
        _, ns_before, _ = cpu_time(server.proc.pid)
        figures = wrk(args.wrk, server.port, 64, args.duration, args.load_cpus, headers=headers)
        _, ns_after, _ = cpu_time(server.proc.pid)
    except (RuntimeError, AttributeError, OSError) as error:
        log(f"trace {mode}: {error}")
        return None
    finally:
        server.close()
    if not figures["requests"]:
        return None
    return {"cpu_us": (ns_after - ns_before) / 1e3 / figures["requests"], "rps": figures["rps"],
            "errors": figures["errors"]}


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))


def open_idle_connections(port, count, timeout=60):
    """Opens count connections, each answered once, and returns them still open."""
    held = []
    deadline = time.monotonic() + timeout
    try:
        for _ in range(count):
            if time.monotonic() > deadline:
                raise RuntimeError(f"only {len(held)} connections in {timeout} s")
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            held.append(s)
            s.sendall(REQUEST)
            received = b""
            while BODY not in received:
                block = s.recv(4096)
                if not block:
                    raise RuntimeError(f"connection {len(held)} closed by the server")
                received += block
    except BaseException:
        close_all(held)
        raise
    return held


def close_all(sockets):
    for s in sockets:
        s.close()


def memory(args, results):
    raise_nofile()
    for run_index in range(args.runs):
        for name, make in server_factories(args):
            memory_of(args, results, run_index, name, make)


def memory_of(args, results, run_index, name, make):
    """One run of the memory benchmark on one server."""
    try:
        server = make(args.server_cpu)
    except RuntimeError as error:
        log(f"{name}: {error}")
        return
    held = []
    try:
        # One answered connection first, so that buffers made on first use are counted in the
        # base and not spread over the connections.
        held = open_idle_connections(server.port, 1)
        time.sleep(0.3)
        pid = server.worker_pid()
        before = vm_rss_kib(pid)
        held += open_idle_connections(server.port, args.connections)
        time.sleep(1)
        after = vm_rss_kib(pid)
        per = (after - before) * 1024 / args.connections
        log(f"memory run {run_index + 1} {name}: {before} -> {after} KiB, {per:.0f} bytes per "
            "connection")
        results.setdefault("memory", {}).setdefault(name, []).append(
            {"run": run_index + 1, "before_kib": before, "after_kib": after,
             "bytes_per_connection": per})
    except (RuntimeError, OSError) as error:
        log(f"memory {name}: {error}")
    finally:
        close_all(held)
        server.close()


def cpu_time(pid):
    """(CPU seconds from /proc/PID/stat, on-CPU nanoseconds and wake-ups summed over the
    threads from schedstat)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    nanoseconds = wakeups = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                run_ns, _wait, slices = (int(x) for x in f.read().split())
        except OSError:
            continue
        nanoseconds += run_ns
        wakeups += slices
    return ticks / os.sysconf("SC_CLK_TCK"), nanoseconds, wakeups


def sample_cpu(pid, seconds):
    t0, n0, w0 = cpu_time(pid)
    time.sleep(seconds)
    t1, n1, w1 = cpu_time(pid)
    return {"cpu_ms": (t1 - t0) * 1e3, "oncpu_ms": (n1 - n0) / 1e6,
            "wakeups_per_s": (w1 - w0) / seconds}


class SilentServer:
    """Accepts connections and reads what comes, but never answers."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.accepted = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            while True:
                conn, _ = self.listener.accept()
                self.accepted.append(conn)
        except OSError:
            pass

    def close(self):
        self.listener.close()
        close_all(self.accepted)


def idle_server(cmd, name, args, results, run_index):
    """CPU of a server holding 1,000 kept-alive connections that each made one request."""
    try:
        server = Program(cmd, args.server_cpu)
    except RuntimeError as error:
        log(f"idle {name}: {error}")
        return
    held = []
    try:
        held = open_idle_connections(server.port, 1000)
        time.sleep(1)
        figures = sample_cpu(server.proc.pid, 5)
        log(f"idle run {run_index + 1} {name}: {figures}")
        figures["run"] = run_index + 1
        results.setdefault("idle", {}).setdefault(name, []).append(figures)
    except (RuntimeError, OSError) as error:
        log(f"idle {name}: {error}")
    finally:
        close_all(held)
        server.close()


def idle_client(make_cmd, name, args, results, run_index):
    """CPU of a client whose SendMessage waits on a server that never answers; make_cmd
    gives the command for the silent server's port."""
    silent = SilentServer()
    proc = start(make_cmd(silent.port), args.server_cpu, read_port=False)
    try:
        if read_line(proc, 12) != "ready":
            raise RuntimeError("the client did not connect")
        time.sleep(1)
        figures = sample_cpu(proc.pid, 5)
        line = read_line(proc, 10) or ""
        match = re.search(r"timeout (\d) waited ([\d.]+) cpu_ms ([\d.]+)", line)
        if match:
            figures["getrusage_ms_whole_wait"] = float(match.group(3))
            figures["wait_s"] = float(match.group(2))
        log(f"idle run {run_index + 1} {name}: {figures}")
        figures["run"] = run_index + 1
        results.setdefault("idle", {}).setdefault(name, []).append(figures)
    except RuntimeError as error:
        log(f"idle {name}: {error}")
    finally:
        stop(proc)
        silent.close()


# The host's own loops that bench_netlace_loop_host drives Netlace from, with the name of each
# in the table (glib only when it was built with netlace::glib); Netlace's own loop is measured
# with the programs above.
LOOP_KINDS = {"poll": "a poll() loop", "glib": "GLib's main loop", "asio": "a host's io_context"}


def idle(args, results):
    for run_index in range(args.runs):
        idle_once(args, results, run_index)


def idle_once(args, results, run_index):
    """One run of each idle case."""
    bench = os.path.join(args.build_dir, "bench")
    server_binary = os.path.join(bench, "bench_netlace_server")
    if os.path.exists(server_binary):
        idle_server([server_binary], "server, 1000 idle connections", args, results,
                    run_index)
    client_binary = os.path.join(bench, "bench_netlace_idle_client")
    if os.path.exists(client_binary):
        idle_client(lambda port: [client_binary, str(port), "8"],
                    "client waiting on a silent server", args, results, run_index)
    loop_host = os.path.join(bench, "bench_netlace_loop_host")
    if os.path.exists(loop_host):
        for kind, loop in LOOP_KINDS.items():
            idle_server([loop_host, kind, "server"],
                        f"server on {loop}, 1000 idle connections", args, results, run_index)
            idle_client(lambda port, kind=kind: [loop_host, kind, "client", str(port), "8"],
                        f"client on {loop} waiting on a silent server", args, results,
                        run_index)


# ----------------------------------------------------------------------------------------
# The table
#
# Every figure is the median of its runs with their min-max. A ratio of two figures is the
# median (min-max) of the ratios of the two figures of each round, the runs of one round
# having been taken back to back, so that the machine's drift between rounds falls on both.
# A ratio whose min-max holds the line it is compared with is within the noise: the run
# does not show it on either side.


def median(values):
    return statistics.median(values) if values else float("nan")


def ratio(a, b):
    return a / b if b else float("nan")


def spread(figures):
    """(max - min) / median, or NaN with no figure."""
    m = median(figures)
    return (max(figures) - min(figures)) / m if figures and m else float("nan")


def cell(figures, fmt):
    """median (min-max), or the one figure, or a dash."""
    if not figures:
        return "—"
    if len(figures) == 1:
        return fmt(figures[0])
    return f"{fmt(median(figures))} ({fmt(min(figures))}-{fmt(max(figures))})"


def ratio_cell(ratios):
    return cell(ratios, lambda r: f"{r:.2f}")


def per_round(top, bottom, key):
    """top ÷ bottom of each round in which both were measured."""
    bottoms = {f["run"]: f[key] for f in bottom}
    return [f[key] / bottoms[f["run"]] for f in top if bottoms.get(f["run"])]


# Fewer rounds than this that all fall on one side may still do so by chance.
SURE_RUNS = 5


def lead(ratios):
    """Whether Netlace ÷ a peer shows a lead either way: only when every round says so."""
    if len(ratios) < 2:
        return "one run: no spread"
    if min(ratios) <= 1 <= max(ratios):
        return "within the noise"
    side = "ahead" if min(ratios) > 1 else "behind"
    if len(ratios) < SURE_RUNS:
        return f"{side} in all {len(ratios)} runs (too few to tell)"
    return f"{side} in every run"


def verdict(figures, wanted, higher=True):
    """met or missed when every run is on the same side of the target, else within the
    noise."""
    if not figures:
        return "—"
    good = [f >= wanted if higher else f <= wanted for f in figures]
    if any(good) and not all(good):
        return "within the noise"
    word = "met" if all(good) else "missed"
    if len(figures) < SURE_RUNS:
        return f"{word} in all {len(figures)} run(s) (too few to tell)"
    return word


def values(runs, key):
    return [f[key] for f in runs]


def whole(value):
    return f"{value:,.0f}"


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return model, os.cpu_count(), load


def uptime():
    """What uptime says: the machine's load average over 1, 5 and 15 minutes."""
    try:
        return subprocess.run(["uptime"], capture_output=True, text=True,
                              timeout=10).stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        return "load average " + machine()[2]


def server_rows(section, servers):
    base = servers.get("netlace", [])
    rows = []
    for name, runs in servers.items():
        # wrk times only some responses of a pipelined batch (its percentiles there read 0),
        # so pipelined latencies are not shown.
        if section == "server":
            latency = f"{cell(values(runs, 'p50'), whole)} | {cell(values(runs, 'p99'), whole)}"
        else:
            latency = "n/a | n/a"
        ratios = per_round(base, runs, "rps")
        shown = "—" if name == "netlace" else f"{ratio_cell(ratios)} | {lead(ratios)}"
        if name == "netlace":
            shown += " |"
        rows.append(f"| {name} | {cell(values(runs, 'rps'), whole)} | {latency} | "
                    f"{sum(f['errors'] for f in runs)} | {shown} |")
    return rows


def trace_rows(results):
    rows = []
    for lines, modes in results.get("trace", {}).items():
        off = modes.get("off", [])
        for mode, runs in modes.items():
            ratios = per_round(runs, off, "cpu_us")
            wanted = 1.3 if lines == "10" else 1.5
            judged = "—" if mode == "off" else f"{ratio_cell(ratios)} | ≤ {wanted:g} | " \
                                               f"{verdict(ratios, wanted, higher=False)}"
            if mode == "off":
                judged += " | |"
            rows.append(f"| {lines} | {mode} | {cell(values(runs, 'cpu_us'), lambda v: f'{v:.2f}')}"
                        f" | {cell(values(runs, 'rps'), whole)} | "
                        f"{sum(f['errors'] for f in runs)} | {judged} |")
    return rows


def load_rows(entry):
    """The rows of one load: each server's req/s, payload MB/s, p50 and p99 in ms, errors and
    Netlace ÷ the server per round."""
    servers = entry["servers"]
    base = servers.get("netlace", [])
    rows = []
    for name, runs in servers.items():
        ratios = per_round(base, runs, "rps")
        shown = "— |" if name == "netlace" else f"{ratio_cell(ratios)} | {lead(ratios)}"
        mbps = cell(values(runs, "mbps"), whole) if entry["payload"] else "n/a"
        rows.append(f"| {name} | {cell(values(runs, 'rps'), whole)} | {mbps} | "
                    f"{cell([f['p50'] / 1e3 for f in runs], lambda v: f'{v:.1f}')} | "
                    f"{cell([f['p99'] / 1e3 for f in runs], lambda v: f'{v:.1f}')} | "
                    f"{sum(f['errors'] for f in runs)} | {shown} |")
    return rows


def load_tables(results):
    lines = []
    for section in LOAD_SECTIONS:
        for title, entry in results.get(section, {}).items():
            lines += [f"### {title} (wrk -t2 --latency)", "",
                      "| server | req/s | MB/s | p50 ms | p99 ms | errors | Netlace ÷ peer (req/s) "
                      "| |", "|---|---:|---:|---:|---:|---:|---:|---|"]
            lines += load_rows(entry) + [""]
    return lines


TRACED_HEAD = re.compile(r"BM_TracedHead/lines:(\d+)/trace:(\d)/header_events:(\d)$")


def traced_head_rows(parser_):
    """The parser's trace cost: each traced case's time per head over the untraced one's, per
    invocation (the inverse of the ratio of heads per second)."""
    rows = []
    for name, runs in parser_.items():
        match = TRACED_HEAD.match(name)
        if not match or match.group(2) == "0":
            continue
        lines, mode, events = match.groups()
        off = parser_.get(f"BM_TracedHead/lines:{lines}/trace:0/header_events:{events}", [])
        ratios = per_round(off, runs, "items_per_second")
        rows.append(f"| {lines} | {'raised' if events == '1' else 'declined'} | "
                    f"{TRACE_MODES[int(mode)]} | {ratio_cell(ratios)} |")
    return rows


def source_commit():
    """The commit of the tree this script is in, or the empty text."""
    try:
        return subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        return ""


def table(results, args, load_before):
    model, cpus, _ = machine()
    load_after = uptime()
    commit = getattr(args, "commit", "") or source_commit()
    lines = [f"Machine: {cpus} CPUs, {model}. Source at commit {commit or 'unknown'}.",
             f"Load before: `{load_before}`.",
             f"Load after: `{load_after}`.",
             f"Server on CPU {args.server_cpu}, load (wrk, clients) on CPUs {args.load_cpus}; "
             f"{args.runs} interleaved run(s) per figure, {args.duration} s per wrk run.",
             "",
             "Each figure: the median of its runs (min-max). Each ratio: the median (min-max) of "
             "the ratios of the figures of one round. A ratio whose min-max holds 1 (or the "
             "target) is within the noise.", ""]
    for section, title in (("server", "Server, keep-alive (wrk -t2)"),
                           ("pipeline", "Server, pipelined 16 deep (wrk -t2, pipeline.lua)")):
        if section not in results:
            continue
        for connections, servers in results[section].items():
            lines += [f"### {title}, -c{connections}", "",
                      "| server | req/s | p50 µs | p99 µs | errors | Netlace ÷ peer | |",
                      "|---|---:|---:|---:|---:|---:|---|"]
            lines += server_rows(section, servers)
            lines.append("")
        depths = [f.get("deepest_depth", 0) for servers in results[section].values()
                  for f in servers.get("netlace", [])]
        if depths:
            lines += [f"Netlace: deepest nesting of SendResponse's waits in these runs: "
                      f"{max(depths)}.", ""]
    lines += load_tables(results)
    if "client" in results:
        lines += [f"### Client, {args.requests:,} sequential keep-alive GETs against nginx", "",
                  "| client | req/s | Netlace ÷ peer | |", "|---|---:|---:|---|"]
        base = results["client"].get("netlace", [])
        for name, runs in results["client"].items():
            ratios = per_round(base, runs, "rps")
            shown = "— |" if name == "netlace" else f"{ratio_cell(ratios)} | {lead(ratios)}"
            lines.append(f"| {name} | {cell(values(runs, 'rps'), whole)} | {shown} |")
        lines.append("")
    lines += companion_tables(results, args)
    if "parser" in results:
        lines += [f"### Parser (Google Benchmark; per run the median of 3 repetitions)", "",
                  "| case | messages/s | MB/s |", "|---|---:|---:|"]
        for name, runs in results["parser"].items():
            errors = sorted({f["error"] for f in runs if f.get("error")})
            note = f" ({'; '.join(errors)})" if errors else ""
            lines.append(f"| {name}{note} | {cell(values(runs, 'items_per_second'), whole)} | "
                         f"{cell(values(runs, 'bytes_per_second'), lambda v: whole(v / 1e6))} |")
        lines.append("")
        rows = traced_head_rows(results["parser"])
        if rows:
            lines += ["### Parser, time per head traced ÷ not traced", "",
                      "| header lines | Header events | trace | ÷ off |", "|---:|---|---|---:|"]
            lines += rows + [""]
    if "trace" in results:
        lines += ["### Server CPU per request, tracing off and on (wrk -t2 -c64)", "",
                  "| header lines | trace | CPU µs per request | req/s | errors | ÷ off "
                  "| target | |",
                  "|---:|---|---:|---:|---:|---:|---:|---|"]
        lines += trace_rows(results) + [""]
    if "memory" in results:
        lines += [f"### Memory, {args.connections:,} idle kept-alive connections", "",
                  "| server | RSS before KiB | RSS after KiB | bytes per connection |",
                  "|---|---:|---:|---:|"]
        for name, runs in results["memory"].items():
            lines.append(f"| {name} | {cell(values(runs, 'before_kib'), whole)} | "
                         f"{cell(values(runs, 'after_kib'), whole)} | "
                         f"{cell(values(runs, 'bytes_per_connection'), whole)} |")
        lines.append("")
    if "idle" in results:
        lines += ["### CPU while idle, 5 s sampled", "",
                  "| case | CPU ms (stat) | on-CPU ms (schedstat) | wake-ups/s |",
                  "|---|---:|---:|---:|"]
        for name, runs in results["idle"].items():
            lines.append(f"| {name} | {cell(values(runs, 'cpu_ms'), lambda v: f'{v:.0f}')} | "
                         f"{cell(values(runs, 'oncpu_ms'), lambda v: f'{v:.2f}')} | "
                         f"{cell(values(runs, 'wakeups_per_s'), lambda v: f'{v:.1f}')} |")
        lines.append("")
    lines += targets(results)
    return "\n".join(lines)


def targets(results):
    """The goals of the performance work, each with the run's figures and whether every run
    met it, none did, or the runs fall on both sides (within the noise)."""
    rows = []

    def row(goal, figures, wanted, higher=True, unit="×", digits=2):
        if not figures:
            return
        rows.append(f"| {goal} | {cell(figures, lambda v: f'{v:,.{digits}f}')}{unit} | "
                    f"{'≥' if higher else '≤'} {wanted:g}{unit} | "
                    f"{verdict(figures, wanted, higher)} |")

    peers = ("nginx", "libmicrohttpd epoll", "libmicrohttpd poll", "beast")
    for conns in ("64", "256"):
        servers = results.get("server", {}).get(conns)
        if not servers:
            continue
        netlace = servers.get("netlace", [])
        # The best peer of each round: the one Netlace is compared with in that round.
        best = {}
        for name in peers:
            for f in servers.get(name, []):
                if f["rps"] > best.get(f["run"], {"rps": 0})["rps"]:
                    best[f["run"]] = f
        row(f"keep-alive -c{conns}: Netlace ÷ best of nginx, libmicrohttpd, Beast",
            per_round(netlace, list(best.values()), "rps"), 1.1)
        row(f"keep-alive -c{conns}: Netlace ÷ Asio floor",
            per_round(netlace, servers.get("asio floor", []), "rps"), 0.85)
        row(f"keep-alive -c{conns}: Netlace p99 ÷ nginx p99",
            per_round(netlace, servers.get("nginx", []), "p99"), 1.0, higher=False)
    for conns in ("64", "256"):
        servers = results.get("pipeline", {}).get(conns)
        if servers:
            row(f"pipelined -c{conns}: Netlace ÷ nginx",
                per_round(servers.get("netlace", []), servers.get("nginx", []), "rps"), 1.0)
    load_targets(results, row)
    client = results.get("client", {})
    for name, wanted in (("beast sync", 1.0), ("libcurl easy", 1.4), ("raw socket floor", 0.9)):
        if "netlace" in client and name in client:
            row(f"client: Netlace ÷ {name}",
                per_round(client["netlace"], client[name], "rps"), wanted)
    companion_targets(results, row)
    parser_ = results.get("parser", {})
    for name, goal, wanted, key, scale, unit in (
            ("BM_ContentLengthBody/trace:0", "parser: Content-Length body", 1000,
             "bytes_per_second", 1e6, " MB/s"),
            ("BM_ChunkedBody/trace:0", "parser: chunked body", 500, "bytes_per_second", 1e6,
             " MB/s"),
            ("BM_RequestHead/trace:0/header_events:1", "parser: request heads", 3.0,
             "items_per_second", 1e6, " M/s"),
            ("BM_RequestHead/trace:0/header_events:0",
             "parser: request heads, host declining Header events", 3.0, "items_per_second", 1e6,
             " M/s")):
        if name in parser_:
            row(goal, [f[key] / scale for f in parser_[name]], wanted, unit=unit)
    for lines, modes in results.get("trace", {}).items():
        for mode in ("null", "file", "stdio"):
            if mode in modes:
                row(f"server CPU per request, {lines} header lines, trace into a {mode} sink "
                    "÷ off", per_round(modes[mode], modes.get("off", []), "cpu_us"),
                    1.3 if lines == "10" else 1.5, higher=False)
    memory_ = results.get("memory", {})
    if "netlace" in memory_:
        row("memory: bytes per idle connection", values(memory_["netlace"],
                                                         "bytes_per_connection"),
            1024, higher=False, unit=" B", digits=0)
    for name, runs in results.get("idle", {}).items():
        row(f"idle CPU, {name} (5 s)", values(runs, "oncpu_ms"), 1.0, higher=False, unit=" ms")
    if not rows:
        return []
    return ["### Targets", "", "| goal | this run | target | |", "|---|---:|---:|---|"] + \
        rows + [""]


def load_targets(results, row):
    """The goals of the loads of real traffic, through targets()'s row."""
    def servers(section, title):
        return results.get(section, {}).get(title, {}).get("servers", {})

    def best(entry, names, key):
        """The best of the named servers in each round."""
        top = {}
        for name in names:
            for f in entry.get(name, []):
                if f[key] > top.get(f["run"], {key: 0})[key]:
                    top[f["run"]] = f
        return list(top.values())

    for label in ("64 KiB", "1 MiB"):
        entry = servers("answers", f"GET, {label} answer, -c64")
        if "netlace" in entry:
            row(f"GET, {label} answer: Netlace ÷ best of nginx (sendfile on, off) and Beast",
                per_round(entry["netlace"], best(entry, ("nginx sendfile on",
                                                         "nginx sendfile off", "beast"), "rps"),
                          "rps"), 1.0)
    entry = servers("uploads", "POST 1 MiB, small answer, body kept, -c64")
    if "netlace" in entry:
        row("POST 1 MiB kept: Netlace ÷ Beast",
            per_round(entry["netlace"], entry.get("beast", []), "rps"), 1.0)
        row("POST 1 MiB kept: Netlace ÷ nginx reading it into memory",
            per_round(entry["netlace"], entry.get("nginx, body read into memory", []), "rps"),
            0.5)
    entry = servers("uploads", "POST 1 MiB, small answer, body not stored, -c64")
    if "netlace" in entry:
        row("POST 1 MiB not stored: Netlace ÷ nginx throwing it away",
            per_round(entry["netlace"], entry.get("nginx, body discarded", []), "rps"), 0.8)
    entry = servers("uploads", "POST 1 MiB, echoed back, -c64")
    if "netlace" in entry:
        row("POST 1 MiB echoed: Netlace ÷ best of nginx and Beast",
            per_round(entry["netlace"], best(entry, ("nginx", "beast"), "rps"), "rps"), 1.0)
    for count in (1000, 5000):
        entry = servers("connections", f"keep-alive, -c{count}")
        if "netlace" in entry:
            row(f"keep-alive -c{count}: Netlace ÷ nginx",
                per_round(entry["netlace"], entry.get("nginx", []), "rps"), 1.0)
            row(f"keep-alive -c{count}: Netlace p99 ÷ nginx p99",
                per_round(entry["netlace"], entry.get("nginx", []), "p99"), 1.5, higher=False)


def companion_targets(results, row):
    """The goals of every core, TLS and downloads, from the raw figures of their scripts."""
    if "cores" in results:
        raw = results["cores"]["raw"]
        n = raw["threads"]
        for count, per_server in raw["results"].get("cores", {}).items():
            by_round = {name: {f["round"]: f["rps"] for f in runs}
                        for name, runs in per_server.items()}
            one = by_round.get("netlace 1 thread", {})
            for mark in ("", " pinned"):
                mine = by_round.get(f"netlace {n} threads{mark}", {})
                nginx = by_round.get(f"nginx {n} workers{mark}", {})
                if not mine:
                    continue
                how = "pinned" if mark else "unpinned"
                row(f"-c{count}, {n} instances {how}: Netlace ÷ ({n} × one instance)",
                    [rps / (n * one[i]) for i, rps in mine.items() if one.get(i)], 0.9)
                row(f"-c{count}, {n} instances {how}: Netlace ÷ nginx with {n} workers",
                    [rps / nginx[i] for i, rps in mine.items() if nginx.get(i)], 1.0)
    if "tls" in results:
        loads = results["tls"]["raw"]["results"]
        for load, goal, wanted in (("keep-alive-64", "TLS keep-alive -c64", 1.0),
                                   ("keep-alive-256", "TLS keep-alive -c256", 1.0),
                                   ("handshakes-64", "TLS full handshakes -c64", 0.9),
                                   ("resumed", "TLS resumed handshakes", 0.9)):
            by_name = loads.get(load, {})
            mine, theirs = by_name.get("netlace", []), by_name.get("nginx", [])
            row(f"{goal}: Netlace ÷ nginx",
                [a["rps"] / b["rps"] for a, b in zip(mine, theirs) if b["rps"]], wanted)
    for size, outcome in results.get("downloads", {}).items():
        for sink, clients_ in outcome["raw"]["figures"].items():
            mine = clients_.get("netlace", {})
            curl = clients_.get("curl", {})
            if not mine or not curl:
                continue
            row(f"download {size_label(size)} into {sink}: `netlace get` ÷ curl, time",
                [a / b for a, b in zip(mine["seconds"], curl["seconds"]) if b], 1.0,
                higher=False)
        rss = [max(clients_["netlace"]["rss"]) for clients_ in outcome["raw"]["figures"].values()
               if "netlace" in clients_]
        if rss:
            row(f"download {size_label(size)}: `netlace get` peak RSS", rss, 32, higher=False, unit=" MiB",
                digits=1)


def least_busy_cpus(count):
    """The count CPUs that were idlest over half a second (others compile on this machine)."""
    def sample():
        with open("/proc/stat") as f:
            rows = [line.split() for line in f if re.match(r"cpu\d", line)]
        return {int(r[0][3:]): (int(r[4]) + int(r[5]), sum(int(x) for x in r[1:])) for r in rows}
    first = sample()
    time.sleep(0.5)
    second = sample()
    idle_share = {cpu: (second[cpu][0] - first[cpu][0]) / max(1, second[cpu][1] - first[cpu][1])
                  for cpu in second if cpu in first}
    allowed = os.sched_getaffinity(0)
    ranked = sorted((c for c in idle_share if c in allowed), key=lambda c: -idle_share[c])
    return ranked[:count]


def prepare(args):
    """Fills in the CPUs not given (the idlest three: one for the servers, two for the load)
    and finds wrk and nginx (None when not installed)."""
    if not args.server_cpu or not args.load_cpus:
        cpus = least_busy_cpus(3)
        args.server_cpu = args.server_cpu or str(cpus[0])
        args.load_cpus = args.load_cpus or ",".join(str(c) for c in cpus[1:3])
    args.wrk = shutil.which("wrk")
    args.nginx = shutil.which("nginx") or ("/usr/sbin/nginx"
                                           if os.path.exists("/usr/sbin/nginx") else None)


def report(args, results, text):
    """Writes the raw figures to --json if given and prints the table."""
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    print(text)


def main():
    parser_ = argparse.ArgumentParser(description=__doc__,
                                      formatter_class=argparse.RawDescriptionHelpFormatter)
    parser_.add_argument("--build-dir", default=os.path.join(HERE, "..", "build-bench"))
    parser_.add_argument("--only", default=",".join(SECTIONS),
                         help="comma-separated sections: " + ",".join(SECTIONS))
    parser_.add_argument("--runs", type=int, default=3, help="interleaved runs per figure")
    parser_.add_argument("--duration", type=int, default=5, help="seconds per wrk run")
    parser_.add_argument("--requests", type=int, default=20000, help="client requests")
    parser_.add_argument("--connections", type=int, default=5000, help="memory benchmark")
    parser_.add_argument("--server-cpu", help="CPU for the servers (default: the idlest)")
    parser_.add_argument("--load-cpus", help="two CPUs for wrk and the clients, as 3,4")
    parser_.add_argument("--cores-cpus", help="the servers' CPUs of the cores section, as 0,1,2,3 "
                         "(default: many.py's choice, the idlest)")
    parser_.add_argument("--cores-load-cpus", help="wrk's CPUs of the cores section")
    parser_.add_argument("--json", help="also write the raw figures to this file")
    parser_.add_argument("--no-build", action="store_true", help="skip cmake --build")
    args = parser_.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    sections = [s for s in args.only.split(",") if s]
    for s in sections:
        if s not in SECTIONS:
            parser_.error(f"unknown section {s}")
    prepare(args)
    if not args.no_build:
        subprocess.run(["cmake", "--build", args.build_dir, "-j4"], check=True, timeout=1800,
                       stdout=subprocess.DEVNULL)
    raise_nofile()
    load_before = uptime()
    # Taken now: the tree may move on while the run goes.
    args.commit = source_commit()
    results = {}
    try:
        if "server" in sections:
            load_servers(args, None, results, "server")
        if "pipeline" in sections:
            load_servers(args, os.path.join(HERE, "pipeline.lua"), results, "pipeline")
        for section in LOAD_SECTIONS:
            if section in sections:
                run_loads(args, results, section)
        for section in ("cores", "tls"):
            if section in sections:
                companions(args, results, section)
        if "client" in sections:
            clients(args, results)
        if "downloads" in sections:
            companions(args, results, "downloads")
        if "parser" in sections:
            parser(args, results)
        if "trace" in sections:
            trace_cost(args, results)
        if "memory" in sections:
            memory(args, results)
        if "idle" in sections:
            idle(args, results)
    finally:
        kill_all()
    report(args, results, table(results, args, load_before))


if __name__ == "__main__":
    main()
