#!/usr/bin/env python3
"""kavrel.Engine on a pyserial port: the program owns the serial line (or any pyserial URL, such
as socket://127.0.0.1:5020) and the clock, the engine says what to send, what to wait for, and
when the line has fallen silent. Polls the tags of a tag file, writes one value and prints every
tag once with its quality.

    pyserial_engine.py PORT_OR_URL TAGFILE [LABEL VALUE]      (e.g. /dev/ttyUSB0 at 9600 baud)
"""
import sys
import time

import serial

import kavrel


def exchange(engine, line):
    """One request and its reply; False when nothing was to be sent."""
    request = engine.next_request(time.monotonic_ns())
    if request is None:
        return False
    if request.settle_until_ns:
        late = b""
        while (left := request.settle_until_ns - time.monotonic_ns()) > 0:
            line.timeout = left / 1e9
            piece = line.read(64)
            if not piece:
                break
            late += piece
        engine.settled(late, time.monotonic_ns())
    if request.discard_first:
        waiting = line.in_waiting
        line.reset_input_buffer()
        engine.discarded(waiting)
    line.write(request.frame)
    want = engine.sent(time.monotonic_ns())
    while not want.done:
        line.timeout = max(want.deadline_ns - time.monotonic_ns(), 0) / 1e9
        data = line.read(want.need)
        if not data:
            engine.timed_out(time.monotonic_ns())
            break
        want = engine.received(data, time.monotonic_ns())
    return True


def pause(engine, seconds):
    """Sleeps up to `seconds`, waking for the next write deadline: a write that cannot go out in
    time (the line is down) ends expired then, not later."""
    deadline = engine.next_deadline_ns
    if deadline is not None:
        seconds = min(seconds, max(deadline - time.monotonic_ns(), 0) / 1e9)
    time.sleep(seconds)
    engine.expire(time.monotonic_ns())


def main(port, tag_file, label=None, value=None):
    line = None
    with kavrel.Engine(tag_file=tag_file) as engine:
        pending = engine.write(label, int(value)) if label else None
        for _ in range(3 * len(engine.tags) + 10):
            if line is None:
                engine.link_phase("connecting")
                try:
                    line = serial.serial_for_url(port, baudrate=9600, timeout=0.3)
                except serial.SerialException:
                    engine.link_phase("down")
                    pause(engine, 0.5)  # the back-off before the next attempt
                    continue
                engine.link_phase("up")
            try:
                sent = exchange(engine, line)
                lost = engine.silent  # no reply to the last requests: the line is lost
            except serial.SerialException:
                sent, lost = True, True
            if lost:
                line.close()
                line = None
                engine.link_phase("down")
            elif not sent:
                pause(engine, 0.01)
        for report in engine.reports():
            print(f"write {report.id} to {report.target}: {report.outcome} (code {report.code})")
        for name in engine.tags:
            v = engine.read(name)
            print(f"{name:14} {v.value!r:>12}  {v.quality}" + (f" ({v.reason})" if v.reason else ""))
        status = 0 if pending is None or engine.report(pending).outcome == "done" else 1
    if line is not None:
        line.close()
    return status


if __name__ == "__main__":
    if len(sys.argv) not in (3, 5):
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
