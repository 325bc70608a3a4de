// What every delivery of the simulator must be, whatever fault it meets: whole (its pieces
// add up to its bytes), without negative delays, at most two replies long; and, when it
// meets no fault, one sealed 64-byte reply.
#ifndef KAVREL_FUZZ_SIM_CHECKS_H
#define KAVREL_FUZZ_SIM_CHECKS_H

#include "sim_core.h"
#include "support/fail.h"

namespace fuzzhost {

// Fault switches as parseFaultSwitches accepts them: rates from 0 to 1 that add up to at
// most 1, delays within their bound.
inline void checkRates(const kavsim::FaultRates& rates) {
    const double shares[] = {rates.drop,  rates.corrupt,   rates.truncate, rates.late, rates.split,
                             rates.stale, rates.duplicate, rates.echo,     rates.other};
    double total = 0;
    for (double s : shares) {
        if (!(s >= 0 && s <= 1)) fail("a fault rate of %g", s);
        total += s;
    }
    if (total > 1.0 + 1e-9) fail("fault rates that add up to %g", total);
    if (rates.lateMs < 0 || rates.splitGapMs < 0 || rates.lateMs > kavsim::maxFaultDelayMs ||
        rates.splitGapMs > kavsim::maxFaultDelayMs)
        fail("delays of %d and %d ms", rates.lateMs, rates.splitGapMs);
}

inline void checkDelivery(const kavsim::Delivery& d) {
    int total = 0;
    for (int piece : d.pieces) {
        if (piece <= 0) fail("a delivery piece of %d bytes", piece);
        total += piece;
    }
    if (!d.bytes.isEmpty() && total != d.bytes.size())
        fail("delivery pieces add up to %d of %d bytes", total, d.bytes.size());
    if (d.bytes.size() > 2 * kavsim::ReplyLength) fail("a delivery of %d bytes", d.bytes.size());
    if (d.delayMs < 0 || d.gapMs < 0) fail("a delivery delayed by %d ms, gaps of %d ms", d.delayMs, d.gapMs);
    if (d.fault != kavsim::Delivery::None || d.bytes.isEmpty()) return;
    const QByteArray& r = d.bytes;
    if (r.size() != kavsim::ReplyLength) fail("a reply of %d bytes", r.size());
    const quint16 sum = kavsim::byteSum(r.constData(), kavsim::ReplyLength - 2);
    if (quint8(r[62]) != (sum & 0xFF) || quint8(r[63]) != (sum >> 8)) fail("a reply that is not sealed");
}

}  // namespace fuzzhost

#endif
