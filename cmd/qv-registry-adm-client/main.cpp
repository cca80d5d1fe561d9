// qv-registry-adm-client: calls the three methods of qvregistryadm.QVRegistryAdm, over plaintext
// or mutual TLS. Prints the response's task_id, code and message; exits 0 when code is 0.
// `health` asks the standard health service (an exec probe): exit 0 when SERVING, 2 when not,
// 3 when the call fails.
#include <grpcpp/grpcpp.h>
#include <openssl/crypto.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"
#include "pkg/file/read_file.h"
#include "pkg/qvregistryadm/qv_registry_adm.grpc.pb.h"
#include "pkg/version/version.h"

namespace {

// Moves the whole text of the file into out. On failure it prints the reason to standard error and
// leaves out as it was, so callers only add which option was at fault.
bool ReadFile(const std::string& path, std::string& out) {
  auto text = qv::file::ReadFile(path);
  if (!text.ok()) {
    std::cerr << text.error().message() << "\n";
    return false;
  }
  out = std::move(*text);
  return true;
}

// Turns the outcome of a call into the exit status. A failed RPC gives 3 and resp is not looked
// at; otherwise the response is printed and its code decides, so code 0 exits 0 and code 7 exits
// 2. It is a template because the three response types share only their accessor names.
template <class Response>
int Report(const grpc::Status& status, const Response& resp) {
  if (!status.ok()) {
    std::cerr << "rpc failed: code " << status.error_code() << ": " << status.error_message() << "\n";
    return 3;
  }
  std::cout << "task_id: " << resp.task_id() << "\ncode: " << resp.code() << "\nmessage: " << resp.message() << "\n";
  return resp.code() == 0 ? 0 : 2;
}

// What the command line gives.
struct Options {
  std::string addr = "127.0.0.1:63207";
  std::string caPath, certPath, keyPath, serverName;
  int timeoutSec = 60;
  std::string taskID, tokenID, tokenValueFile, clusterID, masterIP;
  std::vector<std::string> registryIDs;
  // Read by `health` alone; the other subcommands go to their service through its generated stub.
  std::string healthService = "qvregistryadm.QVRegistryAdm";
};

// The pointers belong to the CLI::App that made them and are valid only while it lives. After
// parsing, dereferencing one tells whether that subcommand was given.
struct Subcommands {
  CLI::App* create;
  CLI::App* update;
  CLI::App* del;
  CLI::App* health;
};

// Binds each option to a field of o, which must therefore outlive the parse. The options sit on
// the root app, so on the command line they come before the subcommand's name.
void addConnectionOptions(CLI::App& app, Options& o) {
  app.add_option("--addr", o.addr, "server address host:port")->capture_default_str();
  app.add_option("--ca", o.caPath, "CA bundle to verify the server (mutual TLS)");
  app.add_option("--cert", o.certPath, "client certificate (mutual TLS)");
  app.add_option("--key", o.keyPath, "client private key (mutual TLS)");
  app.add_option("--server-name", o.serverName, "name to verify in the server certificate");
  app.add_option("--timeout", o.timeoutSec, "call deadline in seconds")->capture_default_str();
}

// The subcommands write to the same fields of o. That works because main lets exactly one of them
// through.
Subcommands addSubcommands(CLI::App& app, Options& o) {
  auto addTaskOptions = [&](CLI::App* sub, bool withToken) {
    sub->add_option("--task-id", o.taskID, "task identifier echoed in the response");
    sub->add_option("--master-ip", o.masterIP, "master address (not used by the service)");
    if (withToken) {
      sub->add_option("--cluster-id", o.clusterID, "cluster identifier (not used by the service)");
      sub->add_option("--token-id", o.tokenID, "registry token identifier");
      // The token value is read from a file (or "-" for standard input) so it stays out of
      // process listings and shell history.
      sub->add_option("--token-value-file", o.tokenValueFile, "file holding the registry token, or - for stdin");
      // Repeated options gather in the vector in the order given.
      sub->add_option("--registry-id", o.registryIDs, "registry identifier (repeatable)");
    }
  };
  Subcommands cmds{};
  cmds.create = app.add_subcommand("create", "create the registries integration");
  cmds.update = app.add_subcommand("update", "update the registries integration");
  cmds.del = app.add_subcommand("delete", "delete the registries integration");
  addTaskOptions(cmds.create, true);
  addTaskOptions(cmds.update, true);
  addTaskOptions(cmds.del, false);
  cmds.health = app.add_subcommand("health", "ask the health service; exit 0 when SERVING");
  cmds.health->add_option("--service", o.healthService, "service to ask about (\"\" for the whole server)")
      ->capture_default_str();
  return cmds;
}

// The token value from its file or standard input, without its line end; false when unreadable.
bool readTokenValue(const std::string& tokenValueFile, std::string& tokenValue) {
  // No file is not an error: the token value stays empty, as it does for `delete` and `health`,
  // which lack the option.
  if (tokenValueFile.empty()) return true;
  // Standard input gives its first line only, while a file gives all its text and loses just the
  // line ends at its very end. "abc\r\n" becomes "abc" either way.
  if (tokenValueFile == "-") {
    std::getline(std::cin, tokenValue);
  } else if (!ReadFile(tokenValueFile, tokenValue)) {
    std::cerr << "cannot read token value file " << tokenValueFile << "\n";
    return false;
  }
  while (!tokenValue.empty() && (tokenValue.back() == '\n' || tokenValue.back() == '\r')) tokenValue.pop_back();
  return true;
}

// Mutual TLS when any of --ca, --cert and --key is given, else plaintext; null when a file is unreadable.
std::shared_ptr<grpc::Channel> openChannel(const Options& o) {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  grpc::ChannelArguments args;
  // One of the three options is enough to choose TLS, so a partly given set does not drop to
  // plaintext; all three paths must then be read.
  if (!o.caPath.empty() || !o.certPath.empty() || !o.keyPath.empty()) {
    grpc::SslCredentialsOptions opts;
    // Reading stops at the first file that fails, so ReadFile prints one reason before the general
    // line.
    if (!ReadFile(o.caPath, opts.pem_root_certs) || !ReadFile(o.certPath, opts.pem_cert_chain) ||
        !ReadFile(o.keyPath, opts.pem_private_key)) {
      std::cerr << "--ca, --cert and --key must all name readable files\n";
      return nullptr;
    }
    creds = grpc::SslCredentials(opts);
    // Replaces the host of --addr in the certificate check, for instance when the address is an IP
    // that the certificate does not list.
    if (!o.serverName.empty()) args.SetSslTargetNameOverride(o.serverName);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  // gRPC connects lazily: an unreachable server still yields a channel here and shows up later as
  // a failed call with exit status 3.
  return grpc::CreateCustomChannel(o.addr, creds, args);
}

// Follows the same exit statuses as Report. A service name unknown to a standard health server
// comes back as a NOT_FOUND error, so it exits 3 and not 2.
int checkHealth(const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext& cctx, const std::string& service) {
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(service);
  grpc::health::v1::HealthCheckResponse resp;
  const grpc::Status status = stub->Check(&cctx, req, &resp);
  if (!status.ok()) {
    std::cerr << "rpc failed: code " << status.error_code() << ": " << status.error_message() << "\n";
    return 3;
  }
  std::cout << grpc::health::v1::HealthCheckResponse::ServingStatus_Name(resp.status()) << "\n";
  return resp.status() == grpc::health::v1::HealthCheckResponse::SERVING ? 0 : 2;
}

// The fields that create and update tasks share.
template <class Task>
Task tokenTask(const Options& o, const std::string& tokenValue) {
  Task req;
  req.set_task_id(o.taskID);
  req.set_cluster_id(o.clusterID);
  req.set_token_id(o.tokenID);
  req.set_token_value(tokenValue);
  req.set_master_ip(o.masterIP);
  // Order and duplicates are kept as they were typed.
  for (const auto& id : o.registryIDs) req.add_registry_ids(id);
  return req;
}

// Makes one call for the chosen subcommand. A ClientContext serves a single RPC, so no branch may
// make a second call with cctx.
int callService(const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext& cctx, const Subcommands& cmds,
                const Options& o, const std::string& tokenValue) {
  auto stub = qvregistryadm::QVRegistryAdm::NewStub(channel);
  if (*cmds.create) {
    const auto req = tokenTask<qvclusteradm::CreateRegistriesIntegrationTask>(o, tokenValue);
    qvclusteradm::CreateRegistriesIntegrationResponse resp;
    return Report(stub->CreateRegistriesIntegration(&cctx, req, &resp), resp);
  }
  if (*cmds.update) {
    const auto req = tokenTask<qvclusteradm::UpdateRegistriesIntegrationTask>(o, tokenValue);
    qvclusteradm::UpdateRegistriesIntegrationResponse resp;
    return Report(stub->UpdateRegistriesIntegration(&cctx, req, &resp), resp);
  }
  // Reached when neither create nor update was chosen, which means delete because main has already
  // handled health. The request carries no token, so tokenValue is unused here.
  qvclusteradm::DeleteRegistriesIntegrationTask req;
  req.set_task_id(o.taskID);
  req.set_master_ip(o.masterIP);
  qvclusteradm::DeleteRegistriesIntegrationResponse resp;
  return Report(stub->DeleteRegistriesIntegration(&cctx, req, &resp), resp);
}

}  // namespace

// Problems met before the call, such as an unreadable token or certificate file, exit 1, which
// keeps them apart from the 2 and 3 of a call that was made.
int main(int argc, char** argv) {
  // gRPC's threads may still be ending at exit; keep OpenSSL's per-thread state valid for them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  CLI::App app{"Calls the registries-integration service of qv-registry-adm", "qv-registry-adm-client"};
  Options o;
  addConnectionOptions(app, o);
  // Taken before parsing, so it needs no subcommand.
  const std::string versionHelp = "print the version and git commit, and exit";
  // Registered so that the help lists it; the loop below does the work. The string must be const,
  // since CLI11 takes a non-const one as a variable to fill instead of as the description.
  app.add_flag("--version", versionHelp);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") {
      std::cout << "qv-registry-adm-client " << qv::version::Text() << "\n";
      return 0;
    }
  }
  // Exactly one subcommand is required, and callService relies on this when it falls through to
  // delete.
  app.require_subcommand(1);
  const Subcommands cmds = addSubcommands(app, o);
  // The macro returns from main by itself on a parse error or a help request.
  CLI11_PARSE(app, argc, argv);

  std::string tokenValue;
  if (!readTokenValue(o.tokenValueFile, tokenValue)) return 1;
  auto channel = openChannel(o);
  if (!channel) return 1;
  grpc::ClientContext cctx;
  // The deadline is a point in time, set after the token is read, so waiting on standard input
  // does not use it up. It covers connecting as well as the call.
  cctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(o.timeoutSec));
  // Must come before callService, which would treat health as a delete.
  if (*cmds.health) return checkHealth(channel, cctx, o.healthService);
  return callService(channel, cctx, cmds, o, tokenValue);
}
