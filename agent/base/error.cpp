#include "agent/base/error.h"

#include <deque>
#include <mutex>

#include "agent/base/ascii.h"

namespace kelto {
namespace {

// The category of sentinel identities: each Sentinel call takes the next value, and the code
// keeps its text, so a sentinel that travels as a bare error code (through an Asio stream
// operation) reads the same when it is turned back into an Error.
class SentinelCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kelto sentinel"; }
  std::string message(int value) const override {
    std::lock_guard lock(mu_);
    if (value < 1 || static_cast<std::size_t>(value) > messages_.size()) return "sentinel error";
    return messages_[static_cast<std::size_t>(value) - 1];
  }
  int Register(std::string message) {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
    return static_cast<int>(messages_.size());
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> messages_;
};

SentinelCategory& sentinelCategory() {
  static SentinelCategory category;
  return category;
}

}  // namespace

Error Error::Sentinel(std::string message) {
  const int value = sentinelCategory().Register(message);
  return Error(std::move(message), std::error_code(value, sentinelCategory()));
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  Error wrapped(std::string(prefix) + ": " + cause.message());
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

Error Error::FromCode(std::error_code code) {
  // System texts start with a capital ("No such file or directory"); ours are lower-case, and a
  // sentinel's text stays as it was given ("EOF").
  std::string text = code.category() == sentinelCategory()
                         ? code.message()
                         : ascii::LowerFirstLetter(code.message());
  return Error(std::move(text), code);
}

Error Error::FromErrno(int errno_value) {
  return FromCode(std::error_code(errno_value, std::generic_category()));
}

bool Error::Is(const Error& target) const {
  if (!target.code_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_ == target.code_) return true;
  }
  return false;
}

Error PathError(std::string_view op, std::string_view path, std::error_code code) {
  return Error::Wrap(fmt::format("{} {}", op, path), Error::FromCode(code));
}

}  // namespace kelto
