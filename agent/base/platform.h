#pragma once

#include <string_view>

namespace kelto {

// The running platform's name, as AddressFor and the data-directory rules take it.
#if defined(_WIN32)
inline constexpr std::string_view kPlatform = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kPlatform = "darwin";
#else
inline constexpr std::string_view kPlatform = "linux";
#endif

}  // namespace kelto
