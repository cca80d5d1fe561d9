#include "test/cluster/cluster_env.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <sstream>

#ifndef QV_KUBE_STATE_DEFAULT
#define QV_KUBE_STATE_DEFAULT ""
#endif

namespace qv::testinfra {

std::string ClusterEnv::DefaultStateDir() {
  const char* s = std::getenv("QV_KUBE_STATE");
  return s && *s ? s : QV_KUBE_STATE_DEFAULT;
}

errors::Result<ClusterEnv> ClusterEnv::Load() { return LoadFrom(DefaultStateDir()); }

errors::Result<ClusterEnv> ClusterEnv::LoadFrom(const std::string& state_dir) {
  auto text = ReadFile(state_dir + "/env");
  if (!text.ok())
    return errors::Wrap("no test control plane (run `scripts/kube-control-plane start " + state_dir +
                            "` or the ctest fixture `cluster_setup`)",
                        text.error());
  // KEY=VALUE lines; values are written shell-quoted ('...') by the script.
  std::map<std::string, std::string> kv;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    kv[line.substr(0, eq)] = v;
  }
  ClusterEnv e;
  e.state_dir = state_dir;
  struct Field {
    const char* key;
    std::string* out;
  } fields[] = {
      {"KUBECONFIG", &e.kubeconfig},
      {"QV_KUBE_SERVER", &e.server},
      {"QV_KUBE_CA", &e.ca_file},
      {"QV_KUBE_CA_KEY", &e.ca_key_file},
      {"QV_KUBE_CLIENT_CERT", &e.client_cert_file},
      {"QV_KUBE_CLIENT_KEY", &e.client_key_file},
      {"QV_KUBE_ETCD_ENDPOINT", &e.etcd_endpoint},
      {"QV_KUBE_ETCD_CA", &e.etcd_ca_file},
      {"QV_KUBE_ETCD_CERT", &e.etcd_cert_file},
      {"QV_KUBE_ETCD_KEY", &e.etcd_key_file},
  };
  for (auto& f : fields) {
    auto it = kv.find(f.key);
    if (it == kv.end() || it->second.empty())
      return errors::New(state_dir + "/env: " + f.key + " missing");
    *f.out = it->second;
  }
  return e;
}

errors::Result<CommandResult> ClusterEnv::Kubectl(const std::vector<std::string>& args,
                                                  const std::string& stdin_data) const {
  // --cache-dir: kubectl would otherwise write its discovery cache into $HOME.
  std::vector<std::string> argv = {"kubectl", "--kubeconfig=" + kubeconfig, "--request-timeout=30s",
                                   "--cache-dir=" + state_dir + "/kubectl-cache"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandOptions o;
  o.stdin_data = stdin_data;
  o.timeout = std::chrono::seconds(90);
  return RunCommand(argv, o);
}

errors::Result<CommandResult> ClusterEnv::Etcdctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"etcdctl", "--endpoints=" + etcd_endpoint, "--cacert=" + etcd_ca_file,
                                   "--cert=" + etcd_cert_file, "--key=" + etcd_key_file, "--dial-timeout=5s"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandOptions o;
  o.unset_env_prefixes = {"ETCD"};
  o.env = {"ETCDCTL_API=3"};
  o.timeout = std::chrono::seconds(30);
  return RunCommand(argv, o);
}

std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> n{0};
  return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

}  // namespace qv::testinfra
