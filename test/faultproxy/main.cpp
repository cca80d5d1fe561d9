// qv-faultproxy: the fault proxy in front of the test control plane, steered from stdin.
//   qv-faultproxy [STATE_DIR] [KUBECONFIG_OUT]
// Commands, one a line:
//   fail METHOD REGEX N STATUS     answer the next N matching requests with STATUS
//   delay METHOD REGEX MILLIS [N]  delay matching responses
//   cut [RESOURCE] [graceful]      cut open watch streams
//   reset | stats | quit
#include <iostream>
#include <sstream>

#include "test/cluster/cluster_env.h"
#include "test/faultproxy/fault_proxy.h"

int main(int argc, char** argv) {
  using qv::testinfra::ClusterEnv;
  using qv::testinfra::FaultProxy;
  auto env = argc > 1 ? ClusterEnv::LoadFrom(argv[1]) : ClusterEnv::Load();
  if (!env.ok()) {
    std::cerr << "qv-faultproxy: " << env.error().message() << "\n";
    return 1;
  }
  std::string kubeconfig = argc > 2 ? argv[2] : "faultproxy.kubeconfig";
  FaultProxy proxy(FaultProxy::ForCluster(*env));
  if (auto err = proxy.Start()) {
    std::cerr << "qv-faultproxy: " << err.message() << "\n";
    return 1;
  }
  if (auto err = proxy.WriteKubeconfig(kubeconfig)) {
    std::cerr << "qv-faultproxy: " << err.message() << "\n";
    return 1;
  }
  std::cout << "proxy " << proxy.url() << " -> " << env->server << "\nkubeconfig " << kubeconfig << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string cmd, method, re, arg;
    in >> cmd;
    qv::errors::Error err;
    if (cmd == "fail") {
      int n = 0, status = 0;
      in >> method >> re >> n >> status;
      err = proxy.FailNext(method, re, n, status);
    } else if (cmd == "delay") {
      long ms = 0;
      int n = -1;
      in >> method >> re >> ms >> n;
      err = proxy.Delay(method, re, std::chrono::milliseconds(ms), n);
    } else if (cmd == "cut") {
      std::string resource, mode;
      in >> resource >> mode;
      if (resource == "graceful") std::swap(resource, mode);
      std::cout << "cut " << proxy.CutWatches(resource, mode == "graceful") << " watch streams" << std::endl;
      continue;
    } else if (cmd == "hold") {
      in >> method >> re;
      err = proxy.Hold(method, re);
    } else if (cmd == "release") {
      std::cout << "released " << proxy.Held() << " requests" << std::endl;
      proxy.Release();
      continue;
    } else if (cmd == "reset") {
      proxy.Reset();
    } else if (cmd == "stats") {
      std::cout << "requests " << proxy.requests() << ", faults " << proxy.faults_injected() << ", watches "
                << proxy.ActiveWatches() << ", held " << proxy.Held() << std::endl;
      continue;
    } else if (cmd == "quit") {
      break;
    } else if (!cmd.empty()) {
      std::cout << "unknown command " << cmd << std::endl;
      continue;
    }
    std::cout << (err ? "error: " + err.message() : std::string("ok")) << std::endl;
  }
  return 0;
}
