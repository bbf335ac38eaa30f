/*
 * Turns an origin-form request target into its decoded path. Everything from '?' on is dropped,
 * and each %XX escape becomes one byte while '+' stays as is. A target not starting with '/', or
 * one with a broken escape, gives nothing.
 */
#include "agent/webui/request_path.h"

#include "agent/base/hex.h"

namespace kelto::webui {

std::optional<std::string> RequestPath(std::string_view target) {
  if (!target.starts_with('/')) return std::nullopt;
  const std::string_view raw = target.substr(0, target.find('?'));
  std::string path;
  path.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    const int high = hex::DigitValue(raw[i + 1]);
    const int low = hex::DigitValue(raw[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    path.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return path;
}

}  // namespace kelto::webui
