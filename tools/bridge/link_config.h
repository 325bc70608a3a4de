// A link of the configuration file as the host library's LinkConfig, and the tags of the
// link as the host library reads and checks them (inline or from the tag file).
#ifndef KAVREL_BRIDGE_LINK_CONFIG_H
#define KAVREL_BRIDGE_LINK_CONFIG_H

#include "bridge_settings.h"

#include "kavrel_host.h"

namespace kbridge {

kavrel::LinkConfig toLinkConfig(const LinkSettings& link);

// Checks the link as the host library would run it: reads its tag file, checks every tag
// and the driver settings, and leaves in link->tags exactly the tags the link polls (the
// fixed model leaves out the tags of other stations: their labels go to *leftOut). On a
// fault returns false with the host library's message.
bool resolveTags(LinkSettings* link, QStringList* leftOut, QString* error);

}  // namespace kbridge

#endif
