/* The C interface's own loop, for bench_python.py: an engine with the sample tags and its own
 * blocking TCP socket to kavrel-sim, exchanging for a number of seconds; prints the exchanges
 * and their rate. Usage: bench_capi PORT SECONDS TAGFILE */
#define _POSIX_C_SOURCE 200809L
#include "kavrel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Runs one request and reply at a time on a single thread: the engine supplies each frame and says
   how much reply it still wants and until when, while main does the socket work and reports back
   what was sent, received or timed out. Every time handed to the engine comes from this monotonic
   clock, so its deadlines can be compared with now_ns() directly. */
static int64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

int main(int argc, char** argv) {
    kavrel_engine* engine = NULL;
    struct sockaddr_in a = {0};
    const int on = 1;
    int fd, code;
    int64_t end, exchanges = 0, start;
    uint8_t buffer[512];
    if (argc != 4) return 2;
    fd = socket(AF_INET, SOCK_STREAM, 0);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)atoi(argv[1]));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) return 1;
    /* Without this, Nagle's algorithm could hold back a small frame and its delay would count in
       the rate. */
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if ((code = kavrel_engine_create(NULL, &engine)) != KAVREL_OK || kavrel_engine_add_tag_file(engine, argv[3]) != KAVREL_OK ||
        kavrel_engine_begin(engine) != KAVREL_OK) {
        fprintf(stderr, "%s\n", kavrel_last_error());
        return 1;
    }
    start = now_ns();
    end = start + (int64_t)(atof(argv[2]) * 1e9);
    while (now_ns() < end) {
        kavrel_request rq;
        kavrel_want want;
        rq.size = sizeof rq;
        if (kavrel_engine_next(engine, now_ns(), &rq) != KAVREL_OK) continue;
        /* Empties the socket without blocking, so leftover bytes are not read as part of the next
           reply. */
        if (rq.discard_first) {
            int64_t stale = 0;
            ssize_t n;
            while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) stale += n;
            kavrel_engine_discarded(engine, stale);
        }
        if (send(fd, rq.frame, (size_t)rq.length, MSG_NOSIGNAL) != rq.length) return 1;
        kavrel_engine_sent(engine, now_ns(), &want);
        while (!want.done) {
            struct pollfd p = {fd, POLLIN, 0};
            const int64_t left = want.deadline_ns - now_ns();
            ssize_t n;
            /* The division drops the part below a millisecond, so one is added: 400000 ns left
               gives a wait of 1 ms, not 0, which would return at once. */
            if (left <= 0 || poll(&p, 1, (int)(left / 1000000) + 1) != 1) {
                kavrel_engine_timed_out(engine, now_ns());
                break;
            }
            n = recv(fd, buffer, (size_t)want.room < sizeof buffer ? (size_t)want.room : sizeof buffer, 0);
            if (n <= 0) return 1;
            kavrel_engine_received(engine, buffer, (int32_t)n, now_ns(), &want);
        }
        /* An exchange that timed out counts too. */
        ++exchanges;
    }
    /* The last exchange may run past end, so the elapsed time is measured again. */
    printf("exchanges %lld seconds %.3f\n", (long long)exchanges, (double)(now_ns() - start) / 1e9);
    kavrel_engine_free(engine);
    close(fd);
    return 0;
}
