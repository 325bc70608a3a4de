"""What the gateway's plant tests run against: Mosquitto brokers, kavrel-sim controllers and
kavrel-gateway processes on free loopback ports, and MQTT clients of the tests' own (paho) that
collect what they receive. The programs come from the environment: KAVREL_GATEWAY, KAVREL_SIM,
KAVREL_MOSQUITTO; the Sparkplug B schema compiled for Python from KAVREL_SPARKPLUG_PY."""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

sys.path.insert(0, os.environ["KAVREL_SPARKPLUG_PY"])
import sparkplug_b_pb2 as spb  # noqa: E402  (the schema's own decoder, not the gateway's)

GATEWAY = os.environ["KAVREL_GATEWAY"]
SIM = os.environ["KAVREL_SIM"]
MOSQUITTO = os.environ.get("KAVREL_MOSQUITTO", "/usr/sbin/mosquitto")
# Built with the address sanitizer: memory is held in its quarantine, not given back.
SANITIZED = os.environ.get("KAVREL_SANITIZED") == "1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(done, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if done():
            return True
        time.sleep(step)
    return done()


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


class Broker:
    """A Mosquitto broker on a port of its own; stop() and start() again keep the port."""

    def __init__(self, folder, name="broker", extra=""):
        self.folder, self.name, self.extra = folder, name, extra
        self.port = free_port()
        self.process = None

    def start(self):
        conf = os.path.join(self.folder, self.name + ".conf")
        with open(conf, "w") as f:
            # As root the broker would change to its own user, which cannot read this folder.
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n"
                    f"log_dest stderr\nlog_type error\nlog_type warning\n{self.extra}\n")
        self.log_path = os.path.join(self.folder, self.name + ".log")
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen([MOSQUITTO, "-c", conf], stdout=log, stderr=log)
        if not wait_until(lambda: listening(self.port), 5):
            raise RuntimeError(f"mosquitto does not listen on {self.port}")

    def stop(self):
        if self.process:
            self.process.terminate()
            self.process.wait(5)
            self.process = None


class Controller:
    """kavrel-sim; stop() and start() again keep the port."""

    def __init__(self, folder, name="sim", stations="1,2", tick=20, preset=None):
        self.folder, self.name, self.stations, self.tick = folder, name, stations, tick
        self.preset = preset
        self.port = 0
        self.process = None
        self.log_path = os.path.join(folder, name + ".log")

    def start(self):
        args = [SIM, "--port", str(self.port), "--stations", self.stations, "--tick", str(self.tick), "--trace"]
        if self.preset:
            path = os.path.join(self.folder, self.name + ".preset")
            with open(path, "w") as f:
                f.write(self.preset)
            args += ["--preset", path]
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=log)
        pattern = re.compile(rb"listening on 127\.0\.0\.1:(\d+)")

        def port():
            with open(self.log_path, "rb") as f:
                found = pattern.findall(f.read())
            return int(found[-1]) if found else 0

        if not wait_until(lambda: port() != 0 and (self.port == 0 or port() == self.port), 5):
            raise RuntimeError("kavrel-sim does not listen")
        self.port = port()

    def stop(self):
        if self.process:
            self.process.terminate()
            self.process.wait(5)
            self.process = None

    def writes(self):
        """The write requests the controller received, as trace lines."""
        with open(self.log_path, "rb") as f:
            return [l for l in f.read().decode(errors="replace").splitlines() if " write station " in l]


def tag(label, area, station, address, count=1, type=None, writable=None):
    t = {"label": label, "area": area, "station": station, "address": address, "count": count}
    if type:
        t["type"] = type
    if writable is not None:
        t["writable"] = writable
    return t


def tcp_link(name, port, tags):
    """Descriptor frames, the addressed model, a short time-out and quick reconnects."""
    return {"name": name, "transport": {"kind": "tcp", "port": port},
            "driver": {"format": "descriptor", "model": "addressed", "replyTimeoutMs": 200},
            "pollPauseMs": 20, "reconnectMinMs": 100, "reconnectMaxMs": 200, "tags": tags}


class Gateway:
    def __init__(self, folder, name="gateway"):
        self.folder, self.name = folder, name
        self.process = None
        self.log_path = os.path.join(folder, name + ".log")

    def start(self, broker_port, links, **top):
        config = {"broker": {"port": broker_port, "clientId": self.name, "keepAliveSeconds": 5,
                             "reconnectMinSeconds": 1, "reconnectMaxSeconds": 1},
                  "prefix": "test", "statsIntervalSeconds": 1, "links": links}
        for key, value in top.items():
            if key == "broker":
                config["broker"].update(value)
            else:
                config[key] = value
        path = os.path.join(self.folder, self.name + ".json")
        with open(path, "w") as f:
            json.dump(config, f)
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen([GATEWAY, path], stdout=subprocess.DEVNULL, stderr=log)
        return path

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def terminate(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait(5)

    def running(self):
        return self.process is not None and self.process.poll() is None


class Message:
    def __init__(self, m):
        self.topic = m.topic
        self.payload = m.payload
        self.retain = m.retain
        self.properties = getattr(m, "properties", None)
        self.time = time.monotonic()

    def json(self):
        return json.loads(self.payload)

    def sparkplug(self):
        p = spb.Payload()
        p.ParseFromString(self.payload)
        return p


class Client:
    """An MQTT client of the test's own on its own thread; every call is safe from the test's."""

    def __init__(self, port, client_id=None, v5=False, will=None):
        self.v5 = v5
        self.lock = threading.Condition()
        self.messages = []
        self.connected = False
        self.subscriptions = []
        self.client = mqtt.Client(client_id=client_id or f"probe-{id(self):x}",
                                  protocol=mqtt.MQTTv5 if v5 else mqtt.MQTTv311,
                                  **({} if v5 else {"clean_session": True}))
        self.client.on_connect = self._on_connect
        self.client.on_message = self._on_message
        self.on_connected = None
        if will:
            self.client.will_set(*will)
        self.client.reconnect_delay_set(1, 1)
        self.client.connect_async("127.0.0.1", port, 30)
        self.client.loop_start()
        if not wait_until(lambda: self.connected, 5):
            raise RuntimeError("the test's client does not connect")

    def _on_connect(self, client, userdata, flags, rc, properties=None):
        with self.lock:
            self.connected = True
            for pattern in self.subscriptions:
                client.subscribe(pattern, 1)
            self.lock.notify_all()
        if self.on_connected:
            self.on_connected(self)

    def _on_message(self, client, userdata, m):
        with self.lock:
            self.messages.append(Message(m))
            self.lock.notify_all()

    def subscribe(self, pattern):
        self.subscriptions.append(pattern)
        result, mid = self.client.subscribe(pattern, 1)
        time.sleep(0.1)

    def publish(self, topic, payload, retain=False, qos=1, properties=None):
        info = self.client.publish(topic, payload, qos=qos, retain=retain, properties=properties)
        info.wait_for_publish(5)

    def on(self, topic):
        with self.lock:
            return [m for m in self.messages if m.topic == topic]

    def all(self):
        with self.lock:
            return list(self.messages)

    def clear(self):
        with self.lock:
            self.messages.clear()

    def wait_for(self, match, timeout=5, start=0):
        """The first message from index `start` on for which match(message) holds (a topic
        string matches its messages), or None."""
        if isinstance(match, str):
            topic = match
            match = lambda m: m.topic == topic  # noqa: E731
        deadline = time.monotonic() + timeout
        seen = start
        with self.lock:
            while True:
                for i in range(seen, len(self.messages)):
                    if match(self.messages[i]):
                        return self.messages[i]
                seen = len(self.messages)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(left)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def response_properties(topic, correlation):
    p = Properties(PacketTypes.PUBLISH)
    p.ResponseTopic = topic
    p.CorrelationData = correlation
    return p


def scrape(port):
    """The metrics as {(name, frozenset(labels)): value}."""
    text = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5).read().decode()
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.match(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$', line)
        if not m:
            raise ValueError(f"not a sample line: {line!r}")
        labels = frozenset(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
        samples[(m.group(1), labels)] = float(m.group(3))
    return text, samples


class Plant:
    """A temporary folder, and everything started in it stopped at the end."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="kavrel-plant-")
        self.folder = self.dir.name
        self.things = []

    def add(self, thing):
        self.things.append(thing)
        return thing

    def sanitizer_reports(self):
        """What a sanitizer reported in the gateways' logs (their workers' lines go there too)."""
        reports = []
        for thing in self.things:
            if isinstance(thing, Gateway) and os.path.exists(thing.log_path):
                reports += [l for l in thing.output().splitlines() if "Sanitizer" in l or "runtime error:" in l]
        return reports

    def close(self):
        for thing in reversed(self.things):
            for stop in ("close", "kill", "stop"):
                if hasattr(thing, stop):
                    try:
                        getattr(thing, stop)()
                    except Exception:
                        pass
                    break
        self.dir.cleanup()
