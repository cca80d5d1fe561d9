// Kubeconfig files: the current context's cluster and user, turned into what a REST client needs.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace qv::k8s {

struct RestConfig {
  std::string host;           // "https://127.0.0.1:6443" (no trailing slash)
  std::string tlsServerName;  // SNI and certificate name override
  bool insecure = false;      // insecure-skip-tls-verify, only when the file says so
  std::string caData;         // PEM, read from certificate-authority(-data)
  std::string certData;       // PEM client certificate
  std::string keyData;        // PEM client key
  std::string bearerToken;
  std::string bearerTokenFile;  // re-read from time to time (rotated tokens)
  std::string username;
  std::string password;
};

// Reads the file and resolves its current context. Files named in it are read at once, relative
// to the kubeconfig's directory.
errors::Result<RestConfig> LoadKubeconfig(const std::string& path);
// The same from text already read; `dir` resolves relative file names.
errors::Result<RestConfig> ParseKubeconfig(std::string_view yaml, const std::string& dir);

}  // namespace qv::k8s
