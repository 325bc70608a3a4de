"""The gateway's JSON Schema (installed beside the example, for editors) and the gateway's own
reader agree: the example and a file with every key pass both, and each fault of a table is
refused by both, the gateway naming its key."""

import copy
import json
import os
import subprocess
import tempfile
import unittest

import jsonschema

from plant import GATEWAY

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "..", "..", "tools", "gateway")
SCHEMA = json.load(open(os.path.join(SOURCE, "kavrel-gateway.schema.json")))
EXAMPLE = json.load(open(os.path.join(SOURCE, "example.json")))

EVERY_KEY = {
    "broker": {"host": "127.0.0.1", "port": 1883, "clientId": "gw", "usernameEnv": "KAVREL_TEST_USER", "passwordEnv": "KAVREL_TEST_PASSWORD",
               "protocol": 5, "keepAliveSeconds": 10, "qos": 0, "reconnectMinSeconds": 1, "reconnectMaxSeconds": 5},
    "prefix": "site/hall", "statsIntervalSeconds": 2, "workerTimeoutSeconds": 5, "payload": "json",
    "discovery": "homeassistant", "discoveryPrefix": "ha", "metrics": "127.0.0.1:9108",
    "links": [
        {"name": "tcp", "transport": {"kind": "tcp", "host": "127.0.0.1", "port": 5020, "connectTimeoutMs": 1000},
         "driver": {"format": "descriptor", "model": "addressed", "station": 2, "retryLimit": 1, "wordsPerRequest": 10,
                    "writeMode": 2, "replyTimeoutMs": 200, "retryCounting": "link-wide", "readBeforeBlockWrite": False,
                    "echoCheck": True},
         "pollPauseMs": 10, "reconnectMinMs": 50, "reconnectMaxMs": 500, "publish": "pass", "writes": False,
         "tags": [{"label": "a", "area": 12, "station": 1, "address": 0, "count": 2, "type": "f32:hi-lo", "writable": False}]},
        {"name": "serial", "transport": {"kind": "serial", "device": "/dev/null", "baud": 19200, "dataBits": 7, "parity": "even",
                                         "stopBits": "2", "flowControl": "hardware"},
         "driver": {"retryCounting": "per-request"},
         "tags": [{"label": "b", "area": 0, "station": 1, "address": 0}]},
        {"name": "sim", "transport": {"kind": "simulator", "faults": "drop=0.1,seed=3", "tickMs": 10},
         "driver": {"retryCounting": "per request"},
         "tags": [{"label": "c", "area": 2, "station": 1, "address": 0}]},
    ],
}


def check(config):
    """kavrel-gateway --check on the configuration: (status, output)."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "gw.json")
        with open(path, "w") as f:
            json.dump(config, f)
        env = dict(os.environ, KAVREL_TEST_USER="u", KAVREL_TEST_PASSWORD="p")
        p = subprocess.run([GATEWAY, "--check", path], capture_output=True, text=True, timeout=30, env=env)
        return p.returncode, p.stdout + p.stderr


def valid(config):
    try:
        jsonschema.validate(config, SCHEMA, cls=jsonschema.Draft202012Validator)
        return True
    except jsonschema.ValidationError:
        return False


def changed(change):
    c = copy.deepcopy(EXAMPLE)
    change(c)
    return c


class SchemaTest(unittest.TestCase):
    def test_the_schema_is_a_schema_and_takes_the_example_and_every_key_as_the_gateway_does(self):
        jsonschema.Draft202012Validator.check_schema(SCHEMA)
        for config in (EXAMPLE, EVERY_KEY):
            self.assertTrue(valid(config))
            status, output = check(config)
            self.assertEqual(status, 0, output)

    def test_each_fault_is_refused_by_the_schema_and_by_the_gateway_with_its_key(self):
        def tag(c):
            return c["links"][0]["tags"][0]

        cases = [
            (lambda c: c.update(brokr={}), "unknown key 'brokr'"),
            (lambda c: c["broker"].update(port=70000), "broker.port: 70000 is out of range"),
            (lambda c: c["broker"].update(protocol=3), "broker.protocol: 3 is out of range"),
            (lambda c: c.update(payload="xml"), "payload: 'xml' is not one of"),
            (lambda c: c.update(links=[]), "links: name at least one link"),
            (lambda c: c["links"][0].pop("name"), "links[0]: a link needs a name"),
            (lambda c: c["links"][0]["transport"].update(kind="udp"), "links[0].transport.kind: 'udp' is not one of"),
            (lambda c: c["links"][0]["driver"].update(wordsPerRequest=30), "links[0].driver.wordsPerRequest: 30 is out of range"),
            (lambda c: c["links"][0]["transport"].update(parity="high"),
             "links[0].transport.parity: takes none, even, odd, space or mark, not 'high'"),
            (lambda c: c["links"][0]["driver"].update(path="/usr/lib/libKAVREL_LINK.so"),
             "links[0].driver.path: names a driver file, which the gateway does not load"),
            (lambda c: c["links"][0].update(tagFile="x.tags"), "links[0]: give either tags or a tagFile"),
            (lambda c: tag(c).pop("station"), "links[0].tags[0]: a tag needs a station"),
            (lambda c: tag(c).pop("area"), "links[0].tags[0]: a tag needs an area"),
            (lambda c: tag(c).pop("address"), "links[0].tags[0]: a tag needs an address"),
            (lambda c: tag(c).update(area=18), "links[0].tags[0].area: 18 is out of range"),
            (lambda c: tag(c).update(writeable=True), "links[0].tags[0]: unknown key 'writeable'"),
        ]
        for change, message in cases:
            config = changed(change)
            self.assertFalse(valid(config), message)
            status, output = check(config)
            self.assertEqual(status, 2, output)
            self.assertIn(message, output)


if __name__ == "__main__":
    unittest.main()
