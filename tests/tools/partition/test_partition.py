"""A silent partition between a link and its controller: in a network namespace of the test's
own (the whole test runs in it), an nftables rule drops every packet to and from the
controller's port for 30 s, as a pulled cable or a firewall would, with no reset and no error.
kavrel-poll and kavrel-gateway must report the link down within 5 s, turn its values bad with
the time of their last good read, and be up again within 1 s of the heal with good values."""

import json
import os
import re
import subprocess
import sys
import time
import unittest
from datetime import datetime

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway"))
from plant import Broker, Client, Controller, Gateway, Plant, tag, wait_until  # noqa: E402

POLL = os.environ["KAVREL_POLL"]
PARTITION_S = 30
TABLE = "kavrel_partition"


def partition(port):
    rules = (f"table inet {TABLE} {{ chain input {{ type filter hook input priority 0; policy accept; "
             f"tcp dport {port} drop; tcp sport {port} drop; }}; }}")
    subprocess.run(["nft", "-f", "-"], input=rules.encode(), check=True)


def heal():
    subprocess.run(["nft", "delete", "table", "inet", TABLE], check=True)


def epoch(stamp):
    return datetime.fromisoformat(stamp.replace("Z", "+00:00")).timestamp()


class PartitionTest(unittest.TestCase):
    def setUp(self):
        self.plant = Plant()
        self.sim = self.plant.add(Controller(self.plant.folder, stations="1", preset="1 12 3 77\n"))
        self.sim.start()

    def tearDown(self):
        subprocess.run(["nft", "delete", "table", "inet", TABLE], stderr=subprocess.DEVNULL)
        self.plant.close()

    def test_kavrel_poll_reports_the_link_down_within_5_s_and_up_within_1_s_of_the_heal(self):
        tags = os.path.join(self.plant.folder, "tags")
        with open(tags, "w") as f:
            f.write("setpoint 12 1 3 1\n")
        log = os.path.join(self.plant.folder, "values.jsonl")
        out = open(os.path.join(self.plant.folder, "poll.out"), "w+")
        poll = subprocess.Popen([POLL, "--tcp", f"127.0.0.1:{self.sim.port}", "--format", "descriptor", "--tags", tags,
                                 "--plain", "--refresh", "60000", "--interval", "20", "--log", log,
                                 "--duration", str(PARTITION_S + 20)], stdout=out, stderr=subprocess.STDOUT)
        try:
            def records():
                if not os.path.exists(log):
                    return []
                with open(log) as f:
                    return [json.loads(line) for line in f if line.endswith("\n")]

            def lines():
                out.seek(0)
                return out.read().splitlines()

            def event(word, after):
                for line in lines():
                    m = re.match(r"^\[(\S+)\] link " + word + r": ", line)
                    if m and epoch(m.group(1)) >= after:
                        return epoch(m.group(1))
                return None

            self.assertTrue(wait_until(lambda: any(r["quality"] == "good" for r in records()), 10), lines())
            cut = time.time()
            partition(self.sim.port)
            self.assertTrue(wait_until(lambda: event("down", cut) is not None, 10), lines())
            print(f"kavrel-poll: down {event('down', cut) - cut:.2f} s after the cut", file=sys.stderr)
            self.assertLess(event("down", cut) - cut, 5.0, lines())
            self.assertTrue(wait_until(lambda: any(r["quality"] == "bad (link down)" for r in records()), 5), records())
            time.sleep(max(0.0, cut + PARTITION_S - time.time()))
            healed = time.time()
            heal()
            self.assertTrue(wait_until(lambda: event("up", healed) is not None, 5), lines())
            print(f"kavrel-poll: up {event('up', healed) - healed:.2f} s after the heal", file=sys.stderr)
            self.assertLess(event("up", healed) - healed, 1.0, lines())
            self.assertTrue(wait_until(lambda: records()[-1]["quality"] == "good", 5), records())
            # Bad while it was cut off, with its last value; good again after.
            qualities = [r["quality"] for r in records()]
            down = qualities.index("bad (link down)")
            self.assertEqual(records()[down]["value"], 77)
            self.assertIn("good", qualities[down:])
        finally:
            poll.terminate()
            poll.wait(10)
            out.close()

    def test_the_gateway_turns_its_values_bad_within_5_s_and_back_within_1_s_of_the_heal(self):
        broker = self.plant.add(Broker(self.plant.folder))
        broker.start()
        probe = self.plant.add(Client(broker.port))
        probe.subscribe("test/#")
        gateway = self.plant.add(Gateway(self.plant.folder))
        # The link with the gateway's defaults for time-outs and reconnects.
        gateway.start(broker.port, [{"name": "line1", "transport": {"kind": "tcp", "port": self.sim.port},
                                     "driver": {"format": "descriptor", "model": "addressed"},
                                     "tags": [tag("setpoint", 12, 1, 3)]}])
        value = "test/line1/1/setpoint"
        good = probe.wait_for(lambda m: m.topic == value and m.json()["quality"] == "good", 10)
        self.assertIsNotNone(good, gateway.output())
        mark = len(probe.all())
        cut = time.monotonic()
        partition(self.sim.port)
        bad = probe.wait_for(lambda m: m.topic == value and m.json()["quality"] == "bad", 10, mark)
        self.assertIsNotNone(bad, gateway.output())
        print(f"gateway: bad {bad.time - cut:.2f} s after the cut", file=sys.stderr)
        self.assertLess(bad.time - cut, 5.0)
        self.assertEqual((bad.json()["value"], bad.json()["reason"]), (77, "link down"))
        self.assertGreaterEqual(bad.json()["t"], good.json()["t"])
        offline = probe.wait_for(lambda m: m.topic == "test/line1/state" and m.json()["link"] != "up", 5, mark)
        self.assertIsNotNone(offline)
        time.sleep(max(0.0, cut + PARTITION_S - time.monotonic()))
        mark = len(probe.all())
        healed = time.monotonic()
        heal()
        up = probe.wait_for(lambda m: m.topic == "test/line1/state" and m.json()["link"] == "up", 5, mark)
        self.assertIsNotNone(up, gateway.output())
        print(f"gateway: up {up.time - healed:.2f} s after the heal", file=sys.stderr)
        self.assertLess(up.time - healed, 1.0, gateway.output())
        self.assertIsNotNone(probe.wait_for(lambda m: m.topic == value and m.json()["quality"] == "good", 5, mark))


if __name__ == "__main__":
    unittest.main()
