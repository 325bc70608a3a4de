"""kavrel: controllers of the KAVREL_LINK protocol from Python, on its C interface (kavrel.h).

Two ways in:

    kavrel.Engine  the protocol core without I/O, for a program that owns its link (asyncio,
                   pyserial, a socket): ask for the next request, send its bytes, hand over what
                   arrives, or say the time ran out; the engine decides everything else.
    kavrel.Link    the ready loop on a thread of the library's own, over TCP, a serial device or
                   the simulator in this process; what happens comes as events.

    with kavrel.Link(tcp=("192.0.2.7", 5020), tag_file="plant.tags") as link:
        link.wait_state("up")
        print(link.value("setpoint"))
        report = link.wait_report(link.write("setpoint", 1234))

Values come in their tags' data types: int (u16, i16, u32, i32, hex), float (f32), bool (bit),
str (ascii), and a list for a tag of several elements, with their quality ("good", "uncertain",
"bad") and its reason. A tag that no good reply has carried whole has no value: value() gives
None. Each write has a deadline (deadline_ms; the settings' write_deadline_ms by default): one
that has not gone out by then ends "expired" and is never sent. Every failure of the C layer
raises kavrel.Error (or a subclass) with its result code and the library's words; a value that
the C layer would refuse is refused here first, with the reason, and never passed on.
"""

import ctypes
import math
import threading
import time
from collections import namedtuple

from . import _capi
from ._capi import lib as _lib

__all__ = [
    "Engine", "Link", "Tag", "Value", "Request", "Want", "Report", "Event",
    "Error", "TagFileError", "TagError", "UnknownTag", "RefusedWrite", "NoValue", "version",
]

FORMATS = {"block": 0, "descriptor": 1}
TYPES = ("bit", "u16", "i16", "u32", "i32", "f32", "hex", "ascii")
QUALITIES = (None, "good", "uncertain", "bad")
REASONS = (None, "never read", "given up", "link down", "reconnecting", "stale")
OUTCOMES = ("pending", "done", "replaced", "given up", "dropped", "refused", "expired")
DROP_CAUSES = (None, "give-up", "queue full", "stopped", "unsendable")
REFUSALS = (None, "not configured", "unknown tag", "unwritable area", "value", "beyond block frame", "count", "no tags",
            "outside limits")
STATES = ("stopped", "connecting", "up", "down")
PHASES = {"connecting": 1, "up": 2, "down": 3}
EVENTS = ("state", "tag", "report", "lost")
PARITIES = {"none": 0, "even": 1, "odd": 2, "space": 3, "mark": 4}
STOP_BITS = {1: 0, 1.5: 1, 2: 2}
FLOW_CONTROL = {"none": 0, "hardware": 1, "software": 2}

_INT32 = (-2**31, 2**31 - 1)
_INT64 = (-2**63, 2**63 - 1)
_CLOCK = (0, 2**62)  # the caller's monotonic clock in ns, as the C layer takes it
_MAX_DEADLINE_MS = 86400000
_MAX_LABEL = 255
_MAX_PATH = 4096


# ---- Errors -------------------------------------------------------------------------------


class Error(Exception):
    """A failure, with the C layer's result code, its text and the details of the call."""

    def __init__(self, code, detail=""):
        self.code = code
        self.text = _lib().result_text(code).decode()
        self.detail = detail
        super().__init__(f"{detail} ({self.text})" if detail else self.text)


class TagFileError(Error):
    """A tag file that cannot be read or does not parse; the message names its line."""


class TagError(Error):
    """A tag refused: its area, count, type or label."""


class UnknownTag(Error, KeyError):
    def __str__(self):
        return Exception.__str__(self)


class RefusedWrite(Error):
    """A write refused: `id` is its id when it got one (its report says refused), else 0."""

    def __init__(self, code, detail="", id=0):
        super().__init__(code, detail)
        self.id = id


class NoValue(Error):
    """A tag that no reply has carried whole yet."""


_ERRORS = {
    _capi.E_TAG_FILE: TagFileError, _capi.E_TAG: TagError, _capi.E_UNKNOWN_TAG: UnknownTag,
    _capi.E_VALUE: RefusedWrite, _capi.E_REFUSED: RefusedWrite, _capi.E_NO_VALUE: NoValue,
}


def _check(code):
    """The result code of a call: OK and NOTHING pass, an error is raised with its details."""
    if code >= 0:
        return code
    raise _ERRORS.get(code, Error)(code, _lib().last_error().decode("utf-8", "replace"))


def _refuse(why, code=_capi.E_VALUE):
    """A value refused here, before the C layer: the code it would give, and why."""
    raise _ERRORS.get(code, Error)(code, why)


def version():
    return _lib().version().decode()


# ---- Arguments ---------------------------------------------------------------------------


def _int_in(name, value, bounds):
    if isinstance(value, bool) or not isinstance(value, int):
        _refuse(f"{name} takes a whole number, not {value!r}", _capi.E_ARGUMENT)
    if not bounds[0] <= value <= bounds[1]:
        _refuse(f"{name} {value} is outside {bounds[0]} to {bounds[1]}", _capi.E_ARGUMENT)
    return value


def _text(name, value, limit):
    if not isinstance(value, str):
        _refuse(f"{name} takes a str, not {value!r}", _capi.E_ARGUMENT)
    data = value.encode("utf-8")
    if b"\0" in data:
        _refuse(f"{name} holds a NUL character", _capi.E_ARGUMENT)
    if len(data) > limit:
        _refuse(f"{name} is longer than {limit} bytes", _capi.E_LENGTH)
    return data


def _type_info(code):
    name = ctypes.c_char_p()
    words = ctypes.c_int32()
    low = ctypes.c_double()
    high = ctypes.c_double()
    _check(_lib().type_info(code, ctypes.byref(name), ctypes.byref(words), ctypes.byref(low), ctypes.byref(high)))
    return name.value.decode(), words.value, low.value, high.value


_TYPE_INFO = {}


def _range(type_code):
    if type_code not in _TYPE_INFO:
        _TYPE_INFO[type_code] = _type_info(type_code)
    return _TYPE_INFO[type_code]


Tag = namedtuple("Tag", "label area station address count type")
Tag.__new__.__defaults__ = (1, None)
Tag.__doc__ = """A tag: `count` bits or words of `area` from `address` of `station`, of a data type
("u16", "f32:hi-lo", ...; None: bit in a bit area, u16 in a word area)."""


def _ctag(tag):
    """A Tag (or a tuple of its fields) as the C struct, with the bytes it points at."""
    tag = Tag(*tag) if not isinstance(tag, Tag) else tag
    label = _text("a tag's label", tag.label, _MAX_LABEL)
    type_code, order = -1, 0
    if tag.type is not None:
        base, _, suffix = str(tag.type).lower().partition(":")
        if base not in TYPES:
            _refuse(f"'{tag.type}' is no data type ({', '.join(TYPES)})", _capi.E_TAG)
        if suffix not in ("", "lo-hi", "hi-lo"):
            _refuse(f"'{tag.type}': the word order is lo-hi or hi-lo", _capi.E_TAG)
        type_code, order = TYPES.index(base), 1 if suffix == "hi-lo" else 0
    c = _capi.Tag(label, *(_int_in(f"the tag's {f}", getattr(tag, f), _INT32) for f in ("area", "station", "address", "count")),
                  type_code, order)
    return c, label


def _tag_of(c):
    name = TYPES[c.type] + (":hi-lo" if c.word_order else "")
    return Tag(c.label.decode(), c.area, c.station, c.address, c.count, name)


def _settings(format="block", station=1, retry_limit=2, words_per_request=29, reply_timeout_ms=0,
              retry_per_request=True, read_before_block_write=True, echo_check=True, write_deadline_ms=10000,
              adaptive_timeout=None, min_reply_timeout_ms=0, silent_after_timeouts=None, stale_after_passes=3):
    s = _capi.Settings()
    _check(_lib().settings_init(ctypes.byref(s), ctypes.sizeof(s)))
    if format not in FORMATS:
        _refuse(f"the format is 'block' or 'descriptor', not {format!r}", _capi.E_SETTINGS)
    s.frame_format = FORMATS[format]
    s.station = _int_in("the station", station, _INT32)
    s.retry_limit = _int_in("the retry limit", retry_limit, _INT32)
    s.words_per_request = _int_in("words per request", words_per_request, _INT32)
    s.reply_timeout_ms = _int_in("the reply time-out", reply_timeout_ms, _INT32)
    s.retry_per_request = 1 if retry_per_request else 0
    s.read_before_block_write = 1 if read_before_block_write else 0
    s.echo_check = 1 if echo_check else 0
    s.write_deadline_ms = _int_in("the write deadline", write_deadline_ms, _INT32)
    s.adaptive_timeout = -1 if adaptive_timeout is None else 1 if adaptive_timeout else 0
    s.min_reply_timeout_ms = _int_in("the least reply time-out", min_reply_timeout_ms, _INT32)
    s.silent_after_timeouts = -1 if silent_after_timeouts is None else _int_in(
        "the time-outs in a row before the link counts as lost", silent_after_timeouts, (0, _INT32[1]))
    s.stale_after_passes = _int_in("the passes before a value counts as stale", stale_after_passes, _INT32)
    return s


def _clock(now_ns):
    """now_ns as the engine takes it; None: time.monotonic_ns()."""
    return time.monotonic_ns() if now_ns is None else _int_in("now_ns", now_ns, _CLOCK)


def _deadline(deadline_ms):
    """A write's deadline in the C layer's terms: None, the settings'; 0, none; else ms."""
    if deadline_ms is None:
        return _capi.DEADLINE_DEFAULT
    _int_in("the write's deadline (ms)", deadline_ms, (0, _MAX_DEADLINE_MS))
    return _capi.DEADLINE_NONE if deadline_ms == 0 else deadline_ms


# ---- Records ------------------------------------------------------------------------------

Value = namedtuple("Value", "value quality status time_ns reason")
Value.__doc__ = """A tag's value (None when it has none) with its quality ("good"; "uncertain": stale or
from before the link was reopened; "bad": never read, given up or the link down), the result code
of the last request that carried it, the time of the read that gave it (an Engine: the now_ns
passed with that reply; a Link: wall-clock ns since 1970) and the reason of its quality (None,
"never read", "given up", "link down", "reconnecting", "stale")."""

Request = namedtuple("Request", "frame expected_length discard_first settle_until_ns")
Want = namedtuple("Want", "done need room deadline_ns")
Event = namedtuple("Event", "kind state text tag status report lost")
Event.__doc__ = """A link's event: kind "state" (state, text: the reason), "tag" (tag: its index, text:
its label, status), "report" (report) or "lost" (lost: events not kept, the queue was full)."""


class Report(namedtuple("Report", "id kind outcome code replaced_by drop_cause refusal sent given_up_code "
                                  "given_up_id sequence target reason")):
    """The fate of a write: outcome "pending", "done", "replaced", "given up", "dropped", "refused"
    or "expired"."""

    @property
    def final(self):
        return self.outcome != "pending"

    @property
    def good(self):
        return self.outcome == "done"

    @classmethod
    def of(cls, c):
        return cls(c.id, "write" if c.kind == 0 else "read group", OUTCOMES[c.outcome], c.code, c.replaced_by,
                   DROP_CAUSES[c.drop_cause], REFUSALS[c.refusal], bool(c.sent), c.given_up_code, c.given_up_id,
                   c.sequence, c.target.decode("utf-8", "replace"), c.reason.decode("utf-8", "replace"))


def _statistics(c):
    return {name: getattr(c, name) for name, _ in _capi.Statistics._fields_ if name != "size"}


# ---- What the engine and the link share ---------------------------------------------------


class _Handle:
    _part = None

    def __init__(self):
        self._handle = ctypes.c_void_p()
        self._tags = {}
        self._closed = False

    def _call(self, name, *args):
        if self._closed:
            _refuse(f"this {self._part} is closed", _capi.E_HANDLE)
        return _check(getattr(_lib(), f"{self._part}_{name}")(self._handle, *args))

    def _load_tags(self):
        count = ctypes.c_int32()
        self._call("tag_count", ctypes.byref(count))
        self._tags = {}
        for i in range(count.value):
            c = _capi.Tag()
            self._call("tag", i, ctypes.byref(c))
            tag = _tag_of(c)
            self._tags[tag.label] = tag

    @property
    def tags(self):
        """The tags by label."""
        return dict(self._tags)

    def _tag(self, label):
        data = _text("the label", label, _MAX_LABEL)
        tag = self._tags.get(label)
        if tag is None:
            _refuse(f"no tag '{label}'", _capi.E_UNKNOWN_TAG)
        return tag, data

    def read(self, label):
        """The tag's value as a Value(value, quality, status, time_ns)."""
        tag, data = self._tag(label)
        base = tag.type.partition(":")[0]
        elements = tag.count // (2 if base in ("u32", "i32", "f32") else 1)
        info = _capi.ValueInfo()
        info.size = ctypes.sizeof(info)
        count = ctypes.c_int32()
        if base == "ascii":
            room = ctypes.create_string_buffer(2 * tag.count + 1)
            code = getattr(_lib(), f"{self._part}_read_text")(self._handle, data, room, len(room), ctypes.byref(count),
                                                             ctypes.byref(info))
            value = room.value.decode("utf-8", "replace")
        elif base == "f32":
            room = (ctypes.c_double * elements)()
            code = getattr(_lib(), f"{self._part}_read_float")(self._handle, data, room, elements, ctypes.byref(count),
                                                              ctypes.byref(info))
            value = list(room)
        else:
            room = (ctypes.c_int64 * elements)()
            code = getattr(_lib(), f"{self._part}_read_int")(self._handle, data, room, elements, ctypes.byref(count),
                                                            ctypes.byref(info))
            value = [bool(v) for v in room] if base == "bit" else list(room)
        if code == _capi.E_NO_VALUE:
            value = None
        else:
            _check(code)
            if base != "ascii" and elements == 1:
                value = value[0]
        return Value(value, QUALITIES[info.quality], info.status, info.read_time_ns, REASONS[info.reason])

    def value(self, label):
        """The tag's value in its type, or None when it has none yet."""
        return self.read(label).value

    def _write(self, label, value, first_element, deadline_ms, clock):
        """A write of `value` (a scalar or a list, in the tag's type) from `first_element` on
        with its deadline; `clock`: the arguments before the id (an engine's now_ns)."""
        tag, data = self._tag(label)
        base = tag.type.partition(":")[0]
        words = 2 if base in ("u32", "i32", "f32") else 1
        elements = 1 if base == "ascii" else tag.count // words
        _int_in("the first element", first_element, (0, elements - 1))
        options = _capi.WriteOptions(ctypes.sizeof(_capi.WriteOptions), first_element, _deadline(deadline_ms))
        written = ctypes.c_int64()
        where = f"write to '{label}': "
        if base == "ascii":
            if not isinstance(value, str):
                _refuse(where + f"an ascii tag takes a str, not {value!r}")
            for i, ch in enumerate(value):
                if not " " <= ch <= "~":
                    _refuse(where + f"character {i + 1}, {ch!r}, is not printable ASCII")
            if len(value) > 2 * tag.count:
                _refuse(where + f"a text of {len(value)} characters does not fit the tag's {2 * tag.count}")
            text = value.encode("ascii")
            code = getattr(_lib(), f"{self._part}_write_text")(self._handle, data, text, len(text), ctypes.byref(options),
                                                              *clock, ctypes.byref(written))
        else:
            values = list(value) if isinstance(value, (list, tuple)) else [value]
            if not values:
                _refuse(where + "no value given")
            if first_element + len(values) > elements:
                _refuse(where + f"{len(values)} value(s) from element {first_element} run past the end "
                        f"({elements} {base} value(s))")
            type_name, _, low, high = _range(TYPES.index(base))
            for i, v in enumerate(values):
                which = f"value {i + 1}: " if len(values) > 1 else ""
                if base == "f32":
                    if isinstance(v, bool) or not isinstance(v, (int, float)):
                        _refuse(where + which + f"f32 takes a number, not {v!r}")
                    if math.isfinite(v) and abs(v) >= high:
                        _refuse(where + which + f"{v} lies outside the range of f32")
                else:
                    if isinstance(v, bool) and base != "bit":
                        _refuse(where + which + f"{type_name} takes a whole number, not {v!r}")
                    if not isinstance(v, int):
                        _refuse(where + which + f"{type_name} takes a whole number, not {v!r}")
                    if not low <= v <= high:
                        _refuse(where + which + f"{v} does not fit {type_name} ({int(low)} to {int(high)})")
            if base == "f32":
                array = (ctypes.c_double * len(values))(*[float(v) for v in values])
                code = getattr(_lib(), f"{self._part}_write_float")(self._handle, data, array, len(values),
                                                                   ctypes.byref(options), *clock, ctypes.byref(written))
            else:
                array = (ctypes.c_int64 * len(values))(*[int(v) for v in values])
                code = getattr(_lib(), f"{self._part}_write_int")(self._handle, data, array, len(values),
                                                                 ctypes.byref(options), *clock, ctypes.byref(written))
        if code < 0:
            detail = _lib().last_error().decode("utf-8", "replace")
            if code in (_capi.E_VALUE, _capi.E_REFUSED):
                raise RefusedWrite(code, detail, written.value)
            _check(code)
        return written.value

    def report(self, id):
        """The Report of a write id (outcome "pending" while in flight)."""
        _int_in("the id", id, _INT64)
        c = _capi.Report()
        c.size = ctypes.sizeof(c)
        self._call("report", id, ctypes.byref(c))
        return Report.of(c)

    def statistics(self):
        c = _capi.Statistics()
        c.size = ctypes.sizeof(c)
        self._call("statistics", ctypes.byref(c))
        return _statistics(c)

    def close(self):
        """Frees the C side; the object is unusable afterwards. Called by the context manager."""
        if not self._closed:
            self._closed = True
            _check(getattr(_lib(), f"{self._part}_free")(self._handle))

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


# ---- The engine ------------------------------------------------------------------------------


class Engine(_Handle):
    """The protocol core without I/O. The program owns the link and the clock (one monotonic
    clock in ns for every now_ns; time.monotonic_ns() where a call's now_ns is left out).
    The exchange, all on one thread:

        engine.link_phase("up")                  # the link is open
        request = engine.next_request(now)       # None: nothing to send now
        if request.discard_first: engine.discarded(bytes_thrown_away)
        want = engine.sent(time.monotonic_ns())
        while not want.done:
            data = read at least want.need bytes (at most want.room) until want.deadline_ns
            if nothing came in time: engine.timed_out(now); break
            want = engine.received(data, now)
        if engine.silent:                        # no reply to the last requests: the link is lost
            engine.link_phase("down"); reopen it; engine.link_phase("up")

    link_phase() tells the engine the state of the link ("connecting", "up", "down"), which the
    values' quality follows (bad, "link down", while it is not up); a program that never tells it
    gets no such quality. While the link is down, expire() (at next_deadline_ns) ends the writes
    whose deadline has passed.

    Settings as keywords: format ("block" or "descriptor"), station, retry_limit,
    words_per_request, reply_timeout_ms (0: 300 ms), retry_per_request, read_before_block_write,
    echo_check, write_deadline_ms (10000; 0: none), adaptive_timeout (None: the kind's: fixed for
    an engine; True, False), min_reply_timeout_ms (0: 50 ms), silent_after_timeouts (None:
    retry_limit + 1, at least 3; 0: never), stale_after_passes (3; 0: never). As a context
    manager it begins a run and ends it and frees the engine on leaving."""

    _part = "engine"

    def __init__(self, tags=(), tag_file=None, **settings):
        super().__init__()
        s = _settings(**settings)
        _check(_lib().engine_create(ctypes.byref(s), ctypes.byref(self._handle)))
        try:
            if tag_file is not None:
                self._call("add_tag_file", _text("the tag file", str(tag_file), _MAX_PATH))
            for tag in tags:
                self.add_tag(*tag)
        except Exception:
            self.close()
            raise
        self._load_tags()

    def add_tag(self, label, area, station, address, count=1, type=None):
        """A tag to poll, before begin()."""
        c, keep = _ctag(Tag(label, area, station, address, count, type))
        self._call("add_tag", ctypes.byref(c), None)
        self._load_tags()

    def begin(self):
        self._call("begin")

    def end(self):
        self._call("end")

    def next_request(self, now_ns=None):
        """The next Request(frame, expected_length, discard_first, settle_until_ns), or None;
        writes past their deadline at now_ns expire first."""
        c = _capi.Request()
        c.size = ctypes.sizeof(c)
        if self._call("next", _clock(now_ns), ctypes.byref(c)) == _capi.NOTHING:
            return None
        return Request(bytes(c.frame[:c.length]), c.expected_length, bool(c.discard_first), c.settle_until_ns)

    def write(self, label, value, first_element=0, deadline_ms=None, now_ns=None):
        """Queues a write of `value` (a scalar or a list, in the tag's type) from
        `first_element` on, asked for at now_ns, and returns its id; its report tells how it
        ended. deadline_ms: how long it may wait to go out (None: the settings'
        write_deadline_ms; 0: for ever). A value that does not fit raises RefusedWrite, with the
        reason."""
        return self._write(label, value, first_element, deadline_ms, (_clock(now_ns),))

    def link_phase(self, phase):
        """Tells the engine the state of the link: "connecting", "up" or "down". An exchange
        under way is abandoned (its request goes out again)."""
        if phase not in PHASES:
            _refuse(f"the link's phase is one of {', '.join(PHASES)}, not {phase!r}", _capi.E_ARGUMENT)
        self._call("link_phase", PHASES[phase])

    @property
    def silent(self):
        """True when the link answered none of the last requests (silent_after_timeouts): the
        program takes it as lost, reopens it and says link_phase("up")."""
        silent = ctypes.c_int32()
        self._call("silent", ctypes.byref(silent))
        return bool(silent.value)

    @property
    def reply_timeout_ns(self):
        """The reply time-out the next request gets."""
        ns = ctypes.c_int64()
        self._call("reply_timeout_ns", ctypes.byref(ns))
        return ns.value

    @property
    def next_deadline_ns(self):
        """The earliest deadline of a write still waiting to go out, or None."""
        ns = ctypes.c_int64()
        self._call("next_deadline_ns", ctypes.byref(ns))
        return ns.value or None

    def expire(self, now_ns=None):
        """Ends, expired, the writes whose deadline has passed at now_ns."""
        self._call("expire", _clock(now_ns))

    def discarded(self, count):
        self._call("discarded", _int_in("the count of bytes", count, (0, _INT64[1])))

    def settled(self, data, now_ns):
        self._call("settled", bytes(data), len(data), _clock(now_ns))

    def sent(self, now_ns):
        w = _capi.Want()
        self._call("sent", _clock(now_ns), ctypes.byref(w))
        return Want(bool(w.done), w.need, w.room, w.deadline_ns)

    def received(self, data, now_ns):
        data = bytes(data)
        if len(data) > 1 << 20:
            _refuse(f"{len(data)} bytes at once; at most 1048576", _capi.E_LENGTH)
        w = _capi.Want()
        self._call("received", data, len(data), _clock(now_ns), ctypes.byref(w))
        return Want(bool(w.done), w.need, w.room, w.deadline_ns)

    def timed_out(self, now_ns):
        self._call("timed_out", _clock(now_ns))

    def next_report(self):
        """The next final Report, in order, or None."""
        c = _capi.Report()
        c.size = ctypes.sizeof(c)
        if self._call("next_report", ctypes.byref(c)) == _capi.NOTHING:
            return None
        return Report.of(c)

    def reports(self):
        """The final reports made since the last call."""
        out = []
        while (r := self.next_report()) is not None:
            out.append(r)
        return out

    @property
    def work_queued(self):
        queued = ctypes.c_int32()
        self._call("work_queued", ctypes.byref(queued))
        return bool(queued.value)

    def __enter__(self):
        self.begin()
        return self

    def __exit__(self, *exc):
        self.close()
        return False


# ---- The link --------------------------------------------------------------------------------


class Link(_Handle):
    """The ready loop: a link over TCP (tcp=(host, port)), a serial device (serial="/dev/ttyUSB0"
    with baud, data_bits, parity, stop_bits, flow_control) or the controller simulator in this
    process (simulator=True, or a string of fault switches such as "drop=0.1,seed=7"), with the
    tags of a tag file (tag_file=) or given (tags=[Tag(...), ...]); the protocol settings as for
    Engine but for the kind's defaults (an adaptive reply time-out on TCP and serial links, its
    floor 50 ms on TCP; on a serial line the reply time-out and its floor what the baud rate
    needs), and pass_pause_ms, reconnect_min_ms, reconnect_max_ms, connect_timeout_ms (None:
    the library's, 100, 500 and 500 ms: a controller that comes back is polled within a
    second). A link that falls silent is taken as lost and reopened; its values are bad ("link
    down") until it is back.

    As a context manager it starts the link, and on leaving stops it and frees it: no thread of
    the link's is left."""

    _part = "link"

    def __init__(self, tcp=None, serial=None, simulator=None, tag_file=None, tags=(), pass_pause_ms=100,
                 reconnect_min_ms=None, reconnect_max_ms=None, connect_timeout_ms=None, baud=9600, data_bits=8,
                 parity="none", stop_bits=1, flow_control="none", event_capacity=65536, **settings):
        super().__init__()
        s = _settings(**settings)
        c = _capi.LinkConfig()
        _check(_lib().link_config_init(ctypes.byref(c), ctypes.sizeof(c)))
        if sum(x is not None and x is not False for x in (tcp, serial, simulator)) != 1:
            _refuse("a link is one of tcp=(host, port), serial=device or simulator=True", _capi.E_SETTINGS)
        if tcp is not None:
            host, port = tcp
            c.kind = 0
            c.host = _text("the host", host, 1024)
            c.port = _int_in("the port", port, (1, 65535))
            if connect_timeout_ms is not None:
                c.connect_timeout_ms = _int_in("the connect time-out", connect_timeout_ms, _INT32)
        elif serial is not None:
            c.kind = 1
            c.device = _text("the device", str(serial), _MAX_PATH)
            c.baud = _int_in("the baud rate", baud, _INT32)
            c.data_bits = _int_in("the data bits", data_bits, _INT32)
            for name, table, given in (("parity", PARITIES, parity), ("stop bits", STOP_BITS, stop_bits),
                                       ("flow control", FLOW_CONTROL, flow_control)):
                if given not in table:
                    _refuse(f"the {name} is one of {', '.join(map(str, table))}, not {given!r}", _capi.E_SETTINGS)
            c.parity, c.stop_bits, c.flow_control = PARITIES[parity], STOP_BITS[stop_bits], FLOW_CONTROL[flow_control]
        else:
            c.kind = 2
            if isinstance(simulator, str):
                c.simulator_faults = _text("the fault switches", simulator, 4096)
        if tag_file is not None:
            c.tag_file = _text("the tag file", str(tag_file), _MAX_PATH)
        c.pass_pause_ms = _int_in("the pause between passes", pass_pause_ms, _INT32)
        if reconnect_min_ms is not None:
            c.reconnect_min_ms = _int_in("the first reconnect wait", reconnect_min_ms, _INT32)
        if reconnect_max_ms is not None:
            c.reconnect_max_ms = _int_in("the longest reconnect wait", reconnect_max_ms, _INT32)
        c.event_capacity = _int_in("the event capacity", event_capacity, _INT32)
        _check(_lib().link_create(ctypes.byref(s), ctypes.byref(c), ctypes.byref(self._handle)))
        try:
            for tag in tags:
                t, label = _ctag(tag)
                self._call("add_tag", ctypes.byref(t))
        except Exception:
            self.close()
            raise
        self._load_tags()
        self._event = _capi.Event()
        self._event.size = ctypes.sizeof(self._event)
        self._lock = threading.Lock()

    def start(self):
        self._call("start")
        self._load_tags()

    def write(self, label, value, first_element=0, deadline_ms=None):
        """Queues a write of `value` (a scalar or a list, in the tag's type) from
        `first_element` on, and returns its id; its report tells how it ended. deadline_ms: how
        long it may wait to go out (None: the settings' write_deadline_ms; 0: for ever). A value
        that does not fit raises RefusedWrite, with the reason."""
        return self._write(label, value, first_element, deadline_ms, ())

    def stop(self):
        """Ends the loop and waits for its thread; what is still queued is reported dropped."""
        self._call("stop")

    @property
    def state(self):
        """(state, reason): state "stopped", "connecting", "up" or "down"."""
        s = ctypes.c_int32()
        reason = ctypes.create_string_buffer(256)
        self._call("state", ctypes.byref(s), reason, len(reason))
        return STATES[s.value], reason.value.decode("utf-8", "replace")

    def next_event(self, timeout=0.0):
        """The next Event, waiting up to `timeout` seconds; None when none came."""
        ms = _int_in("the time-out in ms", int(round(timeout * 1000)), (0, 3600000))
        with self._lock:
            e = self._event
            if self._call("wait_event", ctypes.byref(e), ms) == _capi.NOTHING:
                return None
            report = Report.of(e.report) if e.kind == 2 else None
            return Event(EVENTS[e.kind], STATES[e.state] if e.kind == 0 else None, e.text.decode("utf-8", "replace"),
                         e.tag if e.kind == 1 else None, e.status if e.kind == 1 else None, report,
                         e.lost if e.kind == 3 else None)

    def events(self, timeout=0.0):
        """The events that wait, the first waited for up to `timeout` seconds."""
        event = self.next_event(timeout)
        while event is not None:
            yield event
            event = self.next_event()

    def wait_state(self, state, timeout=10.0):
        """Waits for the link to reach `state`; raises TimeoutError with the state it has."""
        end = time.monotonic() + timeout
        while self.state[0] != state:
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"the link is {self.state[0]} ({self.state[1]}), not {state}, after {timeout} s")
            self.next_event(min(left, 0.05))
        return self.state

    def wait_report(self, id, timeout=10.0):
        """Waits for the final report of write `id`; raises TimeoutError when it is still pending."""
        end = time.monotonic() + timeout
        while True:
            r = self.report(id)
            if r.final:
                return r
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"write {id} is still pending after {timeout} s")
            time.sleep(min(left, 0.005))

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()
        return False
