"""The C interface (kavrel.h) as ctypes sees it: the library, its structs and its functions.

The structs mirror kavrel.h field by field; a test compares their sizes with the library's
own checks (a struct whose size field is too small is refused by the library)."""

import ctypes
import os

from . import _location

OK = 0
NOTHING = 1
E_NULL, E_HANDLE, E_ARGUMENT, E_LENGTH, E_BUFFER, E_STATE, E_SETTINGS, E_TAG, E_TAG_FILE = range(-1, -10, -1)
E_UNKNOWN_TAG, E_TYPE, E_VALUE, E_REFUSED, E_NOT_FOUND, E_NO_VALUE, E_UNSUPPORTED, E_LINK = range(-10, -18, -1)
E_MEMORY, E_INTERNAL = -18, -19
DEADLINE_DEFAULT, DEADLINE_NONE = 0, -1

c_int32_p = ctypes.POINTER(ctypes.c_int32)


def _library_path():
    """KAVREL_LIBRARY, else the library of the build tree this package was copied into, else
    the installed library by its SONAME."""
    given = os.environ.get("KAVREL_LIBRARY")
    if given:
        return given
    if _location.LIBRARY and os.path.exists(_location.LIBRARY):
        return _location.LIBRARY
    return "libkavrel.so.1" if os.name != "nt" else "kavrel.dll"


class Settings(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("frame_format", ctypes.c_int32),
        ("station", ctypes.c_int32),
        ("retry_limit", ctypes.c_int32),
        ("words_per_request", ctypes.c_int32),
        ("reply_timeout_ms", ctypes.c_int32),
        ("retry_per_request", ctypes.c_int32),
        ("read_before_block_write", ctypes.c_int32),
        ("echo_check", ctypes.c_int32),
        ("write_deadline_ms", ctypes.c_int32),
        ("adaptive_timeout", ctypes.c_int32),
        ("min_reply_timeout_ms", ctypes.c_int32),
        ("silent_after_timeouts", ctypes.c_int32),
        ("stale_after_passes", ctypes.c_int32),
    ]


class Tag(ctypes.Structure):
    _fields_ = [
        ("label", ctypes.c_char_p),
        ("area", ctypes.c_int32),
        ("station", ctypes.c_int32),
        ("address", ctypes.c_int32),
        ("count", ctypes.c_int32),
        ("type", ctypes.c_int32),
        ("word_order", ctypes.c_int32),
    ]


class ValueInfo(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("quality", ctypes.c_int32), ("reason", ctypes.c_int32),
                ("status", ctypes.c_int32), ("read_time_ns", ctypes.c_int64)]


class WriteOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("first_element", ctypes.c_int32), ("deadline_ms", ctypes.c_int32)]


class Report(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("kind", ctypes.c_int32),
        ("id", ctypes.c_int64),
        ("outcome", ctypes.c_int32),
        ("code", ctypes.c_int32),
        ("replaced_by", ctypes.c_int64),
        ("drop_cause", ctypes.c_int32),
        ("refusal", ctypes.c_int32),
        ("sent", ctypes.c_int32),
        ("given_up_code", ctypes.c_int32),
        ("given_up_id", ctypes.c_int64),
        ("sequence", ctypes.c_int64),
        ("target", ctypes.c_char * 256),
        ("reason", ctypes.c_char * 256),
    ]


class Statistics(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32)] + [
        (name, ctypes.c_int64)
        for name in ("exchanges", "good", "retried", "given_up", "timeouts", "discarded_bytes", "echo_dropped",
                     "passes", "replies")
    ] + [(name, ctypes.c_double) for name in ("reply_mean_ms", "reply_median_ms", "reply_p99_ms", "reply_worst_ms")] + [
        (name, ctypes.c_int64)
        for name in ("writes_asked", "writes_done", "writes_replaced", "writes_given_up", "writes_dropped",
                     "writes_refused", "link_losses", "connects", "elapsed_ns", "loop_cpu_ns", "writes_expired")
    ]


class Request(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("length", ctypes.c_int32),
        ("frame", ctypes.c_uint8 * 256),
        ("expected_length", ctypes.c_int32),
        ("discard_first", ctypes.c_int32),
        ("settle_until_ns", ctypes.c_int64),
    ]


class Want(ctypes.Structure):
    _fields_ = [("done", ctypes.c_int32), ("need", ctypes.c_int32), ("room", ctypes.c_int32),
                ("deadline_ns", ctypes.c_int64)]


class LinkConfig(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("kind", ctypes.c_int32),
        ("host", ctypes.c_char_p),
        ("port", ctypes.c_int32),
        ("connect_timeout_ms", ctypes.c_int32),
        ("device", ctypes.c_char_p),
        ("baud", ctypes.c_int32),
        ("data_bits", ctypes.c_int32),
        ("parity", ctypes.c_int32),
        ("stop_bits", ctypes.c_int32),
        ("flow_control", ctypes.c_int32),
        ("simulator_faults", ctypes.c_char_p),
        ("tag_file", ctypes.c_char_p),
        ("pass_pause_ms", ctypes.c_int32),
        ("reconnect_min_ms", ctypes.c_int32),
        ("reconnect_max_ms", ctypes.c_int32),
        ("event_capacity", ctypes.c_int32),
    ]


class Event(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("kind", ctypes.c_int32),
        ("state", ctypes.c_int32),
        ("tag", ctypes.c_int32),
        ("status", ctypes.c_int32),
        ("lost", ctypes.c_int64),
        ("text", ctypes.c_char * 256),
        ("report", Report),
    ]


def _prototypes():
    P = ctypes.POINTER
    i32, i64, vp = ctypes.c_int32, ctypes.c_int64, ctypes.c_void_p
    ccp = ctypes.c_char_p
    table = {
        "version": (ccp, []),
        "result_text": (ccp, [ctypes.c_int]),
        "last_error": (ccp, []),
        "type_info": (ctypes.c_int, [i32, P(ccp), c_int32_p, P(ctypes.c_double), P(ctypes.c_double)]),
        "settings_init": (ctypes.c_int, [P(Settings), i32]),
    }
    for part in ("engine", "link"):
        table.update({
            part + "_free": (ctypes.c_int, [vp]),
            part + "_tag_count": (ctypes.c_int, [vp, c_int32_p]),
            part + "_tag": (ctypes.c_int, [vp, i32, P(Tag)]),
            part + "_tag_index": (ctypes.c_int, [vp, ccp, c_int32_p]),
            part + "_read_int": (ctypes.c_int, [vp, ccp, P(i64), i32, c_int32_p, P(ValueInfo)]),
            part + "_read_float": (ctypes.c_int, [vp, ccp, P(ctypes.c_double), i32, c_int32_p, P(ValueInfo)]),
            part + "_read_text": (ctypes.c_int, [vp, ccp, ctypes.c_char_p, i32, c_int32_p, P(ValueInfo)]),
            part + "_read_bytes": (ctypes.c_int, [vp, ccp, P(ctypes.c_uint8), i32, c_int32_p, P(ValueInfo)]),
            part + "_report": (ctypes.c_int, [vp, i64, P(Report)]),
            part + "_statistics": (ctypes.c_int, [vp, P(Statistics)]),
        })
        # An engine's writes take the caller's clock before the id.
        clock = [i64] if part == "engine" else []
        for kind, values in (("int", P(i64)), ("float", P(ctypes.c_double)), ("text", ccp), ("bytes", P(ctypes.c_uint8))):
            table[f"{part}_write_{kind}"] = (ctypes.c_int, [vp, ccp, values, i32, P(WriteOptions)] + clock + [P(i64)])
    table.update({
        "engine_create": (ctypes.c_int, [P(Settings), P(vp)]),
        "engine_add_tag": (ctypes.c_int, [vp, P(Tag), c_int32_p]),
        "engine_add_tag_file": (ctypes.c_int, [vp, ccp]),
        "engine_begin": (ctypes.c_int, [vp]),
        "engine_end": (ctypes.c_int, [vp]),
        "engine_next": (ctypes.c_int, [vp, i64, P(Request)]),
        "engine_discarded": (ctypes.c_int, [vp, i64]),
        "engine_settled": (ctypes.c_int, [vp, ccp, i32, i64]),
        "engine_sent": (ctypes.c_int, [vp, i64, P(Want)]),
        "engine_received": (ctypes.c_int, [vp, ccp, i32, i64, P(Want)]),
        "engine_timed_out": (ctypes.c_int, [vp, i64]),
        "engine_link_phase": (ctypes.c_int, [vp, i32]),
        "engine_silent": (ctypes.c_int, [vp, c_int32_p]),
        "engine_reply_timeout_ns": (ctypes.c_int, [vp, P(i64)]),
        "engine_next_deadline_ns": (ctypes.c_int, [vp, P(i64)]),
        "engine_expire": (ctypes.c_int, [vp, i64]),
        "engine_next_report": (ctypes.c_int, [vp, P(Report)]),
        "engine_work_queued": (ctypes.c_int, [vp, c_int32_p]),
        "link_config_init": (ctypes.c_int, [P(LinkConfig), i32]),
        "link_create": (ctypes.c_int, [P(Settings), P(LinkConfig), P(vp)]),
        "link_add_tag": (ctypes.c_int, [vp, P(Tag)]),
        "link_start": (ctypes.c_int, [vp]),
        "link_stop": (ctypes.c_int, [vp]),
        "link_state": (ctypes.c_int, [vp, c_int32_p, ctypes.c_char_p, i32]),
        "link_next_event": (ctypes.c_int, [vp, P(Event)]),
        "link_wait_event": (ctypes.c_int, [vp, P(Event), i32]),
    })
    return table


class _Library:
    """The functions of kavrel.h without their prefix: lib.engine_next(...)."""

    def __init__(self):
        self.path = _library_path()
        self.dll = ctypes.CDLL(self.path)
        for name, (restype, argtypes) in _prototypes().items():
            f = getattr(self.dll, "kavrel_" + name)
            f.restype = restype
            f.argtypes = argtypes
            setattr(self, name, f)


_lib = None


def lib():
    global _lib
    if _lib is None:
        _lib = _Library()
    return _lib
