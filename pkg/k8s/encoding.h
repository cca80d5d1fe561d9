// Small wire encodings of the API: base64 (secret data, kubeconfig *-data fields) and the
// RFC 3339 times of object metadata and Leases.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/k8s/client.h"

namespace qv::k8s {

std::string Base64Encode(std::string_view raw);
// Standard alphabet with padding; whitespace (line breaks in kubeconfigs) is skipped.
std::optional<std::string> Base64Decode(std::string_view text);

// "2006-01-02T15:04:05Z", fractions and numeric offsets accepted.
// Impossible dates (2024-02-31) and times the clock cannot hold are refused; `why` (when not
// null) receives the reason.
std::optional<Time> ParseTime(std::string_view text);
std::optional<Time> ParseTime(std::string_view text, std::string* why);
std::string FormatTime(Time t);       // seconds: "2006-01-02T15:04:05Z"
std::string FormatMicroTime(Time t);  // "2006-01-02T15:04:05.000000Z"

}  // namespace qv::k8s
