/* The engine part of the C interface as a C program uses it (compiled as C99, on Linux and
 * under wine): an engine against a controller written here byte by byte (block frames: a
 * 6-byte read, a 64-byte write, a 64-byte reply that echoes the head), values in their data
 * types, a write and its one report, refused values, and every pointer, length and handle
 * checked. */
#include "check.h"

#include <string.h>

/* The controller: the first 58 bytes of each area. */
static uint8_t image[18][58];
/* The tests' own clock, in nanoseconds, starting at 1 s. The engine gets its time as an argument,
   so deadlines and time-outs are tested by moving this number and never by waiting. It runs on
   from one test to the next. */
static int64_t clock_ns = 1000000000;

/* A sum in 16 bits. Over the 62 bytes that answer() passes it reaches at most 62 * 255 = 15810, so
   it does not wrap there. */
static uint16_t sum_of(const uint8_t* b, int n) {
    uint16_t s = 0;
    int i;
    for (i = 0; i < n; ++i) s = (uint16_t)(s + b[i]);
    return s;
}

/* Maps a request's code byte to an index into image, or -1. Area 12, for example, is read with
   code 18 (18 - 6) and written with code 34 (34 - 22). Areas 2 to 9 have read codes only, so no
   request can change them. */
static int area_of_code(int code, int* write) {
    *write = 0;
    /* The flag is cleared before any return, so the caller can read it even when the code is
       unknown. */
    if (code == 0x30) return 0;
    if (code == 0x40) return 1;
    if (code == 0x50) { *write = 1; return 1; }
    if (code >= 0 && code <= 7) return code + 2;
    if (code >= 16 && code <= 23) return code - 6;
    if (code >= 32 && code <= 39) { *write = 1; return code - 22; }
    return -1;
}

/* The reply to a request: 64 bytes, or 0 for a request it does not take. */
static int answer(const uint8_t* request, int length, uint8_t reply[64]) {
    /* The code is the fourth byte, so a request shorter than 4 bytes is turned down before
       request[3] is read. */
    int write = 0;
    const int area = length >= 4 ? area_of_code(request[3], &write) : -1;
    uint16_t sum;
    if (area < 0) return 0;
    /* A write replaces all 58 bytes of its area, not just the registers that changed. The reply is
       built afterwards and so already shows the new contents. */
    if (write && length == 64) memcpy(image[area], request + 4, 58);
    memcpy(reply, request, 4);
    memcpy(reply + 4, image[area], 58);
    /* The sum covers the 4 bytes of the head and the 58 of the area, and goes low byte first into
       bytes 62 and 63. */
    sum = sum_of(reply, 62);
    reply[62] = (uint8_t)(sum & 0xFF);
    reply[63] = (uint8_t)(sum >> 8);
    return 64;
}

/* One exchange: KAVREL_OK, or KAVREL_NOTHING when nothing was to be sent. With `silent` the
 * controller does not answer and the time runs out. */
static int exchange(kavrel_engine* e, int silent) {
    /* Goes through the calls in the order the engine demands: next, sent, then received until the
       reply is complete, or timed_out. The results -100, -101 and -102 are this file's own and
       tell which step went wrong. */
    kavrel_request rq;
    kavrel_want want;
    uint8_t reply[64];
    int r, n;
    /* The caller states the size of its struct before the call; a wrong one gives KAVREL_E_LENGTH,
       as the tests below show. */
    rq.size = sizeof rq;
    r = kavrel_engine_next(e, clock_ns, &rq);
    if (r != KAVREL_OK) return r;
    /* One millisecond passes before the request counts as sent and another before its reply, so
       each reply takes 1 ms. The adaptive time-out test depends on that. */
    clock_ns += 1000000;
    if (kavrel_engine_sent(e, clock_ns, &want) != KAVREL_OK) return -100;
    if (silent) {
        /* The clock jumps right to the deadline the engine asked for, so a time-out costs no real
           time. */
        clock_ns = want.deadline_ns;
        return kavrel_engine_timed_out(e, clock_ns);
    }
    n = answer(rq.frame, rq.length, reply);
    clock_ns += 1000000;
    /* in two pieces, as a line may bring it */
    if (kavrel_engine_received(e, reply, 10, clock_ns, &want) != KAVREL_OK || want.done) return -101;
    /* The first 10 bytes must leave the reply unfinished and the remaining 54 must finish it;
       either one going otherwise is an error of its own. */
    if (kavrel_engine_received(e, reply + 10, n - 10, clock_ns, &want) != KAVREL_OK || !want.done) return -102;
    return KAVREL_OK;
}

/* Stops early at the first exchange that is not KAVREL_OK, also when there is nothing to send, and
   reports nothing itself. A failure here shows in the checks that follow. */
static void run(kavrel_engine* e, int exchanges) {
    int i;
    for (i = 0; i < exchanges; ++i)
        if (exchange(e, 0) != KAVREL_OK) break;
}

/* Fills every field, with station 1 throughout. A test that needs another station changes it
   afterwards. */
static kavrel_tag tag(const char* label, int area, int address, int count, int type, int order) {
    kavrel_tag t;
    t.label = label;
    t.area = area;
    t.station = 1;
    t.address = address;
    t.count = count;
    t.type = type;
    t.word_order = order;
    return t;
}

/* Waits for the report of `id` through the report queue, exchanging meanwhile. */
static int report_of(kavrel_engine* e, int64_t id, kavrel_report* out) {
    /* The queue is emptied before each exchange, and reports of other writes met on the way are
       dropped from it. The result of exchange() is ignored, so an idle engine does not end the
       wait; 50 rounds without the report give 0. */
    int i;
    for (i = 0; i < 50; ++i) {
        out->size = sizeof *out;
        while (kavrel_engine_next_report(e, out) == KAVREL_OK)
            if (out->id == id) return 1;
        exchange(e, 0);
    }
    return 0;
}

/* One engine from creation to release. The steps build on each other: tags must be added before
   the run begins, values exist after the first reads, and the statistics near the end count the
   writes made along the way. */
static void values_and_writes(void) {
    kavrel_engine* e = NULL;
    kavrel_tag t;
    kavrel_value_info info;
    kavrel_report report;
    kavrel_statistics stats;
    int64_t ints[4], id = -1;
    double floats[2];
    char text[16];
    uint8_t bytes[8];
    int32_t count = 0, index = -1;
    const float temperature = 21.5f;
    uint32_t bits;

    info.size = sizeof info;
    EXPECT(KAVREL_OK, kavrel_engine_create(NULL, &e));
    t = tag("level", 12, 0, 1, KAVREL_TYPE_DEFAULT, KAVREL_LOW_FIRST);
    EXPECT(KAVREL_OK, kavrel_engine_add_tag(e, &t, &index));
    CHECK(index == 0, "the first tag is number 0");
    t = tag("offset", 12, 1, 1, KAVREL_TYPE_I16, KAVREL_LOW_FIRST);
    EXPECT(KAVREL_OK, kavrel_engine_add_tag(e, &t, NULL));
    /* An f32 takes two words, so a count of 2 gives one value. The high word comes first here, the
       opposite of the other tags. */
    t = tag("temperature", 12, 2, 2, KAVREL_TYPE_F32, KAVREL_HIGH_FIRST);
    EXPECT(KAVREL_OK, kavrel_engine_add_tag(e, &t, NULL));
    /* Four words are 8 characters, in bytes 8 to 15 of the area. */
    t = tag("name", 12, 4, 4, KAVREL_TYPE_ASCII, KAVREL_LOW_FIRST);
    EXPECT(KAVREL_OK, kavrel_engine_add_tag(e, &t, NULL));
    t = tag("lamp", 1, 3, 1, KAVREL_TYPE_DEFAULT, KAVREL_LOW_FIRST);
    EXPECT(KAVREL_OK, kavrel_engine_add_tag(e, &t, NULL));
    t = tag("counter", 2, 0, 1, KAVREL_TYPE_U16, KAVREL_LOW_FIRST);
    EXPECT(KAVREL_OK, kavrel_engine_add_tag(e, &t, NULL));
    /* refused tags */
    t = tag("level", 12, 9, 1, KAVREL_TYPE_U16, KAVREL_LOW_FIRST);
    /* The label is already taken; the different address does not help. */
    EXPECT(KAVREL_E_TAG, kavrel_engine_add_tag(e, &t, NULL));
    /* Two words from address 28 are words 28 and 29, but the 58 bytes of an area hold 29 words,
       numbered 0 to 28. */
    t = tag("far", 12, 28, 2, KAVREL_TYPE_U16, KAVREL_LOW_FIRST);
    EXPECT(KAVREL_E_TAG, kavrel_engine_add_tag(e, &t, NULL));
    /* Three words cannot be divided into 32-bit values of two words each. */
    t = tag("odd", 12, 10, 3, KAVREL_TYPE_U32, KAVREL_LOW_FIRST);
    EXPECT(KAVREL_E_TAG, kavrel_engine_add_tag(e, &t, NULL));
    /* A word type on area 1, where lamp addresses single bits. */
    t = tag("bitword", 1, 0, 1, KAVREL_TYPE_U16, KAVREL_LOW_FIRST);
    EXPECT(KAVREL_E_TAG, kavrel_engine_add_tag(e, &t, NULL));
    t = tag("other", 12, 10, 1, KAVREL_TYPE_U16, KAVREL_LOW_FIRST);
    /* Only the station sets this tag apart from the accepted ones, so it is what gets it refused. */
    t.station = 2;
    EXPECT(KAVREL_E_TAG, kavrel_engine_add_tag(e, &t, NULL));
    EXPECT(KAVREL_OK, kavrel_engine_tag_count(e, &count));
    CHECK(count == 6, "six tags taken, five refused");

    /* The controller's registers: level 1234, offset -5, temperature 21.5 high word first,
     * "Pump 3", lamp on. */
    image[12][0] = 0xD2; image[12][1] = 0x04;
    /* The word 0xFFFB, low byte first, which is -5 as a signed 16-bit value. */
    image[12][2] = 0xFB; image[12][3] = 0xFF;
    memcpy(&bits, &temperature, 4);
    /* 21.5 is 0x41AC0000. The high word 0x41AC goes first, and inside each word the low byte, so
       the bytes are AC 41 00 00. */
    image[12][4] = (uint8_t)(bits >> 16); image[12][5] = (uint8_t)(bits >> 24);
    image[12][6] = (uint8_t)bits; image[12][7] = (uint8_t)(bits >> 8);
    /* Six of the tag's 8 bytes; the last two stay 0 and end the text. */
    memcpy(&image[12][8], "Pump 3", 6);
    /* 0x08 has only bit 3 set, the address of lamp. */
    image[1][0] = 0x08;
    image[0][0] = 0x07;

    /* The call fails, yet info is filled in, so the caller learns why there is no value. */
    EXPECT(KAVREL_E_NO_VALUE, kavrel_engine_read_int(e, "level", ints, 4, &count, &info));
    CHECK(info.quality == KAVREL_QUALITY_BAD && info.reason == KAVREL_REASON_NEVER_READ, "bad, never read, before the run");
    {
        kavrel_request rq;
        rq.size = sizeof rq;
        EXPECT(KAVREL_E_STATE, kavrel_engine_next(e, clock_ns, &rq));
        /* The state is still wrong here, so KAVREL_E_LENGTH shows that the size is checked before
           the state. */
        rq.size = 0;
        EXPECT(KAVREL_E_LENGTH, kavrel_engine_next(e, clock_ns, &rq));
    }
    EXPECT(KAVREL_OK, kavrel_engine_begin(e));
    EXPECT(KAVREL_E_STATE, kavrel_engine_begin(e));
    /* t still holds the tag refused for its station. KAVREL_E_STATE instead of KAVREL_E_TAG shows
       that a running engine turns tags away before looking at them. */
    EXPECT(KAVREL_E_STATE, kavrel_engine_add_tag(e, &t, NULL));
    /* Enough exchanges for areas 12 and 1 to be read at least once, which the checks below need. */
    run(e, 6);

    EXPECT(KAVREL_OK, kavrel_engine_read_int(e, "level", ints, 4, &count, &info));
    CHECK(count == 1 && ints[0] == 1234, "level reads 1234");
    /* The clock started at 1000000000 and moves before each reply, so a real read time is later
       than that. */
    CHECK(info.quality == KAVREL_QUALITY_GOOD && info.reason == KAVREL_REASON_NONE && info.status == 1 &&
              info.read_time_ns > 1000000000,
          "with quality good, status 1 and the time of its read");
    info.size = 4;
    EXPECT(KAVREL_E_LENGTH, kavrel_engine_read_int(e, "level", ints, 4, &count, &info));
    /* The right size is put back because info is used again after the run. */
    info.size = sizeof info;
    EXPECT(KAVREL_OK, kavrel_engine_read_int(e, "offset", ints, 4, &count, NULL));
    CHECK(ints[0] == -5, "offset reads -5 as i16");
    EXPECT(KAVREL_OK, kavrel_engine_read_float(e, "temperature", floats, 2, &count, NULL));
    /* An exact comparison is fine: 21.5 has an exact binary form in both float and double. */
    CHECK(count == 1 && floats[0] == 21.5, "temperature reads 21.5, high word first");
    EXPECT(KAVREL_OK, kavrel_engine_read_text(e, "name", text, sizeof text, &count, NULL));
    CHECK(strcmp(text, "Pump 3") == 0 && count == 6, "name reads 'Pump 3'");
    /* Six characters need 7 bytes with the closing 0, so a buffer of 6 is one short. */
    EXPECT(KAVREL_E_BUFFER, kavrel_engine_read_text(e, "name", text, 6, &count, NULL));
    CHECK(count == 6, "a text without room for its closing 0 tells its length");
    EXPECT(KAVREL_OK, kavrel_engine_read_int(e, "lamp", ints, 1, &count, NULL));
    CHECK(ints[0] == 1, "lamp, bit 3 of area 1, reads 1");
    EXPECT(KAVREL_OK, kavrel_engine_read_bytes(e, "level", bytes, sizeof bytes, &count, NULL));
    CHECK(count == 2 && bytes[0] == 0xD2 && bytes[1] == 0x04, "the bytes of level, low byte first");
    /* Types are not converted on the way out: an integer tag is read neither as a float nor as
       text. */
    EXPECT(KAVREL_E_TYPE, kavrel_engine_read_float(e, "level", floats, 2, &count, NULL));
    EXPECT(KAVREL_E_TYPE, kavrel_engine_read_text(e, "level", text, sizeof text, &count, NULL));
    EXPECT(KAVREL_E_UNKNOWN_TAG, kavrel_engine_read_int(e, "nothing", ints, 4, &count, NULL));

    /* A write and its one report. */
    ints[0] = 4321;
    EXPECT(KAVREL_OK, kavrel_engine_write_int(e, "level", ints, 1, NULL, clock_ns, &id));
    CHECK(id > 0, "the write has an id");
    /* report_of() also drives the exchanges, and without them the write would never leave the
       queue. */
    CHECK(report_of(e, id, &report), "its report comes");
    CHECK(report.outcome == KAVREL_OUTCOME_DONE && report.code == 1 && report.sent == 1, "done, code 1, sent");
    CHECK(strcmp(report.target, "level") == 0, "the report names the tag");
    /* 4321 is 0x10E1, stored low byte first. */
    CHECK(image[12][0] == 0xE1 && image[12][1] == 0x10, "the controller holds 4321");
    /* A write frame carries the whole area, so the engine has to send the neighbours' current
       contents along with the new word. These bytes would change if it sent anything else for
       them. */
    CHECK(image[12][2] == 0xFB && image[12][8] == 'P', "and its neighbours as they were");
    report.size = sizeof report;
    /* A report taken from the queue can still be fetched by its id. */
    EXPECT(KAVREL_OK, kavrel_engine_report(e, id, &report));
    CHECK(report.outcome == KAVREL_OUTCOME_DONE, "the report by id");
    EXPECT(KAVREL_E_NOT_FOUND, kavrel_engine_report(e, 999999, &report));

    floats[0] = -1.25;
    EXPECT(KAVREL_OK, kavrel_engine_write_float(e, "temperature", floats, 1, NULL, clock_ns, &id));
    /* This overwrites the id of the float write, so only the text write is waited for by report.
       The float write is checked by reading its value back. */
    EXPECT(KAVREL_OK, kavrel_engine_write_text(e, "name", "Valve", -1, NULL, clock_ns, &id));
    CHECK(report_of(e, id, &report) && report.outcome == KAVREL_OUTCOME_DONE, "the text write is done");
    run(e, 3);
    EXPECT(KAVREL_OK, kavrel_engine_read_float(e, "temperature", floats, 2, &count, NULL));
    CHECK(floats[0] == -1.25, "temperature reads back -1.25");
    EXPECT(KAVREL_OK, kavrel_engine_read_text(e, "name", text, sizeof text, &count, NULL));
    /* "Valve" is one character shorter than "Pump 3"; without the padding the old last character
       would remain and the text would read "Valve3". */
    CHECK(strcmp(text, "Valve") == 0, "name reads back 'Valve': the rest padded with 0");

    /* Refused values: no id before the write is queued, an id and a refused report after. */
    ints[0] = 70000;
    /* The id is set to -1 so that the next check can see the refused call left it alone. */
    id = -1;
    EXPECT(KAVREL_E_VALUE, kavrel_engine_write_int(e, "level", ints, 1, NULL, clock_ns, &id));
    CHECK(id == -1 && strstr(kavrel_last_error(), "70000 does not fit u16") != NULL, "70000 does not fit u16, and says so");
    /* One below the lowest i16, -32768. */
    ints[0] = -32769;
    EXPECT(KAVREL_E_VALUE, kavrel_engine_write_int(e, "offset", ints, 1, NULL, clock_ns, &id));
    /* A bit takes 0 or 1 only. */
    ints[0] = 2;
    EXPECT(KAVREL_E_VALUE, kavrel_engine_write_int(e, "lamp", ints, 1, NULL, clock_ns, &id));
    /* The tag holds one element, so two values are too many, and the call after it shows that none
       is refused as well. */
    ints[0] = 1; ints[1] = 2;
    EXPECT(KAVREL_E_VALUE, kavrel_engine_write_int(e, "level", ints, 2, NULL, clock_ns, &id));
    EXPECT(KAVREL_E_VALUE, kavrel_engine_write_int(e, "level", ints, 0, NULL, clock_ns, &id));
    /* 20 characters for a tag of 8. The next text would fit, but contains a tab. */
    EXPECT(KAVREL_E_VALUE, kavrel_engine_write_text(e, "name", "much too long a name", -1, NULL, clock_ns, &id));
    EXPECT(KAVREL_E_VALUE, kavrel_engine_write_text(e, "name", "tab\there", -1, NULL, clock_ns, &id));
    /* Beyond the largest 32-bit float, about 3.4e38, though fine as a double. */
    floats[0] = 1e39;
    EXPECT(KAVREL_E_VALUE, kavrel_engine_write_float(e, "temperature", floats, 1, NULL, clock_ns, &id));
    EXPECT(KAVREL_E_TYPE, kavrel_engine_write_float(e, "level", floats, 1, NULL, clock_ns, &id));
    /* Three bytes for a tag of one word, which has two. */
    EXPECT(KAVREL_E_VALUE, kavrel_engine_write_bytes(e, "level", bytes, 3, NULL, clock_ns, &id));
    id = -1;
    ints[0] = 1;
    /* The value itself is good; the area is what cannot be written. Unlike the refusals above,
       this one gets an id and a report. */
    EXPECT(KAVREL_E_REFUSED, kavrel_engine_write_int(e, "counter", ints, 1, NULL, clock_ns, &id));
    CHECK(id > 0, "a write to an area that takes none has an id");
    report.size = sizeof report;
    EXPECT(KAVREL_OK, kavrel_engine_report(e, id, &report));
    CHECK(report.outcome == KAVREL_OUTCOME_REFUSED && report.refusal == KAVREL_REFUSAL_UNWRITABLE_AREA &&
              strstr(report.reason, "area 2") != NULL,
          "and a refused report that says why");
    {
        kavrel_write_options o;
        /* Each call below has one thing wrong: a negative deadline, one a millisecond over 24
           hours (86400000 ms), a negative current time, and a wrong struct size. */
        o.size = sizeof o;
        o.first_element = 0;
        o.deadline_ms = -2;
        EXPECT(KAVREL_E_ARGUMENT, kavrel_engine_write_int(e, "level", ints, 1, &o, clock_ns, &id));
        o.deadline_ms = 86400001;
        EXPECT(KAVREL_E_ARGUMENT, kavrel_engine_write_int(e, "level", ints, 1, &o, clock_ns, &id));
        o.deadline_ms = 0;
        EXPECT(KAVREL_E_ARGUMENT, kavrel_engine_write_int(e, "level", ints, 1, &o, -1, &id));
        o.size = 4;
        EXPECT(KAVREL_E_LENGTH, kavrel_engine_write_int(e, "level", ints, 1, &o, clock_ns, &id));
    }

    /* A controller that stops answering: retried, then given up. */
    {
        int i;
        /* One request goes out three times: the first attempt and two retries. */
        for (i = 0; i < 3; ++i) exchange(e, 1);
        stats.size = sizeof stats;
        EXPECT(KAVREL_OK, kavrel_engine_statistics(e, &stats));
        CHECK(stats.timeouts == 3 && stats.given_up == 1 && stats.retried == 2, "3 time-outs: 2 retries, 1 give-up");
        /* The three done are level, temperature and name; the one refused is counter. Values
           turned down with KAVREL_E_VALUE never became writes and are not counted. */
        CHECK(stats.writes_done == 3 && stats.writes_refused == 1 && stats.writes_expired == 0,
              "the statistics count the writes");
    }
    EXPECT(KAVREL_OK, kavrel_engine_end(e));
    /* The read still succeeds and gives the last value, so a caller has to look at the quality and
       not just at the result code. */
    EXPECT(KAVREL_OK, kavrel_engine_read_int(e, "offset", ints, 4, &count, &info));
    CHECK(info.quality == KAVREL_QUALITY_BAD && info.reason == KAVREL_REASON_LINK_DOWN,
          "a value after the run is bad: nothing polls it");
    EXPECT(KAVREL_E_STATE, kavrel_engine_end(e));
    EXPECT(KAVREL_OK, kavrel_engine_free(e));
    /* A freed handle is recognised and refused, both by a second free and by a read. */
    EXPECT(KAVREL_E_HANDLE, kavrel_engine_free(e));
    EXPECT(KAVREL_E_HANDLE, kavrel_engine_read_int(e, "level", ints, 4, &count, NULL));
}

/* Returns -1 when the report cannot be had, and then leaves *sent as it was. */
static int64_t outcome_of(kavrel_engine* e, int64_t id, int32_t* sent) {
    kavrel_report r;
    r.size = sizeof r;
    if (kavrel_engine_report(e, id, &r) != KAVREL_OK) return -1;
    *sent = r.sent;
    return r.outcome;
}

/* "Never read" is let through although the read fails, because its quality is still worth
   checking. Other failures give -1 and leave *reason unchanged. There is room for one value, so it
   suits tags of one element. */
static int32_t quality_of(kavrel_engine* e, const char* label, int32_t* reason) {
    kavrel_value_info info;
    int64_t v;
    int32_t n;
    info.size = sizeof info;
    if (kavrel_engine_read_int(e, label, &v, 1, &n, &info) != KAVREL_OK && info.reason != KAVREL_REASON_NEVER_READ)
        return -1;
    *reason = info.reason;
    return info.quality;
}

/* Write deadlines on the caller's clock, the quality that follows the link's phase, the
 * silence that tells a lost link, and the reply time-out, fixed and adaptive. */
static void deadlines_and_liveness(void) {
    /* Uses three engines in turn: one for write deadlines, link phases and silence, one that never
       gets a reply, and one with the adaptive time-out. */
    kavrel_engine* e = NULL;
    kavrel_settings s;
    kavrel_tag t;
    kavrel_write_options o;
    kavrel_statistics stats;
    kavrel_request rq, again;
    kavrel_want want;
    int64_t ints[1], fallback, forever, brief, at, deadline = -1, timeout = 0;
    int32_t count = 0, silent = -1, sent = -1, reason = -1;
    int i;

    /* The test before this one left its values in area 12, and a later check expects 0 where the
       expired writes would have gone. */
    memset(image[12], 0, sizeof image[12]);
    /* Fills in the defaults first, so only the setting under test differs from them. */
    kavrel_settings_init(&s, sizeof s);
    s.write_deadline_ms = 500;
    EXPECT(KAVREL_OK, kavrel_engine_create(&s, &e));
    t = tag("a", 12, 0, 1, KAVREL_TYPE_U16, KAVREL_LOW_FIRST);
    EXPECT(KAVREL_OK, kavrel_engine_add_tag(e, &t, NULL));
    t = tag("b", 12, 1, 1, KAVREL_TYPE_U16, KAVREL_LOW_FIRST);
    EXPECT(KAVREL_OK, kavrel_engine_add_tag(e, &t, NULL));
    t = tag("c", 12, 2, 1, KAVREL_TYPE_U16, KAVREL_LOW_FIRST);
    EXPECT(KAVREL_OK, kavrel_engine_add_tag(e, &t, NULL));
    EXPECT(KAVREL_OK, kavrel_engine_begin(e));
    EXPECT(KAVREL_OK, kavrel_engine_link_phase(e, KAVREL_PHASE_UP));
    run(e, 2);
    CHECK(quality_of(e, "a", &reason) == KAVREL_QUALITY_GOOD && reason == KAVREL_REASON_NONE, "a is read: good");
    EXPECT(KAVREL_OK, kavrel_engine_reply_timeout_ns(e, &timeout));
    CHECK(timeout == 300000000, "an engine's reply time-out is fixed by default: 300 ms (reply_timeout_ms 0)");

    /* The settings' deadline (500 ms), a write's own (100 ms), and none. */
    at = clock_ns;
    /* All three writes are given the same time, so the deadlines to expect are exact sums from it. */
    ints[0] = 11;
    EXPECT(KAVREL_OK, kavrel_engine_write_int(e, "a", ints, 1, NULL, at, &fallback));
    o.size = sizeof o;
    o.first_element = 0;
    o.deadline_ms = 100;
    ints[0] = 22;
    EXPECT(KAVREL_OK, kavrel_engine_write_int(e, "b", ints, 1, &o, at, &brief));
    o.deadline_ms = KAVREL_DEADLINE_NONE;
    ints[0] = 33;
    EXPECT(KAVREL_OK, kavrel_engine_write_int(e, "c", ints, 1, &o, at, &forever));
    EXPECT(KAVREL_OK, kavrel_engine_next_deadline_ns(e, &deadline));
    CHECK(deadline == at + 100000000, "the earliest deadline: 100 ms after the write");
    /* 200 ms lies past the 100 ms deadline and before the 500 ms one. No exchange runs in between,
       so the expiry comes from this call alone. */
    clock_ns = at + 200000000;
    EXPECT(KAVREL_OK, kavrel_engine_expire(e, clock_ns));
    CHECK(outcome_of(e, brief, &sent) == KAVREL_OUTCOME_EXPIRED && !sent, "its own deadline passed: expired, not sent");
    CHECK(outcome_of(e, fallback, &sent) == KAVREL_OUTCOME_PENDING, "the settings' deadline has not");
    EXPECT(KAVREL_OK, kavrel_engine_next_deadline_ns(e, &deadline));
    CHECK(deadline == at + 500000000, "the next deadline: the settings' 500 ms");
    /* Now past 500 ms too. This time expire() is not called: the next() inside run() has to drop
       the write before it builds a request. */
    clock_ns = at + 600000000;
    run(e, 3);
    CHECK(outcome_of(e, fallback, &sent) == KAVREL_OUTCOME_EXPIRED && !sent, "next() expires what is past its deadline");
    CHECK(outcome_of(e, forever, &sent) == KAVREL_OUTCOME_DONE && sent, "a write without a deadline goes out");
    /* Bytes 0, 2 and 4 are the low bytes of a, b and c. As the frame for c carries the whole area,
       the zeros also show that the values 11 and 22 did not travel along with it. */
    CHECK(image[12][0] == 0 && image[12][2] == 0 && image[12][4] == 33,
          "the controller holds the write without a deadline and neither expired one");
    EXPECT(KAVREL_OK, kavrel_engine_next_deadline_ns(e, &deadline));
    /* The call succeeds with 0 when no write has a deadline left. */
    CHECK(deadline == 0, "no deadline waits");
    stats.size = sizeof stats;
    EXPECT(KAVREL_OK, kavrel_engine_statistics(e, &stats));
    CHECK(stats.writes_expired == 2 && stats.writes_done == 1, "the statistics count the expired writes");

    /* The link's phase: bad while down, uncertain once back until read again. */
    EXPECT(KAVREL_OK, kavrel_engine_link_phase(e, KAVREL_PHASE_DOWN));
    CHECK(quality_of(e, "a", &reason) == KAVREL_QUALITY_BAD && reason == KAVREL_REASON_LINK_DOWN, "bad, link down");
    EXPECT(KAVREL_OK, kavrel_engine_link_phase(e, KAVREL_PHASE_CONNECTING));
    CHECK(quality_of(e, "a", &reason) == KAVREL_QUALITY_BAD && reason == KAVREL_REASON_LINK_DOWN,
          "still bad while it reconnects");
    EXPECT(KAVREL_OK, kavrel_engine_link_phase(e, KAVREL_PHASE_UP));
    CHECK(quality_of(e, "a", &reason) == KAVREL_QUALITY_UNCERTAIN && reason == KAVREL_REASON_RECONNECTING,
          "uncertain once the link is back");
    /* The values date from before the break, so a fresh read is needed to make them good. */
    run(e, 2);
    CHECK(quality_of(e, "a", &reason) == KAVREL_QUALITY_GOOD, "good once read again");

    /* An exchange under way when the link goes is abandoned: its request goes out again. */
    rq.size = again.size = sizeof rq;
    EXPECT(KAVREL_OK, kavrel_engine_next(e, clock_ns, &rq));
    EXPECT(KAVREL_OK, kavrel_engine_link_phase(e, KAVREL_PHASE_DOWN));
    /* The request was taken but not yet sent when the link went down, so the engine no longer has
       an exchange to continue. */
    EXPECT(KAVREL_E_STATE, kavrel_engine_sent(e, clock_ns, &want));
    EXPECT(KAVREL_OK, kavrel_engine_link_phase(e, KAVREL_PHASE_UP));
    EXPECT(KAVREL_OK, kavrel_engine_next(e, clock_ns, &again));
    /* Compared byte for byte: the poll was neither lost nor replaced by the next one in turn. */
    CHECK(again.length == rq.length && memcmp(again.frame, rq.frame, (size_t)rq.length) == 0, "the same request again");
    EXPECT(KAVREL_OK, kavrel_engine_sent(e, clock_ns, &want));
    /* Ends this exchange so that nothing is pending, and the clock follows to the deadline so that
       time does not run backwards. */
    EXPECT(KAVREL_OK, kavrel_engine_timed_out(e, want.deadline_ns));
    clock_ns = want.deadline_ns;

    /* Silence: three requests in a row without a byte back (one more than the retries). */
    EXPECT(KAVREL_OK, kavrel_engine_link_phase(e, KAVREL_PHASE_DOWN));
    /* Going down and up again clears the count of silent requests; otherwise the time-out just
       above would count as the first of the three. */
    EXPECT(KAVREL_OK, kavrel_engine_link_phase(e, KAVREL_PHASE_UP));
    for (i = 0; i < 2; ++i) exchange(e, 1);
    EXPECT(KAVREL_OK, kavrel_engine_silent(e, &silent));
    CHECK(silent == 0, "two time-outs: not silent yet");
    exchange(e, 1);
    EXPECT(KAVREL_OK, kavrel_engine_silent(e, &silent));
    CHECK(silent == 1, "three: silent, the link is lost");
    EXPECT(KAVREL_OK, kavrel_engine_link_phase(e, KAVREL_PHASE_DOWN));
    CHECK(quality_of(e, "a", &reason) == KAVREL_QUALITY_BAD, "bad while down");
    EXPECT(KAVREL_OK, kavrel_engine_link_phase(e, KAVREL_PHASE_UP));
    EXPECT(KAVREL_OK, kavrel_engine_silent(e, &silent));
    CHECK(silent == 0, "a new connection starts afresh");
    /* After the earlier break the value was uncertain. Here three time-outs used up the attempts
       to read it, and that outcome outlasts the reconnection. */
    CHECK(quality_of(e, "a", &reason) == KAVREL_QUALITY_BAD && reason == KAVREL_REASON_GIVEN_UP,
          "its last read was given up: bad");
    EXPECT(KAVREL_OK, kavrel_engine_free(e));

    /* A tag whose every read was given up has no value, whatever the image holds. */
    kavrel_settings_init(&s, sizeof s);
    s.silent_after_timeouts = 0;
    EXPECT(KAVREL_OK, kavrel_engine_create(&s, &e));
    t = tag("a", 12, 0, 1, KAVREL_TYPE_U16, KAVREL_LOW_FIRST);
    EXPECT(KAVREL_OK, kavrel_engine_add_tag(e, &t, NULL));
    EXPECT(KAVREL_OK, kavrel_engine_begin(e));
    /* Six time-outs, twice what made the engine before this one silent. */
    for (i = 0; i < 6; ++i) exchange(e, 1);
    EXPECT(KAVREL_OK, kavrel_engine_silent(e, &silent));
    CHECK(silent == 0, "silent_after_timeouts 0: never silent");
    {
        kavrel_value_info info;
        info.size = sizeof info;
        EXPECT(KAVREL_E_NO_VALUE, kavrel_engine_read_int(e, "a", ints, 1, &count, &info));
        CHECK(info.quality == KAVREL_QUALITY_BAD && info.reason == KAVREL_REASON_NEVER_READ && info.read_time_ns == 0,
              "never read: no value, bad");
    }
    EXPECT(KAVREL_OK, kavrel_engine_free(e));

    /* The adaptive time-out: down to the floor on a fast line, doubled after a time-out. */
    kavrel_settings_init(&s, sizeof s);
    s.adaptive_timeout = 1;
    /* The floor that the time-out may not go below, however fast the replies are. */
    s.min_reply_timeout_ms = 5;
    EXPECT(KAVREL_OK, kavrel_engine_create(&s, &e));
    t = tag("a", 12, 0, 1, KAVREL_TYPE_U16, KAVREL_LOW_FIRST);
    EXPECT(KAVREL_OK, kavrel_engine_add_tag(e, &t, NULL));
    EXPECT(KAVREL_OK, kavrel_engine_reply_timeout_ns(e, &timeout));
    CHECK(timeout == 300000000, "before the run: the time-out it starts with, reply_timeout_ms");
    EXPECT(KAVREL_OK, kavrel_engine_begin(e));
    /* Each of these replies arrives 1 ms after its request, which gives the engine measurements to
       adapt to. */
    run(e, 20);
    EXPECT(KAVREL_OK, kavrel_engine_reply_timeout_ns(e, &timeout));
    CHECK(timeout == 5000000, "replies within 1 ms bring it down to the floor of 5 ms");
    rq.size = sizeof rq;
    EXPECT(KAVREL_OK, kavrel_engine_next(e, clock_ns, &rq));
    EXPECT(KAVREL_OK, kavrel_engine_sent(e, clock_ns, &want));
    /* The deadline handed out must use the adapted 5 ms, not the 300 ms it started from. */
    CHECK(want.deadline_ns == clock_ns + timeout, "the request waits that long");
    EXPECT(KAVREL_OK, kavrel_engine_timed_out(e, want.deadline_ns));
    clock_ns = want.deadline_ns;
    EXPECT(KAVREL_OK, kavrel_engine_reply_timeout_ns(e, &timeout));
    CHECK(timeout == 10000000, "doubled after the time-out");
    EXPECT(KAVREL_OK, kavrel_engine_free(e));
}

/* Calls out of turn and bad arguments: result codes, never a crash. */
static void bad_input(void) {
    kavrel_engine* e = NULL;
    /* A readable address that is not an engine, so a check for null alone would not catch it. */
    kavrel_engine* made_up = (kavrel_engine*)(void*)&failures;
    kavrel_settings s;
    kavrel_request rq;
    kavrel_want want;
    kavrel_report report;
    kavrel_tag t = tag("level", 12, 0, 1, KAVREL_TYPE_U16, KAVREL_LOW_FIRST);
    int64_t ints[2] = {1, 2}, id;
    int32_t count;
    uint8_t bytes[4] = {0};
    char label[300];
    int code;

    EXPECT(KAVREL_E_NULL, kavrel_engine_create(NULL, NULL));
    EXPECT(KAVREL_E_NULL, kavrel_settings_init(NULL, sizeof s));
    /* Too small a size and a negative one are both refused, so the caller's struct is not filled
       beyond what it declares. */
    EXPECT(KAVREL_E_LENGTH, kavrel_settings_init(&s, 8));
    EXPECT(KAVREL_E_LENGTH, kavrel_settings_init(&s, -1));
    EXPECT(KAVREL_OK, kavrel_settings_init(&s, sizeof s));
    /* 30 words are 60 bytes, more than the 58 of a block; 29 words fit exactly. Each bad setting
       is made good again before the next, so a refusal has one possible cause. */
    s.words_per_request = 30;
    EXPECT(KAVREL_E_SETTINGS, kavrel_engine_create(&s, &e));
    s.words_per_request = 29;
    s.frame_format = 7;
    EXPECT(KAVREL_E_SETTINGS, kavrel_engine_create(&s, &e));
    s.frame_format = KAVREL_FORMAT_DESCRIPTOR;
    s.reply_timeout_ms = -1;
    EXPECT(KAVREL_E_SETTINGS, kavrel_engine_create(&s, &e));
    s.reply_timeout_ms = 300;
    {
        /* Each new setting outside its range. */
        int32_t* const fields[] = {&s.write_deadline_ms, &s.write_deadline_ms, &s.adaptive_timeout, &s.adaptive_timeout,
                                   &s.min_reply_timeout_ms, &s.min_reply_timeout_ms, &s.silent_after_timeouts,
                                   &s.silent_after_timeouts, &s.stale_after_passes};
        /* Paired with fields by position: entry i is the bad value for field i, so both lists must
           grow together. 301 is one above the 300 that reply_timeout_ms has at this point. */
        const int32_t bad[] = {-1, 86400001, 2, -2, -1, 301, -2, 1002, -1};
        size_t i;
        for (i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
            const kavrel_settings keep = s;
            *fields[i] = bad[i];
            EXPECT(KAVREL_E_SETTINGS, kavrel_engine_create(&s, &e));
            /* The pointers in fields point into s itself, so copying the kept settings back
               repairs the field and leaves the pointers usable. */
            s = keep;
        }
    }
    s.size = 4;
    EXPECT(KAVREL_E_LENGTH, kavrel_engine_create(&s, &e));
    s.size = sizeof s;
    /* Success here also proves that the settings were fully restored after the refusals above. */
    EXPECT(KAVREL_OK, kavrel_engine_create(&s, &e));

    /* Handles: null, made up, of another kind. */
    EXPECT(KAVREL_E_HANDLE, kavrel_engine_begin(NULL));
    EXPECT(KAVREL_E_HANDLE, kavrel_engine_begin(made_up));
    /* An arbitrary number that may not be a readable address, so it must be refused without being
       followed. */
    EXPECT(KAVREL_E_HANDLE, kavrel_engine_free((kavrel_engine*)(uintptr_t)0x12345671));
    code = kavrel_link_start((kavrel_link*)(void*)e);
    CHECK(code == KAVREL_E_HANDLE || code == KAVREL_E_UNSUPPORTED, "an engine is no link (nor are links in kavrel.dll)");

    /* Tags. */
    EXPECT(KAVREL_E_NULL, kavrel_engine_add_tag(e, NULL, NULL));
    /* From here one field is spoilt at a time and put right before the next; otherwise an earlier
       fault would hide the one under test. */
    t.label = NULL;
    EXPECT(KAVREL_E_NULL, kavrel_engine_add_tag(e, &t, NULL));
    /* 299 characters and a closing 0. The same label is used again further down for a read. */
    memset(label, 'a', sizeof label - 1);
    label[sizeof label - 1] = 0;
    t.label = label;
    EXPECT(KAVREL_E_LENGTH, kavrel_engine_add_tag(e, &t, NULL));
    t.label = "";
    EXPECT(KAVREL_E_TAG, kavrel_engine_add_tag(e, &t, NULL));
    t.label = "bad\nlabel";
    EXPECT(KAVREL_E_TAG, kavrel_engine_add_tag(e, &t, NULL));
    t.label = "level";
    t.count = -1;
    EXPECT(KAVREL_E_TAG, kavrel_engine_add_tag(e, &t, NULL));
    t.count = 70000;
    EXPECT(KAVREL_E_TAG, kavrel_engine_add_tag(e, &t, NULL));
    t.count = 1;
    t.area = -1;
    EXPECT(KAVREL_E_TAG, kavrel_engine_add_tag(e, &t, NULL));
    t.area = 12;
    t.address = -3;
    EXPECT(KAVREL_E_TAG, kavrel_engine_add_tag(e, &t, NULL));
    t.address = 0;
    t.type = 42;
    EXPECT(KAVREL_E_TAG, kavrel_engine_add_tag(e, &t, NULL));
    t.type = KAVREL_TYPE_U16;
    t.word_order = 5;
    EXPECT(KAVREL_E_TAG, kavrel_engine_add_tag(e, &t, NULL));
    /* High word first is a valid order, as temperature shows, but a type of one word has no words
       to put in order. */
    t.word_order = KAVREL_HIGH_FIRST;
    EXPECT(KAVREL_E_TAG, kavrel_engine_add_tag(e, &t, NULL));
    t.word_order = KAVREL_LOW_FIRST;
    t.station = 300;
    EXPECT(KAVREL_E_TAG, kavrel_engine_add_tag(e, &t, NULL));
    t.station = 1;
    /* With every field repaired the same tag is accepted, so each refusal above was due to its own
       field. It becomes number 0, which makes 1 the first index out of range. */
    EXPECT(KAVREL_OK, kavrel_engine_add_tag(e, &t, NULL));
    EXPECT(KAVREL_E_ARGUMENT, kavrel_engine_tag(e, 1, &t));
    EXPECT(KAVREL_E_ARGUMENT, kavrel_engine_tag(e, -1, &t));
    EXPECT(KAVREL_E_NULL, kavrel_engine_tag(e, 0, NULL));
    EXPECT(KAVREL_E_NULL, kavrel_engine_tag_count(e, NULL));
    EXPECT(KAVREL_E_NULL, kavrel_engine_tag_index(e, NULL, &count));
    EXPECT(KAVREL_E_NULL, kavrel_engine_tag_index(e, "level", NULL));

    /* The exchange out of turn. */
    rq.size = sizeof rq;
    EXPECT(KAVREL_E_STATE, kavrel_engine_next(e, clock_ns, &rq));
    EXPECT(KAVREL_E_STATE, kavrel_engine_link_phase(e, KAVREL_PHASE_UP));
    EXPECT(KAVREL_OK, kavrel_engine_begin(e));
    /* The run has begun but no request has been handed out, so there is nothing to send, receive
       or time out. */
    EXPECT(KAVREL_E_STATE, kavrel_engine_sent(e, 1, &want));
    EXPECT(KAVREL_E_STATE, kavrel_engine_received(e, bytes, 4, 1, &want));
    EXPECT(KAVREL_E_STATE, kavrel_engine_timed_out(e, 1));
    EXPECT(KAVREL_E_NULL, kavrel_engine_next(e, clock_ns, NULL));
    rq.size = 3;
    EXPECT(KAVREL_E_LENGTH, kavrel_engine_next(e, clock_ns, &rq));
    rq.size = sizeof rq;
    EXPECT(KAVREL_OK, kavrel_engine_next(e, clock_ns, &rq));
    CHECK(rq.length > 0 && rq.expected_length > 0, "a request with its expected reply length");
    /* The request is handed out but not reported as sent, so reply bytes are still out of turn. */
    EXPECT(KAVREL_E_STATE, kavrel_engine_received(e, bytes, 4, 1, &want));
    EXPECT(KAVREL_E_LENGTH, kavrel_engine_discarded(e, -1));
    EXPECT(KAVREL_E_LENGTH, kavrel_engine_settled(e, bytes, -1, 1));
    EXPECT(KAVREL_E_NULL, kavrel_engine_settled(e, NULL, 4, 1));
    EXPECT(KAVREL_E_NULL, kavrel_engine_sent(e, 1, NULL));
    /* From here the engine waits for a reply: neither a second sent() nor a new next() is accepted
       until the exchange ends. */
    EXPECT(KAVREL_OK, kavrel_engine_sent(e, 1, &want));
    EXPECT(KAVREL_E_STATE, kavrel_engine_sent(e, 1, &want));
    EXPECT(KAVREL_E_STATE, kavrel_engine_next(e, clock_ns, &rq));
    EXPECT(KAVREL_E_LENGTH, kavrel_engine_received(e, bytes, -4, 2, &want));
    /* The buffer has 4 bytes, so the length has to be refused before a single byte is read. */
    EXPECT(KAVREL_E_LENGTH, kavrel_engine_received(e, bytes, 0x7FFFFFFF, 2, &want));
    EXPECT(KAVREL_E_NULL, kavrel_engine_received(e, NULL, 4, 2, &want));
    EXPECT(KAVREL_E_NULL, kavrel_engine_received(e, bytes, 4, 2, NULL));
    /* A null pointer is accepted when the length is 0, unlike the null with a length of 4 above. */
    EXPECT(KAVREL_OK, kavrel_engine_received(e, NULL, 0, 2, &want));
    /* Closes the exchange, so the reads and writes below start with nothing pending. */
    EXPECT(KAVREL_OK, kavrel_engine_timed_out(e, 3));

    /* Reads and writes. */
    EXPECT(KAVREL_E_NULL, kavrel_engine_read_int(e, NULL, ints, 2, &count, NULL));
    EXPECT(KAVREL_E_NULL, kavrel_engine_read_int(e, "level", NULL, 2, &count, NULL));
    EXPECT(KAVREL_E_NULL, kavrel_engine_read_int(e, "level", ints, 2, NULL, NULL));
    EXPECT(KAVREL_E_LENGTH, kavrel_engine_read_int(e, "level", ints, -2, &count, NULL));
    /* A label that is too long is a length error here as well, not an unknown tag. */
    EXPECT(KAVREL_E_LENGTH, kavrel_engine_read_int(e, label, ints, 2, &count, NULL));
    EXPECT(KAVREL_E_NULL, kavrel_engine_write_int(e, "level", ints, 1, NULL, clock_ns, NULL));
    EXPECT(KAVREL_E_NULL, kavrel_engine_write_int(e, "level", NULL, 1, NULL, clock_ns, &id));
    EXPECT(KAVREL_E_LENGTH, kavrel_engine_write_int(e, "level", ints, -1, NULL, clock_ns, &id));
    /* ints has two elements; the count must be refused before the array is read. */
    EXPECT(KAVREL_E_LENGTH, kavrel_engine_write_int(e, "level", ints, 0x7FFFFFFF, NULL, clock_ns, &id));
    /* level is a u16 and takes no text, but the null pointer is reported before the type is
       considered. */
    EXPECT(KAVREL_E_NULL, kavrel_engine_write_text(e, "level", NULL, 3, NULL, clock_ns, &id));
    /* A length of -1 takes the text up to its closing 0, as with "Valve" earlier; other negative
       lengths are errors. */
    EXPECT(KAVREL_E_LENGTH, kavrel_engine_write_text(e, "level", "abc", -7, NULL, clock_ns, &id));
    EXPECT(KAVREL_E_LENGTH, kavrel_engine_write_bytes(e, "level", bytes, -2, NULL, clock_ns, &id));
    EXPECT(KAVREL_E_NULL, kavrel_engine_write_bytes(e, "level", NULL, 2, NULL, clock_ns, &id));
    {
        kavrel_write_options o;
        o.size = sizeof o;
        o.deadline_ms = 0;
        /* The tag's only element is number 0, so 1 is past its end and -1 before its start. */
        o.first_element = 1;
        EXPECT(KAVREL_E_VALUE, kavrel_engine_write_int(e, "level", ints, 1, &o, clock_ns, &id));
        o.first_element = -1;
        EXPECT(KAVREL_E_VALUE, kavrel_engine_write_int(e, "level", ints, 1, &o, clock_ns, &id));
    }
    EXPECT(KAVREL_E_NULL, kavrel_engine_report(e, 1, NULL));
    report.size = 0;
    EXPECT(KAVREL_E_LENGTH, kavrel_engine_next_report(e, &report));
    EXPECT(KAVREL_E_NULL, kavrel_engine_statistics(e, NULL));
    EXPECT(KAVREL_E_NULL, kavrel_engine_work_queued(e, NULL));
    EXPECT(KAVREL_E_NULL, kavrel_engine_silent(e, NULL));
    EXPECT(KAVREL_E_NULL, kavrel_engine_reply_timeout_ns(e, NULL));
    EXPECT(KAVREL_E_NULL, kavrel_engine_next_deadline_ns(e, NULL));
    EXPECT(KAVREL_E_ARGUMENT, kavrel_engine_expire(e, -5));
    /* A time of 2^62 + 1 still fits the 64-bit type, yet it is refused as an argument. */
    EXPECT(KAVREL_E_ARGUMENT, kavrel_engine_next(e, ((int64_t)1 << 62) + 1, &rq));
    EXPECT(KAVREL_E_ARGUMENT, kavrel_engine_link_phase(e, 0));
    EXPECT(KAVREL_E_ARGUMENT, kavrel_engine_link_phase(e, 4));
    EXPECT(KAVREL_E_HANDLE, kavrel_engine_link_phase(made_up, KAVREL_PHASE_UP));
    EXPECT(KAVREL_OK, kavrel_engine_free(e));

    /* Every result code has a text of its own. */
    for (code = KAVREL_LAST_ERROR; code <= KAVREL_NOTHING; ++code) {
        /* The codes are consecutive numbers from KAVREL_LAST_ERROR up to KAVREL_NOTHING, KAVREL_OK
           among them, so a code added in between is tested without a change here. */
        const char* text = kavrel_result_text(code);
        char what[80];
        sprintf(what, "result code %d has a text: %s", code, text);
        CHECK(text != NULL && strcmp(text, "unknown result code") != 0 && strlen(text) > 3, what);
    }
    CHECK(strcmp(kavrel_result_text(-999), "unknown result code") == 0, "a number that is no code says so");
    CHECK(strcmp(kavrel_result_text(KAVREL_E_VALUE), kavrel_result_text(KAVREL_E_REFUSED)) != 0, "texts differ");
    CHECK(strcmp(kavrel_version(), KAVREL_EXPECTED_VERSION) == 0, "the version");
    /* The result is ignored on purpose: the call is made for the error text it leaves behind,
       which the next check reads. */
    kavrel_engine_begin(NULL);
    CHECK(strlen(kavrel_last_error()) > 0, "a failed call leaves its details");
    EXPECT(KAVREL_OK, kavrel_settings_init(&s, sizeof s));
    /* Must directly follow a successful call, since any failing call in between would leave a new
       text. */
    CHECK(strlen(kavrel_last_error()) == 0, "a call that succeeds clears them");
}

/* The clock and the controller's image carry over from one test to the next, while each test
   creates and frees its own engines. */
int main(void) {
    values_and_writes();
    deadlines_and_liveness();
    bad_input();
    return finish();
}
