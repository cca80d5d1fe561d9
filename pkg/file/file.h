// File-system paths of the daemon's fixed files.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qv::file {

inline constexpr const char* kKubernetesDir = "/etc/kubernetes";
inline constexpr const char* kMTLSSubDir = "pki/mtls";

// Joins the non-empty elements with '/' and cleans the result lexically ("a//b/../c" -> "a/c").
std::string Join(std::initializer_list<std::string_view> elems);
// The shortest lexically equal path: no "." or empty elements, ".." resolved where possible.
std::string Clean(std::string_view path);

// "/etc/kubernetes/pki/mtls/<name>", cleaned.
std::string PathToFileInMTLSDir(std::string_view name);

}  // namespace qv::file
