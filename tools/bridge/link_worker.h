// A bridge's link worker: one link of the configuration run in a process of its own, so
// that a link whose driver, transport or controller misbehaves cannot stop the bridge's
// own work (its broker session) or the other links, and every restart begins with a fresh driver. It takes its
// link on standard input and tells what happens on standard output (worker_protocol.h).
#ifndef KAVREL_BRIDGE_LINK_WORKER_H
#define KAVREL_BRIDGE_LINK_WORKER_H

namespace kbridge {

// Runs the worker until its standard input ends; returns the exit status.
int runLinkWorker();

}  // namespace kbridge

#endif
