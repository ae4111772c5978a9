/*
 * Runs the plugin client over real C runtime pipes on Windows, checking that frames arrive whole
 * and in order and that both a clean and a cut end of input are reported.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <string>
#include <thread>

#include "plugin/client/client.h"

namespace {

using plugin::client::Client;

struct Pipe {
  int fds[2] = {-1, -1};
  // Binary mode keeps _write from turning newline bytes into two, which would break the length
  // prefix.
  Pipe() { EXPECT_EQ(_pipe(fds, 1 << 16, _O_BINARY), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) _close(fd);
  }
  void closeWriter() {
    _close(fds[1]);
    // The -1 keeps the destructor from closing the descriptor a second time.
    fds[1] = -1;
  }
};

TEST(PluginStreams, FramesCrossAPipeWholeAndInOrder) {
  Pipe p, unused;
  const std::string big(65535, 'x');
  // The big payload's frame is 65537 bytes, more than the 65536 asked for the pipe, so sending and
  // receiving run on separate threads.
  std::thread writer([&] {
    auto out = Client::NewWithFds(unused.fds[0], p.fds[1], std::chrono::milliseconds(5));
    for (const std::string& m : {std::string("{\"a\":1}"), big, std::string("中文")}) EXPECT_FALSE(out->Send(m));
    EXPECT_TRUE(out->Send(big + "y")) << "a payload over 65535 bytes is refused";
    EXPECT_FALSE(out->Flush());
  });
  auto in = Client::NewWithFds(p.fds[0], unused.fds[1]);
  for (const std::string& want : {std::string("{\"a\":1}"), big, std::string("中文")}) {
    auto got = in->Receive();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
  writer.join();
  p.closeWriter();
  auto end = in->Receive();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(plugin::client::IsEOF(end.error())) << end.error().Message();
}

TEST(PluginStreams, InputCutInsideAFrame) {
  Pipe p, unused;
  // The length says 10 bytes; only 3 arrive before the host goes away.
  auto encoded = plugin::client::EncodeFrame("0123456789");
  ASSERT_TRUE(encoded.ok());
  // The frame has 2 + 10 = 12 bytes; dropping 7 leaves the length and "012".
  std::string cut = encoded->substr(0, encoded->size() - 7);
  ASSERT_EQ(_write(p.fds[1], cut.data(), static_cast<unsigned>(cut.size())), static_cast<int>(cut.size()));
  p.closeWriter();
  auto in = Client::NewWithFds(p.fds[0], unused.fds[1]);
  auto first = in->Receive();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), "unexpected EOF");
  // The cut is reported once; the next call gives the plain end of input.
  auto second = in->Receive();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(plugin::client::IsEOF(second.error())) << second.error().Message();
}

}  // namespace
