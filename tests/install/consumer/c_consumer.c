/* A C program on the installed C interface: a link to kavrel-sim over loopback TCP reads
 * word 2 of area 2 (the station number) and prints it and where libkavrel was loaded from.
 * Usage: c-consumer PORT STATION */
#define _GNU_SOURCE
#include "kavrel.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    kavrel_settings s;
    kavrel_link_config c;
    kavrel_link* link = NULL;
    kavrel_tag id = {"id", 2, 0, 2, 1, KAVREL_TYPE_U16, KAVREL_LOW_FIRST};
    kavrel_event event;
    int64_t value = -1;
    int32_t count = 0;
    Dl_info where;
    int i;
    if (argc != 3) return 2;
    id.station = atoi(argv[2]);
    kavrel_settings_init(&s, sizeof s);
    s.frame_format = KAVREL_FORMAT_DESCRIPTOR;
    s.station = id.station;
    kavrel_link_config_init(&c, sizeof c);
    c.port = atoi(argv[1]);
    if (kavrel_link_create(&s, &c, &link) != KAVREL_OK || kavrel_link_add_tag(link, &id) != KAVREL_OK ||
        kavrel_link_start(link) != KAVREL_OK) {
        fprintf(stderr, "%s\n", kavrel_last_error());
        return 1;
    }
    for (i = 0; i < 100; ++i) {
        event.size = sizeof event;
        kavrel_link_wait_event(link, &event, 50);
        if (kavrel_link_read_int(link, "id", &value, 1, &count, NULL) == KAVREL_OK) break;
    }
    kavrel_link_free(link);
    if (dladdr((void*)kavrel_version, &where) == 0) return 1;
    printf("library %s\nvalue %lld\n", where.dli_fname, (long long)value);
    return value == id.station ? 0 : 1;
}
