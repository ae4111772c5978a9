#include "plugin/client/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace plugin::client {
namespace {

using namespace std::chrono_literals;

std::string frame(size_t n, char fill = 'x') {
  std::string f;
  f.push_back(static_cast<char>(n >> 8));
  f.push_back(static_cast<char>(n & 0xff));
  return f + std::string(n, fill);
}

TEST(FramesTest, EncodesLengthsBigEndianAndRefusesOversizedPayloads) {
  EXPECT_EQ(*EncodeFrame(""), std::string("\x00\x00", 2));
  EXPECT_EQ(*EncodeFrame("abc"), std::string("\x00\x03"
                                             "abc",
                                             5));
  auto max = EncodeFrame(std::string(65535, 'a'));
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->substr(0, 2), "\xff\xff");
  EXPECT_EQ(max->size(), 65537u);
  EXPECT_EQ(EncodeFrame(std::string(256, 'a'))->substr(0, 2), std::string("\x01\x00", 2));
  EXPECT_FALSE(EncodeFrame(std::string(65536, 'a')).ok());
}

TEST(FramesTest, DecoderWaitsForWholeFramesWhateverTheSplit) {
  std::string stream = frame(0) + frame(3, 'a') + frame(65535, 'b') + frame(1, 'c');
  for (size_t step : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}, stream.size()}) {
    SCOPED_TRACE(step);
    FrameDecoder d;
    std::vector<std::string> got;
    for (size_t i = 0; i < stream.size(); i += step) {
      d.Feed(std::string_view(stream).substr(i, step));
      while (auto p = d.Next()) got.push_back(*p);
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "");
    EXPECT_EQ(got[1], "aaa");
    EXPECT_EQ(got[2], std::string(65535, 'b'));
    EXPECT_EQ(got[3], "c");
    EXPECT_EQ(d.Pending(), 0u);
  }
  FrameDecoder d;
  d.Feed(
      std::string("\x00\x05"
                  "ab",
                  4));
  EXPECT_FALSE(d.Next());
  EXPECT_EQ(d.Pending(), 4u);
}

// Two pipes: the test plays the host.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(to_client_), 0);
    ASSERT_EQ(::pipe(from_client_), 0);
  }
  void TearDown() override {
    client_.reset();
    for (int fd : {to_client_[0], to_client_[1], from_client_[0], from_client_[1]})
      if (fd >= 0) ::close(fd);
  }
  void make(std::chrono::milliseconds every = kFlushInterval) {
    client_ = Client::NewWithFds(to_client_[0], from_client_[1], every);
  }
  void hostWrite(const std::string& s) {
    ASSERT_EQ(::write(to_client_[1], s.data(), s.size()), ssize_t(s.size()));
  }
  void hostClose() {
    ::close(to_client_[1]);
    to_client_[1] = -1;
  }
  // What the client has sent within `wait`.
  std::string hostRead(std::chrono::milliseconds wait, size_t want = 1) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + wait;
    char buf[65536];
    while (out.size() < want) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{from_client_[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::read(from_client_[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  int to_client_[2] = {-1, -1};
  int from_client_[2] = {-1, -1};
  std::shared_ptr<Client> client_;
};

TEST_F(ClientTest, ReceivesFramesAndTellsTheEndsApart) {
  make();
  // More than a pipe holds: written while the client reads.
  std::thread writer([&] {
    hostWrite(frame(0) + frame(65535, 'z') +
              std::string("\x00\x02"
                          "h",
                          3));
  });
  auto a = client_->Receive();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, "");
  auto b = client_->Receive();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, std::string(65535, 'z'));
  writer.join();
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    hostWrite("i");
  });
  auto c = client_->Receive();  // the rest arrives later
  late.join();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, "hi");

  // End of input inside a frame, then between frames.
  hostWrite(
      std::string("\x00\x09"
                  "part",
                  6));
  hostClose();
  auto d = client_->Receive();
  ASSERT_FALSE(d.ok());
  EXPECT_FALSE(IsEOF(d.error()));
  EXPECT_EQ(d.error().Message(), "unexpected EOF");
  // The cut frame is reported once; from then on the input has ended.
  for (int i = 0; i < 2; ++i) {
    auto again = client_->Receive();
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(IsEOF(again.error()));
  }
}

TEST_F(ClientTest, EndOfInputBeforeAFrameIsEOF) {
  make();
  hostWrite(frame(1, 'q'));
  hostClose();
  EXPECT_EQ(*client_->Receive(), "q");
  auto e = client_->Receive();
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(IsEOF(e.error()));
  // A lone length byte is inside a frame already.
  ClientTest::TearDown();
  ClientTest::SetUp();
  make();
  hostWrite(std::string("\x00", 1));
  hostClose();
  auto f = client_->Receive();
  ASSERT_FALSE(f.ok());
  EXPECT_FALSE(IsEOF(f.error()));
}

TEST_F(ClientTest, FlusherDeliversBufferedFramesWithinTheInterval) {
  make();
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(client_->Send("ping"));
  EXPECT_EQ(hostRead(50ms), "");  // batched, not written at once
  std::string got = hostRead(2s, 6);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, std::string("\x00\x04"
                             "ping",
                             6));
  EXPECT_LT(took, 1500ms);
  EXPECT_GE(took, 150ms);
}

TEST_F(ClientTest, FullBufferLeavesWithoutTheFlusherAndOversizedPayloadsAreRefused) {
  make(std::chrono::hours(1));  // only a full buffer or Flush writes
  ASSERT_FALSE(client_->Send(std::string(40000, 'a')));
  EXPECT_EQ(hostRead(30ms), "");
  ASSERT_FALSE(client_->Send(std::string(40000, 'b')));  // does not fit: the first frame goes out
  EXPECT_EQ(hostRead(2s, 40002), frame(40000, 'a'));

  auto err = client_->Send(std::string(65536, 'c'));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("65536"), std::string::npos);
  // The largest frame (FF FF) does not fit the buffer: it goes out after the
  // buffered one, while the host reads.
  std::thread sender([&] { EXPECT_FALSE(client_->Send(std::string(65535, 'd'))); });
  std::string rest = hostRead(5s, 40002 + 65537);
  sender.join();
  EXPECT_EQ(rest.substr(0, 40002), frame(40000, 'b'));
  EXPECT_EQ(rest.substr(40002), frame(65535, 'd'));
  EXPECT_EQ(rest.substr(40002, 2), "\xff\xff");
  ASSERT_FALSE(client_->Send("e"));
  ASSERT_FALSE(client_->Flush());
  EXPECT_EQ(hostRead(2s, 3), frame(1, 'e'));
  EXPECT_EQ(hostRead(30ms), "");  // nothing of the refused payload
}

TEST_F(ClientTest, AHostThatStoppedReadingGivesAnErrorNotADeath) {
  make(std::chrono::hours(1));
  ::close(from_client_[0]);
  from_client_[0] = -1;
  ASSERT_FALSE(client_->Send("lost"));
  auto err = client_->Flush();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Broken pipe"), std::string::npos) << err.Message();
  ASSERT_FALSE(client_->Send("again"));
  EXPECT_TRUE(client_->Flush());  // still an error, still alive
}

// The flusher's write to a host that stopped reading never ends; the thread
// that replies to the host must not wait for it while the buffer has room,
// and must get its payload back as an error once the buffer is full.
TEST_F(ClientTest, AWriteToAHostThatStoppedReadingHoldsUpOnlyTheWriter) {
  ASSERT_GE(::fcntl(from_client_[1], F_SETPIPE_SZ, 4096), 0);
  make(5ms);
  ASSERT_FALSE(client_->Send(std::string(8000, 'a')));  // more than the pipe holds
  // The flusher has filled the pipe and waits in its write.
  int queued = 0;
  while (queued < 4096) {
    std::this_thread::sleep_for(5ms);
    ASSERT_EQ(::ioctl(from_client_[0], FIONREAD, &queued), 0);
  }
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(client_->Send(std::string(500, 'b'))) << i;
  auto err = client_->Send(std::string(20000, 'c'));  // the buffer is full now
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("not reading"), std::string::npos) << err.Message();
  // Once the host reads again, everything but the dropped payload arrives in order.
  std::string got = hostRead(10s, 8002 + 100 * 502);
  ASSERT_EQ(got.size(), 8002u + 100 * 502);
  EXPECT_EQ(got.substr(0, 8002), frame(8000, 'a'));
  EXPECT_EQ(got.substr(8002, 502), frame(500, 'b'));
  EXPECT_EQ(hostRead(50ms), "");
}

}  // namespace
}  // namespace plugin::client
