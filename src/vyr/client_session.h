// The controller client as the router sees it: its sign-in state, the
// settings assigned at sign-in, the sign-in event and the destinations
// stream.
#pragma once

#include <memory>

#include "clients/client_service.h"
#include "routing/session_source.h"

namespace vyr {

std::shared_ptr<routing::SessionSource> NewClientSession(
    std::shared_ptr<clients::ClientService> clientService);

}  // namespace vyr
