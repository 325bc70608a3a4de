// Fuzz target: kavrel-sim's whole command line (parseSimOptions): the arguments are the
// input split at its NUL bytes. The simulator needs no option, so every argument reaches
// the checks of its option: the address, the port, the serial framing and baud rate, the
// station list, the periods, the line rate, the fault switches, the file paths.
//
// Checks: every refusal comes back as a message, with the options left as they were;
// nothing holds memory beyond a bound of the input's size; what is accepted is what the
// simulator can run with: an IP address to listen on, a standard baud rate, framing within
// 5 to 8 data bits, 1 or 2 stop bits and the named parities and flow controls, one or more
// stations from 0 to 255 each named once, the periods and the line rate within the ranges of
// their options, a line paced in the link's framing, fault switches that parseFaultSwitches
// takes.
#include "sim_options.h"
#include "support/alloc_meter.h"
#include "support/sim_checks.h"

#include <QtNetwork/QHostAddress>

#include <cstdint>
#include <set>

namespace {

using fuzzhost::fail;

QStringList arguments(const uint8_t* data, size_t size) {
    QStringList args;
    if (size == 0) return args;
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));
    for (const QByteArray& a : input.split('\0')) args << QString::fromUtf8(a);
    return args;
}

void within(const char* what, long long value, long long low, long long high) {
    if (value < low || value > high) fail("%s %lld accepted, outside %lld to %lld", what, value, low, high);
}

void checkAccepted(const kavsim::SimOptions& o) {
    if (o.help || o.version) return;
    if (QHostAddress(o.host).isNull()) fail("--host '%s' accepted", qPrintable(o.host));
    if (!kavsim::isStandardBaud(o.baud)) fail("--baud %d accepted", o.baud);
    within("--data-bits", o.framing.dataBits, 5, 8);
    within("--stop-bits", o.framing.stopBits, 1, 2);
    within("--parity", o.framing.parity, kavsim::SerialFraming::NoParity, kavsim::SerialFraming::OddParity);
    within("--flow", o.framing.flow, kavsim::SerialFraming::NoFlow, kavsim::SerialFraming::SoftwareFlow);
    if (o.stations.isEmpty()) fail("accepted without a station");
    std::set<int> seen;
    for (int n : o.stations) {
        within("--stations", n, 0, 255);
        if (!seen.insert(n).second) fail("station %d accepted twice", n);
    }
    within("--tick", o.tickMs, 0, 3600000);
    within("--silence", o.settings.silenceMs, 1, 600000);
    within("--write-timeout", o.settings.writeTimeoutMs, 1, 3600000);
    within("--idle-timeout", o.settings.idleTimeoutMs, 0, 3600000);
    within("--line-rate", o.settings.lineRate, 0, 100000000);  // 0: no line rate
    within("--turnaround", o.settings.turnaroundMs, 0, 60000);
    // The line paces bytes of the link's own framing.
    if (o.settings.lineFraming.bitsPerByte() != o.framing.bitsPerByte()) fail("the line rate's framing is not the link's");
    fuzzhost::checkRates(o.faults);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QStringList args = arguments(data, size);
    kavsim::SimOptions options;
    options.tickMs = -77;  // a mark: a refusal leaves the options alone
    QString error;
    fuzzhost::AllocMeter::reset();
    const bool accepted = fuzzhost::AllocMeter::measure("parseSimOptions", (long long)size,
                                                        [&] { return kavsim::parseSimOptions(args, &options, &error); });
    if (!accepted) {
        if (error.isEmpty()) fail("refused without a message");
        if (options.tickMs != -77) fail("a refused command line changed the options");
        return 0;
    }
    checkAccepted(options);
    return 0;
}
