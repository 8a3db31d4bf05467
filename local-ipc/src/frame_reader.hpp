#pragma once
// Reads the length-prefixed frames of one connection through a buffer of its own, so that a frame
// which has arrived whole costs one read from the socket. A frame too large for the buffer is read
// into memory of its own, sized only after its length has passed the range check. The reader
// starts with the limits its owner gives (a connection that has not proven itself gets a small
// buffer and a small frame limit) and can be widened later.

#include <array>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/ipc/messages.hpp"

namespace velmor::ipc::detail {

inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

template <class Stream>
class FrameReader {
 public:
  using Body = std::optional<std::span<const std::uint8_t>>;

  static constexpr std::size_t kBufferSize = 16 * 1024;

  explicit FrameReader(Stream& stream, std::size_t max_frame = kMaxFrameLen,
                       std::size_t buffer_size = kBufferSize)
      : stream_(stream),
        max_frame_(max_frame),
        buffer_size_(buffer_size),
        buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size)) {}
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The next frame's body, valid until the next call or `release`; none at the end of the stream
  // (the peer closed between frames, also after part of the length prefix).
  asio::awaitable<Result<Body>> next() {
    release();
    if (begin_ == end_) begin_ = end_ = 0;
    while (end_ - begin_ < 4) {
      make_room(4);
      auto [ec, got] = co_await stream_.async_read_some(
          asio::buffer(buffer_.get() + end_, buffer_size_ - end_), kAsTuple);
      if (ec) {
        if (ec == asio::error::eof) co_return Body();
        co_return err(ClientError::io("read local IPC frame length", ec));
      }
      end_ += got;
    }
    const std::uint8_t* prefix = buffer_.get() + begin_;
    const std::uint32_t n = std::uint32_t{prefix[0]} | (std::uint32_t{prefix[1]} << 8) |
                            (std::uint32_t{prefix[2]} << 16) | (std::uint32_t{prefix[3]} << 24);
    if (n == 0 || n > max_frame_) co_return err(ClientError("invalid local IPC frame length"));
    begin_ += 4;

    if (n <= buffer_size_) {
      make_room(n);
      while (end_ - begin_ < n) {
        auto [ec, got] = co_await stream_.async_read_some(
            asio::buffer(buffer_.get() + end_, buffer_size_ - end_), kAsTuple);
        if (ec) co_return err(body_error(ec));
        end_ += got;
      }
      const std::span<const std::uint8_t> body(buffer_.get() + begin_, n);
      begin_ += n;
      co_return Body(body);
    }

    const std::size_t held = end_ - begin_;  // less than n, which exceeds the whole buffer
    large_.resize(n);
    std::memcpy(large_.data(), buffer_.get() + begin_, held);
    begin_ = end_ = 0;
    auto [ec, got] =
        co_await asio::async_read(stream_, asio::buffer(large_.data() + held, n - held), kAsTuple);
    (void)got;
    if (ec) co_return err(body_error(ec));
    co_return Body(std::span<const std::uint8_t>(large_));
  }

  // Raises the frame limit and the buffer, keeping the bytes already read.
  void widen(std::size_t max_frame, std::size_t buffer_size) {
    max_frame_ = max_frame;
    if (buffer_size <= buffer_size_) return;
    auto wider = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size);
    std::memcpy(wider.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    buffer_ = std::move(wider);
    buffer_size_ = buffer_size;
  }

  // Whether bytes past the last frame have been read already, that is, a next frame is arriving.
  bool holds_more() const { return end_ > begin_; }

  // Gives back the memory of a frame that was too large for the buffer.
  void release() {
    if (!large_.empty()) std::vector<std::uint8_t>().swap(large_);
  }

 private:
  static ClientError body_error(const asio::error_code& ec) {
    if (ec == asio::error::eof) return ClientError("early eof").context("read local IPC frame");
    return ClientError::io("read local IPC frame", ec);
  }

  // Moves the unread bytes to the front when `need` bytes from the first of them would not fit.
  void make_room(std::size_t need) {
    if (buffer_size_ - begin_ >= need) return;
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }

  Stream& stream_;
  std::size_t max_frame_;
  std::size_t buffer_size_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last byte read
  std::vector<std::uint8_t> large_;
};

}  // namespace velmor::ipc::detail
