#pragma once
// The client core's failure value: a text naming the failed step, with an optional chain of
// the errors that caused it. Only the outermost text is ever displayed; the chain exists so that
// a caller can ask what kind of failure lies underneath (an HTTP transport failure, say).

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace velmor {

// What a link of the chain is. `client` is a plain step text; the others tell where a wrapped
// lower-level error came from.
enum class ErrorSource : unsigned char {
  client,   // a ClientError text of this system
  io,       // an operating-system input/output error (`code` holds the errno value)
  http,     // an HTTP client error (`code` holds an HttpFailure value)
  json,     // a JSON parse error
  task,     // a background task that failed or was dropped
  service,  // a reply of the service with a failure status (`code` holds the HTTP status)
};

class ClientError {
 public:
  explicit ClientError(std::string message) : message_(std::move(message)) {}
  ClientError(ErrorSource source, int code, std::string message)
      : source_(source), code_(code), message_(std::move(message)) {}

  ClientError(ClientError&&) noexcept = default;
  ClientError& operator=(ClientError&&) noexcept = default;
  ClientError(const ClientError&) = delete;
  ClientError& operator=(const ClientError&) = delete;

  // An operating-system error, shown as "<what>: <os text>" where `what` is the failed step.
  // One of this system's own texts, given as a view of a constant.
  static ClientError text(std::string_view message) { return ClientError(std::string(message)); }
  static ClientError io(std::string_view what, int errno_value);
  static ClientError io(std::string_view what, const std::error_code& ec);

  // A new error whose text is `message`, caused by this one.
  [[nodiscard]] ClientError context(std::string message) &&;
  // A new error that shows the same text as `cause` and wraps it.
  [[nodiscard]] static ClientError wrap(ClientError cause);

  const std::string& message() const { return message_; }
  ErrorSource source() const { return source_; }
  int code() const { return code_; }
  const ClientError* cause() const { return cause_.get(); }

  // Whether this error or any error beneath it came from `source`.
  bool holds(ErrorSource source) const;
  // The first error in the chain (this one included) that came from `source`, if any.
  const ClientError* find(ErrorSource source) const;

 private:
  ErrorSource source_ = ErrorSource::client;
  int code_ = 0;
  std::string message_;
  std::unique_ptr<ClientError> cause_;
};

inline ClientError ClientError::io(std::string_view what, int errno_value) {
  std::string text(what);
  text += ": ";
  text += std::generic_category().message(errno_value);
  return ClientError(ErrorSource::io, errno_value, std::move(text));
}

inline ClientError ClientError::io(std::string_view what, const std::error_code& ec) {
  std::string text(what);
  text += ": ";
  text += ec.message();
  return ClientError(ErrorSource::io, ec.value(), std::move(text));
}

inline ClientError ClientError::context(std::string message) && {
  ClientError outer(std::move(message));
  outer.cause_ = std::make_unique<ClientError>(std::move(*this));
  return outer;
}

inline ClientError ClientError::wrap(ClientError cause) {
  ClientError outer(cause.message_);
  outer.cause_ = std::make_unique<ClientError>(std::move(cause));
  return outer;
}

inline const ClientError* ClientError::find(ErrorSource source) const {
  for (const ClientError* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->source_ == source) return e;
  }
  return nullptr;
}

inline bool ClientError::holds(ErrorSource source) const {
  return find(source) != nullptr;
}

}  // namespace velmor
