// Loopback throughput of our gRPC runtime against gRPC C++ (Debian's
// libgrpc++) in one run, on the same messages:
//   unary round trips/s with 1 and with 16 calls in flight,
//   server-streamed messages/s.
// Prints each figure for both and the ratio ours / theirs.
#include <grpcpp/grpcpp.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "rpc/channel.h"
#include "rpc/detail/signal.h"
#include "rpc/rpc_test_util.h"
#include "rpc/testdata/echo.grpc.pb.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using rpctest::EchoReq;
using rpctest::EchoRes;

// Loops check this limit only before they start a call or batch, so a run may go past it. Rates
// therefore divide by the time really elapsed, not by this value.
const auto kRun = std::chrono::milliseconds(2000);
// Messages asked for per stream call; a large batch keeps call setup a small share of the
// streaming figure.
constexpr int kStreamBatch = 100000;

EchoReq helloReq() {
  EchoReq r;
  r.set_text("hello");
  return r;
}

// ---------------------------------------------------------------- ours

double oursUnary(std::shared_ptr<rpc::Channel> ch, int inflight) {
  std::atomic<long> done{0};
  auto end = Clock::now() + kRun;
  auto finished = std::make_shared<rpc::detail::Signal>();
  // Set to the full count before anything is spawned, so a sender that finishes early cannot bring
  // it to zero while others are still to start.
  std::atomic<int> left{inflight};
  auto t0 = Clock::now();
  for (int i = 0; i < inflight; ++i) {
    // State goes in as parameters, which the coroutine frame keeps; captures would die with the
    // temporary lambda. The raw pointers refer to this function's locals, so it must not return
    // before the last sender is done.
    asio::co_spawn(runtime::Executor(),
                   [](std::shared_ptr<rpc::Channel> ch, Clock::time_point end, std::atomic<long>* done,
                      std::atomic<int>* left, std::shared_ptr<rpc::detail::Signal> fin) -> asio::awaitable<void> {
                     EchoReq r = helloReq();
                     while (Clock::now() < end) {
                       auto res = co_await rpctest::kUnary(ch, r, {});
                       // A failed call ends only this sender, which still reaches the countdown
                       // below; otherwise the wait would never finish.
                       if (!res) {
                         std::fprintf(stderr, "ours: %s\n", res.error().Message().c_str());
                         break;
                       }
                       (*done)++;
                     }
                     // With 16 senders, the sixteenth decrement yields 0 and wakes the blocked
                     // caller.
                     if (--*left == 0) fin->Fire();
                   }(ch, end, &done, &left, finished),
                   asio::detached);
  }
  runtime::BlockOn([](std::shared_ptr<rpc::detail::Signal> f) -> asio::awaitable<void> {
    co_await rpc::detail::AsyncWait(f, asio::as_tuple(asio::use_awaitable));
  }(finished));
  return done.load() / std::chrono::duration<double>(Clock::now() - t0).count();
}

double oursStream(std::shared_ptr<rpc::Channel> ch) {
  EchoReq r = helloReq();
  r.set_count(kStreamBatch);
  long got = 0;
  auto t0 = Clock::now();
  while (Clock::now() - t0 < kRun) {
    got += runtime::BlockOn([](std::shared_ptr<rpc::Channel> ch, EchoReq r) -> asio::awaitable<long> {
      auto reader = co_await rpctest::kStream(ch, r, {});
      if (!reader) co_return 0;
      long n = 0;
      for (;;) {
        auto m = co_await reader->Read();
        // An error and the end of the stream both stop the batch, and the messages already read
        // still count.
        if (!m || !*m) break;
        ++n;
      }
      co_return n;
    }(ch, r));
  }
  // Three full batches in 2.4 s give 300000 / 2.4 = 125000 messages/s.
  return got / std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---------------------------------------------------------------- gRPC C++

class GrpcEcho final : public rpctest::Echo::Service {
  grpc::Status Unary(grpc::ServerContext*, const EchoReq* req, EchoRes* res) override {
    res->set_text(req->text());
    return grpc::Status::OK;
  }
  grpc::Status Stream(grpc::ServerContext*, const EchoReq* req, grpc::ServerWriter<EchoRes>* w) override {
    EchoRes res;
    res.set_text(req->text());
    for (int i = 0; i < req->count(); ++i) {
      res.set_index(i);
      // Write returns false once the stream is broken, so the rest of the batch is skipped.
      if (!w->Write(res)) break;
    }
    return grpc::Status::OK;
  }
};

double grpcUnary(rpctest::Echo::Stub* stub, int inflight) {
  std::atomic<long> done{0};
  auto end = Clock::now() + kRun;
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  // The synchronous stub blocks its thread, so one thread per call keeps the requested number in
  // flight.
  for (int i = 0; i < inflight; ++i) {
    ts.emplace_back([&] {
      EchoReq r = helloReq();
      while (Clock::now() < end) {
        // A ClientContext serves a single call and cannot be reused.
        grpc::ClientContext ctx;
        EchoRes res;
        if (!stub->Unary(&ctx, r, &res).ok()) break;
        done++;
      }
    });
  }
  for (auto& t : ts) t.join();
  return done.load() / std::chrono::duration<double>(Clock::now() - t0).count();
}

double grpcStream(rpctest::Echo::Stub* stub) {
  EchoReq r = helloReq();
  r.set_count(kStreamBatch);
  long got = 0;
  auto t0 = Clock::now();
  while (Clock::now() - t0 < kRun) {
    grpc::ClientContext ctx;
    auto reader = stub->Stream(&ctx, r);
    EchoRes m;
    while (reader->Read(&m)) ++got;
    reader->Finish();
  }
  return got / std::chrono::duration<double>(Clock::now() - t0).count();
}

void row(const char* name, double ours, double theirs) {
  // A ratio above 1 means ours is faster: 120000 against 100000 prints 1.20.
  std::printf("%-28s ours %10.0f/s   grpc++ %10.0f/s   ratio %.2f\n", name, ours, theirs, ours / theirs);
}

}  // namespace

int main() {
  rpctest::TestServer ours;
  auto ch = *rpc::Channel::New(ours.Target(), {});

  GrpcEcho svc;
  int gport = 0;
  grpc::ServerBuilder b;
  // Port 0 lets the system choose; gport is filled in by BuildAndStart, so the channel has to be
  // created after it.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &gport);
  // The server keeps only a pointer to the service, so svc is declared first and outlives it.
  b.RegisterService(&svc);
  auto gserver = b.BuildAndStart();
  auto gch = grpc::CreateChannel("127.0.0.1:" + std::to_string(gport), grpc::InsecureChannelCredentials());
  auto stub = rpctest::Echo::NewStub(gch);

  // Warm both up (connections, pools).
  oursUnary(ch, 4);
  grpcUnary(stub.get(), 4);

  // C++ leaves the order of the two measurements open, but one finishes before the other starts,
  // so they don't compete for the CPU.
  row("unary, 1 in flight", oursUnary(ch, 1), grpcUnary(stub.get(), 1));
  row("unary, 16 in flight", oursUnary(ch, 16), grpcUnary(stub.get(), 16));
  row("server-streamed messages", oursStream(ch), grpcStream(stub.get()));
  gserver->Shutdown();
  return 0;
}
