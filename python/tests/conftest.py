"""Fixtures of the Python package's tests: kavrel-sim on a free loopback port, started and
stopped by the test (KAVREL_SIM names the program, KAVREL_SAMPLE_TAGS the sample tag file)."""
import os
import re
import subprocess
import time

import pytest

SIM = os.environ.get("KAVREL_SIM", "kavrel-sim")
SAMPLE_TAGS = os.environ.get("KAVREL_SAMPLE_TAGS", "/usr/share/KAVREL_LINK/examples/tags.txt")


class Simulator:
    """kavrel-sim as a process; restart() brings it back on the same port. With `log` its log
    goes to that file (appended to by each start), else only its first line is read."""

    def __init__(self, *options, log=None):
        self.options = list(options)
        self.log = log
        self.port = 0
        self.process = None
        self.start()

    def start(self):
        if self.log is None:
            self.process = subprocess.Popen([SIM, "--port", str(self.port), *self.options], stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT, text=True)
            line = self.process.stdout.readline()
        else:
            with open(self.log, "a") as out:
                start = out.tell()
                self.process = subprocess.Popen([SIM, "--port", str(self.port), *self.options], stdout=out,
                                                stderr=subprocess.STDOUT)
            line = ""
            for _ in range(100):
                with open(self.log) as log:
                    log.seek(start)
                    line = log.readline()
                if line.endswith("\n") or self.process.poll() is not None:
                    break
                time.sleep(0.02)
        found = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not found:
            self.stop()
            raise RuntimeError(f"kavrel-sim did not start: {line}")
        self.port = int(found.group(1))

    def stop(self):
        if self.process:
            self.process.terminate()
            self.process.wait(timeout=10)
            if self.process.stdout:
                self.process.stdout.close()
            self.process = None

    def restart(self, pause=0.3):
        self.stop()
        time.sleep(pause)
        for _ in range(50):  # the port may linger a moment
            try:
                self.start()
                return
            except RuntimeError:
                time.sleep(0.1)
        raise RuntimeError("kavrel-sim did not come back")


@pytest.fixture
def sim():
    s = Simulator("--stations", "1,2", "--idle-timeout", "0")
    yield s
    s.stop()


@pytest.fixture
def sample_tags():
    return SAMPLE_TAGS
