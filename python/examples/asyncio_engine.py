#!/usr/bin/env python3
"""kavrel.Engine on asyncio: the program owns the TCP connection and the waiting; the engine
says what to send, what to wait for and until when. Polls the tags of a tag file, writes one
value and prints every tag once.

    asyncio_engine.py HOST PORT TAGFILE [LABEL VALUE]
"""
import asyncio
import sys
import time

import kavrel


async def exchange(engine, reader, writer):
    """One request and its reply; False when nothing was to be sent."""
    request = engine.next_request()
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


async def main(host, port, tag_file, label=None, value=None):
    reader, writer = await asyncio.open_connection(host, port)
    with kavrel.Engine(tag_file=tag_file) as engine:
        pending = engine.write(label, int(value)) if label else None
        for _ in range(3 * len(engine.tags) + 10):
            if not await exchange(engine, reader, writer):
                await asyncio.sleep(0.01)
        for report in engine.reports():
            print(f"write {report.id} to {report.target}: {report.outcome} (code {report.code})")
        for name in engine.tags:
            v = engine.read(name)
            print(f"{name:14} {v.value!r:>12}  {v.quality}")
        if pending is not None and engine.report(pending).outcome != "done":
            return 1
    writer.close()
    await writer.wait_closed()
    return 0


if __name__ == "__main__":
    if len(sys.argv) not in (4, 6):
        sys.exit(__doc__)
    sys.exit(asyncio.run(main(sys.argv[1], int(sys.argv[2]), *sys.argv[3:])))
