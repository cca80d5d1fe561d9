// The shared test control plane, as `scripts/kube-control-plane start` describes it in
// <state dir>/env. CTest starts one per run (test `cluster_setup`, fixture `kube`); tests that use
// it are registered with `qv_test(... FIXTURES kube LABELS cluster)` and link qv_testinfra.
//
//   auto env = qv::testinfra::ClusterEnv::Load();   // $QV_KUBE_STATE, else <build dir>/kube-cp
//   ASSERT_TRUE(env.ok()) << env.error().message();
//   env->kubeconfig, env->server, env->tls()        // admin access to the API server
//   env->Kubectl({"get", "ns"}); env->Etcdctl({"compact", "123"});
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/errors/error.h"
#include "test/cluster/https_client.h"
#include "test/cluster/process.h"
#include "test/wait/eventually.h"

namespace qv::testinfra {

struct ApiResponse {
  long status = 0;
  nlohmann::json json;  // null when the body is not JSON
  std::string body;
};

// One JSON request to an API server: `base` "https://host:port", `path` with query.
errors::Result<ApiResponse> ApiCall(const std::string& base, const TlsFiles& tls, const std::string& method,
                                    const std::string& path, const std::string& body = "",
                                    std::vector<std::string> headers = {});

struct ClusterEnv {
  std::string state_dir;
  std::string kubeconfig;        // admin kubeconfig, certificates embedded
  std::string server;            // "https://127.0.0.1:<port>"
  std::string ca_file;           // the cluster CA (signs the serving and client certificates)
  std::string ca_key_file;       // its key, for test servers that must look like the cluster (fault proxy)
  std::string client_cert_file;  // admin client certificate (O=system:masters)
  std::string client_key_file;
  std::string etcd_endpoint;     // the control plane's own etcd
  std::string etcd_ca_file;
  std::string etcd_cert_file;
  std::string etcd_key_file;

  // The state named by $QV_KUBE_STATE, or the build tree's fixture directory.
  static errors::Result<ClusterEnv> Load();
  static errors::Result<ClusterEnv> LoadFrom(const std::string& state_dir);
  // The directory Load() reads.
  static std::string DefaultStateDir();

  TlsFiles tls() const { return {ca_file, client_cert_file, client_key_file}; }
  // kubectl --kubeconfig <admin> args... (the machine's kubectl).
  errors::Result<CommandResult> Kubectl(const std::vector<std::string>& args,
                                        const std::string& stdin_data = "") const;
  // ApiCall against the API server with the admin identity.
  errors::Result<ApiResponse> Api(const std::string& method, const std::string& path, const std::string& body = "",
                                  std::vector<std::string> headers = {}) const {
    return ApiCall(server, tls(), method, path, body, std::move(headers));
  }
  // A kubeconfig for `user` (and `groups`): a client certificate from the cluster CA, made by
  // `scripts/kube-control-plane user`. Under RBAC that user has only what roles grant it.
  errors::Result<std::string> UserKubeconfig(const std::string& user, const std::vector<std::string>& groups = {}) const;
  // etcdctl against the control plane's etcd (ETCD* variables cleared).
  errors::Result<CommandResult> Etcdctl(const std::vector<std::string>& args) const;
};

std::string Base64(std::string_view data);

// Polls `cond` every `step` until it holds or `timeout` passes; returns its last value.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
  return testwait::Eventually(cond, timeout, step);
}

// A name unique to this process and call, usable as a namespace name ("<prefix>-<pid>-<n>").
std::string UniqueName(const std::string& prefix);

}  // namespace qv::testinfra
