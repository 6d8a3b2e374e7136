/*
 * Joins and splits paths as plain text for both platforms, without touching the file system.
 */
#include "platform/platform.h"

namespace gw::platform {

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/' && out.back() != kPathSeparator) out.push_back(kPathSeparator);
  out.append(name);
  return out;
}

// "/a/b/" loses its trailing slash and gives "/a"; "/a" gives "/", and a bare "a" gives an empty
// string.
std::string DirName(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == kPathSeparator)) path.remove_suffix(1);
  const auto pos = path.find_last_of(kPathSeparator == '/' ? std::string_view("/") : std::string_view("/\\"));
  if (pos == std::string_view::npos) return "";
  if (pos == 0) return std::string(path.substr(0, 1));
  return std::string(path.substr(0, pos));
}

}  // namespace gw::platform
