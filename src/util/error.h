#pragma once
// Errors are values: a message for people plus a kind that code can test.
// An Error that is default-constructed means "no error", so the usual shape is
//   if (auto err = doThing()) return err.wrap("doing thing");
// Both Error and Result are [[nodiscard]]: dropping one on purpose is written (void)f().
// Code tests kinds, never message texts; a kind is set where the failure happens.
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tavrin {

enum class ErrKind {
  None,
  Generic,
  NotAllowed,   // a policy refusal (the proxy's "destination not allowed")
  Timeout,      // a deadline passed
  Canceled,     // the caller gave up
  NotFound,     // a file or entry that does not exist
  Permission,   // the system refused for lack of privilege (EACCES, EPERM)
  AddressInUse, // an address or port another socket holds
  TooLarge,     // input beyond a size limit
  Malformed,    // input that breaks its format
  WouldBlock,   // a call that must not wait found nothing to do yet
  Closed,       // a connection or listener used after this side closed it
  Refused,      // the other side turned the connection down
};

// The kind a system error number stands for.
inline ErrKind kindOfErrno(int err) {
  switch (err) {
    case ENOENT:
      return ErrKind::NotFound;
    case EACCES:
    case EPERM:
      return ErrKind::Permission;
    case EADDRINUSE:
      return ErrKind::AddressInUse;
    default:
      return ErrKind::Generic;
  }
}

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrKind kind = ErrKind::Generic)
      : message_(std::move(message)), kind_(kind == ErrKind::None ? ErrKind::Generic : kind) {}

  explicit operator bool() const { return kind_ != ErrKind::None; }
  const std::string& message() const { return message_; }
  ErrKind kind() const { return kind_; }
  bool is(ErrKind k) const { return kind_ == k; }

  // "context: message", keeping the kind so callers can still recognise it.
  Error wrap(std::string_view context) const {
    if (!*this) return *this;
    std::string m(context);
    m += ": ";
    m += message_;
    return Error(std::move(m), kind_);
  }

 private:
  std::string message_;
  ErrKind kind_ = ErrKind::None;
};

// A value or an error. Construct from either; test with ok() or bool.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  const Error& error() const {
    static const Error none;
    return v_.index() == 1 ? std::get<1>(v_) : none;
  }

 private:
  std::variant<T, Error> v_;
};

// "what: <the C library's text for err>", with the kind err stands for.
inline Error sysError(std::string_view what, int err) {
  std::string m(what);
  m += ": ";
  m += std::strerror(err);
  return Error(std::move(m), kindOfErrno(err));
}

}  // namespace tavrin
