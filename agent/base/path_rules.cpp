/*
 * Joins path elements for a named platform and cleans the result purely lexically, without
 * touching the file system. JoinPath glues the non-empty elements together with the platform's
 * separator. Clean then turns "/" into "\" on Windows, splits off any drive or share prefix with
 * VolumeLength, and rebuilds the rest from its elements, dropping "." and resolving "..".
 */
#include "agent/base/path_rules.h"

#include <vector>

namespace kelto {
namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a Windows volume prefix: "C:" or "\\host\share" (separators already "\").
std::size_t VolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && IsLetter(path[0])) return 2;
  // A share prefix needs two leading separators, then a host name, then a non-empty share name
  // after the next separator; anything else has no volume.
  if (path.size() < 3 || path.substr(0, 2) != R"(\\)" || path[2] == '\\') return 0;
  const std::size_t host_end = path.find('\\', 2);
  if (host_end == std::string_view::npos || host_end + 1 >= path.size() ||
      path[host_end + 1] == '\\') {
    return 0;
  }
  const std::size_t share_end = path.find('\\', host_end + 1);
  // When no separator follows the share name, the whole path is the volume, so "\\host\share"
  // yields its full length.
  return share_end == std::string_view::npos ? path.size() : share_end;
}

std::string Clean(std::string path, char separator, bool windows) {
  if (windows) {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
  }
  const std::size_t volume_length = windows ? VolumeLength(path) : 0;
  const std::string volume = path.substr(0, volume_length);
  const std::string_view rest = std::string_view(path).substr(volume_length);
  if (rest.empty() && volume_length > 2) return volume;  // a bare share
  const bool rooted = !rest.empty() && rest[0] == separator;

  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The "<=" makes the loop also visit the empty part after a trailing separator, and run once on
  // an empty rest; empty parts are dropped anyway.
  while (start <= rest.size()) {
    std::size_t end = rest.find(separator, start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view part = rest.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb; above the root there is nothing
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }

  std::string out = volume;
  if (rooted) out += separator;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  // A relative result with no parts left, such as "a" followed by "..", becomes "." rather than an
  // empty string.
  if (!rooted && parts.empty()) out += '.';
  return out;
}

}  // namespace

std::string JoinPath(std::string_view platform, std::initializer_list<std::string_view> elements) {
  const bool windows = platform == "windows";
  const char separator = windows ? '\\' : '/';
  std::string joined;
  for (std::string_view element : elements) {
    // Empty elements are skipped, so they add no separator.
    if (element.empty()) continue;
    if (!joined.empty()) joined += separator;
    joined += element;
  }
  if (joined.empty()) return joined;
  return Clean(std::move(joined), separator, windows);
}

}  // namespace kelto
