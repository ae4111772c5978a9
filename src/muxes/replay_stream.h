// ReplayStream: an accepted connection whose first bytes were already read
// (by the mux) and are handed back to the reader before anything else from
// the socket. It is an Asio AsyncReadStream and AsyncWriteStream, so
// protocol code written for a socket runs on it unchanged.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <string>
#include <utility>

#include "muxes/mux.h"

namespace muxes {

class ReplayStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = boost::asio::ip::tcp::socket;

  explicit ReplayStream(Conn c) : socket_(std::move(c.socket)), replay_(std::move(c.sniffed)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_; }
  // Bytes still to be replayed before the socket is read.
  size_t Replaying() const { return replay_.size() - offset_; }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          if (offset_ < replay_.size()) {
            size_t n = boost::asio::buffer_copy(bufs, boost::asio::buffer(replay_) + offset_);
            offset_ += n;
            if (offset_ == replay_.size()) {
              replay_ = std::string();
              offset_ = 0;
            }
            auto ex = boost::asio::get_associated_executor(handler, socket_.get_executor());
            boost::asio::post(
                ex, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
            return;
          }
          socket_.async_read_some(bufs, std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return socket_.async_write_some(buffers, std::forward<WriteToken>(token));
  }

 private:
  boost::asio::ip::tcp::socket socket_;
  std::string replay_;
  size_t offset_ = 0;
};

}  // namespace muxes
