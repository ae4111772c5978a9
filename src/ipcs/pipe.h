// The pipe between the parent and its elevated child, per system.
//
// Windows: the named pipe "\\.\pipe\qz-varnell-<port>", local clients only,
// its ACL admitting the child's own account and the account of the process
// that launched it. Linux: the unix socket "qz-varnell-<port>" in a
// root-owned directory, mode 0600 and owned by the launching user; every
// peer is checked again with SO_PEERCRED (the launching user or root).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "rpc/byte_stream.h"
#include "rpc/call.h"
#include "rpc/server.h"
#include "utils/errors/errors.h"

namespace ipcs {

// Where the child of the parent with this local port listens.
std::string SocketPath(int port);

// Whether a child answers at path. A socket file without a listener behind
// it (left by a child that crashed) counts as absent, so that the parent
// launches a new child at once instead of waiting for a dead one. On
// Windows a pipe whose server CheckPipeServer refuses (pipe_trust.h) counts
// as absent too, logged: the parent still launches its own child.
bool ChildListening(const std::string& path);

// One attempt to open path as the parent; gives up by deadline. On Linux the
// listener must run as root or as this process's own user; on Windows it
// must pass CheckPipeServer, or the dial fails naming the process.
boost::asio::awaitable<errors::Result<std::unique_ptr<rpc::ByteStream>>> DialPipe(std::string path,
                                                                                  rpc::Clock::time_point deadline);

// The path of the running executable.
errors::Result<std::string> ExecutablePath();

// The account that launched this process, the only one besides the
// process's own (and root on Linux) that may open the child's pipe. Linux:
// the uid in decimal, from pkexec's record of its caller (PKEXEC_UID) or
// else the owner of the parent process; Windows: the SID text of the parent
// process's token user, read only if that process is older than this one
// (its id was not reused).
errors::Result<std::string> LauncherAccount();

// The child's listener. Listen creates it (Linux: the socket file; Windows:
// the security descriptor, the pipe itself comes with Serve); Serve hands
// every admitted connection to srv until Close or srv's stop.
class PipeListener {
 public:
  static errors::Result<std::shared_ptr<PipeListener>> Listen(std::string path, std::string account);
  virtual ~PipeListener() = default;
  virtual boost::asio::awaitable<errors::Error> Serve(std::shared_ptr<rpc::Server> srv) = 0;
  // Stops accepting and removes what Listen created; safe from any thread,
  // more than once.
  virtual void Close() = 0;
};

}  // namespace ipcs
