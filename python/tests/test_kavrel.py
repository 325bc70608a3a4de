"""The Python package as its users run it: kavrel.Engine with its own socket and kavrel.Link
against kavrel-sim over loopback, kavrel.Link on the simulator in this process, the examples of
asyncio and pyserial, exceptions with their result codes, a link that comes back after the
simulator restarts with its values bad meanwhile, write deadlines, silence, and no thread left
after the context manager."""
import os
import socket
import subprocess
import sys
import threading
import time

import pytest

import kavrel
from conftest import Simulator
from socket_exchange import exchange

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "examples")


def threads():
    return len(os.listdir("/proc/self/task"))


def settled_threads():
    """The threads of this process once those of an earlier test have ended (a joined thread
    may show for a moment while it exits)."""
    n, end = threads(), time.monotonic() + 1
    while time.monotonic() < end:
        time.sleep(0.02)
        if (m := threads()) == n:
            break
        n = m
    return n


def run(engine, sock, until, limit=200):
    for _ in range(limit):
        if until():
            return True
        if not exchange(engine, sock):
            time.sleep(0.005)
    return until()


def test_engine_values_and_writes_over_its_own_socket(sim, sample_tags):
    with socket.create_connection(("127.0.0.1", sim.port)) as sock, \
            kavrel.Engine(tag_file=sample_tags) as engine:
        assert set(engine.tags) >= {"station_id", "setpoint", "recipe", "lamp"}
        assert "counter_2" not in engine.tags  # block frames reach station 1 only
        assert engine.value("station_id") is None  # never read: no value, not 0
        assert run(engine, sock, lambda: all(engine.value(t) is not None for t in engine.tags))
        v = engine.read("station_id")
        assert v.value == 1 and v.quality == "good" and v.status == 1 and v.time_ns > 0
        assert isinstance(engine.value("lamp"), bool)
        assert isinstance(engine.value("recipe"), list) and len(engine.value("recipe")) == 3

        id = engine.write("setpoint", 4321)
        assert engine.report(id).outcome == "pending"
        assert run(engine, sock, lambda: engine.report(id).final)
        r = engine.report(id)
        assert r.outcome == "done" and r.code == 1 and r.sent and r.target == "setpoint"
        assert [x.id for x in engine.reports()] == [id]
        ids = [engine.write("recipe", [7, 8, 9]), engine.write("recipe", 5, first_element=2),
               engine.write("lamp", True)]
        assert run(engine, sock, lambda: all(engine.report(i).final for i in ids))
        assert run(engine, sock, lambda: engine.value("recipe") == [7, 8, 5] and engine.value("lamp") is True)
        assert engine.value("setpoint") == 4321
        stats = engine.statistics()
        assert stats["exchanges"] == stats["good"] > 0 and stats["writes_done"] >= 3


def test_engine_descriptor_frames_reach_every_station(sim, sample_tags):
    with socket.create_connection(("127.0.0.1", sim.port)) as sock, \
            kavrel.Engine(tag_file=sample_tags, format="descriptor") as engine:
        assert run(engine, sock, lambda: engine.value("station_id_2") is not None)
        assert engine.value("station_id_2") == 2
        id = engine.write("setpoint_2", 77)
        assert run(engine, sock, lambda: engine.report(id).final)
        assert engine.report(id).outcome == "done"


def test_link_over_tcp(sim, sample_tags):
    with kavrel.Link(tcp=("127.0.0.1", sim.port), tag_file=sample_tags, pass_pause_ms=10) as link:
        assert link.wait_state("up")[1].endswith(str(sim.port))
        kinds = set()
        end = time.monotonic() + 5
        while time.monotonic() < end and "tag" not in kinds:
            kinds |= {e.kind for e in link.events(0.1)}
        assert "tag" in kinds
        while link.value("station_id") is None and time.monotonic() < end:
            time.sleep(0.01)
        assert link.value("station_id") == 1
        r = link.wait_report(link.write("setpoint", 1234))
        assert r.outcome == "done" and r.code == 1
        events = [e for e in link.events(0.5) if e.kind == "report"]
        assert any(e.report.id == r.id and e.report.outcome == "done" for e in events)
        deadline = time.monotonic() + 5
        while link.value("setpoint") != 1234 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert link.value("setpoint") == 1234
        assert link.statistics()["connects"] == 1


def test_link_on_the_simulator_in_this_process():
    tags = [kavrel.Tag("level", 12, 1, 0, 2, "f32"), kavrel.Tag("name", 12, 1, 4, 4, "ascii"),
            kavrel.Tag("count", 12, 1, 8, 2, "i32:hi-lo"), kavrel.Tag("station", 2, 1, 2)]
    with kavrel.Link(simulator=True, tags=tags, pass_pause_ms=10) as link:
        link.wait_state("up")
        ids = [link.write("level", -2.5), link.write("name", "Pump 3"), link.write("count", -70000)]
        assert [link.wait_report(i).outcome for i in ids] == ["done"] * 3
        end = time.monotonic() + 5
        while link.value("count") != -70000 and time.monotonic() < end:
            time.sleep(0.01)
        assert link.value("level") == -2.5
        assert link.value("name") == "Pump 3"
        assert link.value("count") == -70000
        assert link.read("station").quality == "good"
        assert link.tags["level"].type == "f32"


def test_refused_writes_raise_with_the_code_and_why():
    with kavrel.Link(simulator=True, tags=[kavrel.Tag("setpoint", 12, 1, 0), kavrel.Tag("counter", 2, 1, 0),
                                           kavrel.Tag("name", 12, 1, 4, 2, "ascii")]) as link:
        link.wait_state("up")
        with pytest.raises(kavrel.RefusedWrite) as refused:
            link.write("setpoint", 70000)
        assert refused.value.code == kavrel._capi.E_VALUE and refused.value.id == 0
        assert "70000 does not fit u16 (0 to 65535)" in str(refused.value)
        with pytest.raises(kavrel.RefusedWrite, match="does not fit"):
            link.write("setpoint", 2**70)  # would wrap in a C int64: refused here
        with pytest.raises(kavrel.RefusedWrite, match="whole number"):
            link.write("setpoint", 1.5)
        with pytest.raises(kavrel.RefusedWrite, match="not printable ASCII"):
            link.write("name", "café")
        with pytest.raises(kavrel.RefusedWrite, match="does not fit the tag's 4"):
            link.write("name", "Pump 33")
        with pytest.raises(kavrel.RefusedWrite, match="run past the end"):
            link.write("setpoint", [1, 2])
        with pytest.raises(kavrel.RefusedWrite) as refused:
            link.write("counter", 5)
        assert refused.value.code == kavrel._capi.E_REFUSED and refused.value.id > 0
        assert link.report(refused.value.id).outcome == "refused"
        assert link.report(refused.value.id).refusal == "unwritable area"
        with pytest.raises(kavrel.UnknownTag):
            link.write("nothing", 1)
        with pytest.raises(kavrel.Error) as bad:
            link.write("set\0point", 1)
        assert bad.value.code == kavrel._capi.E_ARGUMENT


def test_a_bad_tag_file_raises_with_its_line(tmp_path):
    bad = tmp_path / "plant.tags"
    bad.write_text("level 12 1 0 1\nflow 12 1 two 1\n")
    with pytest.raises(kavrel.TagFileError) as link_error:
        kavrel.Link(simulator=True, tag_file=bad)
    assert link_error.value.code == kavrel._capi.E_TAG_FILE and f"{bad}:2:" in str(link_error.value)
    with pytest.raises(kavrel.TagFileError, match=":2:"):
        kavrel.Engine(tag_file=bad)
    with pytest.raises(kavrel.TagFileError):
        kavrel.Engine(tag_file=tmp_path / "missing.tags")
    with pytest.raises(kavrel.TagError, match="count 3 is not a whole number of f32"):
        kavrel.Engine(tags=[("level", 12, 1, 0, 3, "f32")])


def test_a_link_comes_back_after_the_simulator_restarts(sim, sample_tags):
    with kavrel.Link(tcp=("127.0.0.1", sim.port), tag_file=sample_tags, pass_pause_ms=10,
                     reconnect_min_ms=50, reconnect_max_ms=200, reply_timeout_ms=100) as link:
        link.wait_state("up")
        end = time.monotonic() + 5
        while link.value("station_id") is None and time.monotonic() < end:
            time.sleep(0.01)
        sim.stop()
        link.wait_state("down")
        v = link.read("station_id")
        assert (v.value, v.quality, v.reason) == (1, "bad", "link down")  # the last value, not current
        sim.restart()
        link.wait_state("up")
        end = time.monotonic() + 5
        while link.read("station_id").quality != "good" and time.monotonic() < end:
            time.sleep(0.01)
        v = link.read("station_id")
        assert (v.value, v.quality, v.reason) == (1, "good", None)
        connects = link.statistics()["connects"]
        assert connects >= 2
        r = link.wait_report(link.write("setpoint", 555))
        assert r.outcome == "done"
        end = time.monotonic() + 5
        while link.read("setpoint").value != 555 and time.monotonic() < end:
            time.sleep(0.01)
        assert link.read("setpoint").value == 555 and link.read("setpoint").quality == "good"


def test_a_write_that_expires_while_the_simulator_is_stopped_never_reaches_it(tmp_path, sample_tags):
    log = tmp_path / "sim.log"
    sim = Simulator("--stations", "1,2", "--idle-timeout", "0", "--trace", log=log)
    try:
        with kavrel.Link(tcp=("127.0.0.1", sim.port), tag_file=sample_tags, pass_pause_ms=10, reconnect_min_ms=50,
                         reconnect_max_ms=200, reply_timeout_ms=100) as link:
            link.wait_state("up")
            assert link.wait_report(link.write("setpoint", 7)).outcome == "done"
            sim.stop()
            link.wait_state("down")
            id = link.write("setpoint", 4242, deadline_ms=300)
            r = link.wait_report(id, timeout=5)
            assert r.outcome == "expired" and not r.sent
            sim.restart()
            link.wait_state("up")
            end = time.monotonic() + 5
            while link.read("setpoint").quality != "good" and time.monotonic() < end:
                time.sleep(0.01)
            assert link.value("setpoint") == 0  # the simulator starts afresh, and 4242 never came
            assert link.statistics()["writes_expired"] == 1
    finally:
        sim.stop()
    writes = [line for line in log.read_text().splitlines() if "write" in line]
    assert len(writes) == 1 and " 22 07 00 " in writes[0]  # the write before the stop, and no other


def test_a_tag_never_read_has_no_value(sim):
    tags = [kavrel.Tag("setpoint", 12, 1, 0), kavrel.Tag("ghost", 12, 9, 0)]  # no station 9 answers
    with kavrel.Link(tcp=("127.0.0.1", sim.port), tags=tags, format="descriptor", pass_pause_ms=10,
                     reply_timeout_ms=50, retry_limit=0) as link:
        link.wait_state("up")
        end = time.monotonic() + 5
        while link.statistics()["given_up"] < 2 and time.monotonic() < end:
            time.sleep(0.01)
        assert link.statistics()["given_up"] >= 2 and link.state[0] == "up"
        v = link.read("ghost")
        assert (v.value, v.quality, v.reason, v.time_ns) == (None, "bad", "never read", 0)
        assert link.read("setpoint").quality == "good"


def test_engine_quality_follows_the_link_phase(sim, sample_tags):
    with socket.create_connection(("127.0.0.1", sim.port)) as sock, \
            kavrel.Engine(tag_file=sample_tags) as engine:
        engine.link_phase("up")
        assert run(engine, sock, lambda: engine.read("station_id").quality == "good")
        assert engine.reply_timeout_ns == 300_000_000  # fixed unless asked for
        engine.link_phase("down")
        assert engine.read("station_id")[:2] == (1, "bad") and engine.read("station_id").reason == "link down"
        engine.link_phase("up")
        assert engine.read("station_id").reason == "reconnecting"
        assert run(engine, sock, lambda: engine.read("station_id").quality == "good")
        with pytest.raises(kavrel.Error) as bad:
            engine.link_phase("open")
        assert bad.value.code == kavrel._capi.E_ARGUMENT


def test_engine_write_deadlines_on_the_callers_clock(sample_tags):
    with kavrel.Engine(tag_file=sample_tags, write_deadline_ms=2000) as engine:
        t = 10**12
        own = engine.write("setpoint", 1, deadline_ms=50, now_ns=t)
        fallback = engine.write("recipe", [1, 2, 3], now_ns=t)
        forever = engine.write("lamp", True, deadline_ms=0, now_ns=t)
        assert engine.next_deadline_ns == t + 50_000_000
        engine.expire(t + 60_000_000)
        assert engine.report(own).outcome == "expired" and not engine.report(own).sent
        assert engine.report(fallback).outcome == "pending" and engine.next_deadline_ns == t + 2_000_000_000
        assert engine.next_request(t + 2_000_000_000) is not None  # expires what is due, then reads
        assert engine.report(fallback).outcome == "expired"
        assert engine.report(forever).outcome == "pending" and engine.next_deadline_ns is None
        with pytest.raises(kavrel.Error) as bad:
            engine.write("setpoint", 1, deadline_ms=-5)
        assert bad.value.code == kavrel._capi.E_ARGUMENT
    with pytest.raises(kavrel.Error) as bad:
        kavrel.Engine(write_deadline_ms=-1)
    assert bad.value.code == kavrel._capi.E_SETTINGS and "write deadline" in str(bad.value)


def test_engine_says_when_its_link_falls_silent(sample_tags):
    sim = Simulator("--idle-timeout", "0", "--faults", "drop=1")
    try:
        with socket.create_connection(("127.0.0.1", sim.port)) as sock, \
                kavrel.Engine(tag_file=sample_tags, reply_timeout_ms=20) as engine:
            engine.link_phase("up")
            for _ in range(2):
                exchange(engine, sock)
            assert not engine.silent
            exchange(engine, sock)
            assert engine.silent  # three without a reply: retry_limit + 1
            engine.link_phase("down")
            engine.link_phase("up")
            assert not engine.silent
    finally:
        sim.stop()


def test_a_write_outside_the_tags_limits_is_refused(tmp_path):
    tags = tmp_path / "limits.tags"
    tags.write_text("level 12 1 0 1 u16 max=100\n")
    with kavrel.Link(simulator=True, tag_file=tags) as link:
        with pytest.raises(kavrel.RefusedWrite) as refused:
            link.write("level", 200)
        assert refused.value.code == kavrel._capi.E_REFUSED and "maximum" in str(refused.value)
        assert link.report(refused.value.id).refusal == "outside limits"


def test_no_thread_is_left_after_the_context_manager():
    before, python_before = settled_threads(), threading.active_count()
    with kavrel.Link(simulator=True, tags=[kavrel.Tag("station", 2, 1, 2)], pass_pause_ms=10) as link:
        link.wait_state("up")
        assert threads() > before
    end = time.monotonic() + 1  # a joined thread may show for a moment while it exits
    while threads() != before and time.monotonic() < end:
        time.sleep(0.01)
    assert threads() == before and threading.active_count() == python_before
    with pytest.raises(kavrel.Error) as closed:
        link.value("station")
    assert closed.value.code == kavrel._capi.E_HANDLE


@pytest.mark.parametrize("example", ["asyncio_engine.py", "pyserial_engine.py"])
def test_the_examples_poll_and_write(sim, sample_tags, example):
    where = ["127.0.0.1", str(sim.port)] if example.startswith("asyncio") else [f"socket://127.0.0.1:{sim.port}"]
    out = subprocess.run([sys.executable, os.path.join(EXAMPLES, example), *where, sample_tags, "setpoint", "99"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "to setpoint: done (code 1)" in out.stdout
    assert any(line.split()[:2] == ["station_id", "1"] and line.endswith("good") for line in out.stdout.splitlines())
