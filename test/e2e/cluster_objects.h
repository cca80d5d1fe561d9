// The cluster's objects as the end-to-end tests read and set them, with the admin's rights.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test/cluster/cluster_env.h"

namespace qv::testinfra {

// Every namespace active with its default service account: a create meets none it must refuse.
// A test failure when they do not settle within three minutes.
void SettleNamespaces(ClusterEnv& env);
// The namespace's "dorvo-auth" secret; null when absent.
nlohmann::json AuthSecret(ClusterEnv& env, const std::string& ns);
// The account's image pull secrets set to `names`, as a user would.
void SetPullSecrets(ClusterEnv& env, const std::string& ns, const std::string& account,
                    const std::vector<std::string>& names);
void DeleteLease(ClusterEnv& env, const std::string& ns, const std::string& name);

}  // namespace qv::testinfra
