// End to end over loopback TCP, each side a process of its own, one request in flight:
//   (a) a bare blocking send/recv client and server (the floor of the link),
//   (b) kavrel-poll with kavrel-sim,
//   (c) kavrel-poll with the bare server,
// in both setups (block frames with the fixed model, descriptor frames with the addressed
// model). Every pair runs `--exchanges` exchanges and a tenth of that; the difference, per
// exchange, takes out what starting and stopping the processes cost. Time is the client's
// from start to end; CPU is the user and system time of both processes (wait4).
//
// A shared or virtual machine changes speed in phases that last seconds (on the machine this
// was written on, by a factor of two), far more than the differences measured here. So the
// pairs run in rounds, back to back, each first in turn; each pair's ratio is taken against
// the bare pair of the same round, and the medians of these paired ratios are printed. The
// client runs on one CPU and the server (all its threads) on another, the same two for every
// pair. This program orchestrates processes rather than timing a loop, so it does not use
// Google Benchmark's harness.
//
//   bench_loopback [--exchanges=N] [--rounds=R] [--cpus=CLIENT,SERVER|none] [--sim=PATH] [--poll=PATH]
// (--sim and --poll measure other builds of the two tools.)
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long exchanges = 20000;
std::string simPath = KAVREL_SIM_PATH, pollPath = KAVREL_POLL_PATH;
int clientCpu = -1, serverCpu = -1;  // -1: not pinned
std::string self;  // this program, which is also the bare client and server
std::string tagFile;

enum Setup { BlockFixed, DescriptorAddressed };
enum Pair { BarePair, PollSim, PollBare };
const char* const setupNames[] = {"block_fixed", "descriptor_addressed"};
const char* const pairNames[] = {"bare_pair", "poll_sim", "poll_bare_server"};
const char* const pairTexts[] = {"bare send/recv pair", "kavrel-poll + kavrel-sim", "kavrel-poll + bare server"};

// ---- The bare pair: nothing but the two system calls on each side ----

unsigned sum(const unsigned char* p, int n) {
    unsigned s = 0;
    for (int i = 0; i < n; ++i) s += p[i];
    return s;
}

// What kavrel-poll sends for the benchmark's tag ("v 10 1 0 4"): a block read of area 10, or
// a descriptor read of station 1, area 10, address 0, 4 words.
int request(Setup setup, unsigned char* out) {
    if (setup == BlockFixed) {
        const unsigned char r[] = {0x0A, 0x05, 0x00, 0x10};
        std::memcpy(out, r, 4);
        const unsigned s = sum(out, 4);
        out[4] = s & 0xFF;
        out[5] = s >> 8;
        return 6;
    }
    std::memset(out, 0, 22);
    out[0] = 22;
    out[4] = 1;   // station
    out[6] = 10;  // area
    out[12] = 4;  // count
    out[21] = sum(out, 21) & 0xFF;
    return 22;
}

// The length of the request at the start of `p`, or 0 while it is incomplete.
int requestLength(const unsigned char* p, int n) {
    if (n < 1) return 0;
    int length = p[0];
    if (p[0] == 0x0A) {
        if (n < 4) return 0;
        length = (p[3] == 0x50 || (p[3] >= 0x20 && p[3] <= 0x27)) ? 64 : 6;
    }
    return n >= length ? length : 0;
}

// Serves one connection: each request gets a 64-byte reply with the request's echo and
// zero data, in one send. Prints the port first.
int bareServer() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 1;
    std::printf("%d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    const int fd = accept(listener, nullptr, nullptr);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    unsigned char in[1024], out[64 * 32];
    int have = 0;
    for (;;) {
        const ssize_t n = recv(fd, in + have, sizeof in - size_t(have), 0);
        if (n <= 0) break;
        have += int(n);
        int used = 0, replies = 0;
        while (int length = requestLength(in + used, have - used)) {
            unsigned char* r = out + 64 * replies++;
            std::memset(r, 0, 64);
            if (in[used] == 0x0A) {
                std::memcpy(r, in + used, 4);
            } else {
                r[0] = 64;
                r[1] = in[used + 1];
                r[2] = in[used + 2];
                r[3] = in[used + 4];
            }
            const unsigned s = sum(r, 62);
            r[62] = s & 0xFF;
            r[63] = s >> 8;
            used += length;
            if (replies == 32) break;
        }
        std::memmove(in, in + used, size_t(have - used));
        have -= used;
        if (replies && send(fd, out, size_t(64 * replies), MSG_NOSIGNAL) != 64 * replies) break;
    }
    return 0;
}

int bareClient(int port, Setup setup, long count) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    unsigned char req[64], reply[64];
    const int size = request(setup, req);
    for (long i = 0; i < count; ++i) {
        if (send(fd, req, size_t(size), MSG_NOSIGNAL) != size) return 1;
        for (size_t got = 0; got < sizeof reply;) {
            const ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
            if (n <= 0) return 1;
            got += size_t(n);
        }
    }
    return 0;
}

// ---- Processes ----

struct Child {
    pid_t pid = -1;
    int output = -1;  // the read end of its stdout or stderr, or -1
};

// Starts `argv` on `cpu` (-1: anywhere); `capture` 1 or 2 takes that stream into a pipe, the
// others go to /dev/null.
Child spawn(const std::vector<std::string>& args, int capture, int cpu) {
    int p[2] = {-1, -1};
    if (capture && pipe(p) != 0) return Child();
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(capture == 1 ? p[1] : null, 1);
        dup2(capture == 2 ? p[1] : null, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (capture) {
        close(p[1]);
        c.output = p[0];
    }
    return c;
}

// Reads the child's output until `take` finds what it waits for in it (or the output ends).
template <typename Take>
bool readUntil(int fd, Take take) {
    std::string text;
    char buffer[512];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        text.append(buffer, size_t(n));
        if (take(text)) return true;
    }
}

// Waits for the child; its CPU seconds (user and system), false when it failed. A simulator
// without a handler for SIGTERM (an older build) ends by the signal.
bool reap(pid_t pid, double* cpu) {
    int status = 0;
    rusage u{};
    if (wait4(pid, &status, 0, &u) != pid) return false;
    *cpu = u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

struct Measure {
    double seconds = 0, cpu = 0;
    std::string error;
};

Measure runPair(Setup setup, Pair pair, long count) {
    Measure m;
    const char* format = setup == BlockFixed ? "block" : "descriptor";
    Child server;
    int port = 0;
    if (pair == PollSim) {
        server = spawn({simPath, "--port", "0", "--tick", "0", "--stations", "1"}, 2, serverCpu);
        readUntil(server.output, [&](const std::string& t) {
            const size_t at = t.find("listening on 127.0.0.1:");
            if (at != std::string::npos && t.find(',', at) != std::string::npos) port = std::atoi(t.c_str() + at + 23);
            return port != 0;
        });
    } else {
        server = spawn({self, "--bare-server"}, 1, serverCpu);
        readUntil(server.output, [&](const std::string& t) {
            if (t.find('\n') != std::string::npos) port = std::atoi(t.c_str());
            return port != 0;
        });
    }
    if (!port) {
        m.error = "the server did not start";
        kill(server.pid, SIGKILL);
    } else {
        const std::string where = "127.0.0.1:" + std::to_string(port);
        const auto start = std::chrono::steady_clock::now();
        const Child client =
            pair == BarePair
                ? spawn({self, "--bare-client", std::to_string(port), format, std::to_string(count)}, 0, clientCpu)
                : spawn({pollPath, "--tcp", where, "--tags", tagFile, "--format", format, "--model",
                         setup == BlockFixed ? "fixed" : "addressed", "--exchanges", std::to_string(count), "--interval", "0",
                         "--timeout", "2000", "--plain"},
                        0, clientCpu);
        double clientCpu = 0;
        const bool clientOk = reap(client.pid, &clientCpu);
        m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!clientOk) m.error = std::string(pairTexts[pair]) + ": the client failed";
        if (pair == PollSim) kill(server.pid, SIGTERM);
        m.cpu = clientCpu;
    }
    // Drain what the server still says, so that it never blocks on a full pipe, then reap it.
    readUntil(server.output, [](const std::string&) { return false; });
    close(server.output);
    double serverCpu = 0;
    if (!reap(server.pid, &serverCpu) && m.error.empty() && port) m.error = std::string(pairTexts[pair]) + ": the server failed";
    m.cpu += serverCpu;
    return m;
}

struct Figure {
    double timeUs = 0, cpuUs = 0;
};

// One pair, per exchange: `exchanges` and a tenth of that, the difference divided.
bool measure(Setup setup, Pair pair, Figure* out, std::string* error) {
    const long small = std::max(1L, exchanges / 10);
    const Measure big = runPair(setup, pair, exchanges);
    const Measure little = runPair(setup, pair, small);
    if (!big.error.empty() || !little.error.empty()) {
        *error = big.error.empty() ? little.error : big.error;
        return false;
    }
    const double n = double(exchanges - small);
    out->timeUs = (big.seconds - little.seconds) / n * 1e6;
    out->cpuUs = (big.cpu - little.cpu) / n * 1e6;
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--bare-server") == 0) return bareServer();
    if (argc >= 5 && std::strcmp(argv[1], "--bare-client") == 0)
        return bareClient(std::atoi(argv[2]), std::strcmp(argv[3], "block") == 0 ? BlockFixed : DescriptorAddressed,
                          std::atol(argv[4]));

    char path[4096] = {};
    if (readlink("/proc/self/exe", path, sizeof path - 1) <= 0) return 1;
    self = path;
    char tags[] = "/tmp/bench_loopback_tags_XXXXXX";
    const int tagFd = mkstemp(tags);
    if (tagFd < 0 || write(tagFd, "v 10 1 0 4\n", 11) != 11) return 1;
    close(tagFd);
    tagFile = tags;

    int rounds = 11;
    // By default the first two CPUs this program may use.
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE && serverCpu < 0; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) (clientCpu < 0 ? clientCpu : serverCpu) = cpu;
    if (serverCpu < 0) clientCpu = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--exchanges=", 12) == 0) {
            exchanges = std::max(100L, std::atol(argv[i] + 12));
        } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::max(1, std::atoi(argv[i] + 9));
        } else if (std::strncmp(argv[i], "--sim=", 6) == 0) {
            simPath = argv[i] + 6;
        } else if (std::strncmp(argv[i], "--poll=", 7) == 0) {
            pollPath = argv[i] + 7;
        } else if (std::strcmp(argv[i], "--cpus=none") == 0) {
            clientCpu = serverCpu = -1;
        } else if (std::strncmp(argv[i], "--cpus=", 7) == 0 &&
                   std::sscanf(argv[i] + 7, "%d,%d", &clientCpu, &serverCpu) == 2) {
        } else {
            std::fprintf(stderr, "usage: bench_loopback [--exchanges=N] [--rounds=R] [--cpus=CLIENT,SERVER|none] [--sim=PATH] "
                                 "[--poll=PATH]\n");
            unlink(tags);
            return 2;
        }
    }
    if (clientCpu >= 0)
        std::printf("client on CPU %d, server on CPU %d; ", clientCpu, serverCpu);
    std::printf("%d rounds of %ld exchanges a pair (and a tenth of that, taken off)\n", rounds, exchanges);

    // figures[setup][pair] over the rounds; ratios[setup][pair] against the bare pair of the
    // same round.
    std::vector<Figure> figures[2][3];
    std::vector<double> timeRatios[2][3], cpuRatios[2][3];
    std::vector<double> simTime[2], simCpu[2];  // (b) against (c): what the simulator itself costs
    for (int round = 0; round < rounds; ++round) {
        std::printf("round %2d:", round + 1);
        for (int s = 0; s < 2; ++s) {
            Figure f[3];
            for (int k = 0; k < 3; ++k) {
                const int p = (round + k) % 3;  // each pair first in a round as often as the others
                std::string error;
                if (!measure(Setup(s), Pair(p), &f[p], &error)) {
                    std::fprintf(stderr, "\nbench_loopback: %s, %s: %s\n", setupNames[s], pairTexts[p], error.c_str());
                    unlink(tags);
                    return 1;
                }
            }
            for (int p = 0; p < 3; ++p) {
                figures[s][p].push_back(f[p]);
                timeRatios[s][p].push_back(f[p].timeUs / f[BarePair].timeUs);
                cpuRatios[s][p].push_back(f[p].cpuUs / f[BarePair].cpuUs);
            }
            simTime[s].push_back(f[PollSim].timeUs / f[PollBare].timeUs);
            simCpu[s].push_back(f[PollSim].cpuUs / f[PollBare].cpuUs);
            std::printf("  %s %.2f/%.2f/%.2f us", setupNames[s], f[0].timeUs, f[1].timeUs, f[2].timeUs);
        }
        std::printf("\n");
        std::fflush(stdout);
    }

    std::printf("\nPer exchange, medians over the rounds; ratios against the bare pair of the same round\n"
                "(median, and the lowest to the highest):\n");
    std::printf("%-21s %-26s %8s %8s %22s %22s\n", "setup", "pair", "time us", "cpu us", "time x", "cpu x");
    for (int s = 0; s < 2; ++s)
        for (int p = 0; p < 3; ++p) {
            std::vector<double> t, c;
            for (const Figure& f : figures[s][p]) t.push_back(f.timeUs), c.push_back(f.cpuUs);
            const auto& tr = timeRatios[s][p];
            const auto& cr = cpuRatios[s][p];
            char timeText[64], cpuText[64];
            std::snprintf(timeText, sizeof timeText, "%.3f (%.2f-%.2f)", median(tr), *std::min_element(tr.begin(), tr.end()),
                          *std::max_element(tr.begin(), tr.end()));
            std::snprintf(cpuText, sizeof cpuText, "%.3f (%.2f-%.2f)", median(cr), *std::min_element(cr.begin(), cr.end()),
                          *std::max_element(cr.begin(), cr.end()));
            std::printf("%-21s %-26s %8.2f %8.2f %22s %22s\n", setupNames[s], pairTexts[p], median(t), median(c), timeText, cpuText);
        }
    std::printf("\nkavrel-sim against the bare server, both with kavrel-poll (b against c, same round):\n");
    for (int s = 0; s < 2; ++s)
        std::printf("%-21s time %.3f (%.2f-%.2f)  cpu %.3f (%.2f-%.2f)\n", setupNames[s], median(simTime[s]),
                    *std::min_element(simTime[s].begin(), simTime[s].end()), *std::max_element(simTime[s].begin(), simTime[s].end()),
                    median(simCpu[s]), *std::min_element(simCpu[s].begin(), simCpu[s].end()),
                    *std::max_element(simCpu[s].begin(), simCpu[s].end()));
    unlink(tags);
    return 0;
}
