#!/usr/bin/env python3
"""Exchanges a second against kavrel-sim over loopback TCP, side by side in one run: the C
interface's own loop (bench_capi), a Python loop over kavrel.Engine with its own socket, and
kavrel.Link (its loop on the library's thread, Python draining its events), each for the same
number of seconds against the same simulator. The goal: Link at least 0.9 times the C loop.

    bench/bench_python.py BUILD_DIR [SECONDS]      (run from anywhere; a benchmark, not a test)
"""
import os
import re
import socket
import subprocess
import sys
import time

build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "build"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
tags = os.path.join(source, "examples", "tags.txt")
sys.path.insert(0, os.path.join(build, "python"))
sys.path.insert(0, os.path.join(source, "python", "tests"))
import kavrel  # noqa: E402
from socket_exchange import exchange  # noqa: E402


def start_sim():
    sim = subprocess.Popen([os.path.join(build, "kavrel-sim"), "--port", "0", "--idle-timeout", "0"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    port = int(re.search(r":(\d+),", sim.stdout.readline()).group(1))
    return sim, port


def c_loop(port):
    out = subprocess.run([os.path.join(build, "bench", "bench_capi"), str(port), str(seconds), tags],
                         capture_output=True, text=True, check=True).stdout
    n, s = re.search(r"exchanges (\d+) seconds ([\d.]+)", out).groups()
    return int(n) / float(s)


def engine_loop(port):
    with socket.create_connection(("127.0.0.1", port)) as sock, kavrel.Engine(tag_file=tags) as engine:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        n, start = 0, time.monotonic()
        end = start + seconds
        while time.monotonic() < end:
            if exchange(engine, sock):
                n += 1
        return n / (time.monotonic() - start)


def link_loop(port):
    with kavrel.Link(tcp=("127.0.0.1", port), tag_file=tags, pass_pause_ms=0) as link:
        link.wait_state("up")
        first = link.statistics()["exchanges"]
        start = time.monotonic()
        end = start + seconds
        while time.monotonic() < end:
            for _ in link.events(0.05):
                pass
        n = link.statistics()["exchanges"] - first
        return n / (time.monotonic() - start)


sim, port = start_sim()
try:
    rates = {"C interface, own loop": c_loop(port), "Python kavrel.Engine, own socket": engine_loop(port),
             "Python kavrel.Link": link_loop(port)}
finally:
    sim.terminate()
    sim.wait()
for name, rate in rates.items():
    print(f"{name:34} {rate:10.0f} exchanges/s")
ratio = rates["Python kavrel.Link"] / rates["C interface, own loop"]
print(f"Link / C loop: {ratio:.2f} (goal: at least 0.9)")
sys.exit(0 if ratio >= 0.9 else 1)
