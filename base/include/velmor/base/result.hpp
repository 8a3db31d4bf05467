#pragma once
// A value or an error. Every operation that can fail across a module boundary returns one of
// these instead of throwing; a check that can only fail through a bug is an assertion instead.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmor {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

// Wraps an error for returning from a function whose result is Result<T, E>.
template <class E>
[[nodiscard]] Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

class ClientError;

template <class T, class E = ClientError>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, Err<E>>,
                                          int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Err<G>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Err<G>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<std::monostate, E> v_;
};

template <class E = ClientError>
using Status = Result<void, E>;

}  // namespace velmor

// The two early returns of code that calls operations returning a Result. The enclosing function
// must return a Result whose error type can be built from the expression's error.
//
// VELMOR_RETURN_IF_ERROR(expr): returns the error of `expr` (a Result, usually a Status), if any.
#define VELMOR_RETURN_IF_ERROR(...)                                               \
  do {                                                                            \
    auto velmor_status_ = (__VA_ARGS__);                                          \
    if (!velmor_status_) return ::velmor::err(std::move(velmor_status_).error()); \
  } while (false)

// VELMOR_ASSIGN_OR_RETURN(decl, expr): returns the error of `expr`, or moves its value into
// `decl`, which is a declaration (`auto key`, `std::string text`) or an assignable expression
// (`record.email`). It expands to several statements: put it in braces under an `if`.
#define VELMOR_ASSIGN_OR_RETURN(decl, ...) \
  VELMOR_ASSIGN_OR_RETURN_IMPL_(VELMOR_RESULT_CONCAT_(velmor_result_, __LINE__), decl, __VA_ARGS__)

// The same two for coroutines (`co_return` instead of `return`): the enclosing coroutine must
// give a Result whose error type can be built from the expression's error. The expression may
// itself `co_await`.
#define VELMOR_CO_RETURN_IF_ERROR(...)                                               \
  do {                                                                               \
    auto velmor_status_ = (__VA_ARGS__);                                             \
    if (!velmor_status_) co_return ::velmor::err(std::move(velmor_status_).error()); \
  } while (false)

#define VELMOR_CO_ASSIGN_OR_RETURN(decl, ...)                                             \
  VELMOR_CO_ASSIGN_OR_RETURN_IMPL_(VELMOR_RESULT_CONCAT_(velmor_result_, __LINE__), decl, \
                                   __VA_ARGS__)

#define VELMOR_RESULT_CONCAT_INNER_(a, b) a##b
#define VELMOR_RESULT_CONCAT_(a, b) VELMOR_RESULT_CONCAT_INNER_(a, b)
#define VELMOR_ASSIGN_OR_RETURN_IMPL_(tmp, decl, ...)     \
  auto tmp = (__VA_ARGS__);                               \
  if (!tmp) return ::velmor::err(std::move(tmp).error()); \
  decl = std::move(tmp).value()

#define VELMOR_CO_ASSIGN_OR_RETURN_IMPL_(tmp, decl, ...)     \
  auto tmp = (__VA_ARGS__);                                  \
  if (!tmp) co_return ::velmor::err(std::move(tmp).error()); \
  decl = std::move(tmp).value()
