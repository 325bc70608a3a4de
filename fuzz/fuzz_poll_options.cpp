// Fuzz target: kavrel-poll's whole command line (parseOptions): the arguments are the input
// split at its NUL bytes, after a first byte that puts a tag file and a link in front of
// them (or nothing), so that most inputs reach the options that come after those two
// checks: addresses (--tcp HOST:PORT, a bracketed IPv6 address), --write label=value,
// --type label=type, the fault switches, serial framing, the numbers, the log and the
// capture.
//
// Checks: every refusal comes back as a message (or as the help or version text, and never
// both), with the options left as they were; nothing holds memory beyond a bound of the
// input's size; what is accepted is what the tool can run with: one link, a TCP port from
// 1 to 65535 and a host without brackets whose HOST:PORT form reads back to the same, the
// numbers within the ranges of their options, a duration whose end the tool can compute in
// milliseconds, labels for --write and --type, types and fault switches that read back, the
// log and the capture not both on standard output.
#include "options.h"
#include "sim_core.h"
#include "support/alloc_meter.h"
#include "support/fail.h"

#include <QtCore/QCoreApplication>

#include <cmath>
#include <cstdint>

namespace {

using fuzzhost::fail;

// What the first byte puts in front of the arguments.
const char* const preambles[][4] = {
    {nullptr},
    {"--tags", "tags.txt", nullptr},
    {"--tags", "tags.txt", "--sim", nullptr},
};
constexpr int preambleCount = int(sizeof preambles / sizeof *preambles);

QStringList arguments(const uint8_t* data, size_t size) {
    QStringList args;
    if (size == 0) return args;
    for (const char* const* a = preambles[data[0] % preambleCount]; *a; ++a) args << QString::fromLatin1(*a);
    const QByteArray rest(reinterpret_cast<const char*>(data) + 1, int(size - 1));
    if (!rest.isEmpty())
        for (const QByteArray& a : rest.split('\0')) args << QString::fromUtf8(a);
    return args;
}

void within(const char* what, double value, double low, double high) {
    if (!(value >= low && value <= high)) fail("%s %g accepted, outside %g to %g", what, value, low, high);
}

void checkAccepted(const kpoll::Options& o) {
    namespace kv = kavrel::values;
    if (o.tagFile.isEmpty()) fail("accepted without a tag file");
    switch (o.link) {
    case kpoll::Options::Tcp: {
        within("--tcp port", o.tcpPort, 1, 65535);
        if (o.tcpHost.isEmpty() || o.tcpHost.contains(QLatin1Char('[')) || o.tcpHost.contains(QLatin1Char(']')))
            fail("--tcp host '%s' accepted", qPrintable(o.tcpHost));
        // Its HOST:PORT form, an IPv6 address in brackets, reads back to the same.
        const QString host = o.tcpHost.contains(QLatin1Char(':')) ? QLatin1Char('[') + o.tcpHost + QLatin1Char(']') : o.tcpHost;
        kpoll::Options again;
        QString error, help;
        if (!kpoll::parseOptions({QStringLiteral("--tags"), QStringLiteral("t"), QStringLiteral("--tcp"),
                                  host + QLatin1Char(':') + QString::number(o.tcpPort)},
                                 &again, &error, &help) ||
            again.tcpHost != o.tcpHost || again.tcpPort != o.tcpPort)
            fail("--tcp %s:%d does not read back: %s", qPrintable(host), o.tcpPort, qPrintable(error));
        break;
    }
    case kpoll::Options::Serial:
    case kpoll::Options::Sim:
        break;
    default:
        fail("accepted without a link");
    }
    if ((o.format == kpoll::Options::Block) != (o.model == kpoll::Options::Fixed)) fail("a frame format with the other model");
    within("--station", o.station, 0, 255);
    within("--retries", o.retries, 0, 1000);
    within("--words", o.words, 1, 29);
    within("--baud", o.baud, 1, 1e8);
    within("--data-bits", o.dataBits, 5, 8);
    // 0 when not given: the host library's, for the link.
    within("--timeout", o.timeoutMs, o.timeoutGiven ? 1 : 0, o.timeoutGiven ? 600000 : kpoll::Options::scanTimeoutMs);
    within("--min-timeout", o.minTimeoutMs, 0, 600000);
    within("--write-deadline", o.writeDeadlineMs, 0, 86400000);
    if (o.timeoutGiven && o.minTimeoutMs > o.timeoutMs) fail("--min-timeout above --timeout accepted");
    within("--interval", o.intervalMs, 0, 600000);
    within("--refresh", o.refreshMs, 0, 600000);
    within("--sim-tick", o.simTickMs, 0, 600000);
    if (o.exchanges < 0) fail("--exchanges %lld accepted", (long long)o.exchanges);
    // The tool ends at the start's time in milliseconds plus the duration's.
    if (o.durationS != 0 && !(std::isfinite(o.durationS) && o.durationS > 0 && o.durationS * 1000 < 0x1p62))
        fail("--duration %g accepted", o.durationS);
    for (const kpoll::WriteOrder& w : o.writes)
        if (w.label.isEmpty() || w.label.contains(QLatin1Char('='))) fail("--write label '%s' accepted", qPrintable(w.label));
    for (const kpoll::TypeOrder& t : o.types) {
        if (t.label.isEmpty() || t.label.contains(QLatin1Char('='))) fail("--type label '%s' accepted", qPrintable(t.label));
        kv::ValueType again;
        QString error;
        if (!kv::parseType(t.typeText, &again, &error) || again != t.type || !kv::parseType(kv::typeName(t.type), &again, &error) ||
            again != t.type)
            fail("--type %s=%s does not read back", qPrintable(t.label), qPrintable(t.typeText));
    }
    if (!o.simFaults.isEmpty()) {
        kavsim::FaultRates rates;
        QString error;
        if (!kavsim::parseFaultSwitches(o.simFaults, &rates, &error)) fail("--sim-faults '%s' accepted", qPrintable(o.simFaults));
    }
    if (o.logPath == QLatin1String("-") && o.capturePath == QLatin1String("-")) fail("the log and the capture both on standard output");
}

}  // namespace

// The help text names the program from the application's arguments, as in the tool.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QStringList args = arguments(data, size);
    kpoll::Options options;
    options.station = -77;  // a mark: a refusal leaves the options alone
    QString error, help;
    fuzzhost::AllocMeter::reset();
    const bool accepted = fuzzhost::AllocMeter::measure("parseOptions", (long long)size,
                                                        [&] { return kpoll::parseOptions(args, &options, &error, &help); });
    if (!accepted) {
        if (error.isEmpty() == help.isEmpty()) fail("refused with the error '%s' and %d characters of help", qPrintable(error), int(help.size()));
        if (!help.isEmpty() && !help.startsWith(QLatin1String("Usage: kavrel-poll")) && !help.startsWith(QLatin1String("kavrel-poll ")))
            fail("help text '%s'", qPrintable(help.left(80)));
        if (options.station != -77) fail("a refused command line changed the options");
        return 0;
    }
    if (!help.isEmpty()) fail("accepted with a help text");
    checkAccepted(options);
    return 0;
}
