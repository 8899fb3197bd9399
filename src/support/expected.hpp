/*
 * Holds either a value or an error in one std::variant, index 0 the value and index 1 the error;
 * Unexpected marks which side a constructor argument belongs to, since T and E could both accept
 * it. The accessors assert the side they read before std::get. The void form keeps only an
 * optional error, so default construction means success. context() adds one step to an error
 * through the Contextual concept and moves a value through unchanged.
 */
#pragma once
/// A small value-or-error type with the shape of std::expected.
///
/// We carry our own because clang 14 (the fuzzing compiler) cannot compile libstdc++'s
/// <expected>, and the decoders that are fuzzed return these values.

#include <cassert>
#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillfen {

/// Wraps an error so that it converts into any Expected<T, E>.
template <class E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }
  const E& error() const& { return error_; }

 private:
  E error_;
};

// The guide lets Unexpected(e) deduce its error type, so Unexpected(std::string("x")) is an
// Unexpected<std::string>.
template <class E>
Unexpected(E) -> Unexpected<E>;

/// An error type that can take one more step of context (see Report).
template <class E>
concept Contextual = requires(E e, std::string text) {
  { std::move(e).context(std::move(text)) } -> std::same_as<E>;
};

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  // The exclusions keep this constructor from capturing an Expected or an Unexpected<E>, which
  // must reach the copy constructor or the error constructor instead.
  template <class U = T>
  requires std::constructible_from<T, U&&> &&(!std::same_as<std::remove_cvref_t<U>, Expected>)&&(
      !std::same_as<std::remove_cvref_t<U>, Unexpected<E>>)Expected(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  requires std::constructible_from<E, G&&> Expected(Unexpected<G> error)
      : v_(std::in_place_index<1>, std::move(error).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return checked_value(); }
  // const_cast only lets the const accessors share checked_value; nothing is modified through it.
  const T& value() const& { return const_cast<Expected*>(this)->checked_value(); }
  T&& value() && { return std::move(checked_value()); }
  T& operator*() & { return checked_value(); }
  const T& operator*() const& { return const_cast<Expected*>(this)->checked_value(); }
  T&& operator*() && { return std::move(checked_value()); }
  T* operator->() { return &checked_value(); }
  const T* operator->() const { return &const_cast<Expected*>(this)->checked_value(); }

  E& error() & { return checked_error(); }
  const E& error() const& { return const_cast<Expected*>(this)->checked_error(); }
  E&& error() && { return std::move(checked_error()); }

  template <class U>
  T value_or(U&& fallback) const& {
    // Returns a copy, since it is called on an lvalue; the fallback is converted to T.
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  /// Adds one step of context to an error; a value passes through untouched.
  Expected context(std::string text) && requires Contextual<E> {
    if (has_value()) return std::move(*this);
    return Unexpected<E>(std::move(checked_error()).context(std::move(text)));
  }

 private:
  T& checked_value() {
    assert(has_value() && "value() on an error");
    return std::get<0>(v_);
  }
  E& checked_error() {
    assert(!has_value() && "error() on a value");
    return std::get<1>(v_);
  }

  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
  requires std::constructible_from<E, G&&> Expected(Unexpected<G> error)
      : error_(std::in_place, std::move(error).error()) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value() && "value() on an error"); }
  void operator*() const { value(); }

  E& error() & { return checked_error(); }
  const E& error() const& { return const_cast<Expected*>(this)->checked_error(); }
  E&& error() && { return std::move(checked_error()); }

  Expected context(std::string text) && requires Contextual<E> {
    if (has_value()) return std::move(*this);
    return Unexpected<E>(std::move(checked_error()).context(std::move(text)));
  }

 private:
  E& checked_error() {
    assert(!has_value() && "error() on a value");
    return *error_;
  }

  // Empty means success, as there is no value to store.
  std::optional<E> error_;
};

}  // namespace quillfen
