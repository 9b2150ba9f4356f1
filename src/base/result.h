// A small expected-like result type: GCC 12 in C++20 has no std::expected.
//
//   kv::Result<int> parse(std::string_view s);
//   auto r = parse("4");
//   if (!r) return r.error();          // propagate the error
//   int v = *r;
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace kv {

// Marks an error by its own type, so Result can tell it from a value even when T and E are the
// same type.
template <class E>
struct Unexpected {
  E error;
};

// Decay makes the wrapper own a plain type: Err("bad") holds a const char*, which Result's
// constructor then converts to E.
template <class E>
Unexpected<std::decay_t<E>> Err(E&& e) {
  return {std::forward<E>(e)};
}

// Index 0 of the variant is the value and index 1 the error. Access goes by index, not by type, so
// T and E may be equal.
template <class T, class E = CodedError>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Leaving out Result itself keeps this forwarding constructor from taking over copies of a
  // non-const Result.
  template <class U = T,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                     !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT
  // Disabled when T is E, where a bare object counts as the value and an error must come through
  // Err().
  Result(const E& e) requires(!std::is_same_v<T, E>) : v_(std::in_place_index<1>, e) {}  // NOLINT
  Result(E&& e) requires(!std::is_same_v<T, E>)  // NOLINT
      : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Precondition: ok(). With asserts compiled out, std::get still throws std::bad_variant_access
  // on an error.
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // The argument is evaluated even on success, and the value is copied out.
  template <class U>
  T value_or(U&& other) const& { return ok() ? value() : static_cast<T>(std::forward<U>(other)); }

 private:
  std::variant<T, E> v_;
};

// With no value to store, a flag replaces the variant, so E must be default-constructible. Default
// construction means success, which lets a function end with `return {};`.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class G>
  Result(Unexpected<G> u) : err_(std::move(u.error)), ok_(false) {}  // NOLINT
  Result(const E& e) : err_(e), ok_(false) {}                       // NOLINT
  Result(E&& e) : err_(std::move(e)), ok_(false) {}                 // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const& { assert(!ok_); return err_; }
  E&& error() && { assert(!ok_); return std::move(err_); }

 private:
  E err_{};
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace kv

// Propagates the error of an expression yielding a Result; yields nothing.
#define KV_TRY_STATUS(expr)                           \
  do {                                                \
    auto kv_try_r_ = (expr);                          \
    if (!kv_try_r_) return std::move(kv_try_r_).error(); \
  } while (0)
