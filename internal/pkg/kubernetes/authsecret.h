// The registry auth secret kept in every namespace, and the service-account reference to it.
#pragma once

#include <string>

#include "pkg/k8s/client.h"

namespace qv::kubernetes {

inline constexpr const char* kAuthSecretName = "dorvo-auth";
inline constexpr const char* kAuthSecretType = "kubernetes.io/dockerconfigjson";
inline constexpr const char* kDefaultNamespace = "default";
inline constexpr const char* kDefaultServiceAccount = "default";
inline constexpr const char* kDockerConfigJSONKey = ".dockerconfigjson";
inline constexpr const char* kTokenIDKey = "token_id";
inline constexpr const char* kRegistryIDsKey = "registry_ids";

// Written onto a secret right before the daemon deletes it, so the watcher does not restore it.
inline constexpr const char* DeleteMarkAnnotation = "qv-registry-adm.vantoric.io/delete";
inline constexpr const char* kDeleteMarkValue = "true";

// True when `imagePullSecrets` names the auth secret (anywhere in the list).
bool HasAuthSecretReference(const k8s::ServiceAccount& sa);
// Appends the reference at the end of the list.
void AppendAuthSecretReference(k8s::ServiceAccount& sa);
// Removes the first reference; false when there was none.
bool RemoveAuthSecretReference(k8s::ServiceAccount& sa);
// True when the secret carries the deletion mark with the exact value "true".
bool HasDeleteMark(const k8s::Secret& s);

// The API paths of the objects the daemon writes, to name a write in a record.
std::string SecretsPath(const std::string& ns);
std::string AuthSecretPath(const std::string& ns);
std::string DefaultServiceAccountPath(const std::string& ns);
std::string ServiceAccountPath(const std::string& ns, const std::string& name);

}  // namespace qv::kubernetes
