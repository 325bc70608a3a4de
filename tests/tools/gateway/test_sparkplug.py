"""kavrel-gateway as a Sparkplug B edge node, watched by a Sparkplug host of the test's own that
decodes with the schema's Python bindings: births before data, aliases and data types, seq
with no gap and its wrap, bdSeq of the will, rebirth, device death and birth with the
controller, writes by DCMD, the primary host's STATE, and commands that cannot be read."""

import json
import struct
import time
import unittest

from plant import Broker, Client, Controller, Gateway, Plant, scrape, spb, free_port, tag, tcp_link, wait_until

GROUP, NODE = "plant", "edge1"
BASE = f"spBv1.0/{GROUP}"


def tags():
    return [tag("counter", 2, 1, 0),
            tag("offset", 13, 1, 4, type="i16"),
            tag("flow", 12, 1, 10, 2, "f32"),
            tag("setpoint", 12, 1, 3),
            tag("locked", 12, 1, 5, writable=False),
            tag("lamps", 1, 2, 0, 3),
            tag("name", 14, 2, 0, 3, "ascii")]


def metric_value(m):
    """A metric's value by its data type, decoded here from the schema's fields."""
    t = m.datatype
    if m.is_null:
        return None
    if t == spb.Boolean:
        return m.boolean_value
    if t == spb.String:
        return m.string_value
    if t == spb.Float:
        return m.float_value
    if t in (spb.Int16, spb.Int32):
        v = m.int_value & 0xFFFFFFFF
        bits = 16 if t == spb.Int16 else 32
        v &= (1 << bits) - 1
        return v - (1 << bits) if v >> (bits - 1) else v
    if t in (spb.UInt16, spb.UInt32):
        return m.int_value
    if t == spb.BooleanArray:
        n = struct.unpack_from("<I", m.bytes_value)[0]
        return [bool(m.bytes_value[4 + i // 8] & (0x80 >> (i % 8))) for i in range(n)]
    raise AssertionError(f"data type {t} not expected")


class SparkplugTest(unittest.TestCase):
    def setUp(self):
        self.plant = Plant()
        self.broker = self.plant.add(Broker(self.plant.folder))
        self.broker.start()
        self.sim = self.plant.add(Controller(self.plant.folder, tick=5, preset=(
            "1 2 0 4321\n1 13 4 0xfff4\n1 12 10 0\n1 12 11 0x4020\n1 12 3 77\n1 12 5 9\n"
            "2 1 0 1\n2 1 2 1\n2 14 0 0x7550\n2 14 1 0x706d\n")))
        self.sim.start()
        self.host = self.plant.add(Client(self.broker.port))
        self.host.subscribe("spBv1.0/#")
        self.gateway = self.plant.add(Gateway(self.plant.folder))

    def tearDown(self):
        reports = self.plant.sanitizer_reports()
        self.plant.close()
        self.assertEqual(reports, [])

    def start(self, **top):
        self.gateway.start(self.broker.port, [tcp_link("line1", self.sim.port, tags())],
                           payload="sparkplug", groupId=GROUP, edgeNodeId=NODE, **top)

    def births(self, start=0):
        nbirth = self.host.wait_for(f"{BASE}/NBIRTH/{NODE}", 5, start)
        self.assertIsNotNone(nbirth, self.gateway.output())
        d1 = self.host.wait_for(f"{BASE}/DBIRTH/{NODE}/line1.1", 5, start)
        d2 = self.host.wait_for(f"{BASE}/DBIRTH/{NODE}/line1.2", 5, start)
        self.assertIsNotNone(d1, self.gateway.output())
        self.assertIsNotNone(d2, self.gateway.output())
        return nbirth.sparkplug(), d1.sparkplug(), d2.sparkplug()

    def test_births_come_first_with_names_aliases_types_and_values_then_data_by_alias_with_seq_unbroken(self):
        self.start()
        nbirth, d1, d2 = self.births()
        self.assertEqual(nbirth.seq, 0)
        node = {m.name: m for m in nbirth.metrics}
        self.assertEqual(node["bdSeq"].datatype, spb.UInt64)
        self.assertEqual(node["Node Control/Rebirth"].datatype, spb.Boolean)
        self.assertFalse(node["Node Control/Rebirth"].boolean_value)

        metrics = {m.name: m for m in list(d1.metrics) + list(d2.metrics)}
        expected = {"counter": (spb.UInt16, None), "offset": (spb.Int16, -12), "flow": (spb.Float, 2.5),
                    "setpoint": (spb.UInt16, 77), "locked": (spb.UInt16, 9), "lamps": (spb.BooleanArray, [True, False, True]),
                    "name": (spb.String, "Pump")}
        self.assertEqual(set(metrics), set(expected))
        aliases = [m.alias for m in metrics.values()]
        self.assertEqual(len(set(aliases)), len(aliases))
        for name, (datatype, value) in expected.items():
            m = metrics[name]
            self.assertEqual(m.datatype, datatype, name)
            self.assertGreater(m.timestamp, 0, name)
            if value is not None:
                self.assertEqual(metric_value(m), value, name)
            writable = {k: v.boolean_value for k, v in zip(m.properties.keys, m.properties.values)}["writable"]
            self.assertEqual(writable, name in ("setpoint", "flow", "lamps", "name", "offset"), name)

        # Nothing of a device before its birth; the ticks then come as DDATA by alias alone.
        topics = [m.topic for m in self.host.all()]
        first_data = next(i for i, t in enumerate(topics) if "/DDATA/" in t) if any("/DDATA/" in t for t in topics) else len(topics)
        self.assertLess(topics.index(f"{BASE}/DBIRTH/{NODE}/line1.1"), first_data)
        counter = metrics["counter"].alias
        # seq: every message of the node after NBIRTH one more than the last, 255 then 0.
        self.assertTrue(wait_until(lambda: len(self.host.all()) > 300, 20), len(self.host.all()))
        seqs = [m.sparkplug().seq for m in self.host.all() if m.topic.startswith(BASE) and "/NDEATH/" not in m.topic]
        for a, b in zip(seqs, seqs[1:]):
            self.assertEqual(b, (a + 1) % 256, seqs)
        self.assertIn(0, seqs[1:])  # wrapped
        data = [m.sparkplug() for m in self.host.on(f"{BASE}/DDATA/{NODE}/line1.1")]
        self.assertTrue(data)
        for p in data:
            for m in p.metrics:
                self.assertEqual(m.name, "")
                self.assertIn(m.alias, aliases)
        ticks = [metric_value(m) for p in data for m in p.metrics if m.alias == counter]
        self.assertGreater(len(set(ticks)), 10)

    def test_the_will_carries_the_bdseq_of_the_birth_before_it_also_after_a_rebirth_and_a_kill(self):
        self.start()
        nbirth, _, _ = self.births()
        bd = {m.name: m for m in nbirth.metrics}["bdSeq"].long_value
        # A rebirth: NBIRTH with seq 0 and the same bdSeq, then every DBIRTH again.
        mark = len(self.host.all())
        rebirth = spb.Payload()
        m = rebirth.metrics.add()
        m.name, m.datatype, m.boolean_value = "Node Control/Rebirth", spb.Boolean, True
        self.host.publish(f"{BASE}/NCMD/{NODE}", rebirth.SerializeToString(), qos=0)
        again, _, _ = self.births(mark)
        self.assertEqual(again.seq, 0)
        self.assertEqual({m.name: m for m in again.metrics}["bdSeq"].long_value, bd)

        self.gateway.kill()
        death = self.host.wait_for(f"{BASE}/NDEATH/{NODE}", 10)
        self.assertIsNotNone(death)
        self.assertEqual({m.name: m for m in death.sparkplug().metrics}["bdSeq"].long_value, bd)

    def test_a_controller_that_stops_takes_its_devices_to_death_and_back_to_birth(self):
        self.start()
        self.births()
        mark = len(self.host.all())
        self.sim.stop()
        for device in ("line1.1", "line1.2"):
            self.assertIsNotNone(self.host.wait_for(f"{BASE}/DDEATH/{NODE}/{device}", 5, mark), device)
        mark = len(self.host.all())
        self.sim.start()
        birth = self.host.wait_for(f"{BASE}/DBIRTH/{NODE}/line1.1", 10, mark)
        self.assertIsNotNone(birth, self.gateway.output())
        values = {m.name: metric_value(m) for m in birth.sparkplug().metrics}
        self.assertEqual(values["setpoint"], 77)

    def test_a_dcmd_writes_through_the_write_path_and_the_next_ddata_shows_it_while_a_read_only_tag_is_left_alone(self):
        self.start()
        _, d1, _ = self.births()
        alias = {m.name: m.alias for m in d1.metrics}
        writes = len(self.sim.writes())
        mark = len(self.host.all())
        cmd = spb.Payload()
        m = cmd.metrics.add()
        m.alias, m.datatype, m.int_value = alias["setpoint"], spb.UInt16, 1234
        self.host.publish(f"{BASE}/DCMD/{NODE}/line1.1", cmd.SerializeToString(), qos=0)

        def shows(value, name):
            return lambda msg: msg.topic == f"{BASE}/DDATA/{NODE}/line1.1" and any(
                x.alias == alias[name] and metric_value(x) == value for x in msg.sparkplug().metrics)

        self.assertIsNotNone(self.host.wait_for(shows(1234, "setpoint"), 5, mark), self.gateway.output())
        self.assertEqual(len(self.sim.writes()), writes + 1)

        mark = len(self.host.all())
        cmd = spb.Payload()
        m = cmd.metrics.add()
        m.alias, m.datatype, m.int_value = alias["locked"], spb.UInt16, 5
        self.host.publish(f"{BASE}/DCMD/{NODE}/line1.1", cmd.SerializeToString(), qos=0)
        # The refusal shows as the metric's next DDATA, with the value it keeps.
        self.assertIsNotNone(self.host.wait_for(shows(9, "locked"), 5, mark), self.gateway.output())
        self.assertEqual(len(self.sim.writes()), writes + 1)
        self.assertIn("DCMD write of locked: refused: the tag 'locked' is not writable", self.gateway.output())

    def test_births_wait_for_the_primary_host_and_come_again_when_it_comes_back(self):
        self.start(primaryHostId="scada")
        time.sleep(1.5)
        self.assertEqual(self.host.on(f"{BASE}/NBIRTH/{NODE}"), [])
        self.host.publish("spBv1.0/STATE/scada", json.dumps({"online": True, "timestamp": 1}), retain=True)
        self.births()
        mark = len(self.host.all())
        self.host.publish("spBv1.0/STATE/scada", json.dumps({"online": False, "timestamp": 2}), retain=True)
        self.assertIsNotNone(self.host.wait_for(f"{BASE}/NDEATH/{NODE}", 5, mark))
        time.sleep(1.5)
        self.assertEqual([m for m in self.host.all()[mark:] if "BIRTH" in m.topic], [])
        self.host.publish("spBv1.0/STATE/scada", json.dumps({"online": True, "timestamp": 3}), retain=True)
        self.births(mark)

    def test_commands_that_cannot_be_read_are_logged_once_counted_and_reach_no_controller(self):
        port = free_port()
        self.start(primaryHostId="scada", metrics=f"127.0.0.1:{port}")
        self.host.publish("spBv1.0/STATE/scada", json.dumps({"online": True, "timestamp": 1}), retain=True)
        _, d1, _ = self.births()
        alias = {m.name: m.alias for m in d1.metrics}
        writes = len(self.sim.writes())

        def dcmd(alias_, datatype, **value):
            p = spb.Payload()
            m = p.metrics.add()
            m.alias, m.datatype = alias_, datatype
            for k, v in value.items():
                setattr(m, k, v)
            return p.SerializeToString()

        ncmd = spb.Payload()
        m = ncmd.metrics.add()
        m.name, m.datatype, m.boolean_value = "Node Control/Explode", spb.Boolean, True
        bad = [(f"{BASE}/DCMD/{NODE}/line1.1", b"\xff\xff\xff not protobuf"),
               (f"{BASE}/DCMD/{NODE}/line1.1", dcmd(9999, spb.UInt16, int_value=1)),
               (f"{BASE}/DCMD/{NODE}/line1.1", dcmd(alias["setpoint"], spb.String, string_value="x")),
               (f"{BASE}/DCMD/{NODE}/line1.1", dcmd(alias["setpoint"], spb.UInt16, string_value="x")),
               (f"{BASE}/NCMD/{NODE}", ncmd.SerializeToString()),
               ("spBv1.0/STATE/scada", b"ONLINE")]
        for topic, payload in bad * 2:
            self.host.publish(topic, payload, qos=0)
        self.assertTrue(wait_until(lambda: scrape(port)[1].get(("kavrel_sparkplug_bad_input_total", frozenset()), 0) == 12, 5),
                        scrape(port)[0])
        self.assertTrue(self.gateway.running())
        self.assertEqual(len(self.sim.writes()), writes)
        out = self.gateway.output()
        for reason in ("is no Sparkplug B payload", "names no metric of it (alias 9999", "data type 12 where the metric is 6",
                       "the value is not in the field of data type 6", "an NCMD names no metric of the node ('Node Control/Explode')",
                       "the STATE of scada is no JSON object"):
            self.assertEqual(out.count(reason), 1, reason + "\n" + out)
        # Still a node: a good write goes through.
        mark = len(self.host.all())
        self.host.publish(f"{BASE}/DCMD/{NODE}/line1.1", dcmd(alias["setpoint"], spb.UInt16, int_value=4), qos=0)
        self.assertIsNotNone(self.host.wait_for(lambda msg: msg.topic.endswith("DDATA/edge1/line1.1") and any(
            x.alias == alias["setpoint"] and metric_value(x) == 4 for x in msg.sparkplug().metrics), 5, mark))


if __name__ == "__main__":
    unittest.main()
