/*
 * Edits and tests the auth secret's entry in a service account's pull secrets, tests a secret's
 * deletion mark and builds API paths; the edits change only the object in memory.
 */
#include "internal/pkg/kubernetes/authsecret.h"

#include <algorithm>

namespace qv::kubernetes {

bool HasAuthSecretReference(const k8s::ServiceAccount& sa) {
  return std::any_of(sa.imagePullSecrets.begin(), sa.imagePullSecrets.end(),
                     [](const k8s::LocalObjectReference& r) { return r.name == kAuthSecretName; });
}

// Does not look for an existing entry, so a second call leaves two; HasAuthSecretReference tells
// beforehand.
void AppendAuthSecretReference(k8s::ServiceAccount& sa) { sa.imagePullSecrets.push_back({kAuthSecretName}); }

bool RemoveAuthSecretReference(k8s::ServiceAccount& sa) {
  auto it = std::find_if(sa.imagePullSecrets.begin(), sa.imagePullSecrets.end(),
                         [](const k8s::LocalObjectReference& r) { return r.name == kAuthSecretName; });
  if (it == sa.imagePullSecrets.end()) return false;
  // Only this entry goes: with two references in the list, HasAuthSecretReference is still true
  // afterwards.
  sa.imagePullSecrets.erase(it);
  return true;
}

bool HasDeleteMark(const k8s::Secret& s) {
  auto it = s.metadata.annotations.find(DeleteMarkAnnotation);
  return it != s.metadata.annotations.end() && it->second == kDeleteMarkValue;
}

std::string SecretsPath(const std::string& ns) { return "/api/v1/namespaces/" + ns + "/secrets"; }
std::string AuthSecretPath(const std::string& ns) { return SecretsPath(ns) + "/" + kAuthSecretName; }
std::string DefaultServiceAccountPath(const std::string& ns) { return ServiceAccountPath(ns, kDefaultServiceAccount); }
// Both names go in as given, without escaping.
std::string ServiceAccountPath(const std::string& ns, const std::string& name) {
  return "/api/v1/namespaces/" + ns + "/serviceaccounts/" + name;
}

}  // namespace qv::kubernetes
