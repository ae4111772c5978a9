/*
 * Serves and dials the child's unix socket and finds out which user may open it. For the child,
 * Listen checks the directory, clears a stale socket file, binds, sets owner and mode and then
 * listens; Serve accepts in a loop and hands admitted connections to the rpc server. For the
 * parent, ChildListening probes with a plain connect, and DialPipe connects under a deadline. Both
 * ends check the uid the kernel reports for the peer before any rpc traffic. Serve and Close meet
 * on one strand, which keeps them from using the acceptor at the same time.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "ipcs/pipe.h"
#include "logging/log.h"
#include "utils/runtime/runtime.h"

namespace ipcs {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using errors::Error;

// Root owns it, so no other user can put a socket under a child's name.
constexpr const char* kSocketDir = "/run/varnell";

Error sysError(const std::string& what, int err = errno) { return Error::New(what + ": " + std::strerror(err)); }

// The whole text must be one decimal number in range: "1000" gives 1000, while "", "-1", "1000x"
// and an overflowing value give nullopt.
std::optional<uid_t> parseUid(std::string_view text) {
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return uid;
}

std::optional<uid_t> peerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// Connects without waiting: a unix socket answers at once or never.
// Returns 0 on success, else the errno.
int probe(const std::string& path) {
  sockaddr_un addr{};
  // Keeps room for the terminating zero that the zeroed addr supplies: with the 108 bytes Linux
  // has here, 107 characters fit and 108 do not.
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved before close, which may overwrite errno.
  int err = rc == 0 ? 0 : errno;
  close(fd);
  return err;
}

// The socket's directory: made by us if missing; refused when someone else
// could have placed files in it.
Error prepareDir(const std::filesystem::path& dir) {
  if (mkdir(dir.c_str(), 0755) == 0) {
    // mkdir's mode is cut by the umask: under 077 the directory would be 0700, and a launching
    // user other than root could not reach the socket in it.
    if (chmod(dir.c_str(), 0755) != 0) return sysError("chmod " + dir.string());
    return {};
  }
  if (errno != EEXIST) return sysError("mkdir " + dir.string());
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return sysError("stat " + dir.string());
  // lstat does not follow links, so a symlink fails the directory test. 022 is the write bits of
  // group and others: 0755 passes, 0775 leaves 020 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    return Error::New("unsafe ipc socket directory " + dir.string());
  }
  return {};
}

// Must be owned by a shared_ptr, since Serve and Close call shared_from_this to keep the object
// alive while their work is pending on the strand.
class UnixListener final : public PipeListener, public std::enable_shared_from_this<UnixListener> {
 public:
  UnixListener(std::string path, uid_t allowed, local::acceptor acc)
      : path_(std::move(path)), allowed_(allowed), strand_(acc.get_executor()), acc_(std::move(acc)) {}

  asio::awaitable<Error> Serve(std::shared_ptr<rpc::Server> srv) override {
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(strand_, acceptLoop(self, std::move(srv)), asio::use_awaitable);
  }

  void Close() override {
    std::call_once(closed_, [this] {
      auto self = shared_from_this();
      // The acceptor may be in use by acceptLoop, so it is closed on the strand; closing it ends a
      // pending accept with operation_aborted.
      asio::post(strand_, [self] {
        boost::system::error_code ec;
        self->acc_.close(ec);
      });
      // Ours while we listen; removed so that the next parent does not
      // mistake it for a child.
      unlink(path_.c_str());
    });
  }

 private:
  // Static with self by value, so that the coroutine's frame holds its own reference to the
  // listener.
  static asio::awaitable<Error> acceptLoop(std::shared_ptr<UnixListener> self, std::shared_ptr<rpc::Server> srv) {
    for (;;) {
      auto [ec, sock] = co_await self->acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      // An accept cut short by Close or by the server's stop is a normal end and returns no error.
      if (ec == asio::error::operation_aborted || !self->acc_.is_open() || srv->Stopped()) co_return Error();
      if (ec) co_return Error::New("accept on " + self->path_ + ": " + ec.message());
      auto uid = peerUid(sock.native_handle());
      // Admits root, the launching user and the process's own user. A peer whose uid cannot be
      // read is refused and logged as -1; the loop then goes on with the next one.
      if (!uid || (*uid != 0 && *uid != self->allowed_ && *uid != geteuid())) {
        logging::Warn().Int("uid", uid ? static_cast<int64_t>(*uid) : -1).Msg("refused ipc peer");
        boost::system::error_code ignored;
        sock.close(ignored);
        continue;
      }
      // Runs apart from the strand, so a long connection does not hold up accepting. The lambda
      // captures nothing and takes its values as parameters, which live in the coroutine's frame;
      // captures would die with the temporary lambda.
      asio::co_spawn(
          runtime::Executor(),
          [](std::shared_ptr<rpc::Server> srv, local::socket s) -> asio::awaitable<void> {
            co_await srv->ServeConnection(rpc::WrapStream(std::move(s)), "");
          }(srv, std::move(sock)),
          asio::detached);
    }
  }

  std::string path_;
  uid_t allowed_;
  // Must stay declared before acc_: members are initialised in this order, and the executor is
  // read from acc before acc is moved.
  asio::any_io_executor strand_;  // the acceptor's strand
  local::acceptor acc_;
  std::once_flag closed_;
};

}  // namespace

std::string SocketPath(int port) { return std::string(kSocketDir) + "/qz-varnell-" + std::to_string(port); }

bool ChildListening(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  // Refused: nothing listens behind the file. Any other answer (access
  // denied included) means a listener we must not replace.
  return probe(path) != ECONNREFUSED;
}

asio::awaitable<errors::Result<std::unique_ptr<rpc::ByteStream>>> DialPipe(std::string path,
                                                                           rpc::Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  local::socket sock(runtime::Executor());
  asio::steady_timer timer(runtime::Executor(), deadline);
  // The first to finish cancels the other: index 0 is the connect, 1 the timer. as_tuple turns
  // errors into values, so a failed connect ends the race at once instead of throwing and leaving
  // the timer to run out.
  auto r = co_await (sock.async_connect(local::endpoint(path), asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return Error::New("dial " + path + ": timed out");
  auto [ec] = std::get<0>(r);
  if (ec) co_return Error::New("dial " + path + ": " + ec.message());
  auto uid = peerUid(sock.native_handle());
  if (!uid || (*uid != 0 && *uid != geteuid())) co_return Error::New("dial " + path + ": listener is not trusted");
  co_return rpc::WrapStream(std::move(sock));
}

errors::Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::New("readlink /proc/self/exe: " + ec.message());
  return p.string();
}

errors::Result<std::string> LauncherAccount() {
  if (const char* pk = std::getenv("PKEXEC_UID")) {
    if (auto uid = parseUid(pk)) return std::to_string(*uid);
  }
  std::ifstream status("/proc/" + std::to_string(getppid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    // For "Uid:\t1000\t0\t0\t0" start is 5 and end is 9, which picks "1000", the first field and
    // so the real uid.
    auto start = line.find_first_not_of(" \t", 4);
    auto end = line.find_first_of(" \t", start);
    if (start == std::string::npos) break;
    if (auto uid = parseUid(std::string_view(line).substr(start, end - start))) return std::to_string(*uid);
    break;
  }
  return Error::New("failed to learn the launching user");
}

errors::Result<std::shared_ptr<PipeListener>> PipeListener::Listen(std::string path, std::string account) {
  auto allowed = parseUid(account);
  if (!allowed) return Error::New("not a user id: \"" + account + "\"");
  if (auto err = prepareDir(std::filesystem::path(path).parent_path())) return err;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    int err = probe(path);
    if (err != ECONNREFUSED) return Error::New("listen on " + path + ": another child listens there");
    // Left by a child that crashed.
    if (unlink(path.c_str()) != 0) return sysError("remove stale socket " + path);
  }
  local::acceptor acc(asio::make_strand(runtime::Executor()));
  boost::system::error_code ec;
  acc.open(local(), ec);
  if (!ec) acc.bind(local::endpoint(path), ec);
  if (ec) return Error::New("listen on " + path + ": " + ec.message());
  // Until these two calls the file has the umask's mode: the peer check
  // below covers that moment.
  if ((*allowed != geteuid() && chown(path.c_str(), *allowed, static_cast<gid_t>(-1)) != 0) ||
      chmod(path.c_str(), 0600) != 0) {
    // Built before unlink, which may change errno.
    auto err = sysError("set owner of " + path);
    unlink(path.c_str());
    return err;
  }
  // Comes after owner and mode are set, because connects are refused until the socket listens.
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    unlink(path.c_str());
    return Error::New("listen on " + path + ": " + ec.message());
  }
  return std::shared_ptr<PipeListener>(std::make_shared<UnixListener>(std::move(path), *allowed, std::move(acc)));
}

}  // namespace ipcs
