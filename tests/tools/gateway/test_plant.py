"""kavrel-gateway in a plant: Home Assistant discovery, writes answered on an MQTT 5 response
topic, the metrics beside the stats topic, values that turn not good with their link, a tag
never read, a publish the broker library refuses, a flood of writes, and three edge nodes on a
site broker bridged to a central one."""

import json
import os
import subprocess
import time
import unittest
from datetime import datetime

from plant import (GATEWAY, SANITIZED, Broker, Client, Controller, Gateway, Plant, free_port, response_properties, scrape, spb, tag,
                   tcp_link, wait_until)


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


class JsonPlantTest(unittest.TestCase):
    def setUp(self):
        self.plant = Plant()
        self.broker = self.plant.add(Broker(self.plant.folder))
        self.broker.start()
        self.sim = self.plant.add(Controller(self.plant.folder, preset="1 12 3 77\n1 12 5 9\n2 14 0 0x7550\n2 14 1 0x706d\n"))
        self.sim.start()
        self.probe = self.plant.add(Client(self.broker.port))
        self.gateway = self.plant.add(Gateway(self.plant.folder))

    def tearDown(self):
        reports = self.plant.sanitizer_reports()
        self.plant.close()
        self.assertEqual(reports, [])

    def up(self, probe=None):
        probe = probe or self.probe
        m = probe.wait_for(lambda m: m.topic == "test/line1/state" and m.json().get("link") == "up", 10)
        self.assertIsNotNone(m, self.gateway.output())

    def test_the_example_runs_as_documented_with_the_broker_and_the_link_named_on_the_command_line(self):
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "gateway", "example.json")
        self.probe.subscribe("plant/#")
        with open(self.gateway.log_path, "ab") as log:
            self.gateway.process = subprocess.Popen(
                [GATEWAY, "--broker", f"127.0.0.1:{self.broker.port}", "--link", f"line1=:{self.sim.port}", example],
                stdout=subprocess.DEVNULL, stderr=log)
        m = self.probe.wait_for(lambda m: m.topic == "plant/line1/1/setpoint" and m.json()["good"], 10)
        self.assertIsNotNone(m, self.gateway.output())
        self.assertEqual(m.json()["value"], 77)
        self.assertRegex(self.gateway.output().splitlines()[0], r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] kavrel-gateway: ")

    def test_discovery_announces_each_tag_by_its_type_with_the_link_as_availability_and_removes_a_tag_that_left(self):
        tags = [tag("counter", 2, 1, 0), tag("setpoint", 12, 1, 3), tag("flow", 12, 1, 10, 2, "f32"), tag("lamp", 1, 1, 4),
                tag("locked", 12, 1, 5, writable=False), tag("name", 14, 2, 0, 3, "ascii"), tag("lamps", 1, 2, 0, 3)]
        self.probe.subscribe("homeassistant/#")
        self.probe.subscribe("test/#")
        self.gateway.start(self.broker.port, [tcp_link("line1", self.sim.port, tags)], discovery="homeassistant")
        self.up()
        components = {"counter": "sensor", "setpoint": "number", "flow": "number", "lamp": "switch", "locked": "sensor",
                      "name": "text", "lamps": "sensor"}
        configs = {}
        for label, component in components.items():
            station = 2 if label in ("name", "lamps") else 1
            topic = f"homeassistant/{component}/gateway_line1/{station}_{label}/config"
            m = self.probe.wait_for(topic, 5)
            self.assertIsNotNone(m, topic)
            configs[label] = m.json()
            c = configs[label]
            self.assertEqual(c["state_topic"], f"test/line1/{station}/{label}")
            self.assertEqual(c["availability_topic"], "test/line1/state")
            self.assertEqual((c["payload_available"], c["payload_not_available"]), ("online", "offline"))
            self.assertEqual(c["value_template"], "{{ value_json.value }}")
            self.assertEqual("command_topic" in c, component != "sensor", label)
        self.assertEqual(configs["setpoint"]["command_topic"], "test/line1/1/setpoint/set")
        self.assertEqual((configs["setpoint"]["min"], configs["setpoint"]["max"]), (0, 65535))
        self.assertEqual(configs["name"]["max"], 6)
        # The availability topic's template gives plain online / offline.
        state = self.probe.on("test/line1/state")[-1].json()
        self.assertEqual(state["state"], "online")
        # A Home Assistant switch sends its payload_on to the command topic: the gateway takes it.
        self.probe.publish(configs["lamp"]["command_topic"], configs["lamp"]["payload_on"])
        result = self.probe.wait_for("test/line1/1/lamp/set/result", 5)
        self.assertEqual(result.json()["outcome"], "done", result.payload)

        # The gateway again without "name": its config is removed, the others stay.
        self.gateway.terminate()
        self.gateway = self.plant.add(Gateway(self.plant.folder, "gateway"))
        mark = len(self.probe.all())
        self.gateway.start(self.broker.port, [tcp_link("line1", self.sim.port, [t for t in tags if t["label"] != "name"])],
                           discovery="homeassistant")
        gone = self.probe.wait_for(lambda m: m.topic == "homeassistant/text/gateway_line1/2_name/config" and m.payload == b"", 10, mark)
        self.assertIsNotNone(gone, self.gateway.output())
        late = self.plant.add(Client(self.broker.port))
        late.subscribe("homeassistant/#")
        self.assertIsNotNone(late.wait_for("homeassistant/number/gateway_line1/1_setpoint/config", 5))
        time.sleep(0.3)
        self.assertEqual(late.on("homeassistant/text/gateway_line1/2_name/config"), [])

    def test_with_mqtt5_a_write_is_answered_on_its_response_topic_with_its_correlation_data_and_every_result_has_the_same_fields(self):
        tags = [tag("setpoint", 12, 1, 3), tag("locked", 12, 1, 5, writable=False)]
        self.probe.subscribe("test/#")
        self.gateway.start(self.broker.port, [tcp_link("line1", self.sim.port, tags)], broker={"protocol": 5})
        self.up()
        asker = self.plant.add(Client(self.broker.port, v5=True))
        asker.subscribe("reply/#")
        cases = [("setpoint", b"1234", b"\x00order-1", "done", 1),
                 ("locked", b"5", b"order-2", "refused", None),
                 ("setpoint", b"not json", b"order-3", "refused", None)]
        for label, payload, correlation, outcome, code in cases:
            asker.publish(f"test/line1/1/{label}/set", payload, properties=response_properties(f"reply/{label}", correlation))
            m = asker.wait_for(lambda m: m.topic == f"reply/{label}" and m.properties.CorrelationData == correlation, 5)
            self.assertIsNotNone(m, correlation)
            r = m.json()
            self.assertEqual(r["outcome"], outcome, r)
            self.assertEqual(r["code"], code, r)
            self.assertTrue(r["text"].startswith(outcome), r)
            self.assertIn("t", r)
        self.assertEqual(self.probe.on("test/line1/1/setpoint/set/result"), [])
        # Without a response topic, the result goes to /set/result as with MQTT 3.1.1.
        self.probe.publish("test/line1/1/locked/set", b'{"value": 5, "id": 7}')
        m = self.probe.wait_for("test/line1/1/locked/set/result", 5)
        self.assertEqual({k: m.json()[k] for k in ("outcome", "code", "id")}, {"outcome": "refused", "code": None, "id": 7})
        self.assertEqual(m.json()["text"], "refused: the tag 'locked' is not writable")

    def test_the_metrics_agree_with_the_stats_topic(self):
        port = free_port()
        self.probe.subscribe("test/#")
        self.gateway.start(self.broker.port, [tcp_link("line1", self.sim.port, [tag("counter", 2, 1, 0), tag("setpoint", 12, 1, 3)]),
                                              tcp_link("line2", self.sim.port, [tag("other", 2, 2, 1)])],
                           metrics=f"127.0.0.1:{port}")
        self.up()
        self.probe.publish("test/line1/1/setpoint/set", b"5")
        self.assertIsNotNone(self.probe.wait_for("test/line1/1/setpoint/set/result", 5))
        self.assertTrue(wait_until(lambda: any(m.json()["gateway"]["writes"].get("done") == 1 and m.json()["link"]
                                               for m in self.probe.on("test/line1/stats")), 5))
        time.sleep(1.2)
        text, samples = scrape(port)
        self.assertIn("# TYPE kavrel_link_reply_seconds summary", text)
        for link in ("line1", "line2"):
            key = frozenset({("link", link)})
            t = samples[("kavrel_gateway_statistics_time_seconds", key)]
            # The stats message taken at the same time.
            self.assertIsNotNone(self.probe.wait_for(lambda m: m.topic == f"test/{link}/stats" and abs(
                datetime.fromisoformat(m.json()["t"].replace("Z", "+00:00")).timestamp() - t) < 0.0005, 5), (link, t))
            s = [m.json() for m in self.probe.on(f"test/{link}/stats")
                 if abs(datetime.fromisoformat(m.json()["t"].replace("Z", "+00:00")).timestamp() - t) < 0.0005][0]
            self.assertEqual(samples[("kavrel_link_exchanges_total", key)], s["link"]["exchanges"])
            self.assertEqual(samples[("kavrel_link_good_total", key)], s["link"]["good"])
            self.assertEqual(samples[("kavrel_link_timeouts_total", key)], s["link"]["timeouts"])
            self.assertEqual(samples[("kavrel_link_reply_seconds_count", key)], s["link"]["replyMs"]["count"])
            self.assertEqual(samples[("kavrel_gateway_values_published_total", key)], s["gateway"]["published"])
            self.assertEqual(samples[("kavrel_gateway_worker_restarts_total", key)], s["gateway"]["workerRestarts"])
            self.assertEqual(samples[("kavrel_gateway_broker_connected", key)], 1)
            self.assertEqual(samples[("kavrel_link_up", key)], 1)
            for outcome in ("done", "refused"):
                self.assertEqual(samples[("kavrel_gateway_writes_total", key | {("outcome", outcome)})],
                                 s["gateway"]["writes"].get(outcome, 0))
        self.assertEqual(samples[("kavrel_gateway_writes_total", frozenset({("link", "line1"), ("outcome", "done")}))], 1)

    def test_values_turn_not_good_with_their_last_time_when_the_link_goes_down_and_good_again_and_a_tag_never_read_is_null(self):
        self.probe.subscribe("test/#")
        self.gateway.start(self.broker.port, [tcp_link("line1", self.sim.port, [tag("setpoint", 12, 1, 3), tag("absent", 12, 3, 0)])])
        self.up()
        good = self.probe.wait_for(lambda m: m.topic == "test/line1/1/setpoint" and m.json()["good"], 5)
        self.assertEqual(good.json()["value"], 77)
        # Station 3 never answers: no value, never 0.
        absent = self.probe.wait_for("test/line1/3/absent", 10)
        self.assertIsNotNone(absent, self.gateway.output())
        self.assertEqual((absent.json()["value"], absent.json()["raw"], absent.json()["good"], absent.json()["quality"],
                          absent.json()["reason"], absent.json()["t"]), (None, "", False, "bad", "never read", None), absent.payload)

        mark = len(self.probe.all())
        self.sim.stop()
        down = self.probe.wait_for(lambda m: m.topic == "test/line1/1/setpoint" and not m.json()["good"], 5, mark)
        self.assertIsNotNone(down, self.gateway.output())
        # Its value stays, bad, with the time of its last good read.
        self.assertEqual((down.json()["value"], down.json()["quality"], down.json()["reason"]), (77, "bad", "link down"))
        self.assertGreaterEqual(down.json()["t"], good.json()["t"])
        # What a late subscriber is given, retained, says the same.
        late = self.plant.add(Client(self.broker.port))
        late.subscribe("test/line1/1/setpoint")
        self.assertFalse(late.wait_for("test/line1/1/setpoint", 5).json()["good"])
        mark = len(self.probe.all())
        self.sim.start()
        self.assertIsNotNone(self.probe.wait_for(lambda m: m.topic == "test/line1/1/setpoint" and m.json()["good"], 10, mark),
                             self.gateway.output())

    def test_a_write_asked_while_the_controller_is_down_expires_by_its_deadline_and_never_reaches_it(self):
        self.probe.subscribe("test/#")
        link = tcp_link("line1", self.sim.port, [tag("setpoint", 12, 1, 3)])
        link["driver"]["writeDeadlineMs"] = 1000
        self.gateway.start(self.broker.port, [link])
        self.up()
        mark = len(self.probe.all())
        self.sim.stop()
        self.assertIsNotNone(self.probe.wait_for(lambda m: m.topic == "test/line1/state" and m.json()["link"] != "up", 5, mark))
        self.probe.publish("test/line1/1/setpoint/set", "5")
        self.probe.publish("test/line1/1/setpoint/set", json.dumps({"value": 6, "deadlineMs": 400, "id": "short"}))
        results = self.probe.wait_for(lambda m: len(self.probe.on("test/line1/1/setpoint/set/result")) == 2, 5)
        self.assertIsNotNone(results, self.gateway.output())
        # The second waited behind the first, by its own deadline.
        outcomes = [(m.json()["outcome"], m.json().get("id")) for m in self.probe.on("test/line1/1/setpoint/set/result")]
        self.assertEqual(outcomes, [("expired", None), ("expired", "short")], self.gateway.output())
        mark = len(self.probe.all())
        self.sim.start()
        self.assertIsNotNone(self.probe.wait_for(lambda m: m.topic == "test/line1/1/setpoint" and m.json()["quality"] == "good", 10, mark))
        time.sleep(0.5)
        self.assertEqual(self.sim.writes(), [])

    def test_a_publish_the_broker_library_refuses_is_logged_counted_and_the_tags_behind_it_go_on(self):
        # The broker takes packets of 330 bytes at most; with MQTT 5 the library knows it and
        # refuses a larger one. A label of 250 characters (the tag reader takes 256 bytes) makes
        # the value's message larger; the short tag's fits.
        broker = self.plant.add(Broker(self.plant.folder, "small", "max_packet_size 330"))
        broker.start()
        probe = self.plant.add(Client(broker.port, v5=True))
        probe.subscribe("test/line1/1/#")
        long = "x" * 250
        port = free_port()
        tags = [tag(long, 12, 1, 3), tag("after", 12, 1, 5)]
        self.gateway.start(broker.port, [tcp_link("line1", self.sim.port, tags)], broker={"protocol": 5},
                           metrics=f"127.0.0.1:{port}")
        self.assertIsNotNone(probe.wait_for("test/line1/1/after", 10), self.gateway.output())
        key = frozenset({("link", "line1")})
        self.assertTrue(wait_until(lambda: scrape(port)[1].get(("kavrel_gateway_publish_failed_total", key), 0) >= 1, 5),
                        self.gateway.output())
        self.assertEqual(self.gateway.output().count(f"cannot publish test/line1/1/{long}"), 1)
        # Changes behind it still go out.
        probe.publish("test/line1/1/after/set", b"321")
        self.assertIsNotNone(probe.wait_for(lambda m: m.topic == "test/line1/1/after" and m.json()["value"] == 321, 5))

    def test_a_flood_of_writes_never_holds_up_the_values_and_the_memory_it_took_is_given_back(self):
        self.probe.subscribe("test/line1/1/counter")
        link = tcp_link("line1", self.sim.port, [tag("counter", 2, 1, 0), tag("setpoint", 12, 1, 3)])
        self.gateway.start(self.broker.port, [link], broker={"qos": 0})
        self.assertIsNotNone(self.probe.wait_for("test/line1/1/counter", 10), self.gateway.output())
        time.sleep(1)
        pid = self.gateway.process.pid
        before = rss_kb(pid) + sum(rss_kb(w) for w in children(pid))
        mark = len(self.probe.all())
        flood = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-q", "0",
                                "-t", "test/line1/1/setpoint/set", "-l"],
                               input="".join(f"{i % 1000}\n" for i in range(100000)).encode(), timeout=60)
        self.assertEqual(flood.returncode, 0)
        time.sleep(1.5)
        times = [m.time for m in self.probe.all()[mark:]]
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertGreater(len(times), 20)
        # Writes served ahead of the reads would stop the values for the seconds that 100,000
        # writes take; a loaded machine pauses a few ticks now and then. (Under the sanitizers
        # the gateway takes the flood several times slower, and only the rest is judged.)
        if not SANITIZED:
            self.assertLess(max(gaps), 0.5, f"the longest pause in the values: {max(gaps):.3f} s")
        self.assertTrue(self.gateway.running())
        time.sleep(1)
        after = rss_kb(pid) + sum(rss_kb(w) for w in children(pid))
        if not SANITIZED:
            self.assertLess(after - before, 8 * 1024, f"{before} kB before the flood, {after} kB after")


class BridgedPlantTest(unittest.TestCase):
    """Three edge nodes on a site broker, bridged to a central broker with a Sparkplug host."""

    def setUp(self):
        self.plant = Plant()

    def tearDown(self):
        reports = self.plant.sanitizer_reports()
        self.plant.close()
        self.assertEqual(reports, [])

    def test_a_central_host_sees_every_node_and_after_the_central_broker_comes_back_every_value_is_current_and_no_write_twice(self):
        central = self.plant.add(Broker(self.plant.folder, "central"))
        central.start()
        site = self.plant.add(Broker(self.plant.folder, "site", (
            f"connection central\naddress 127.0.0.1:{central.port}\ntopic spBv1.0/# both 1\n"
            "cleansession true\nrestart_timeout 1 2\nkeepalive_interval 5\n")))
        site.start()
        sim = self.plant.add(Controller(self.plant.folder, stations="1,2,3", preset="1 12 3 10\n2 12 3 20\n3 12 3 30\n"))
        sim.start()

        online = {"n": 0}

        def announce(client):
            online["n"] += 1
            client.client.publish("spBv1.0/STATE/central", json.dumps({"online": True, "timestamp": int(time.time() * 1000)}), 1, True)

        host = self.plant.add(Client(central.port, "central-host",
                                     will=("spBv1.0/STATE/central", json.dumps({"online": False, "timestamp": 0}), 1, True)))
        host.on_connected = announce
        host.subscribe("spBv1.0/#")
        announce(host)
        gateways = []
        for n in (1, 2, 3):
            g = self.plant.add(Gateway(self.plant.folder, f"edge{n}"))
            g.start(site.port, [tcp_link("line", sim.port, [tag("setpoint", 12, n, 3)])],
                    payload="sparkplug", groupId="site", edgeNodeId=f"edge{n}", primaryHostId="central")
            gateways.append(g)

        def births(start, value_of):
            for n in (1, 2, 3):
                m = host.wait_for(f"spBv1.0/site/DBIRTH/edge{n}/line.{n}", 15, start)
                self.assertIsNotNone(m, gateways[n - 1].output())
                metric = m.sparkplug().metrics[0]
                self.assertEqual((metric.name, metric.int_value), ("setpoint", value_of(n)))
                self.assertIsNotNone(host.wait_for(f"spBv1.0/site/NBIRTH/edge{n}", 1, start))
            return m.sparkplug().metrics[0].alias

        alias = births(0, lambda n: n * 10)
        # One write from the central host to edge2.
        cmd = spb.Payload()
        m = cmd.metrics.add()
        m.alias, m.datatype, m.int_value = alias, spb.UInt16, 222
        host.publish("spBv1.0/site/DCMD/edge2/line.2", cmd.SerializeToString(), qos=0)
        self.assertTrue(wait_until(lambda: len(sim.writes()) == 1, 5), gateways[1].output())

        central.stop()
        time.sleep(3)
        mark = len(host.all())
        central.start()
        # The host is back and says so; every node is born again with what is current.
        births(mark, lambda n: 222 if n == 2 else n * 10)
        time.sleep(1)
        self.assertEqual(len(sim.writes()), 1, "\n".join(sim.writes()))


if __name__ == "__main__":
    unittest.main()
