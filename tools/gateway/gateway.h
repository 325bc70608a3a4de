// kavrel-gateway's command: the configuration read and checked, one GatewayLink per link,
// and a clean end on SIGTERM or SIGINT (each link's state says "stopped", the workers end,
// the sessions say goodbye, so that no last will fires).
#ifndef KAVREL_GATEWAY_GATEWAY_H
#define KAVREL_GATEWAY_GATEWAY_H

#include <QtCore/QStringList>

namespace kgw {

// The whole command (arguments without the program name); returns the exit status:
// 0 after a stop by signal or a good --check, 2 for a bad command line or configuration.
int runGateway(const QStringList& args);

}  // namespace kgw

#endif
