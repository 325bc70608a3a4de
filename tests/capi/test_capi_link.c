/* Links of the C interface as a C program uses them (compiled as C99): a link to the
 * simulator in this process with the sample tags, its state and tag events, a write and its
 * one report, refused values, a bad tag file with its line, tags given one by one, a link that
 * cannot connect, bad handles, and no thread of the library's left after kavrel_link_free(). */
#define _POSIX_C_SOURCE 200809L
#include "check.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Splits the time because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000
   ns. A signal can end the sleep early, and the rest is not slept; the callers poll in loops, so a
   short pause only costs them a round. */
static void pause_ms(int ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (long)(ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}

/* Declared ahead because threads_settled() calls it before its definition. */
static int threads(void);

/* The threads of this process once those that end have ended (a thread that is joined may show
 * for a moment while it exits), within a second. */
static int threads_settled(int expected) {
    /* Up to 100 sleeps of 10 ms, ending as soon as the count matches. The last count is returned
       whether it matched or not, so the caller has to compare it. */
    int i, n = threads();
    for (i = 0; i < 100 && n != expected; ++i) {
        struct timespec t = {0, 10000000L};
        nanosleep(&t, NULL);
        n = threads();
    }
    return n;
}

/* Linux lists one directory per thread of the process in /proc/self/task, so the entries other
   than "." and ".." are the count. If the directory cannot be opened the result is -1, both before
   and during the link, and the check that a link adds a thread then fails. */
static int threads(void) {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    struct dirent* e;
    if (!d) return -1;
    while ((e = readdir(d)) != NULL)
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

/* Waits for an event of `kind` (and, for KAVREL_EVENT_REPORT, of write `id`; for
 * KAVREL_EVENT_STATE, of `state`) for up to 10 s. */
static int wait_for(kavrel_link* link, int kind, int64_t id, int state, kavrel_event* event) {
    /* A hundred waits of up to 100 ms each. An event that does not match uses up a round as well
       and is thrown away, so a caller expecting several events must wait for them in the order
       they arrive. */
    int i;
    for (i = 0; i < 100; ++i) {
        /* Set again in each round, as the same struct is handed back to the library and must state
           its size on every call. */
        event->size = sizeof *event;
        if (kavrel_link_wait_event(link, event, 100) != KAVREL_OK) continue;
        if (event->kind != kind) continue;
        if (kind == KAVREL_EVENT_REPORT && event->report.id != id) continue;
        if (kind == KAVREL_EVENT_STATE && event->state != state) continue;
        return 1;
    }
    return 0;
}

/* Makes a simulator link that is not yet started; the caller frees it. With a NULL tag_file the
   link has no tags until they are added. The result code goes out through `code`, and link starts
   as NULL so that a failed creation can be told by the returned pointer. */
static kavrel_link* simulated(const char* tag_file, int* code) {
    kavrel_link_config c;
    kavrel_link* link = NULL;
    kavrel_link_config_init(&c, sizeof c);
    c.kind = KAVREL_LINK_SIMULATOR;
    c.tag_file = tag_file;
    c.pass_pause_ms = 10;
    *code = kavrel_link_create(NULL, &c, &link);
    return link;
}

static void sample_tags(void) {
    /* Counted before the link is created below, as the baseline for both thread checks: more
       threads while the link runs, the same number once it is freed. */
    const int before = threads();
    kavrel_event event;
    kavrel_value_info info;
    kavrel_statistics stats;
    kavrel_report report;
    int64_t value[4], id = -1;
    int32_t count = 0, state = -1;
    char reason[128];
    int code, i, got = 0;
    kavrel_link* link = simulated(KAVREL_SAMPLE_TAGS, &code);

    info.size = sizeof info;
    EXPECT(KAVREL_OK, code);
    EXPECT(KAVREL_OK, kavrel_link_tag_count(link, &count));
    CHECK(count == 8, "the sample's eight tags of station 1");
    EXPECT(KAVREL_OK, kavrel_link_state(link, &state, reason, sizeof reason));
    CHECK(state == KAVREL_STATE_STOPPED, "stopped before the start");
    /* The call fails but still fills info, which is how a caller learns why there is no value. */
    EXPECT(KAVREL_E_NO_VALUE, kavrel_link_read_int(link, "station_id", value, 4, &count, &info));
    CHECK(info.quality == KAVREL_QUALITY_BAD && info.reason == KAVREL_REASON_NEVER_READ, "no value before the start");

    EXPECT(KAVREL_OK, kavrel_link_start(link));
    EXPECT(KAVREL_E_STATE, kavrel_link_start(link));
    CHECK(wait_for(link, KAVREL_EVENT_STATE, 0, KAVREL_STATE_UP, &event), "the link comes up");
    CHECK(strstr(event.text, "simulator") != NULL, "and names itself");
    /* Takes events until one names station_id in its text; state events and other tags' changes
       are dropped on the way. */
    for (i = 0; i < 100 && !got; ++i) {
        event.size = sizeof event;
        if (kavrel_link_wait_event(link, &event, 100) == KAVREL_OK && event.kind == KAVREL_EVENT_TAG &&
            strcmp(event.text, "station_id") == 0)
            got = 1;
    }
    CHECK(got && event.status == 1, "station_id changes, with status 1");
    EXPECT(KAVREL_OK, kavrel_link_read_int(link, "station_id", value, 4, &count, &info));
    CHECK(count == 1 && value[0] == 1, "station_id reads 1");
    /* The bound is 1.6e18 ns since 1970, a moment in 2020, and it fits in 64 bits. A clock that
       counts from boot would stay far below it. */
    CHECK(info.quality == KAVREL_QUALITY_GOOD && info.reason == KAVREL_REASON_NONE &&
              info.read_time_ns > 1600000000LL * 1000000000LL,
          "good, read at a wall-clock time");

    value[0] = 1234;
    /* The OK only says that the write was accepted. Its outcome comes later in a report, and id is
       what ties the two together. */
    EXPECT(KAVREL_OK, kavrel_link_write_int(link, "setpoint", value, 1, NULL, &id));
    CHECK(wait_for(link, KAVREL_EVENT_REPORT, id, 0, &event), "the write's report comes as an event");
    CHECK(event.report.outcome == KAVREL_OUTCOME_DONE && event.report.code == 1 && event.report.sent,
          "done, code 1, sent");
    report.size = sizeof report;
    /* Taking the event off the queue does not remove the report; the equal sequence shows that
       both are the same one. */
    EXPECT(KAVREL_OK, kavrel_link_report(link, id, &report));
    CHECK(report.outcome == KAVREL_OUTCOME_DONE && report.sequence == event.report.sequence, "the same report by id");
    for (i = 0; i < 100; ++i) {
        if (kavrel_link_read_int(link, "setpoint", value, 4, &count, NULL) == KAVREL_OK && value[0] == 1234) break;
        pause_ms(10);
    }
    CHECK(value[0] == 1234, "setpoint reads back 1234");
    value[0] = 1; value[1] = 2; value[2] = 3;
    EXPECT(KAVREL_OK, kavrel_link_write_int(link, "recipe", value, 3, NULL, &id));
    CHECK(wait_for(link, KAVREL_EVENT_REPORT, id, 0, &event) && event.report.outcome == KAVREL_OUTCOME_DONE,
          "a write of three words is done");

    /* A u16 ends at 65535. id is reset first so that the check can see that this refusal hands out
       no id. */
    value[0] = 70000;
    id = -1;
    EXPECT(KAVREL_E_VALUE, kavrel_link_write_int(link, "setpoint", value, 1, NULL, &id));
    CHECK(id == -1 && strstr(kavrel_last_error(), "does not fit u16") != NULL, "70000 is refused for u16, and why");
    /* 5 is a value that passes, so this refusal is of another sort: the write gets an id and a
       report, and is counted in the statistics. */
    value[0] = 5;
    EXPECT(KAVREL_E_REFUSED, kavrel_link_write_int(link, "counter", value, 1, NULL, &id));
    CHECK(id > 0, "a write to area 2 has its id");
    CHECK(wait_for(link, KAVREL_EVENT_REPORT, id, 0, &event) && event.report.outcome == KAVREL_OUTCOME_REFUSED &&
              event.report.refusal == KAVREL_REFUSAL_UNWRITABLE_AREA,
          "and its refused report");
    EXPECT(KAVREL_E_TYPE, kavrel_link_write_text(link, "setpoint", "x", -1, NULL, &id));
    EXPECT(KAVREL_E_UNKNOWN_TAG, kavrel_link_write_int(link, "nothing", value, 1, NULL, &id));

    stats.size = sizeof stats;
    EXPECT(KAVREL_OK, kavrel_link_statistics(link, &stats));
    /* Has to come before the stop and restart below, while the link has connected just once. The
       writes done are setpoint and recipe, the refused one is counter; 70000, the text and the
       unknown tag were turned down without being counted. */
    CHECK(stats.exchanges > 0 && stats.good == stats.exchanges && stats.connects == 1, "the link's statistics");
    CHECK(stats.writes_done == 2 && stats.writes_refused == 1, "count its writes");
    CHECK(threads() > before, "the link runs a thread of its own");

    EXPECT(KAVREL_OK, kavrel_link_stop(link));
    CHECK(wait_for(link, KAVREL_EVENT_STATE, 0, KAVREL_STATE_STOPPED, &event), "stopped");
    /* Unlike the read before the first start, this one succeeds: the last value is kept, and only
       its quality and reason tell that it is no longer current. */
    EXPECT(KAVREL_OK, kavrel_link_read_int(link, "setpoint", value, 4, &count, &info));
    CHECK(value[0] == 1234 && info.quality == KAVREL_QUALITY_BAD && info.reason == KAVREL_REASON_LINK_DOWN,
          "a value of a stopped link is bad: link down");
    EXPECT(KAVREL_OK, kavrel_link_start(link));
    CHECK(wait_for(link, KAVREL_EVENT_STATE, 0, KAVREL_STATE_UP, &event), "started again");
    for (i = 0; i < 100; ++i) {
        if (kavrel_link_read_int(link, "setpoint", value, 4, &count, &info) == KAVREL_OK) break;
        pause_ms(10);
    }
    CHECK(value[0] == 1234, "the same simulator holds the value written");
    if (value[0] != 1234) printf("read %lld\n", (long long)value[0]);
    EXPECT(KAVREL_OK, kavrel_link_free(link));
    CHECK(threads_settled(before) == before, "no thread of the link's is left");
    /* The freed pointer serves only as a dead handle here: the library has to recognise it as
       such, for a second free too. */
    EXPECT(KAVREL_E_HANDLE, kavrel_link_start(link));
    EXPECT(KAVREL_E_HANDLE, kavrel_link_free(link));
}

static void tags_and_faults(void) {
    /* An array and not a pointer to a literal, because mkstemp() writes the final name over the
       X's. */
    char path[] = "/tmp/kavrel-capi-XXXXXX";
    const int fd = mkstemp(path);
    const char bad[] = "good 12 1 0 1\nbad 12 1 zero 1\n";
    kavrel_link_config c;
    kavrel_link* link = NULL;
    kavrel_tag t;
    kavrel_event event;
    int64_t value[2];
    int32_t count;
    int code;

    CHECK(fd >= 0 && write(fd, bad, sizeof bad - 1) == (ssize_t)(sizeof bad - 1), "a tag file written");
    close(fd);
    link = simulated(path, &code);
    EXPECT(KAVREL_E_TAG_FILE, code);
    CHECK(link == NULL, "no link made");
    CHECK(strstr(kavrel_last_error(), ":2:") != NULL, "the error names the line");
    /* The file must stay until the link creation above has read it. */
    unlink(path);
    link = simulated("/nonexistent/tags.txt", &code);
    EXPECT(KAVREL_E_TAG_FILE, code);

    /* Tags one by one, in the addressed model. */
    link = simulated(NULL, &code);
    EXPECT(KAVREL_OK, code);
    t.label = "level";
    t.area = 12;
    t.station = 1;
    t.address = 40;
    t.count = 2;
    t.type = KAVREL_TYPE_I32;
    t.word_order = KAVREL_HIGH_FIRST;
    EXPECT(KAVREL_OK, kavrel_link_add_tag(link, &t));
    /* Adding the same tag twice is refused. The tag "far" below is accepted although address 80 is
       out of reach for block frames, since addresses are held against the frame format only at the
       start. */
    EXPECT(KAVREL_E_TAG, kavrel_link_add_tag(link, &t));
    t.label = "far";
    t.address = 80;
    t.count = 1;
    t.type = KAVREL_TYPE_DEFAULT;
    t.word_order = KAVREL_LOW_FIRST;
    EXPECT(KAVREL_OK, kavrel_link_add_tag(link, &t));
    /* Block frames carry words 0 to 28: the start says which tag does not fit. */
    EXPECT(KAVREL_E_TAG, kavrel_link_start(link));
    CHECK(strstr(kavrel_last_error(), "level") != NULL, "the tag beyond block frames is named");
    EXPECT(KAVREL_OK, kavrel_link_free(link));
    {
        kavrel_settings s;
        kavrel_settings_init(&s, sizeof s);
        /* Descriptor frames reach address 40, so the tag that stopped the start above is accepted
           here. */
        s.frame_format = KAVREL_FORMAT_DESCRIPTOR;
        kavrel_link_config_init(&c, sizeof c);
        c.kind = KAVREL_LINK_SIMULATOR;
        c.pass_pause_ms = 10;
        EXPECT(KAVREL_OK, kavrel_link_create(&s, &c, &link));
        t.label = "level";
        t.address = 40;
        t.count = 2;
        t.type = KAVREL_TYPE_I32;
        EXPECT(KAVREL_OK, kavrel_link_add_tag(link, &t));
        EXPECT(KAVREL_OK, kavrel_link_start(link));
        /* The tag is also a duplicate, which would give KAVREL_E_TAG; the running link is reported
           first. */
        EXPECT(KAVREL_E_STATE, kavrel_link_add_tag(link, &t));
        /* Needs both words of the tag: as an i32 it is 0xFFFE7960, the words 0xFFFE and 0x7960.
           The write passes a count of 1 because it counts values, not words. */
        value[0] = -100000;
        {
            int64_t id = 0;
            EXPECT(KAVREL_OK, kavrel_link_write_int(link, "level", value, 1, NULL, &id));
            CHECK(wait_for(link, KAVREL_EVENT_REPORT, id, 0, &event) && event.report.outcome == KAVREL_OUTCOME_DONE,
                  "an i32 written with descriptor frames");
        }
        /* Cleared so that the number just written cannot pass for one read back. code is only the
           loop counter from here on. */
        value[0] = 0;
        for (code = 0; code < 100; ++code) {
            if (kavrel_link_read_int(link, "level", value, 2, &count, NULL) == KAVREL_OK && value[0] == -100000) break;
            pause_ms(10);
        }
        CHECK(value[0] == -100000, "reads back -100000, high word first");
        EXPECT(KAVREL_OK, kavrel_link_free(link));
    }

    /* A port where nothing listens: down, with the reason, and reopened after a back-off. */
    kavrel_link_config_init(&c, sizeof c);
    c.port = 1;
    /* A short back-off, so that a second failed attempt falls well within the ten seconds of
       wait_for(). */
    c.reconnect_min_ms = 20;
    c.reconnect_max_ms = 40;
    EXPECT(KAVREL_OK, kavrel_link_create(NULL, &c, &link));
    EXPECT(KAVREL_OK, kavrel_link_start(link));
    CHECK(wait_for(link, KAVREL_EVENT_STATE, 0, KAVREL_STATE_DOWN, &event) && strstr(event.text, "127.0.0.1:1") != NULL,
          "down, naming where it could not connect");
    /* The first wait consumed its event, so this one can only be met by a further attempt. */
    CHECK(wait_for(link, KAVREL_EVENT_STATE, 0, KAVREL_STATE_DOWN, &event), "and down again after the next attempt");
    EXPECT(KAVREL_OK, kavrel_link_free(link));

    /* Configurations refused. */
    EXPECT(KAVREL_E_NULL, kavrel_link_create(NULL, NULL, &link));
    EXPECT(KAVREL_E_NULL, kavrel_link_create(NULL, &c, NULL));
    /* From here each case spoils one field and first puts right the one before. Otherwise the
       earlier fault could cause the refusal and the new one would go untested. */
    c.port = 0;
    EXPECT(KAVREL_E_SETTINGS, kavrel_link_create(NULL, &c, &link));
    c.port = 5020;
    c.kind = 9;
    EXPECT(KAVREL_E_SETTINGS, kavrel_link_create(NULL, &c, &link));
    c.kind = KAVREL_LINK_SERIAL;
    c.device = NULL;
    EXPECT(KAVREL_E_SETTINGS, kavrel_link_create(NULL, &c, &link));
    c.device = "/dev/null";
    c.parity = 9;
    EXPECT(KAVREL_E_SETTINGS, kavrel_link_create(NULL, &c, &link));
    c.kind = KAVREL_LINK_TCP;
    c.parity = 0;
    c.pass_pause_ms = -1;
    EXPECT(KAVREL_E_SETTINGS, kavrel_link_create(NULL, &c, &link));
    c.pass_pause_ms = 10;
    c.event_capacity = 3;
    EXPECT(KAVREL_E_SETTINGS, kavrel_link_create(NULL, &c, &link));
    c.event_capacity = 1000;
    c.size = 8;
    EXPECT(KAVREL_E_LENGTH, kavrel_link_create(NULL, &c, &link));
    c.size = sizeof c;
    c.kind = KAVREL_LINK_SIMULATOR;
    /* The creation accepts this text and the start fails on it. A link whose start failed still
       belongs to the caller and has to be freed. */
    c.simulator_faults = "drop=2";
    EXPECT(KAVREL_OK, kavrel_link_create(NULL, &c, &link));
    EXPECT(KAVREL_E_LINK, kavrel_link_start(link));
    EXPECT(KAVREL_OK, kavrel_link_free(link));
    EXPECT(KAVREL_E_NULL, kavrel_link_config_init(NULL, sizeof c));
    EXPECT(KAVREL_E_LENGTH, kavrel_link_config_init(&c, 3));
    /* Both the size and the handle are wrong, and the handle is what gets reported. A NULL link
       counts as a bad handle, not as KAVREL_E_NULL. */
    event.size = 2;
    EXPECT(KAVREL_E_HANDLE, kavrel_link_next_event(NULL, &event));
    /* An address that no creation returned; the library must reject it without reading through it. */
    EXPECT(KAVREL_E_HANDLE, kavrel_link_wait_event((kavrel_link*)(uintptr_t)0x5551, &event, 10));
}

/* A caller that does not drain: at most event_capacity events wait, then one that counts the rest,
 * in its place; every write's report stays there by id. */
static void full_queue(void) {
    kavrel_link_config c;
    kavrel_link* link = NULL;
    kavrel_event event;
    kavrel_report report;
    int64_t value = 7, ids[40];
    int i, events = 0, lost_at = -1, after = 0, done = 0;
    int64_t lost = 0;
    kavrel_link_config_init(&c, sizeof c);
    c.kind = KAVREL_LINK_SIMULATOR;
    c.tag_file = KAVREL_SAMPLE_TAGS;
    /* With no pause between passes and room for 16 events, the reports of 40 writes alone overflow
       the queue. */
    c.pass_pause_ms = 0;
    c.event_capacity = 16;
    EXPECT(KAVREL_OK, kavrel_link_create(NULL, &c, &link));
    EXPECT(KAVREL_OK, kavrel_link_start(link));
    for (i = 0; i < 40; ++i) {
        value = i;
        kavrel_link_write_int(link, "setpoint", &value, 1, NULL, &ids[i]);
    }
    /* Counts afresh in each round, as outcomes still pending may have become final. It asks by id
       and leaves the event queue untouched, so the queue stays full until the loop below. */
    for (i = 0; i < 500 && done < 40; ++i) {
        int k;
        pause_ms(10);
        for (done = 0, k = 0; k < 40; ++k) {
            report.size = sizeof report;
            if (kavrel_link_report(link, ids[k], &report) == KAVREL_OK && report.outcome != KAVREL_OUTCOME_PENDING) ++done;
        }
    }
    CHECK(done == 40, "every write has its final report by id");
    /* Ends when no event is waiting. The link is still running and may add events meanwhile, hence
       the limit of 1000. */
    for (;;) {
        event.size = sizeof event;
        if (kavrel_link_next_event(link, &event) != KAVREL_OK) break;
        /* lost_at is an index from zero: sixteen kept events take 0 to 15, so the count of the
           lost ones stands at 16. */
        if (event.kind == KAVREL_EVENT_LOST) {
            lost_at = events;
            lost += event.lost;
        } else if (lost_at >= 0) {
            ++after;
        }
        ++events;
        if (events > 1000) break;
    }
    CHECK(lost_at == 16 && lost > 0, "sixteen events wait, then the count of those not kept");
    EXPECT(KAVREL_OK, kavrel_link_free(link));
    (void)after;
}

/* Write deadlines while the link cannot be opened: the settings' and a write's own end
 * expired, never sent; one without a deadline waits, and is dropped when the link stops. */
static void deadlines(void) {
    kavrel_settings s;
    kavrel_link_config c;
    kavrel_link* link = NULL;
    kavrel_write_options o;
    kavrel_event event;
    kavrel_report report;
    kavrel_statistics stats;
    kavrel_tag t;
    int64_t value = 5, fallback = 0, brief = 0, forever = 0;

    kavrel_settings_init(&s, sizeof s);
    /* Applies to writes given no options of their own, here the one whose id goes to fallback. */
    s.write_deadline_ms = 300;
    kavrel_link_config_init(&c, sizeof c);
    /* Nothing is expected to listen on port 1, so the writes stay queued and only their deadlines
       or the stop can end them. */
    c.port = 1;
    c.reconnect_min_ms = 20;
    c.reconnect_max_ms = 40;
    EXPECT(KAVREL_OK, kavrel_link_create(&s, &c, &link));
    t.label = "setpoint";
    t.area = 12;
    t.station = 1;
    t.address = 0;
    t.count = 1;
    t.type = KAVREL_TYPE_DEFAULT;
    t.word_order = KAVREL_LOW_FIRST;
    EXPECT(KAVREL_OK, kavrel_link_add_tag(link, &t));
    EXPECT(KAVREL_OK, kavrel_link_start(link));
    EXPECT(KAVREL_OK, kavrel_link_write_int(link, "setpoint", &value, 1, NULL, &fallback));
    memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.deadline_ms = 50;
    EXPECT(KAVREL_OK, kavrel_link_write_int(link, "setpoint", &value, 1, &o, &brief));
    o.deadline_ms = KAVREL_DEADLINE_NONE;
    value = 6;
    EXPECT(KAVREL_OK, kavrel_link_write_int(link, "setpoint", &value, 1, &o, &forever));
    /* Queued second but due first, at 50 ms against 300. Waiting for fallback first would throw
       this report away, as wait_for() drops what does not match. */
    CHECK(wait_for(link, KAVREL_EVENT_REPORT, brief, 0, &event) && event.report.outcome == KAVREL_OUTCOME_EXPIRED &&
              !event.report.sent,
          "a write's own deadline of 50 ms: expired, never sent");
    CHECK(wait_for(link, KAVREL_EVENT_REPORT, fallback, 0, &event) && event.report.outcome == KAVREL_OUTCOME_EXPIRED,
          "the settings' deadline of 300 ms: expired");
    report.size = sizeof report;
    EXPECT(KAVREL_OK, kavrel_link_report(link, forever, &report));
    CHECK(report.outcome == KAVREL_OUTCOME_PENDING, "a write without a deadline still waits");
    stats.size = sizeof stats;
    EXPECT(KAVREL_OK, kavrel_link_statistics(link, &stats));
    CHECK(stats.writes_expired == 2, "the statistics count two expired writes");
    EXPECT(KAVREL_OK, kavrel_link_stop(link));
    /* Asked for right after the stop, without polling: the stop must have settled the waiting
       writes by the time it returns. */
    EXPECT(KAVREL_OK, kavrel_link_report(link, forever, &report));
    CHECK(report.outcome == KAVREL_OUTCOME_DROPPED && report.drop_cause == KAVREL_DROP_STOPPED, "dropped by the stop");
    /* The link is stopped by now, yet the answer is about the argument: a negative deadline other
       than KAVREL_DEADLINE_NONE is refused. */
    o.deadline_ms = -2;
    EXPECT(KAVREL_E_ARGUMENT, kavrel_link_write_int(link, "setpoint", &value, 1, &o, &forever));
    EXPECT(KAVREL_OK, kavrel_link_free(link));
    s.stale_after_passes = -1;
    EXPECT(KAVREL_E_SETTINGS, kavrel_link_create(&s, &c, &link));
}

/* Each test creates and frees its own links, so none relies on what another left behind. The value
   of finish() becomes the exit status. */
int main(void) {
    sample_tags();
    full_queue();
    deadlines();
    tags_and_faults();
    return finish();
}
