#!/usr/bin/env python3
"""What a lost reply costs: kavrel-poll polls kavrel-sim over TCP for SECONDS (default 30) with
each frame format, no pause between passes, with none, 5 % and 20 % of the replies dropped,
with the fixed reply time-out T of 300 ms and with the adaptive one. With each lost reply
costing one time-out and nothing more, a run makes SECONDS / (t0 + p * T) exchanges, t0 the
time of an exchange without faults; the table gives each run's exchanges beside that bound
(for the adaptive time-out, T is the mean time-out of the run: its time-outs' share of the run
time over their number).

    bench/lost_replies.py BUILD_DIR [SECONDS] [BEFORE_BUILD_DIR]

With BEFORE_BUILD_DIR, the fixed time-out rows are also run with the tools built there (an
earlier version, whose time-out is always fixed), side by side.
"""

import os
import re
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
before = sys.argv[3] if len(sys.argv) > 3 else None
FIXED_MS = 300

TAGS = {
    # one request a tag: four areas of the one controller
    "block": "a 2 1 0 4\nb 3 1 0 4\nc 4 1 0 4\nd 5 1 0 4\n",
    # one request a tag: four addresses of one station, 58 bytes apart or more
    "descriptor": "a 12 1 0 4\nb 12 1 40 4\nc 12 1 80 4\nd 13 1 0 4\n",
}


def run(folder, format, drop, fixed, tools=build):
    SIM = os.path.join(tools, "kavrel-sim")
    POLL = os.path.join(tools, "kavrel-poll")
    log = os.path.join(folder, "sim.log")
    faults = ["--faults", f"drop={drop},seed=7"] if drop else []
    with open(log, "w") as f:
        sim = subprocess.Popen([SIM, "--port", "0", "--stations", "1", "--tick", "0", *faults], stderr=f,
                               stdout=subprocess.DEVNULL)
    try:
        port = 0
        for _ in range(100):
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", open(log).read())
            if m:
                port = int(m.group(1))
                break
            time.sleep(0.05)
        tags = os.path.join(folder, "tags")
        with open(tags, "w") as f:
            f.write(TAGS[format])
        args = [POLL, "--tcp", f"127.0.0.1:{port}", "--format", format, "--tags", tags, "--interval", "0",
                "--timeout", str(FIXED_MS), "--plain", "--refresh", "600000", "--duration", str(seconds)]
        if fixed and tools == build:
            args.append("--fixed-timeout")
        out = subprocess.run(args, capture_output=True, text=True).stdout
    finally:
        sim.terminate()
        sim.wait(10)
    m = re.search(r"summary: (\d+) exchanges, .*?, (\d+) time-outs", out)
    if not m:
        raise RuntimeError(out)
    return int(m.group(1)), int(m.group(2))


def main():
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for format in ("block", "descriptor"):
            clean, _ = run(folder, format, 0, False)
            t0 = seconds / clean
            rows.append((format, "none", "-", clean, clean, 1.0))
            for drop in (0.05, 0.20):
                if before:
                    n, _ = run(folder, format, drop, True, before)
                    bound = seconds / (t0 + drop * FIXED_MS / 1000)
                    rows.append((format, f"{drop:.0%}", "fixed, before", n, round(bound), n / bound))
                for fixed in (True, False):
                    n, timeouts = run(folder, format, drop, fixed)
                    # The time-out a loss cost: fixed T, or what the adaptive run's time-outs
                    # took of the run beside its answered exchanges.
                    if fixed:
                        t = FIXED_MS / 1000
                    else:
                        t = max(0.0, (seconds - (n - timeouts) * t0) / timeouts) if timeouts else 0.0
                    bound = seconds / (t0 + drop * t)
                    rows.append((format, f"{drop:.0%}", "fixed" if fixed else f"adaptive (T {t * 1000:.0f} ms)", n,
                                 round(bound), n / bound))
    print(f"{'format':<11} {'dropped':<8} {'time-out':<22} {'exchanges':>10} {'bound':>10} {'share':>6}")
    for format, drop, mode, n, bound, share in rows:
        print(f"{format:<11} {drop:<8} {mode:<22} {n:>10} {bound:>10} {share:>6.2f}")


if __name__ == "__main__":
    main()
