/* A C host on the C interface (kavrel.h): polls the sample tags through a link (to the
 * simulator in this process, or to HOST PORT over TCP), writes the setpoint, prints each event
 * as it comes and the values in their types at the end.
 *
 *     kavrel-c-example [HOST PORT [TAGFILE]]
 */
#include "kavrel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* const states[] = {"stopped", "connecting", "up", "down"};
static const char* const outcomes[] = {"pending", "done", "replaced", "given up", "dropped", "refused", "expired"};
static const char* const qualities[] = {"?", "good", "uncertain", "bad"};
static const char* const reasons[] = {"", "never read", "given up", "link down", "reconnecting", "stale"};

static int fail(const char* what, int code) {
    fprintf(stderr, "%s: %s: %s\n", what, kavrel_result_text(code), kavrel_last_error());
    return 1;
}

int main(int argc, char** argv) {
    kavrel_link_config config;
    kavrel_link* link = NULL;
    kavrel_event event;
    int64_t setpoint = 1234, id = 0;
    int32_t tags = 0, i;
    int code, reported = 0, rounds;

    kavrel_link_config_init(&config, sizeof config);
    config.tag_file = argc > 3 ? argv[3] : KAVREL_SAMPLE_TAGS;
    config.pass_pause_ms = 20;
    if (argc > 2) {
        config.kind = KAVREL_LINK_TCP;
        config.host = argv[1];
        config.port = atoi(argv[2]);
    } else {
        config.kind = KAVREL_LINK_SIMULATOR;
    }
    if ((code = kavrel_link_create(NULL, &config, &link)) != KAVREL_OK) return fail("link", code);
    if ((code = kavrel_link_start(link)) != KAVREL_OK) return fail("start", code);
    if ((code = kavrel_link_write_int(link, "setpoint", &setpoint, 1, NULL, &id)) != KAVREL_OK) return fail("write", code);

    /* Events come in order; the loop runs on the library's thread meanwhile. */
    for (rounds = 0; rounds < 200 && !reported; ++rounds) {
        event.size = sizeof event;
        if (kavrel_link_wait_event(link, &event, 50) != KAVREL_OK) continue;
        switch (event.kind) {
        case KAVREL_EVENT_STATE: printf("link %s (%s)\n", states[event.state], event.text); break;
        case KAVREL_EVENT_TAG: printf("tag %s changed, status %d\n", event.text, event.status); break;
        case KAVREL_EVENT_REPORT:
            printf("write %lld to %s: %s, code %d\n", (long long)event.report.id, event.report.target,
                   outcomes[event.report.outcome], event.report.code);
            reported = event.report.id == id;
            break;
        case KAVREL_EVENT_LOST: printf("%lld events not kept\n", (long long)event.lost); break;
        }
    }

    kavrel_link_tag_count(link, &tags);
    for (i = 0; i < tags; ++i) {
        kavrel_tag tag;
        kavrel_value_info info;
        int64_t values[8];
        int32_t count = 0, k;
        info.size = sizeof info;
        kavrel_link_tag(link, i, &tag);
        code = kavrel_link_read_int(link, tag.label, values, 8, &count, &info);
        printf("%-12s", tag.label);
        if (code == KAVREL_E_NO_VALUE) {
            printf(" (not read)\n");
            continue;
        }
        for (k = 0; k < count; ++k) printf(" %lld", (long long)values[k]);
        printf("  (status %d) %s", info.status, qualities[info.quality]);
        if (info.reason != KAVREL_REASON_NONE) printf(" (%s)", reasons[info.reason]);
        printf("\n");
    }
    kavrel_link_free(link);
    return reported ? 0 : 1;
}
