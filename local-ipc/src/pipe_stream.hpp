#pragma once
// Windows only (included by the `_win.cpp` files): one end of a named pipe as the byte stream that
// the session templates expect of a socket. Reads and writes are overlapped operations of an
// Asio stream handle. A pipe has no non-blocking mode, so `write_some` takes nothing and every
// write goes through the executor; and it has no peek that can be waited for, so a peek reads
// one byte for real and keeps it for the next read. A pipe whose other end has closed fails a
// read with ERROR_BROKEN_PIPE, which is handed on as the end of the stream.

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/windows/stream_handle.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace velmor::ipc::detail {

class PipeStream {
 public:
  using executor_type = asio::windows::stream_handle::executor_type;
  using message_flags = int;
  static constexpr message_flags message_peek = 1;

  explicit PipeStream(asio::windows::stream_handle handle) : handle_(std::move(handle)) {}
  PipeStream(PipeStream&&) noexcept = default;
  PipeStream& operator=(PipeStream&&) noexcept = default;

  executor_type get_executor() { return handle_.get_executor(); }
  asio::windows::stream_handle& handle() { return handle_; }

  void non_blocking(bool, asio::error_code& ec) { ec = {}; }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers&, asio::error_code& ec) {
    ec = asio::error::would_block;
    return 0;
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return handle_.async_write_some(buffers, std::forward<Token>(token));
  }

  // A byte kept by a peek comes first, on its own.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          if (!held_) {
            handle_.async_read_some(into, with_end_of_stream(std::move(handler)));
            return;
          }
          const asio::mutable_buffer first =
              asio::buffer_sequence_begin(into) == asio::buffer_sequence_end(into)
                  ? asio::mutable_buffer()
                  : asio::mutable_buffer(*asio::buffer_sequence_begin(into));
          std::size_t n = 0;
          if (first.size() > 0) {
            *static_cast<std::uint8_t*>(first.data()) = *held_;
            held_.reset();
            n = 1;
          }
          auto executor = asio::get_associated_executor(handler, handle_.get_executor());
          asio::post(executor, [handler = std::move(handler), n]() mutable {
            std::move(handler)(asio::error_code(), n);
          });
        },
        token, buffers);
  }

  // With `message_peek` (the only use): reads one byte into `buffers`, which the next read
  // hands over again. A byte already kept is handed over at once.
  template <class MutableBuffers, class Token>
  auto async_receive(const MutableBuffers& buffers, message_flags, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          const asio::mutable_buffer first(*asio::buffer_sequence_begin(into));
          if (held_) {
            *static_cast<std::uint8_t*>(first.data()) = *held_;
            auto executor = asio::get_associated_executor(handler, handle_.get_executor());
            asio::post(executor, [handler = std::move(handler)]() mutable {
              std::move(handler)(asio::error_code(), 1);
            });
            return;
          }
          auto byte = std::make_shared<std::uint8_t>(0);
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto executor = asio::get_associated_executor(handler, handle_.get_executor());
          handle_.async_read_some(
              asio::buffer(byte.get(), 1),
              asio::bind_cancellation_slot(
                  slot, asio::bind_executor(executor,
                                            [this, byte, first, handler = std::move(handler)](
                                                const asio::error_code& ec, std::size_t n) mutable {
                                              if (!ec && n == 1) {
                                                held_ = *byte;
                                                *static_cast<std::uint8_t*>(first.data()) = *byte;
                                              }
                                              std::move(handler)(end_of_stream(ec), n);
                                            })));
        },
        token, buffers);
  }

  void cancel(asio::error_code& ec) { handle_.cancel(ec); }
  void close(asio::error_code& ec) { handle_.close(ec); }

 private:
  static asio::error_code end_of_stream(const asio::error_code& ec) {
    // ERROR_BROKEN_PIPE (109) and ERROR_PIPE_NOT_CONNECTED (233): the other end has gone.
    if (ec.category() == asio::system_category() && (ec.value() == 109 || ec.value() == 233)) {
      return asio::error::eof;
    }
    return ec;
  }

  // `handler` with the end of the stream mapped as above, keeping its executor and its
  // cancellation slot, through which a session cuts a read short.
  template <class Handler>
  auto with_end_of_stream(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler, handle_.get_executor());
    return asio::bind_cancellation_slot(
        slot, asio::bind_executor(executor, [handler = std::move(handler)](
                                                const asio::error_code& ec, std::size_t n) mutable {
          std::move(handler)(end_of_stream(ec), n);
        }));
  }

  asio::windows::stream_handle handle_;
  std::optional<std::uint8_t> held_;
};

}  // namespace velmor::ipc::detail
