// qv-registry-adm-client: calls the three methods of qvregistryadm.QVRegistryAdm, over plaintext
// or mutual TLS. Prints the response's task_id, code and message; exits 0 when code is 0.
// `health` asks the standard health service (an exec probe): exit 0 when SERVING, 2 when not,
// 3 when the call fails.
#include <grpcpp/grpcpp.h>
#include <openssl/crypto.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "grpc/health/v1/health.grpc.pb.h"
#include "pkg/file/read_file.h"
#include "pkg/qvregistryadm/qv_registry_adm.grpc.pb.h"
#include "pkg/version/version.h"

namespace {

bool ReadFile(const std::string& path, std::string& out) {
  auto text = qv::file::ReadFile(path);
  if (!text.ok()) {
    std::cerr << text.error().message() << "\n";
    return false;
  }
  out = std::move(*text);
  return true;
}

template <class Response>
int Report(const grpc::Status& status, const Response& resp) {
  if (!status.ok()) {
    std::cerr << "rpc failed: code " << status.error_code() << ": " << status.error_message() << "\n";
    return 3;
  }
  std::cout << "task_id: " << resp.task_id() << "\ncode: " << resp.code() << "\nmessage: " << resp.message() << "\n";
  return resp.code() == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  // gRPC's threads may still be ending at exit; keep OpenSSL's per-thread state valid for them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  CLI::App app{"Calls the registries-integration service of qv-registry-adm", "qv-registry-adm-client"};
  std::string addr = "127.0.0.1:63207";
  std::string caPath, certPath, keyPath, serverName;
  int timeoutSec = 60;
  app.add_option("--addr", addr, "server address host:port")->capture_default_str();
  app.add_option("--ca", caPath, "CA bundle to verify the server (mutual TLS)");
  app.add_option("--cert", certPath, "client certificate (mutual TLS)");
  app.add_option("--key", keyPath, "client private key (mutual TLS)");
  app.add_option("--server-name", serverName, "name to verify in the server certificate");
  app.add_option("--timeout", timeoutSec, "call deadline in seconds")->capture_default_str();
  // Taken before parsing, so it needs no subcommand.
  const std::string versionHelp = "print the version and git commit, and exit";
  app.add_flag("--version", versionHelp);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") {
      std::cout << "qv-registry-adm-client " << qv::version::Text() << "\n";
      return 0;
    }
  }
  app.require_subcommand(1);

  std::string taskID, tokenID, tokenValueFile, clusterID, masterIP;
  std::vector<std::string> registryIDs;
  auto addTaskOptions = [&](CLI::App* sub, bool withToken) {
    sub->add_option("--task-id", taskID, "task identifier echoed in the response");
    sub->add_option("--master-ip", masterIP, "master address (not used by the service)");
    if (withToken) {
      sub->add_option("--cluster-id", clusterID, "cluster identifier (not used by the service)");
      sub->add_option("--token-id", tokenID, "registry token identifier");
      // The token value is read from a file (or "-" for standard input) so it stays out of
      // process listings and shell history.
      sub->add_option("--token-value-file", tokenValueFile, "file holding the registry token, or - for stdin");
      sub->add_option("--registry-id", registryIDs, "registry identifier (repeatable)");
    }
  };
  CLI::App* create = app.add_subcommand("create", "create the registries integration");
  CLI::App* update = app.add_subcommand("update", "update the registries integration");
  CLI::App* del = app.add_subcommand("delete", "delete the registries integration");
  addTaskOptions(create, true);
  addTaskOptions(update, true);
  addTaskOptions(del, false);
  std::string healthService = "qvregistryadm.QVRegistryAdm";
  CLI::App* health = app.add_subcommand("health", "ask the health service; exit 0 when SERVING");
  health->add_option("--service", healthService, "service to ask about (\"\" for the whole server)")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  std::string tokenValue;
  if (!tokenValueFile.empty()) {
    if (tokenValueFile == "-") {
      std::getline(std::cin, tokenValue);
    } else if (!ReadFile(tokenValueFile, tokenValue)) {
      std::cerr << "cannot read token value file " << tokenValueFile << "\n";
      return 1;
    }
    while (!tokenValue.empty() && (tokenValue.back() == '\n' || tokenValue.back() == '\r')) tokenValue.pop_back();
  }

  std::shared_ptr<grpc::ChannelCredentials> creds;
  grpc::ChannelArguments args;
  if (!caPath.empty() || !certPath.empty() || !keyPath.empty()) {
    grpc::SslCredentialsOptions opts;
    if (!ReadFile(caPath, opts.pem_root_certs) || !ReadFile(certPath, opts.pem_cert_chain) ||
        !ReadFile(keyPath, opts.pem_private_key)) {
      std::cerr << "--ca, --cert and --key must all name readable files\n";
      return 1;
    }
    creds = grpc::SslCredentials(opts);
    if (!serverName.empty()) args.SetSslTargetNameOverride(serverName);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  auto channel = grpc::CreateCustomChannel(addr, creds, args);
  grpc::ClientContext cctx;
  cctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(timeoutSec));

  if (*health) {
    auto stub = grpc::health::v1::Health::NewStub(channel);
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(healthService);
    grpc::health::v1::HealthCheckResponse resp;
    const grpc::Status status = stub->Check(&cctx, req, &resp);
    if (!status.ok()) {
      std::cerr << "rpc failed: code " << status.error_code() << ": " << status.error_message() << "\n";
      return 3;
    }
    std::cout << grpc::health::v1::HealthCheckResponse::ServingStatus_Name(resp.status()) << "\n";
    return resp.status() == grpc::health::v1::HealthCheckResponse::SERVING ? 0 : 2;
  }

  auto stub = qvregistryadm::QVRegistryAdm::NewStub(channel);

  if (*create) {
    qvclusteradm::CreateRegistriesIntegrationTask req;
    req.set_task_id(taskID);
    req.set_cluster_id(clusterID);
    req.set_token_id(tokenID);
    req.set_token_value(tokenValue);
    req.set_master_ip(masterIP);
    for (const auto& id : registryIDs) req.add_registry_ids(id);
    qvclusteradm::CreateRegistriesIntegrationResponse resp;
    return Report(stub->CreateRegistriesIntegration(&cctx, req, &resp), resp);
  }
  if (*update) {
    qvclusteradm::UpdateRegistriesIntegrationTask req;
    req.set_task_id(taskID);
    req.set_cluster_id(clusterID);
    req.set_token_id(tokenID);
    req.set_token_value(tokenValue);
    req.set_master_ip(masterIP);
    for (const auto& id : registryIDs) req.add_registry_ids(id);
    qvclusteradm::UpdateRegistriesIntegrationResponse resp;
    return Report(stub->UpdateRegistriesIntegration(&cctx, req, &resp), resp);
  }
  qvclusteradm::DeleteRegistriesIntegrationTask req;
  req.set_task_id(taskID);
  req.set_master_ip(masterIP);
  qvclusteradm::DeleteRegistriesIntegrationResponse resp;
  return Report(stub->DeleteRegistriesIntegration(&cctx, req, &resp), resp);
}
