// The gateway's link worker: one link of the configuration run in a process of its own, so
// that a link whose driver, transport or controller misbehaves cannot stop the broker
// session or the other links, and every restart begins with a fresh driver. It takes its
// link on standard input and tells what happens on standard output (worker_protocol.h).
#ifndef KAVREL_GATEWAY_LINK_WORKER_H
#define KAVREL_GATEWAY_LINK_WORKER_H

namespace kgw {

// Runs the worker until its standard input ends; returns the exit status.
int runLinkWorker();

}  // namespace kgw

#endif
