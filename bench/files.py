#!/usr/bin/env python3
"""Files: `netlace serve --root` against nginx serving the same file, with sendfile on and off.

Throughput: a file (1 GiB of real bytes unless --size says otherwise, in the page cache) is
downloaded by curl to /dev/null over 127.0.0.1, each server pinned to one CPU and curl to
another; the runs are interleaved (netlace, nginx sendfile on, nginx sendfile off, netlace,
...), a fresh server for each run and one download before the measured one. Prints the
median MB/s (10^6 bytes per second, as curl's speed_download), the spread (min-max) and the
ratio to nginx with sendfile. With --perf, the CPU time each server spends per GiB (user and
system, from perf stat) shows where the time goes.

Memory (--memory): a sparse file of 4 GiB (--memory-size) with random blocks at its start,
past its middle and at its end is downloaded by curl through sha256sum and compared with the
file's own hash; then 20 clients with a 4 KiB receive buffer each read 4 KiB every 100 ms for
5 seconds while one more download is answered; the server's peak resident memory (VmHWM) is
printed after each.

    python3 bench/files.py --build-dir build            # throughput, 5 runs
    python3 bench/files.py --build-dir build --memory --runs 3 --perf
"""

import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run as driver  # noqa: E402  (run.py beside this file)

MIB = 1024 * 1024


class FileNginx(driver.Nginx):
    """nginx serving the files of a directory, sendfile on or off."""

    def __init__(self, binary, cpus, root, sendfile):
        super().__init__(binary, cpus,
                         location=f"""root {root};
            sendfile {'on' if sendfile else 'off'};
            tcp_nopush on;
            output_buffers 2 256k;""")


class NetlaceServe:
    """`netlace serve --root DIR --port 0`, which prints its URL as its first line."""

    def __init__(self, binary, cpus, root):
        self.proc = driver.start([binary, "serve", "--port", "0", "--root", root, "--quiet"],
                                 cpus, read_port=False)
        line = driver.read_line(self.proc, 10) or ""
        match = re.match(r"Serving http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            driver.stop(self.proc)
            raise RuntimeError(f"netlace serve did not start: {line!r}")
        self.port = int(match.group(1))

    def worker_pid(self):
        return self.proc.pid

    def close(self):
        driver.stop(self.proc)


def peak_kib(pid, name="VmHWM"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return -1


def download(port, name, cpus):
    """Downloads one file with curl; returns its bytes per second."""
    out = driver.run(["curl", "-sS", "--max-time", "600", "-o", "/dev/null", "-w",
                      "%{speed_download} %{size_download}",
                      f"http://127.0.0.1:{port}/{name}"], 700, cpus)
    speed, size = out.split()
    return float(speed), int(size)


def cpu_ticks(pid):
    """The user and system CPU time of a process so far, in seconds (/proc/PID/stat)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def perf_cpu(pid, port, name, cpus):
    """Downloads once under perf stat of the server; returns (CPU s by perf's task-clock,
    user s, system s from /proc at 10 ms resolution, bytes)."""
    perf = subprocess.Popen(["perf", "stat", "-x,", "-e", "task-clock", "-p", str(pid)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            start_new_session=True)
    time.sleep(0.3)
    user, system = cpu_ticks(pid)
    _, size = download(port, name, cpus)
    user_after, system_after = cpu_ticks(pid)
    perf.send_signal(2)
    err = perf.communicate(timeout=20)[1].decode()
    total = 0.0
    for line in err.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2].startswith("task-clock"):
            total = float(fields[0]) / 1000  # ms -> s
    return total, user_after - user, system_after - system, size


def make_real_file(path, size):
    """A file of size bytes of random data (1 MiB of it repeated), written once."""
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    block = os.urandom(MIB)
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(block)
        f.write(block[: size % MIB])


def make_sparse_file(path, size):
    with open(path, "wb") as f:
        f.truncate(size)
        for at in (0, size // 2 + 3, size - 4096):
            f.seek(at)
            f.write(os.urandom(4096))


def throughput(args, root, table):
    servers = [("netlace", lambda: NetlaceServe(args.netlace, args.server_cpu, root))]
    if args.nginx:
        servers += [("nginx sendfile on",
                     lambda: FileNginx(args.nginx, args.server_cpu, root, True)),
                    ("nginx sendfile off",
                     lambda: FileNginx(args.nginx, args.server_cpu, root, False))]
    speeds = {name: [] for name, _ in servers}
    cpu = {name: [] for name, _ in servers}
    for run in range(args.runs):
        for name, make in servers:
            server = make()
            try:
                download(server.port, "file.bin", args.client_cpu)  # warm-up
                speed, size = download(server.port, "file.bin", args.client_cpu)
                if size != args.size:
                    raise RuntimeError(f"{name} sent {size} bytes of {args.size}")
                speeds[name].append(speed / 1e6)
                if args.perf:
                    total, user, system, sent = perf_cpu(server.worker_pid(), server.port,
                                                         "file.bin", args.client_cpu)
                    per_gib = (1 << 30) / sent
                    cpu[name].append((total * per_gib, user * per_gib, system * per_gib))
            finally:
                server.close()
            driver.log(f"run {run + 1}: {name} {speeds[name][-1]:.0f} MB/s")
    base = statistics.median(speeds["nginx sendfile on"]) if args.nginx else None
    table += [f"### `--root` throughput, {args.size / (1 << 30):g} GiB file, curl to /dev/null, "
              f"{args.runs} interleaved runs", "",
              "| server | median MB/s | min-max | ÷ nginx sendfile on |"
              + (" CPU s/GiB (user+sys) |" if args.perf else ""),
              "|---|---|---|---|" + ("---|" if args.perf else "")]
    for name, _ in servers:
        values = speeds[name]
        median = statistics.median(values)
        line = (f"| {name} | {median:.0f} | {min(values):.0f}-{max(values):.0f} | "
                f"{median / base:.2f} |" if base else f"| {name} | {median:.0f} | "
                f"{min(values):.0f}-{max(values):.0f} | - |")
        if args.perf:
            total = statistics.median(c[0] for c in cpu[name])
            user = statistics.median(c[1] for c in cpu[name])
            system = statistics.median(c[2] for c in cpu[name])
            line += f" {total:.3f} ({user:.3f}+{system:.3f}) |"
        table.append(line)
    table.append("")


def slow_readers(port, count, seconds, name):
    """count connections that ask for a file and read 4 KiB every 100 ms; returns the bytes
    each got."""
    sockets = []
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET /{name} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        s.settimeout(0.01)
        sockets.append(s)
    got = [0] * count
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for i, s in enumerate(sockets):
            try:
                got[i] += len(s.recv(4096))
            except socket.timeout:
                pass
        time.sleep(0.1)
    return sockets, got


def memory(args, root, table):
    path = os.path.join(root, "sparse.bin")
    make_sparse_file(path, args.memory_size)
    expected = subprocess.run(["sha256sum", path], capture_output=True, check=True,
                              timeout=600).stdout.split()[0].decode()
    server = NetlaceServe(args.netlace, args.server_cpu, root)
    try:
        started = time.monotonic()
        hashed = subprocess.run(
            ["sh", "-c", f"curl -sS --max-time 900 http://127.0.0.1:{server.port}/sparse.bin"
             " | sha256sum"], capture_output=True, check=True, timeout=1000)
        elapsed = time.monotonic() - started
        got = hashed.stdout.split()[0].decode()
        after_download = peak_kib(server.proc.pid)
        # Another download runs while the slow readers hold their connections.
        result = {}
        other = threading.Thread(target=lambda: result.update(
            speed=download(server.port, "file.bin", args.client_cpu)))
        other.start()
        sockets, readers = slow_readers(server.port, 20, 5, "sparse.bin")
        other.join()
        rss_open = peak_kib(server.proc.pid, "VmRSS")
        for s in sockets:
            s.close()
        after_readers = peak_kib(server.proc.pid)
    finally:
        server.close()
    size_gib = args.memory_size / (1 << 30)
    table += [f"### `--root` memory, {size_gib:g} GiB sparse file", "",
              "| figure | value |", "|---|---|",
              f"| curl through sha256sum | {'byte-exact' if got == expected else 'DIFFERENT'} "
              f"({got[:16]}...), {args.memory_size / elapsed / 1e6:.0f} MB/s |",
              f"| peak RSS (VmHWM) after the download | {after_download / 1024:.1f} MiB |",
              f"| 20 slow readers (4 KiB per 100 ms, 5 s): bytes each, min-max | "
              f"{min(readers)}-{max(readers)} |",
              f"| RSS with the 20 readers open | {rss_open / 1024:.1f} MiB |",
              f"| one more download meanwhile | "
              f"{result['speed'][0] / 1e6:.0f} MB/s, {result['speed'][1]} bytes |",
              f"| peak RSS (VmHWM) after the readers | {after_readers / 1024:.1f} MiB |", ""]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--runs", type=int, default=5, help="interleaved runs")
    parser.add_argument("--size", type=int, default=1 << 30, help="bytes of the file")
    parser.add_argument("--memory", action="store_true", help="also the memory figures")
    parser.add_argument("--memory-size", type=int, default=4 << 30,
                        help="bytes of the sparse file of --memory")
    parser.add_argument("--perf", action="store_true", help="CPU time per GiB by perf stat")
    parser.add_argument("--server-cpu", help="CPU for the servers (default: the idlest)")
    parser.add_argument("--client-cpu", help="CPU for curl")
    args = parser.parse_args()
    args.netlace = os.path.join(os.path.abspath(args.build_dir), "tools", "netlace")
    if not os.path.exists(args.netlace):
        parser.error(f"no {args.netlace}: build the tool first")
    if not shutil.which("curl"):
        parser.error("curl is not installed")
    if args.perf and not shutil.which("perf"):
        parser.error("--perf needs perf")
    if not args.server_cpu or not args.client_cpu:
        cpus = driver.least_busy_cpus(2)
        args.server_cpu = args.server_cpu or str(cpus[0])
        args.client_cpu = args.client_cpu or str(cpus[1])
    args.nginx = shutil.which("nginx") or ("/usr/sbin/nginx"
                                           if os.path.exists("/usr/sbin/nginx") else None)
    root = tempfile.mkdtemp(prefix="netlace-bench-files-")
    os.chmod(root, 0o755)
    table = [f"Server on CPU {args.server_cpu}, curl on CPU {args.client_cpu}.", ""]
    try:
        make_real_file(os.path.join(root, "file.bin"), args.size)
        os.chmod(os.path.join(root, "file.bin"), 0o644)
        throughput(args, root, table)
        if args.memory:
            memory(args, root, table)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("\n".join(table))


if __name__ == "__main__":
    main()
