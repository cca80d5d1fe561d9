// A restarted API server: the client fails fast while it is down and works again after, and the
// informers come back by themselves, delivering what changed. Runs a control plane of its own,
// since restarting the shared one would disturb other tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <sstream>

#include "test/cluster/cluster_test_util.h"
#include "test/cluster/process.h"
#include "test/wait/eventually.h"

namespace qv::k8s {
namespace {

using namespace std::chrono_literals;
using testing::Json;

const std::string kScript = std::string(QV_SOURCE_DIR) + "/scripts/kube-control-plane";

// Collects what the informer handlers report, so that the test body can wait for one entry.
// Entries are not removed, so one that arrived before the wait still counts.
class Seen {
 public:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> l(mu_);
    items_.push_back(s);
    cv_.notify_all();
  }
  bool WaitFor(const std::string& s, std::chrono::milliseconds t) {
    std::unique_lock<std::mutex> l(mu_);
    // The predicate is checked before the first sleep and again after each wake-up, under the lock
    // that Add takes, so an entry cannot slip in unnoticed between check and sleep.
    return cv_.wait_for(l, t, [&] { return std::find(items_.begin(), items_.end(), s) != items_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

// The running kube-apiserver of a control plane started by the script: its pid and command line.
bool ApiServerProcess(const std::string& state, pid_t& pid, std::vector<std::string>& argv) {
  auto rec = testinfra::ReadFile(state + "/pids/kube-apiserver.pid");
  if (!rec.ok()) return false;
  pid = static_cast<pid_t>(std::stol(*rec));
  auto cmd = testinfra::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmd.ok()) return false;
  argv.clear();
  std::string cur;
  // /proc ends each argument with a NUL byte, so two arguments give two entries. An empty cmdline
  // leaves argv empty and the function returns false.
  for (char c : *cmd) {
    if (c == '\0') {
      argv.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return !argv.empty();
}

TEST(ApiServerRestart, ClientAndInformersCarryOn) {
  testinfra::TempDir dir("qv-k8s-restart");
  const std::string state = dir.File("cp");
  testinfra::CommandOptions opts;
  opts.timeout = 240s;
  auto started = testinfra::RunCommand({kScript, "start", state}, opts);
  ASSERT_TRUE(started.ok() && started->ok()) << (started.ok() ? started->Describe() : started.error().message());
  // Stops the plane however the test ends, including a failed ASSERT, which returns early. It is
  // declared after dir, so the plane is stopped before dir is destroyed.
  struct StopPlane {
    std::string script, state;
    ~StopPlane() { (void)testinfra::RunCommand({script, "stop", state}); }
  } stopPlane{kScript, state};

  auto client = testing::ClientFor(state + "/kubeconfig");
  ASSERT_NE(client, nullptr);
  auto bg = ctx::Context::Background();
  InformerOptions io;
  io.backoffInitial = 100ms;
  io.backoffMax = 1s;
  // Declared before the factory because the handlers hold a reference to it; it is destroyed after
  // the factory.
  Seen seen;
  auto factory = client->NewInformerFactory(io);
  auto r1 = factory->Namespaces().AddEventHandler({.OnAdd = [&](const Namespace& n) { seen.Add("ns " + n.metadata.name); }});
  auto r2 = factory->Secrets().AddEventHandler({.OnAdd = [&](const Secret& s) { seen.Add("secret " + s.metadata.name); }});
  auto [stop, cancel] = ctx::Context::WithCancel(bg);
  factory->Start(stop);
  ASSERT_TRUE((*r1)->WaitForSync(stop));
  ASSERT_TRUE((*r2)->WaitForSync(stop));
  testing::Raw(*client, "POST", "/api/v1/namespaces", Json{{"metadata", {{"name", "before"}}}});
  ASSERT_TRUE(seen.WaitFor("ns before", 10s));

  pid_t pid = -1;
  std::vector<std::string> argv;
  ASSERT_TRUE(ApiServerProcess(state, pid, argv));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  struct stat st;
  // SIGTERM only asks: the old process should be gone before the check for a server that is down
  // and before a second one starts with the same arguments.
  testwait::Eventually([&] { return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0; }, 15s, 50ms);

  // down: a call with a deadline fails, and promptly
  auto [dl, cancelDl] = ctx::Context::WithTimeout(bg, 2s);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->ListNamespaces(dl).ok());
  // The 2 s deadline plus half a second of slack.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);

  testinfra::Process apiserver;
  testinfra::ProcessOptions po;
  po.log_file = dir.File("apiserver-restarted.log");
  // Start returns an error value, so false means success. The recorded arguments are reused, so
  // the new process starts with the command line of the old one.
  ASSERT_FALSE(apiserver.Start(argv, po));
  const bool up = testwait::Eventually(
      [&] {
        // Each attempt has a deadline of its own, so one slow call does not use up the 60 s.
        auto [c, cc] = ctx::Context::WithTimeout(bg, 1s);
        return client->ListNamespaces(c).ok();
      },
      60s, 100ms);
  ASSERT_TRUE(up) << "the API server did not come back";
  testing::Raw(*client, "POST", "/api/v1/namespaces", Json{{"metadata", {{"name", "after"}}}});
  auto sec = client->CreateSecret(bg, "after", testing::OpaqueSecret("after-restart", {{"k", "v"}}));
  EXPECT_TRUE(sec.ok()) << sec.error().message();
  EXPECT_TRUE(seen.WaitFor("ns after", 30s));
  EXPECT_TRUE(seen.WaitFor("secret after-restart", 30s));

  // The informers are stopped and released first, while the server is still running.
  cancel();
  factory.reset();
  apiserver.Stop();
}

}  // namespace
}  // namespace qv::k8s
