#pragma once

#include <string>

namespace kelto::httpc {

// A libcurl message as the cause of one of our errors: trailing line ends dropped and the
// first letter lowered as ascii::LowerFirstLetter does ("SSL certificate problem" stays).
std::string CurlReason(std::string text);

}  // namespace kelto::httpc
