/*
 * Turns kubeconfig YAML into a RestConfig by following names: the current context names a cluster
 * and, optionally, a user, and the maps found under those names supply the settings.
 * LoadKubeconfig reads the file and derives its directory, then leaves the rest to
 * ParseKubeconfig. That function checks the whole document for repeated keys and names before it
 * looks anything up, then has readCluster and readUser fill one RestConfig in turn. Failures
 * travel as error values, and the helpers may let yaml-cpp exceptions escape because
 * ParseKubeconfig catches them.
 */
#include "pkg/k8s/kubeconfig.h"

#include <cerrno>
#include <map>
#include <yaml-cpp/yaml.h>

#include "pkg/file/read_file.h"
#include "pkg/file/yaml_keys.h"
#include "pkg/k8s/encoding.h"

namespace qv::k8s {

namespace {

// With dir "/home/u/.kube", "ca.crt" becomes "/home/u/.kube/ca.crt", while "/etc/ca.crt" stays as
// it is. An empty dir leaves a relative name relative to the process's working directory.
std::string Resolve(const std::string& dir, const std::string& p) {
  if (p.empty() || p[0] == '/' || dir.empty()) return p;
  return dir + "/" + p;
}

// A scalar string member, or empty. Non-scalars are an error.
errors::Result<std::string> Str(const YAML::Node& n, const char* key) {
  YAML::Node v = n[key];
  // The test for a missing key must come first: yaml-cpp throws when the type of such a node is
  // asked for. An explicit null counts as absent.
  if (!v || v.IsNull()) return std::string();
  if (!v.IsScalar()) return errors::New(std::string("field ") + key + " is not a string");
  // Unquoted numbers and booleans are scalars too, so `token: 12345` yields the text "12345".
  return v.as<std::string>();
}

// yaml-cpp counts lines from zero, hence the + 1.
std::string Line(const YAML::Node& n) { return "line " + std::to_string(n.Mark().line + 1); }

// The document's first key given twice in one mapping, as an error.
errors::Error CheckDuplicateKeys(const YAML::Node& root) {
  auto p = file::CheckDuplicateKeys(root);
  if (p.kind == file::YamlKeyProblem::Kind::kTooDeep) {
    return errors::New("error loading config: the document is nested too deeply");
  }
  if (p) {
    return errors::New("error loading config: line " + std::to_string(p.line) + ": mapping key " +
                       errors::Quote(p.key) + " already defined at line " + std::to_string(p.firstLine));
  }
  return {};
}

// Two entries of the same name in clusters, contexts or users would make the choice arbitrary.
errors::Error CheckUniqueNames(const YAML::Node& root, const char* list, const char* what) {
  YAML::Node l = root[list];
  // A list that is absent or of the wrong type passes here; Find reports it once a name has to be
  // looked up in it.
  if (!l || !l.IsSequence()) return {};
  std::map<std::string, int> seen;
  for (const auto& e : l) {
    if (!e.IsMap()) continue;
    YAML::Node n = e["name"];
    if (!n || !n.IsScalar()) continue;
    // emplace reports false when the name is already in the map. Entries the current context never
    // refers to count as well, so two unused users with the same name still reject the file.
    if (!seen.emplace(n.Scalar(), 0).second) {
      return errors::New("invalid configuration: " + std::string(what) + " " + errors::Quote(n.Scalar()) +
                         " is defined more than once");
    }
  }
  return {};
}

// The named entry of a list of {name, <inner>: {...}}.
errors::Result<YAML::Node> Find(const YAML::Node& root, const char* list, const char* inner, const std::string& name,
                                const char* what) {
  YAML::Node l = root[list];
  if (l && l.IsSequence()) {
    for (const auto& e : l) {
      if (!e.IsMap()) continue;
      YAML::Node n = e["name"];
      if (n && n.IsScalar() && n.as<std::string>() == name) {
        YAML::Node body = e[inner];
        if (body && !body.IsNull() && !body.IsMap()) {
          return errors::New(std::string(what) + " " + errors::Quote(name) + " is not a map");
        }
        // A missing body becomes an empty map and a null one is returned as it is; Str reads both
        // as having no fields. A cluster without a body therefore fails later, in readCluster, for
        // lack of a server.
        return body ? body : YAML::Node(YAML::NodeType::Map);
      }
    }
  } else if (l && !l.IsNull()) {
    return errors::New(std::string(list) + " is not a list");
  }
  return errors::New("invalid configuration: " + std::string(what) + " " + errors::Quote(name) + " does not exist");
}

// `data` (base64) wins over `file`.
errors::Result<std::string> DataOrFile(const YAML::Node& n, const char* dataKey, const char* fileKey,
                                       const std::string& dir) {
  auto data = Str(n, dataKey);
  if (!data.ok()) return data.error();
  // Once inline data is present, the file field is neither checked nor opened.
  if (!data->empty()) {
    auto raw = Base64Decode(*data);
    if (!raw) return errors::New(std::string("illegal base64 data in ") + dataKey);
    return *raw;
  }
  auto file = Str(n, fileKey);
  if (!file.ok()) return file.error();
  // Having neither field is not an error; the caller gets an empty string.
  if (file->empty()) return std::string();
  return file::ReadFile(Resolve(dir, *file));
}

// The server and its TLS settings of the chosen cluster.
errors::Error readCluster(const YAML::Node& cluster, const std::string& clusterName, const std::string& dir,
                          RestConfig& cfg) {
  auto server = Str(cluster, "server");
  if (!server.ok()) return server.error();
  cfg.host = *server;
  while (!cfg.host.empty() && cfg.host.back() == '/') cfg.host.pop_back();
  if (cfg.host.empty()) {
    return errors::New("invalid configuration: cluster " + errors::Quote(clusterName) + " has no server");
  }
  if (cfg.host.rfind("https://", 0) != 0 && cfg.host.rfind("http://", 0) != 0) {
    if (auto sep = cfg.host.find("://"); sep != std::string::npos) {
      return errors::New("invalid configuration: cluster " + errors::Quote(clusterName) + " has server " +
                         errors::Quote(*server) + " with unsupported scheme " +
                         errors::Quote(cfg.host.substr(0, sep)));
    }
    cfg.host = "https://" + cfg.host;
  }
  auto sni = Str(cluster, "tls-server-name");
  if (!sni.ok()) return sni.error();
  cfg.tlsServerName = *sni;
  YAML::Node insecure = cluster["insecure-skip-tls-verify"];
  if (insecure && !insecure.IsNull()) {
    // Only a plain boolean: a quoted "true" is text, and must not turn verification off.
    bool v = false;
    // yaml-cpp tags quoted scalars "!", which tells "true" from true. The decoder also accepts
    // forms such as yes/no and on/off.
    if (!insecure.IsScalar() || insecure.Tag() == "!" || !YAML::convert<bool>::decode(insecure, v)) {
      return errors::New("invalid configuration: cluster " + errors::Quote(clusterName) + ": " + Line(insecure) +
                         ": insecure-skip-tls-verify is not a boolean");
    }
    cfg.insecure = v;
  }
  auto ca = DataOrFile(cluster, "certificate-authority-data", "certificate-authority", dir);
  if (!ca.ok()) return ca.error();
  cfg.caData = std::move(*ca);
  return {};
}

// The chosen user's credentials: client certificate and key, token, basic auth.
errors::Error readUser(const YAML::Node& user, const std::string& dir, RestConfig& cfg) {
  auto cert = DataOrFile(user, "client-certificate-data", "client-certificate", dir);
  if (!cert.ok()) return cert.error();
  cfg.certData = std::move(*cert);
  auto key = DataOrFile(user, "client-key-data", "client-key", dir);
  if (!key.ok()) return key.error();
  cfg.keyData = std::move(*key);
  auto token = Str(user, "token");
  if (!token.ok()) return token.error();
  cfg.bearerToken = *token;
  auto tokenFile = Str(user, "tokenFile");
  if (!tokenFile.ok()) return tokenFile.error();
  if (!tokenFile->empty()) {
    // The path is recorded even when an inline token takes precedence; only without one is the
    // file read here, and then failing to read it is an error.
    cfg.bearerTokenFile = Resolve(dir, *tokenFile);
    if (cfg.bearerToken.empty()) {
      auto t = file::ReadFile(cfg.bearerTokenFile);
      if (!t.ok()) return t.error();
      cfg.bearerToken = *t;
      // Only line ends are cut: "abc\r\n" becomes "abc", but trailing spaces stay.
      while (!cfg.bearerToken.empty() && (cfg.bearerToken.back() == '\n' || cfg.bearerToken.back() == '\r')) {
        cfg.bearerToken.pop_back();
      }
    }
  }
  auto username = Str(user, "username");
  if (!username.ok()) return username.error();
  cfg.username = *username;
  auto password = Str(user, "password");
  if (!password.ok()) return password.error();
  cfg.password = *password;
  return {};
}

}  // namespace

errors::Result<RestConfig> ParseKubeconfig(std::string_view text, const std::string& dir) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return errors::New(std::string("error loading config: ") + e.what());
  }
  // Empty text, or text with only comments, loads as a null node.
  if (!root || root.IsNull()) {
    return errors::New("invalid configuration: no configuration has been provided");
  }
  if (!root.IsMap()) return errors::New("error loading config: the document is not a map");
  try {
    // This precedes every lookup, since a lookup by key would silently settle on one of the
    // repeated entries.
    if (auto err = CheckDuplicateKeys(root)) return err;
    if (auto err = CheckUniqueNames(root, "clusters", "cluster")) return err;
    if (auto err = CheckUniqueNames(root, "contexts", "context")) return err;
    if (auto err = CheckUniqueNames(root, "users", "user")) return err;
    auto current = Str(root, "current-context");
    if (!current.ok()) return current.error();
    if (current->empty()) return errors::New("invalid configuration: no current context is set");
    auto context = Find(root, "contexts", "context", *current, "context");
    if (!context.ok()) return context.error();
    auto clusterName = Str(*context, "cluster");
    if (!clusterName.ok()) return clusterName.error();
    auto userName = Str(*context, "user");
    if (!userName.ok()) return userName.error();
    if (clusterName->empty()) {
      return errors::New("invalid configuration: context " + errors::Quote(*current) + " names no cluster");
    }
    auto cluster = Find(root, "clusters", "cluster", *clusterName, "cluster");
    if (!cluster.ok()) return cluster.error();

    RestConfig cfg;
    if (auto err = readCluster(*cluster, *clusterName, dir, cfg)) return err;
    // A context may omit its user; all credential fields then stay empty.
    if (!userName->empty()) {
      auto user = Find(root, "users", "user", *userName, "user");
      if (!user.ok()) return user.error();
      if (auto err = readUser(*user, dir, cfg)) return err;
    }
    // Comparing the two empty() results is an exclusive or: both present or both absent passes,
    // one alone fails. It runs after readUser, so it covers inline data and files alike.
    if (cfg.certData.empty() != cfg.keyData.empty()) {
      return errors::New("invalid configuration: client certificate and key must be given together");
    }
    return cfg;
  } catch (const YAML::Exception& e) {
    return errors::New(std::string("error loading config: ") + e.what());
  }
}

errors::Result<RestConfig> LoadKubeconfig(const std::string& path) {
  auto text = file::ReadFile(path);
  if (!text.ok()) return text.error();
  std::string dir;
  // "/a/config" gives "/a", "/config" gives "/" rather than an empty string, and a bare "config"
  // leaves dir empty.
  if (auto slash = path.rfind('/'); slash != std::string::npos) dir = path.substr(0, slash == 0 ? 1 : slash);
  auto cfg = ParseKubeconfig(*text, dir);
  if (!cfg.ok()) return errors::Wrap("error loading config file " + errors::Quote(path), cfg.error());
  return cfg;
}

}  // namespace qv::k8s
