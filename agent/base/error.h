#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace kelto {

// An error value: a lower-case message, an identity and, when it wraps another error, that
// cause. Wrapping "enroll: request failed" around a cause yields the message
// "enroll: request failed: " followed by the cause's message, and the cause stays reachable.
//
// The identity is an error code: the operating system's or a library's (FromCode), or a named
// sentinel of our own (Sentinel). Errors are recognised by identity, never by their text, so a
// sentinel such as ErrEOF is found through any amount of wrapping. An error made from a message
// alone has no identity.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::error_code code)
      : message_(std::move(message)), code_(code) {}

  // A new identity with this message, for an error that callers test for:
  //   inline const Error ErrHostKeyChanged = Error::Sentinel("...");
  static Error Sentinel(std::string message);
  static Error Wrap(std::string_view prefix, Error cause);
  // The operating system's text for a code, lower-cased like "no such file or directory", with
  // the code as identity.
  static Error FromCode(std::error_code code);
  static Error FromErrno(int errno_value);

  const std::string& message() const { return message_; }
  // The identity; empty (false) when the error has none.
  std::error_code code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the identity of `target`. A target without
  // identity matches nothing.
  bool Is(const Error& target) const;

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

// The end of a stream where one may end: before anything of the next message.
inline const Error ErrEOF = Error::Sentinel("EOF");
// The end of a stream in the middle of a message.
inline const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");

// "op path: reason", the shape of file-system errors ("open /x/agent.key: permission denied").
Error PathError(std::string_view op, std::string_view path, std::error_code code);

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> Fail(std::string_view prefix, Error cause) {
  return std::unexpected(Error::Wrap(prefix, std::move(cause)));
}

}  // namespace kelto

template <>
struct fmt::formatter<kelto::Error> : fmt::formatter<std::string_view> {
  auto format(const kelto::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
