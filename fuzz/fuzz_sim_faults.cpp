// Fuzz target: the simulator's fault switches ("drop=0.1,late=0.2,late-ms=300,seed=7"), as
// kavrel-sim --faults and kavrel-poll --sim-faults take them from the command line.
//
// Checks: a text is either refused with a message or gives rates from 0 to 1 that add up to
// at most 1 and delays within their bounds; the fault plan made from accepted switches
// delivers whole replies.
#include "sim_core.h"
#include "support/sim_checks.h"

#include <cstdint>

using fuzzhost::fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    kavsim::FaultRates rates;
    QString error;
    if (!kavsim::parseFaultSwitches(text, &rates, &error)) {
        if (error.isEmpty()) fail("switches refused without a message");
        return 0;
    }
    fuzzhost::checkRates(rates);

    kavsim::FaultPlan plan(rates);
    const QByteArray reply = kavsim::sealReply(QByteArray(4, '\x0A'), QByteArray(58, '\x5A'));
    for (int i = 0; i < 16; ++i) fuzzhost::checkDelivery(plan.deliver(reply));
    return 0;
}
