// Fuzz target: the simulator's request stream. The input is cut into pieces that arrive
// one after another on one link (a StreamSession), as bytes trickle in over TCP or a serial
// line, with now and then a silence that gives up on an incomplete request. The first bytes
// choose the stations and the fault switches, those that misbehave like a real line included.
//
// Checks: the session never holds more than one incomplete request, every delivery is
// whole (its pieces add up to its bytes), and a reply that meets no fault is a sealed
// 64-byte reply.
#include "sim_core.h"
#include "simulator.h"
#include "support/input.h"
#include "support/sim_checks.h"

#include <cstdint>

namespace {

using namespace fuzzhost;

// The longest request: a descriptor frame says its length in one byte.
constexpr int longestRequest = 255;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    QVector<int> stations;
    for (int n = 1 + in.below(3); n > 0; --n) stations.append(in.below(4));
    kavsim::FaultRates faults;
    if (in.below(4) == 0) {
        // Each switch at a rate from 0 to 0.1, so that they add up to less than 1.
        for (double* rate : {&faults.drop, &faults.corrupt, &faults.truncate, &faults.late, &faults.split,
                             &faults.stale, &faults.duplicate, &faults.echo, &faults.other})
            *rate = in.below(5) * 0.025;
        faults.seed = in.byte();
    }
    kavsim::Simulator sim(stations, faults);
    long lines = 0;
    sim.setLog([&](const QString&) { ++lines; });
    sim.setTrace(in.flag());
    kavsim::StreamSession session(sim);
    while (!in.done()) {
        if (in.below(32) == 0) {
            session.dropPartial(in.below(1000));
            if (session.pendingBytes() != 0) fail("an incomplete request survives a silence");
            continue;
        }
        const QByteArray piece = in.bytes(300);
        QVector<kavsim::Delivery> deliveries;
        if (in.flag())
            deliveries = session.feed(piece);
        else
            session.feed(piece.constData(), piece.size(), &deliveries);
        for (const kavsim::Delivery& d : deliveries) checkDelivery(d);
        if (session.pendingBytes() >= longestRequest)
            fail("the session holds %d bytes of an incomplete request", session.pendingBytes());
        if (in.below(64) == 0) sim.tick();
    }
    return 0;
}
