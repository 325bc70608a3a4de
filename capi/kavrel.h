/* kavrel.h: the C interface of KAVREL_LINK (C99; no Qt type, no C++).
 *
 * Two ways to talk to a controller:
 *
 *   - kavrel_engine: the protocol core without I/O. The caller owns the link (a socket, a
 *     serial port, an event loop) and the clock: it asks the engine for the next request, sends
 *     its bytes, hands over what arrives or says that the time ran out, tells it when the link
 *     goes down and comes up, and reopens the link when the engine says it has fallen silent.
 *     The engine decides everything else: what to ask next, the echo check, stale input,
 *     retries, the reply time-out, what a reply carries of the tags and their quality, and the
 *     fate of every write, its deadline included.
 *
 *   - kavrel_link: the ready loop (Linux): a link over TCP, a serial device or the controller
 *     simulator in this process, run by a thread of the library's own, taken as lost when it
 *     falls silent and reopened after a loss. What happens comes to the caller as events in a
 *     queue it drains.
 *
 *     kavrel_settings s;
 *     kavrel_link_config c;
 *     kavrel_link* link;
 *     int64_t id;
 *     kavrel_settings_init(&s, sizeof s);
 *     kavrel_link_config_init(&c, sizeof c);
 *     c.kind = KAVREL_LINK_TCP;
 *     c.host = "192.0.2.7";
 *     c.port = 5020;
 *     c.tag_file = "plant.tags";
 *     if (kavrel_link_create(&s, &c, &link) != KAVREL_OK) puts(kavrel_last_error());
 *     kavrel_link_start(link);
 *     kavrel_link_write_int(link, "setpoint", &(int64_t){1234}, 1, NULL, &id);
 *     ... kavrel_link_wait_event(link, &event, 1000) ...
 *     kavrel_link_free(link);
 *
 * Results. Every function but kavrel_version(), kavrel_result_text() and kavrel_last_error()
 * returns a result code: KAVREL_OK (0), KAVREL_NOTHING (1: nothing to send, no event or report
 * waits) or one of the negative KAVREL_E_* codes; kavrel_result_text() names each. A call that
 * fails leaves its outputs untouched (unless it says otherwise) and keeps the details, such as
 * the line of a tag file or why a value does not fit, for kavrel_last_error() on the calling
 * thread. Every pointer and length is checked: a null pointer, a negative or too long length,
 * a handle that is not live (freed, or never made) give a result code, never a crash. Nothing
 * here aborts, throws or prints.
 *
 * Structs. Each struct that may grow starts with its `size`: the caller sets it to sizeof the
 * struct it has (kavrel_*_init() does it for settings), so that a program built against this
 * header keeps working with a later library.
 *
 * Values. A tag has a data type (KAVREL_TYPE_*): bit, u16, i16, u32, i32, f32 (u32, i32 and f32
 * take two words, the first the low half unless the tag's word order says KAVREL_HIGH_FIRST),
 * hex (a word, as a number), ascii (two characters a word). Integer types are read and written
 * as int64_t, f32 as double, ascii as text; the bytes as the driver keeps them (two a word, low
 * byte first; one a bit) are there too. Each value comes with a kavrel_value_info: its quality
 * and the reason for it, the result code of the last request that carried it and the time of
 * the read that gave it. A tag that no good reply has carried whole has no value, whatever the
 * image holds: KAVREL_E_NO_VALUE (quality bad, reason never read).
 *
 * Quality. Good: read, and current. Uncertain: its last good value is older than
 * stale_after_passes passes over the tags (stale), or from before the link was reopened
 * (reconnecting). Bad: never read, its last read was given up, or the link is down (a link
 * stopped, an engine with no run going on, or what the engine's host said with
 * kavrel_engine_link_phase()).
 *
 * Writes. Each write gets an id (1, 2, ... per engine or link) and ends with exactly one report
 * (kavrel_report): done, replaced (a later write to the same registers took its values over),
 * given up, dropped, refused or expired. A write refused at the call returns its error code: a
 * value that does not fit the tag or its type (KAVREL_E_VALUE, KAVREL_E_TYPE) is never queued and
 * gets no id (*id untouched); a write that its area, the frame format or (links) the tag's
 * limits refuse (KAVREL_E_REFUSED) gets its id and a refused report. Each write has a deadline
 * (the settings' write_deadline_ms, or its own in kavrel_write_options): one that has not gone
 * out by then leaves the queue, ends expired and is never sent afterwards.
 *
 * Threads. Each function says from which thread it may be called. "Any thread" functions may run
 * at the same time as each other and as the engine's exchange or the link's loop.
 */
#ifndef KAVREL_H
#define KAVREL_H

#include <stddef.h>
#include <stdint.h>

#include "kavrel_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes ---------------------------------------------------------------------- */

enum {
    KAVREL_OK = 0,
    KAVREL_NOTHING = 1,          /* nothing to send; no event or report waits */
    KAVREL_E_NULL = -1,          /* a pointer that must be given is null */
    KAVREL_E_HANDLE = -2,        /* not a live handle of this kind */
    KAVREL_E_ARGUMENT = -3,      /* a number outside its range, an unknown constant */
    KAVREL_E_LENGTH = -4,        /* a negative length, or a length or text beyond its limit */
    KAVREL_E_BUFFER = -5,        /* the room given for the output is too small */
    KAVREL_E_STATE = -6,         /* not now: e.g. a tag added while running, a request before begin */
    KAVREL_E_SETTINGS = -7,      /* settings or a link configuration refused */
    KAVREL_E_TAG = -8,           /* a tag refused (area, count, type, label) */
    KAVREL_E_TAG_FILE = -9,      /* a tag file that cannot be read or does not parse */
    KAVREL_E_UNKNOWN_TAG = -10,  /* no tag of that label */
    KAVREL_E_TYPE = -11,         /* the tag's data type takes other values (e.g. text for a u16) */
    KAVREL_E_VALUE = -12,        /* a value that does not fit the tag or its type: write refused */
    KAVREL_E_REFUSED = -13,      /* a write refused: its area takes no writes, or no frame carries it */
    KAVREL_E_NOT_FOUND = -14,    /* an id that is unknown or whose report is forgotten */
    KAVREL_E_NO_VALUE = -15,     /* a tag that no reply has carried whole yet */
    KAVREL_E_UNSUPPORTED = -16,  /* not in this build or not yet: e.g. links in kavrel.dll */
    KAVREL_E_LINK = -17,         /* the link cannot be made (e.g. the simulator's fault switches) */
    KAVREL_E_MEMORY = -18,       /* out of memory */
    KAVREL_E_INTERNAL = -19      /* a fault inside the library, caught at its edge */
};
#define KAVREL_FIRST_ERROR KAVREL_E_NULL
#define KAVREL_LAST_ERROR KAVREL_E_INTERNAL

/* The library's version, "major.minor.patch"; static storage. Any thread. */
KAVREL_API const char* kavrel_version(void);
/* What a result code means, e.g. "a pointer that must be given is null"; "unknown result
 * code" for a number that is none. Static storage. Any thread. */
KAVREL_API const char* kavrel_result_text(int code);
/* The details of the last call on this thread that failed ("plant.tags:3: ..."), else "".
 * Valid until the next call on this thread. Any thread. */
KAVREL_API const char* kavrel_last_error(void);

/* ---- Constants ------------------------------------------------------------------------- */

enum { KAVREL_FORMAT_BLOCK = 0, KAVREL_FORMAT_DESCRIPTOR = 1 };

enum {
    KAVREL_TYPE_BIT = 0,
    KAVREL_TYPE_U16 = 1,
    KAVREL_TYPE_I16 = 2,
    KAVREL_TYPE_U32 = 3,
    KAVREL_TYPE_I32 = 4,
    KAVREL_TYPE_F32 = 5,
    KAVREL_TYPE_HEX = 6,
    KAVREL_TYPE_ASCII = 7,
    KAVREL_TYPE_DEFAULT = -1     /* bit in a bit area, u16 in a word area */
};
enum { KAVREL_LOW_FIRST = 0, KAVREL_HIGH_FIRST = 1 };

enum {
    KAVREL_QUALITY_GOOD = 1,       /* read, and current */
    KAVREL_QUALITY_UNCERTAIN = 2,  /* stale, or from before the link was reopened */
    KAVREL_QUALITY_BAD = 3         /* never read, given up, or the link is down */
};
/* Why a value is not good. */
enum {
    KAVREL_REASON_NONE = 0,
    KAVREL_REASON_NEVER_READ = 1,    /* bad: no good reply has carried it whole; it has no value */
    KAVREL_REASON_GIVEN_UP = 2,      /* bad: the last read that carried it was given up */
    KAVREL_REASON_LINK_DOWN = 3,     /* bad: the link is down or stopped */
    KAVREL_REASON_RECONNECTING = 4,  /* uncertain: not read again since the link came back */
    KAVREL_REASON_STALE = 5          /* uncertain: its last good read is stale_after_passes passes old */
};

enum { KAVREL_KIND_WRITE = 0, KAVREL_KIND_READ_GROUP = 1 };
enum {
    KAVREL_OUTCOME_PENDING = 0,
    KAVREL_OUTCOME_DONE = 1,
    KAVREL_OUTCOME_REPLACED = 2,  /* a later write took its values over: replaced_by */
    KAVREL_OUTCOME_GIVEN_UP = 3,  /* its retries were spent: code */
    KAVREL_OUTCOME_DROPPED = 4,   /* drop_cause */
    KAVREL_OUTCOME_REFUSED = 5,   /* never queued: refusal, reason */
    KAVREL_OUTCOME_EXPIRED = 6    /* not gone out by its deadline, and never sent */
};
enum {
    KAVREL_DROP_NONE = 0,
    KAVREL_DROP_GIVE_UP = 1,      /* another request was given up, and queued work with it */
    KAVREL_DROP_QUEUE_FULL = 2,
    KAVREL_DROP_STOPPED = 3,      /* the run ended with it still queued */
    KAVREL_DROP_UNSENDABLE = 4    /* no frame of the format can carry it */
};
enum {
    KAVREL_REFUSAL_NONE = 0,
    KAVREL_REFUSAL_NOT_CONFIGURED = 1,
    KAVREL_REFUSAL_UNKNOWN_TAG = 2,
    KAVREL_REFUSAL_UNWRITABLE_AREA = 3,  /* area 0 or 2 to 9 */
    KAVREL_REFUSAL_VALUE = 4,            /* a value that does not fit the tag or its type */
    KAVREL_REFUSAL_BEYOND_BLOCK = 5,     /* block frames carry bits 0-463 and words 0-28 of an area */
    KAVREL_REFUSAL_COUNT = 6,            /* a count no request can carry */
    KAVREL_REFUSAL_NO_TAGS = 7,
    KAVREL_REFUSAL_OUTSIDE_LIMITS = 8    /* links: a value outside the tag's min and max (tag file) */
};

/* What values a data type takes: its name ("u16"), the words of one element (ascii: 1, two
 * characters), and for the numbers the lowest and highest value (f32: the largest magnitude
 * that rounds to a finite single-precision value, exclusive). Any thread. */
KAVREL_API int kavrel_type_info(int32_t type, const char** name, int32_t* words, double* low, double* high);

/* ---- Protocol settings (engine and link) ----------------------------------------------- */

typedef struct kavrel_settings {
    uint32_t size;                  /* sizeof(kavrel_settings) */
    int32_t frame_format;           /* KAVREL_FORMAT_BLOCK (with the fixed register model: one
                                       controller, `station`) or _DESCRIPTOR (the addressed model:
                                       every station of the tags) */
    int32_t station;                /* 0 to 255; the one controller block frames reach */
    int32_t retry_limit;            /* 0 to 1000 failed exchanges retried before a give-up */
    int32_t words_per_request;      /* 1 to 29 */
    int32_t reply_timeout_ms;       /* 1 to 600000; 0 (default): 300, and on a serial line at
                                       least twice what its baud rate and framing need for the
                                       longest request and its reply */
    int32_t retry_per_request;      /* 1: a good reply clears the count of failures; 0: link-wide */
    int32_t read_before_block_write; /* 1: a block write waits for a read of its area */
    int32_t echo_check;             /* 1: a reply must echo its request */
    int32_t write_deadline_ms;      /* how long a write may wait to go out, 1 to 86400000 ms
                                       (default 10000); 0: for ever. kavrel_write_options sets
                                       one write's own */
    int32_t adaptive_timeout;       /* 1: the reply time-out follows the link (the smoothed reply
                                       time plus four times its variation, as TCP's
                                       retransmission timer, doubled after each time-out),
                                       between min_reply_timeout_ms and reply_timeout_ms (its
                                       first value); 0: reply_timeout_ms for every request;
                                       -1 (default): adaptive on TCP and serial links, fixed on
                                       the simulator's and for an engine (whose line the library
                                       cannot see) */
    int32_t min_reply_timeout_ms;   /* the adaptive time-out's floor, up to reply_timeout_ms; 0
                                       (default): 50 ms on TCP and for an engine, on a serial
                                       line the time its baud rate takes for the longest request
                                       and its reply plus 20 ms (a value set below that of a
                                       serial line is raised to it) */
    int32_t silent_after_timeouts;  /* the link counts as lost after this many requests in a row
                                       bring no byte back (of tags of several stations: requests
                                       to more than one), 1 to 1001; 0: never; -1 (default):
                                       retry_limit + 1, at least 3. A link is then reopened; an
                                       engine says so (kavrel_engine_silent()) */
    int32_t stale_after_passes;     /* a good value older than this many passes over the tags is
                                       uncertain (stale), 1 to 1000000 (default 3); 0: never */
} kavrel_settings;

/* The defaults: block frames, station 1, 2 retries per request, 29 words, the read before a
 * block write and the echo check on, write deadlines of 10 s, the reply time-out (300 ms but on
 * a slow serial line, adaptive or not) and the silence of the kind, stale after 3 passes.
 * `size` is the caller's sizeof. Any thread. */
KAVREL_API int kavrel_settings_init(kavrel_settings* settings, int32_t size);

/* A tag: the registers a host polls and names. */
typedef struct kavrel_tag {
    const char* label;   /* 1 to 255 bytes, no control character, unique */
    int32_t area;        /* 0 and 1 bit areas, 2 to 17 word areas */
    int32_t station;     /* 0 to 255 */
    int32_t address;     /* bit or word number in the area, from 0 */
    int32_t count;       /* bits or words, 1 to 65535, a whole number of the type's elements */
    int32_t type;        /* KAVREL_TYPE_*, or KAVREL_TYPE_DEFAULT */
    int32_t word_order;  /* KAVREL_LOW_FIRST or _HIGH_FIRST (u32, i32, f32) */
} kavrel_tag;

/* What is known of a tag's value. */
typedef struct kavrel_value_info {
    uint32_t size;         /* sizeof(kavrel_value_info), set by the caller */
    int32_t quality;       /* KAVREL_QUALITY_* */
    int32_t reason;        /* KAVREL_REASON_* */
    int32_t status;        /* result code of the last request that carried it; -1: none yet */
    int64_t read_time_ns;  /* the read that gave the value: for an engine the now_ns passed with
                              that reply, for a link wall-clock ns since 1970; 0: never */
} kavrel_value_info;

/* A write's deadline in kavrel_write_options. */
enum { KAVREL_DEADLINE_DEFAULT = 0, KAVREL_DEADLINE_NONE = -1 };

/* Options of one write; NULL for the defaults. A struct set to zero but for its size holds
 * the defaults. */
typedef struct kavrel_write_options {
    uint32_t size;          /* sizeof(kavrel_write_options) */
    int32_t first_element;  /* the values go from this element of the tag on (default 0) */
    int32_t deadline_ms;    /* how long it may wait to go out, 1 to 86400000 ms;
                               KAVREL_DEADLINE_DEFAULT (0): the settings' write_deadline_ms;
                               KAVREL_DEADLINE_NONE (-1): for ever */
} kavrel_write_options;

/* The fate of a write. */
typedef struct kavrel_report {
    uint32_t size;            /* sizeof(kavrel_report), set by the caller */
    int32_t kind;             /* KAVREL_KIND_* */
    int64_t id;
    int32_t outcome;          /* KAVREL_OUTCOME_* */
    int32_t code;             /* done and given up: the protocol's result code (1, 100; 41, ...) */
    int64_t replaced_by;      /* replaced: the later write's id */
    int32_t drop_cause;       /* KAVREL_DROP_* */
    int32_t refusal;          /* KAVREL_REFUSAL_* */
    int32_t sent;             /* 1: a frame of it went out before it ended (a dropped write that
                                 went out may have reached the controller) */
    int32_t given_up_code;    /* dropped by a give-up: that request's code */
    int64_t given_up_id;      /* ... and its id (0: a cyclic read) */
    int64_t sequence;         /* order of the final reports (1, 2, ...); 0 while pending */
    char target[256];         /* the tag's label; UTF-8, cut at 255 bytes */
    char reason[256];         /* refused: why; dropped by a give-up: what was given up */
} kavrel_report;

typedef struct kavrel_statistics {
    uint32_t size;            /* sizeof(kavrel_statistics), set by the caller */
    int64_t exchanges, good, retried, given_up, timeouts;
    int64_t discarded_bytes;  /* stale bytes thrown away before a send, surplus after a reply */
    int64_t echo_dropped;     /* replies dropped because they answer another request */
    int64_t passes;           /* full turns of the tags */
    int64_t replies;          /* complete replies timed */
    double reply_mean_ms, reply_median_ms, reply_p99_ms, reply_worst_ms;
    int64_t writes_asked, writes_done, writes_replaced, writes_given_up, writes_dropped, writes_refused;
    /* links only (0 for an engine) */
    int64_t link_losses, connects, elapsed_ns, loop_cpu_ns;
    int64_t writes_expired;
} kavrel_statistics;

/* ---- The engine: the protocol core without I/O ----------------------------------------- */

typedef struct kavrel_engine kavrel_engine;

/* What to send next. */
typedef struct kavrel_request {
    uint32_t size;              /* sizeof(kavrel_request), set by the caller */
    int32_t length;             /* bytes of the frame */
    uint8_t frame[256];
    int32_t expected_length;    /* bytes of the reply */
    int32_t discard_first;      /* 1: throw away bytes already waiting on the link before the send,
                                   and tell kavrel_engine_discarded() how many */
    int64_t settle_until_ns;    /* before the send, read and throw away what comes until then (a
                                   late reply), telling kavrel_engine_settled(); 0: no wait */
} kavrel_request;

/* What to wait for after a send or a part of the reply. */
typedef struct kavrel_want {
    int32_t done;         /* 1: the exchange is over; ask for the next request */
    int32_t need;         /* at least this many more bytes ... */
    int32_t room;         /* ... keeping at most this many more ... */
    int64_t deadline_ns;  /* ... until then; at the deadline call kavrel_engine_timed_out() */
} kavrel_want;

/* A new engine with these settings (NULL: the defaults) and no tags. Any thread. */
KAVREL_API int kavrel_engine_create(const kavrel_settings* settings, kavrel_engine** engine);
/* Ends a run that goes on and frees the engine; the handle is dead afterwards. Any thread, once
 * no other call on the engine runs. */
KAVREL_API int kavrel_engine_free(kavrel_engine* engine);
/* A tag to poll, before kavrel_engine_begin(); *index (may be NULL) gets its number (0, 1, ...).
 * With block frames only tags of the settings' station within what block frames carry. The
 * exchange thread (no run going on). */
KAVREL_API int kavrel_engine_add_tag(kavrel_engine* engine, const kavrel_tag* tag, int32_t* index);
/* The tags of a tag file ("label area station address count [type]" a line; Linux only: not in
 * kavrel.dll). The exchange thread (no run going on). */
KAVREL_API int kavrel_engine_add_tag_file(kavrel_engine* engine, const char* path);
KAVREL_API int kavrel_engine_tag_count(kavrel_engine* engine, int32_t* count);
/* Tag `index`; its label stays valid while the engine lives. Any thread. */
KAVREL_API int kavrel_engine_tag(kavrel_engine* engine, int32_t index, kavrel_tag* tag);
KAVREL_API int kavrel_engine_tag_index(kavrel_engine* engine, const char* label, int32_t* index);

/* A run: the state machine in its first state, the read list built from the tags, writes asked
 * before handed to it, the link's phase CONNECTING. kavrel_engine_end() drops what is still
 * queued (reported dropped); values stay readable, bad (link down) until the next run. The
 * exchange thread. */
KAVREL_API int kavrel_engine_begin(kavrel_engine* engine);
KAVREL_API int kavrel_engine_end(kavrel_engine* engine);

/* The clock. Every call that takes now_ns takes it from one monotonic clock of the caller's,
 * in ns, 0 to 2^62 (CLOCK_MONOTONIC, Python's time.monotonic_ns(), or a simulated one); the
 * engine reads none of its own.
 *
 * The exchange, all on one thread: kavrel_engine_next() gives the request, expiring first the
 * writes whose deadline has passed at now_ns (KAVREL_NOTHING when nothing is to be sent: wait
 * for a write, a while, or the next deadline); kavrel_engine_sent() says it went out at now_ns
 * and what to wait for; each piece of the reply goes to kavrel_engine_received(), until
 * want.done; at want.deadline_ns without it, kavrel_engine_timed_out(). */
KAVREL_API int kavrel_engine_next(kavrel_engine* engine, int64_t now_ns, kavrel_request* request);
KAVREL_API int kavrel_engine_discarded(kavrel_engine* engine, int64_t bytes);
KAVREL_API int kavrel_engine_settled(kavrel_engine* engine, const uint8_t* bytes, int32_t length, int64_t now_ns);
KAVREL_API int kavrel_engine_sent(kavrel_engine* engine, int64_t now_ns, kavrel_want* want);
KAVREL_API int kavrel_engine_received(kavrel_engine* engine, const uint8_t* bytes, int32_t length, int64_t now_ns,
                                      kavrel_want* want);
KAVREL_API int kavrel_engine_timed_out(kavrel_engine* engine, int64_t now_ns);

/* The link. The engine's host tells it the phase of its link, which the tags' quality follows:
 * KAVREL_PHASE_CONNECTING while it opens the link, _UP once it is open, _DOWN when it is lost or
 * closed (bad, link down, while not up; uncertain, reconnecting, until read again after it
 * came back). A host that never calls it gets no link-down or reconnecting qualities. A new UP
 * is a new connection: nothing of the old one counts against it. An exchange under way is
 * abandoned (its request goes out again). During a run; the exchange thread. */
enum { KAVREL_PHASE_CONNECTING = 1, KAVREL_PHASE_UP = 2, KAVREL_PHASE_DOWN = 3 };
KAVREL_API int kavrel_engine_link_phase(kavrel_engine* engine, int32_t phase);
/* 1 in *silent when the link answered none of the last silent_after_timeouts requests (of tags
 * of several stations: requests to more than one; a station that does not answer loses its
 * requests, not the link). The host takes the link as lost, as a link does: it closes it, says
 * KAVREL_PHASE_DOWN, reopens it after a back-off and says KAVREL_PHASE_UP. Asked after each
 * exchange. Any thread. */
KAVREL_API int kavrel_engine_silent(kavrel_engine* engine, int32_t* silent);
/* The reply time-out the next request gets (fixed, or adaptive: see kavrel_settings). Any
 * thread. */
KAVREL_API int kavrel_engine_reply_timeout_ns(kavrel_engine* engine, int64_t* timeout_ns);

/* Deadlines. The earliest deadline of a write still waiting to go out, on the caller's clock (0:
 * none), so that a host that sleeps wakes for it; kavrel_engine_expire() ends the writes whose
 * deadline has passed at now_ns (kavrel_engine_next() does it too: call this while the link is
 * not up). Any thread. */
KAVREL_API int kavrel_engine_next_deadline_ns(kavrel_engine* engine, int64_t* deadline_ns);
KAVREL_API int kavrel_engine_expire(kavrel_engine* engine, int64_t now_ns);

/* A tag's value. Integer types into values[0 .. *count) (room: `capacity` elements; *count gets
 * the tag's elements, also when the room is too small: KAVREL_E_BUFFER); f32 as double; ascii
 * as text into `text` (room `capacity` bytes with the closing 0; *length its length without);
 * the bytes as the driver keeps them. `info` may be NULL. Any thread. */
KAVREL_API int kavrel_engine_read_int(kavrel_engine* engine, const char* label, int64_t* values, int32_t capacity,
                                      int32_t* count, kavrel_value_info* info);
KAVREL_API int kavrel_engine_read_float(kavrel_engine* engine, const char* label, double* values, int32_t capacity,
                                        int32_t* count, kavrel_value_info* info);
KAVREL_API int kavrel_engine_read_text(kavrel_engine* engine, const char* label, char* text, int32_t capacity,
                                       int32_t* length, kavrel_value_info* info);
KAVREL_API int kavrel_engine_read_bytes(kavrel_engine* engine, const char* label, uint8_t* bytes, int32_t capacity,
                                        int32_t* length, kavrel_value_info* info);

/* Writes of `count` values (from options->first_element on) in the tag's type, as text (ascii:
 * `length` bytes, or up to the first 0 when length is -1) or as the driver's bytes, asked for at
 * now_ns (its deadline counts from then); *id gets the write's id (also for a refusal). Before
 * begin() a write waits for the run. Any thread. */
KAVREL_API int kavrel_engine_write_int(kavrel_engine* engine, const char* label, const int64_t* values,
                                       int32_t count, const kavrel_write_options* options, int64_t now_ns,
                                       int64_t* id);
KAVREL_API int kavrel_engine_write_float(kavrel_engine* engine, const char* label, const double* values,
                                         int32_t count, const kavrel_write_options* options, int64_t now_ns,
                                         int64_t* id);
KAVREL_API int kavrel_engine_write_text(kavrel_engine* engine, const char* label, const char* text, int32_t length,
                                        const kavrel_write_options* options, int64_t now_ns, int64_t* id);
KAVREL_API int kavrel_engine_write_bytes(kavrel_engine* engine, const char* label, const uint8_t* bytes,
                                         int32_t length, const kavrel_write_options* options, int64_t now_ns,
                                         int64_t* id);

/* The next final report, in order (KAVREL_NOTHING: none waits), and the state of an id
 * (pending while in flight; the final reports of the latest 32,768 ids are kept). Any thread. */
KAVREL_API int kavrel_engine_next_report(kavrel_engine* engine, kavrel_report* report);
KAVREL_API int kavrel_engine_report(kavrel_engine* engine, int64_t id, kavrel_report* report);
/* 1 in *queued when writes wait to go out. Any thread. */
KAVREL_API int kavrel_engine_work_queued(kavrel_engine* engine, int32_t* queued);
KAVREL_API int kavrel_engine_statistics(kavrel_engine* engine, kavrel_statistics* statistics);

/* ---- Links: the ready loop (Linux; not in kavrel.dll) ----------------------------------- */

typedef struct kavrel_link kavrel_link;

enum { KAVREL_LINK_TCP = 0, KAVREL_LINK_SERIAL = 1, KAVREL_LINK_SIMULATOR = 2 };
enum { KAVREL_PARITY_NONE = 0, KAVREL_PARITY_EVEN, KAVREL_PARITY_ODD, KAVREL_PARITY_SPACE, KAVREL_PARITY_MARK };
enum { KAVREL_STOP_ONE = 0, KAVREL_STOP_ONE_AND_HALF, KAVREL_STOP_TWO };
enum { KAVREL_FLOW_NONE = 0, KAVREL_FLOW_HARDWARE, KAVREL_FLOW_SOFTWARE };
enum {
    KAVREL_STATE_STOPPED = 0,     /* not started, or the loop has ended */
    KAVREL_STATE_CONNECTING = 1,  /* opening the link */
    KAVREL_STATE_UP = 2,          /* exchanges run */
    KAVREL_STATE_DOWN = 3         /* lost or not opened; reopened after a back-off */
};

typedef struct kavrel_link_config {
    uint32_t size;                /* sizeof(kavrel_link_config) */
    int32_t kind;                 /* KAVREL_LINK_* */
    const char* host;             /* TCP: name or address (default "127.0.0.1") */
    int32_t port;                 /* TCP: 1 to 65535 */
    int32_t connect_timeout_ms;   /* TCP: 1 to 600000 (default 500) */
    const char* device;           /* serial: the device, e.g. "/dev/ttyUSB0" */
    int32_t baud;                 /* serial (default 9600) */
    int32_t data_bits;            /* serial: 5 to 8 (default 8) */
    int32_t parity;               /* serial: KAVREL_PARITY_* */
    int32_t stop_bits;            /* serial: KAVREL_STOP_* */
    int32_t flow_control;         /* serial: KAVREL_FLOW_* */
    const char* simulator_faults; /* simulator: fault switches as kavrel-sim takes them
                                     ("drop=0.1,seed=7"); NULL: none */
    const char* tag_file;         /* NULL: the tags come from kavrel_link_add_tag() */
    int32_t pass_pause_ms;        /* pause after each pass over the tags, 0 to 600000 (default 100) */
    int32_t reconnect_min_ms;     /* first wait before reopening a lost link (default 100) */
    int32_t reconnect_max_ms;     /* doubled after each failed attempt up to this (default 500) */
    int32_t event_capacity;       /* events kept for the caller, 16 to 1048576 (default 65536) */
} kavrel_link_config;

enum {
    KAVREL_EVENT_STATE = 0,   /* the link's state changed: state, text (the reason) */
    KAVREL_EVENT_TAG = 1,     /* a tag's value, status or quality changed: tag, status, text
                                 (label); read the value with kavrel_link_read_*() */
    KAVREL_EVENT_REPORT = 2,  /* a write ended: report */
    KAVREL_EVENT_LOST = 3     /* the queue was full: `lost` events were not kept (the reports of
                                 those writes stay there for kavrel_link_report()) */
};

typedef struct kavrel_event {
    uint32_t size;       /* sizeof(kavrel_event), set by the caller */
    int32_t kind;        /* KAVREL_EVENT_* */
    int32_t state;       /* STATE: KAVREL_STATE_* */
    int32_t tag;         /* TAG: the tag's index */
    int32_t status;      /* TAG: result code of the last request that carried it */
    int64_t lost;        /* LOST */
    char text[256];      /* STATE: the reason; TAG: the label; UTF-8, cut at 255 bytes */
    kavrel_report report;  /* REPORT */
} kavrel_event;

/* The defaults: TCP to 127.0.0.1, the timings above (the host library's: a controller that
 * comes back is polled again within about a second). Any thread. */
KAVREL_API int kavrel_link_config_init(kavrel_link_config* config, int32_t size);
/* A link with these protocol settings (NULL: the defaults) and this configuration; a tag file
 * is read here (KAVREL_E_TAG_FILE with its line). Any thread. */
KAVREL_API int kavrel_link_create(const kavrel_settings* settings, const kavrel_link_config* config,
                                  kavrel_link** link);
/* Stops the loop, waits for its thread and frees the link; the handle is dead afterwards. No
 * thread of the link's is left. Any thread, once no other call on the link runs. */
KAVREL_API int kavrel_link_free(kavrel_link* link);
/* A tag, while stopped; checked at the next start. Any thread. */
KAVREL_API int kavrel_link_add_tag(kavrel_link* link, const kavrel_tag* tag);
KAVREL_API int kavrel_link_tag_count(kavrel_link* link, int32_t* count);
KAVREL_API int kavrel_link_tag(kavrel_link* link, int32_t index, kavrel_tag* tag);
KAVREL_API int kavrel_link_tag_index(kavrel_link* link, const char* label, int32_t* index);
/* Starts the loop (a run of the protocol core afresh) on a thread of the link's own; returns at
 * once (the state comes as events). kavrel_link_stop() ends it, waiting for its thread; what is
 * still queued is reported dropped. Any thread. */
KAVREL_API int kavrel_link_start(kavrel_link* link);
KAVREL_API int kavrel_link_stop(kavrel_link* link);
KAVREL_API int kavrel_link_state(kavrel_link* link, int32_t* state, char* reason, int32_t capacity);

/* As the engine's, on the link's latest values (bad, link down, while the link is stopped);
 * a write's deadline counts from the call. Any thread. */
KAVREL_API int kavrel_link_read_int(kavrel_link* link, const char* label, int64_t* values, int32_t capacity,
                                    int32_t* count, kavrel_value_info* info);
KAVREL_API int kavrel_link_read_float(kavrel_link* link, const char* label, double* values, int32_t capacity,
                                      int32_t* count, kavrel_value_info* info);
KAVREL_API int kavrel_link_read_text(kavrel_link* link, const char* label, char* text, int32_t capacity,
                                     int32_t* length, kavrel_value_info* info);
KAVREL_API int kavrel_link_read_bytes(kavrel_link* link, const char* label, uint8_t* bytes, int32_t capacity,
                                      int32_t* length, kavrel_value_info* info);
KAVREL_API int kavrel_link_write_int(kavrel_link* link, const char* label, const int64_t* values, int32_t count,
                                     const kavrel_write_options* options, int64_t* id);
KAVREL_API int kavrel_link_write_float(kavrel_link* link, const char* label, const double* values, int32_t count,
                                       const kavrel_write_options* options, int64_t* id);
KAVREL_API int kavrel_link_write_text(kavrel_link* link, const char* label, const char* text, int32_t length,
                                      const kavrel_write_options* options, int64_t* id);
KAVREL_API int kavrel_link_write_bytes(kavrel_link* link, const char* label, const uint8_t* bytes, int32_t length,
                                       const kavrel_write_options* options, int64_t* id);
KAVREL_API int kavrel_link_report(kavrel_link* link, int64_t id, kavrel_report* report);
KAVREL_API int kavrel_link_statistics(kavrel_link* link, kavrel_statistics* statistics);

/* The next event (KAVREL_NOTHING: none waits), or the next within timeout_ms (0 to 3600000).
 * Events are kept in order until taken, at most event_capacity of them; of a tag only its
 * latest change waits. Any thread; one taker at a time sees each event once. */
KAVREL_API int kavrel_link_next_event(kavrel_link* link, kavrel_event* event);
KAVREL_API int kavrel_link_wait_event(kavrel_link* link, kavrel_event* event, int32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
