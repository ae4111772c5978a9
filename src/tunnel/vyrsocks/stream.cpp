#include "tunnel/vyrsocks/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>

namespace vyrsocks {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<IoResult> Stream::ReadExact(asio::mutable_buffer b) {
  size_t got = 0;
  while (got < b.size()) {
    auto [ec, n] = co_await ReadSome(b + got);
    got += n;
    if (ec) co_return IoResult{ec, got};
  }
  co_return IoResult{ErrorCode{}, got};
}

asio::awaitable<IoResult> TcpStream::ReadSome(asio::mutable_buffer b) {
  if (prefix_pos_ < prefix_.size()) {
    size_t n = std::min(b.size(), prefix_.size() - prefix_pos_);
    std::memcpy(b.data(), prefix_.data() + prefix_pos_, n);
    prefix_pos_ += n;
    if (prefix_pos_ == prefix_.size()) {
      std::string().swap(prefix_);  // give the memory back for the connection's life
      prefix_pos_ = 0;
    }
    co_return IoResult{ErrorCode{}, n};
  }
  if (read_err_) co_return IoResult{read_err_, 0};
  auto [ec, n] = co_await socket_.async_read_some(b, kTuple);
  read_err_ = ec;
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TcpStream::WriteAll(asio::const_buffer b) {
  co_return co_await asio::async_write(socket_, b, kTuple);
}

void TcpStream::Close() {
  ErrorCode ignored;
  socket_.close(ignored);
}

asio::awaitable<IoResult> TlsStream::ReadSome(asio::mutable_buffer b) {
  if (read_err_) co_return IoResult{read_err_, 0};
  auto [ec, n] = co_await tls_->async_read_some(b, kTuple);
  read_err_ = ec;
  // A peer that closes TCP without close_notify has still ended the stream;
  // the relay treats both as end of stream.
  if (ec == asio::ssl::error::stream_truncated) read_err_ = ec = asio::error::eof;
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TlsStream::WriteAll(asio::const_buffer b) {
  co_return co_await asio::async_write(*tls_, b, kTuple);
}

void TlsStream::Close() {
  ErrorCode ignored;
  tls_->lowest_layer().close(ignored);
}

}  // namespace vyrsocks
