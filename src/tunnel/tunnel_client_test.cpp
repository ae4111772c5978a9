#include "tunnel/tunnel_client.h"
