/*
 * Strips every trailing CR and LF, so "X\r\n" becomes "X", then lowers the first letter.
 */
#include "agent/httpc/reason.h"

#include <utility>

#include "agent/base/ascii.h"

namespace kelto::httpc {

std::string CurlReason(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return ascii::LowerFirstLetter(std::move(text));
}

}  // namespace kelto::httpc
