// The controller simulator in this process as the link of a kavrel::Link: the host library is
// given it as a Transport (LinkKind::Custom), so that a test, a benchmark or a tool runs the
// whole host side against a controller with no port and no process of its own.
#ifndef KAVREL_SIMULATED_LINK_H
#define KAVREL_SIMULATED_LINK_H

#include "simulator.h"

#include "kavrel_host.h"

#include <memory>

namespace kavsim {

// A Transport on `sim`: each request is answered by the simulator as its fault plan delivers
// the reply, the pieces of a reply when they are due. Time is the link's own: a reply due after
// the time-out counts as timed out at once and is thrown away before the next send. The
// simulator's process steps every tickMs of wall-clock time (0: never).
std::unique_ptr<kavrel::Transport> inProcessTransport(std::shared_ptr<Simulator> sim, int tickMs = 100);

// Makes `config` a link to a new simulator in this process and returns it: its stations are
// config.station (the one that block frames reach) and those of the tags (config.tags, or
// config.tagFile), its fault switches `faults` as kavrel-sim takes them ("drop=0.1,seed=7").
// Null with a message when the fault switches or the tag file do not parse.
std::shared_ptr<Simulator> simulate(kavrel::LinkConfig* config, const QString& faults = QString(), int tickMs = 100,
                                    QString* error = nullptr);

}  // namespace kavsim

#endif
