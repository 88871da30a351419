// Fallible steps give a value or one human-readable text; there are no error codes.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace bx {

struct ErrorText {
  std::string text;
};

inline ErrorText error(std::string text) { return ErrorText{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(ErrorText e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const ErrorText& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ErrorText> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(ErrorText e) : failed_(true), e_(std::move(e)) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const ErrorText& error() const { return e_; }

 private:
  bool failed_ = false;
  ErrorText e_;
};

using Status = Result<void>;

// "{description} (os error {n})", the form in which failed system calls are shown.
std::string os_error_text(int err);

}  // namespace bx
