#include "utils/peerowner/peer_owner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <string>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Loopback {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  unsigned short port() const { return acceptor.local_endpoint().port(); }
};

errors::Result<peerowner::Owner> ownerOf(const tcp::socket& accepted) {
  return peerowner::FindOwner(accepted.local_endpoint(), accepted.remote_endpoint());
}

TEST(PeerOwner, OwnConnectionIsOurs) {
  Loopback lo;
  tcp::socket client(lo.io);
  client.connect(lo.acceptor.local_endpoint());
  tcp::socket accepted = lo.acceptor.accept();
  auto owner = ownerOf(accepted);
  ASSERT_TRUE(owner.ok()) << owner.error().Message();
  EXPECT_EQ(owner->id, std::to_string(::geteuid()));
  EXPECT_TRUE(owner->trusted);

  // Seen from the other side, the same question names the listener's socket:
  // the lookup really is by the exact four-tuple.
  auto back = peerowner::FindOwner(client.local_endpoint(), client.remote_endpoint());
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->id, std::to_string(::geteuid()));
}

TEST(PeerOwner, UnknownConnectionIsAnError) {
  Loopback lo;
  tcp::endpoint local(asio::ip::make_address("127.0.0.1"), lo.port());
  // Nobody is connected from port 1 (a privileged port nobody listens from).
  tcp::endpoint remote(asio::ip::make_address("127.0.0.1"), 1);
  EXPECT_FALSE(peerowner::FindOwner(local, remote).ok());
  tcp::endpoint v6(asio::ip::make_address("::1"), 1);
  EXPECT_FALSE(peerowner::FindOwner(local, v6).ok());
}

// A connection made by another account: 65534 (nobody), which is neither us
// nor root.
TEST(PeerOwner, AnotherAccountIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody (setpriv)";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  Loopback lo;
  std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(lo.port()) + "; head -c1 <&3 >/dev/null";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/bash",
            "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  tcp::socket accepted = lo.acceptor.accept();
  auto owner = ownerOf(accepted);
  // The child waits for one byte before it exits.
  asio::write(accepted, asio::buffer("x", 1));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(owner.ok()) << owner.error().Message();
  EXPECT_EQ(owner->id, "65534");
  EXPECT_FALSE(owner->trusted);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
