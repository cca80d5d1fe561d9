/*
 * Normalises slash-separated paths purely as text, so symbolic links are not resolved. Joining
 * drops empty elements and cleans the result.
 */
#include "pkg/file/file.h"

#include <vector>

namespace qv::file {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real name can be cancelled: "a/../../b" drops "a", keeps the second ".." and gives
      // "../b", while "/a/../../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;  // ".." at the root stays at the root
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // Cleaning an empty string would give ".", so a join with nothing in it returns early.
  return joined.empty() ? std::string() : Clean(joined);
}

std::string PathToFileInMTLSDir(std::string_view name) { return Join({kKubernetesDir, kMTLSSubDir, name}); }

}  // namespace qv::file
