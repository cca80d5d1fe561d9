/*
 * Locates the test control plane and gives tests admin access to it. Load reads a shell-style env
 * file from the state directory into a ClusterEnv, and the other methods build their command lines
 * or requests from those fields. Kubectl, Etcdctl and UserKubeconfig start child processes through
 * RunCommand, while ApiCall goes over HTTPS through HttpsDo. A Result's error means the call
 * itself could not be carried out; an HTTP error status still comes back as a normal value.
 */
#include "test/cluster/cluster_env.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <sstream>

#ifndef QV_KUBE_STATE_DEFAULT
#define QV_KUBE_STATE_DEFAULT ""
#endif
#ifndef QV_KUBE_CONTROL_PLANE
#define QV_KUBE_CONTROL_PLANE "scripts/kube-control-plane"
#endif

namespace qv::testinfra {

std::string ClusterEnv::DefaultStateDir() {
  const char* s = std::getenv("QV_KUBE_STATE");
  // An empty variable counts as unset, so it falls back to the default too.
  return s && *s ? s : QV_KUBE_STATE_DEFAULT;
}

errors::Result<ClusterEnv> ClusterEnv::Load() { return LoadFrom(DefaultStateDir()); }

errors::Result<ClusterEnv> ClusterEnv::LoadFrom(const std::string& state_dir) {
  auto text = ReadFile(state_dir + "/env");
  if (!text.ok())
    return errors::Wrap("no test control plane (run `scripts/kube-control-plane start " + state_dir +
                            "` or the ctest fixture `cluster_setup`)",
                        text.error());
  // `export KEY='VALUE'` lines, as the script writes them.
  std::map<std::string, std::string> kv;
  std::istringstream in(*text);
  // For example, `export QV_KUBE_CA='/s/ca.crt'` loses its first 7 characters, splits at the first
  // `=` and is stored as /s/ca.crt without the quotes. Later `=` signs stay in the value, and a
  // repeated key keeps its last value.
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("export ", 0) == 0) line.erase(0, 7);
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    // The size check stops a lone quote from matching as both opening and closing quote.
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    kv[line.substr(0, eq)] = v;
  }
  ClusterEnv e;
  e.state_dir = state_dir;
  // Pairs each key with the member it fills; the pointers refer to the local `e`, so the table
  // must be used before `e` is returned.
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
    // An empty value is treated like a missing one, so a ClusterEnv that loads has all ten of
    // these fields filled.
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
  // Longer than the 30s limit on a single request, since one kubectl command may send several.
  o.timeout = std::chrono::seconds(90);
  return RunCommand(argv, o);
}

errors::Result<std::string> ClusterEnv::UserKubeconfig(const std::string& user,
                                                      const std::vector<std::string>& groups) const {
  std::vector<std::string> argv = {QV_KUBE_CONTROL_PLANE, "user", state_dir, user};
  argv.insert(argv.end(), groups.begin(), groups.end());
  auto r = RunCommand(argv);
  if (!r.ok()) return r.error();
  // Two checks: the first catches a script that could not be run, this one a script that ran and
  // reported failure.
  if (!r->ok()) return errors::New("kube-control-plane user " + user + ": " + r->Describe());
  // The script prints the kubeconfig path on stdout; the trailing newline must go or the path
  // would name no file.
  std::string path = r->out;
  while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
  return path;
}

errors::Result<CommandResult> ClusterEnv::Etcdctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"etcdctl", "--endpoints=" + etcd_endpoint, "--cacert=" + etcd_ca_file,
                                   "--cert=" + etcd_cert_file, "--key=" + etcd_key_file, "--dial-timeout=5s"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandOptions o;
  // Inherited ETCDCTL_* variables would otherwise set options alongside the flags above.
  o.unset_env_prefixes = {"ETCD"};
  o.env = {"ETCDCTL_API=3"};
  o.timeout = std::chrono::seconds(30);
  return RunCommand(argv, o);
}

errors::Result<ApiResponse> ApiCall(const std::string& base, const TlsFiles& tls, const std::string& method,
                                    const std::string& path, const std::string& body,
                                    std::vector<std::string> headers) {
  HttpRequest req;
  req.method = method;
  req.url = base + path;
  req.body = body;
  bool has_accept = false;
  // A caller's own Accept header suppresses the JSON default, which is how a test asks for another
  // representation.
  for (const auto& h : headers) has_accept = has_accept || h.rfind("Accept:", 0) == 0;
  if (!has_accept) headers.push_back("Accept: application/json");
  req.headers = std::move(headers);
  auto r = HttpsDo(req, tls);
  if (!r.ok()) return r.error();
  ApiResponse out;
  out.status = r->status;
  out.body = std::move(r->body);
  // With exceptions off, a body that is empty or not JSON yields a discarded value, turned into
  // null below; `body` keeps the raw text for messages.
  out.json = nlohmann::json::parse(out.body, nullptr, /*allow_exceptions=*/false);
  if (out.json.is_discarded()) out.json = nullptr;
  return out;
}

std::string Base64(std::string_view data) {
  // Four output characters per started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. Four bytes of input give 4 * 2 + 1 = 9; the call returns 8 and the
  // resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> n{0};
  // The counter is shared by all prefixes and the pid separates test processes running side by
  // side: in process 4242 the first two calls might give "a-4242-1" and "b-4242-2".
  return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

}  // namespace qv::testinfra
