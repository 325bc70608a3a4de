"""One exchange of a kavrel.Engine over a blocking socket, as a caller that owns its I/O runs
it: the late reply waited out and stale bytes thrown away when the engine asks, the request
sent, the reply read until it is whole or its time is up. The tests and bench/bench_python.py
run their Engine loops on it."""

import socket
import time


def exchange(engine, sock):
    """One exchange of `engine` over a blocking socket; False when nothing was to be sent."""
    request = engine.next_request(time.monotonic_ns())
    if request is None:
        return False
    if request.settle_until_ns:
        late = b""
        while (left := request.settle_until_ns - time.monotonic_ns()) > 0:
            sock.settimeout(left / 1e9)
            try:
                piece = sock.recv(4096)
            except socket.timeout:
                break
            if not piece:
                break
            late += piece
        engine.settled(late, time.monotonic_ns())
    if request.discard_first:
        sock.setblocking(False)
        stale = 0
        try:
            while chunk := sock.recv(4096):
                stale += len(chunk)
        except BlockingIOError:
            pass
        sock.setblocking(True)
        engine.discarded(stale)
    sock.sendall(request.frame)
    want = engine.sent(time.monotonic_ns())
    while not want.done:
        sock.settimeout(max(want.deadline_ns - time.monotonic_ns(), 1) / 1e9)
        try:
            data = sock.recv(want.room)
        except socket.timeout:
            engine.timed_out(time.monotonic_ns())
            break
        want = engine.received(data, time.monotonic_ns())
    return True
