// Compiles the generated stubs once, so a schema change that breaks them
// fails here rather than in the first component that includes them.
#include "rpc/services/client_service.h"
#include "rpc/services/dashboard_service.h"
#include "rpc/services/ipc_service.h"
