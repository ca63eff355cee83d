#include "agent/server.h"

namespace vesk::agent {

// The background resolution of the managed nginx directory arrives with
// nginx discovery; until then start-up has nothing to resolve.
void Server::preloadNginxConfDir() {}

}  // namespace vesk::agent
