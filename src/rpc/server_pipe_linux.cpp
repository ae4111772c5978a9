/*
 * Makes ServeNamedPipe fail when awaited, with the path in the error.
 */
#include "rpc/server.h"

namespace rpc {

asio::awaitable<errors::Error> Server::ServeNamedPipe(std::string path, std::string) {
  co_return errors::Error::New("named pipes are not supported on this system: " + path);
}

}  // namespace rpc
