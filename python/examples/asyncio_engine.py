#!/usr/bin/env python3
"""kavrel.Engine on asyncio: the program owns the TCP connection, the clock and the waiting; the
engine says what to send, what to wait for and until when, and when the link has fallen silent.
Polls the tags of a tag file, writes one value and prints every tag once with its quality.

    asyncio_engine.py HOST PORT TAGFILE [LABEL VALUE]
"""
import asyncio
import sys
import time

import kavrel


async def exchange(engine, reader, writer):
    """One request and its reply; False when nothing was to be sent."""
    request = engine.next_request(time.monotonic_ns())
    if request is None:
        return False
    if request.settle_until_ns:
        # A late reply may still come: what comes until then is not this request's.
        late = b""
        while (left := request.settle_until_ns - time.monotonic_ns()) > 0:
            try:
                late += await asyncio.wait_for(reader.read(256), left / 1e9)
            except asyncio.TimeoutError:
                break
        engine.settled(late, time.monotonic_ns())
    if request.discard_first:
        # Bytes already waiting could be taken for the reply: throw them away.
        stale = 0
        while True:
            try:
                stale += len(await asyncio.wait_for(reader.read(4096), 0.001))
            except asyncio.TimeoutError:
                break
        engine.discarded(stale)
    writer.write(request.frame)
    await writer.drain()
    want = engine.sent(time.monotonic_ns())
    while not want.done:
        left = (want.deadline_ns - time.monotonic_ns()) / 1e9
        try:
            data = await asyncio.wait_for(reader.read(want.room), max(left, 0))
        except asyncio.TimeoutError:
            engine.timed_out(time.monotonic_ns())
            break
        if not data:
            raise ConnectionError("the controller closed the connection")
        want = engine.received(data, time.monotonic_ns())
    return True


async def pause(engine, seconds):
    """Sleeps up to `seconds`, waking for the next write deadline: a write that cannot go out in
    time (the link is down) ends expired then, not later."""
    deadline = engine.next_deadline_ns
    if deadline is not None:
        seconds = min(seconds, max(deadline - time.monotonic_ns(), 0) / 1e9)
    await asyncio.sleep(seconds)
    engine.expire(time.monotonic_ns())


async def main(host, port, tag_file, label=None, value=None):
    writer = None
    with kavrel.Engine(tag_file=tag_file) as engine:
        pending = engine.write(label, int(value)) if label else None
        for _ in range(3 * len(engine.tags) + 10):
            if writer is None:
                engine.link_phase("connecting")
                try:
                    reader, writer = await asyncio.open_connection(host, port)
                except OSError:
                    engine.link_phase("down")
                    await pause(engine, 0.5)  # the back-off before the next attempt
                    continue
                engine.link_phase("up")
            try:
                sent = await exchange(engine, reader, writer)
                lost = engine.silent  # no reply to the last requests: the link is lost
            except OSError:
                sent, lost = True, True
            if lost:
                writer.close()
                writer = None
                engine.link_phase("down")
            elif not sent:
                await pause(engine, 0.01)
        for report in engine.reports():
            print(f"write {report.id} to {report.target}: {report.outcome} (code {report.code})")
        for name in engine.tags:
            v = engine.read(name)
            print(f"{name:14} {v.value!r:>12}  {v.quality}" + (f" ({v.reason})" if v.reason else ""))
        status = 0 if pending is None or engine.report(pending).outcome == "done" else 1
    if writer is not None:
        writer.close()
        await writer.wait_closed()
    return status


if __name__ == "__main__":
    if len(sys.argv) not in (4, 6):
        sys.exit(__doc__)
    sys.exit(asyncio.run(main(sys.argv[1], int(sys.argv[2]), *sys.argv[3:])))
