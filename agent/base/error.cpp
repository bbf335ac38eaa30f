#include "agent/base/error.h"

#include <atomic>

#include "agent/base/ascii.h"

namespace kelto {
namespace {

// The category of sentinel identities: each Sentinel call takes the next value.
class SentinelCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kelto sentinel"; }
  std::string message(int) const override { return "sentinel error"; }
};

const std::error_category& sentinelCategory() {
  static const SentinelCategory category;
  return category;
}

}  // namespace

Error Error::Sentinel(std::string message) {
  static std::atomic<int> next{1};
  return Error(std::move(message), std::error_code(next.fetch_add(1), sentinelCategory()));
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  Error wrapped(std::string(prefix) + ": " + cause.message());
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

Error Error::FromCode(std::error_code code) {
  // System texts start with a capital ("No such file or directory"); ours are lower-case.
  std::string text = ascii::LowerFirstLetter(code.message());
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
