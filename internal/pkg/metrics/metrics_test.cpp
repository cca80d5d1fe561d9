// The metrics as a scraper meets them: families and names, the movement of each, the text format,
// and serving over HTTP.
#include "internal/pkg/metrics/metrics.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "test/promtext.h"

namespace qv::metrics {
namespace {

using testinfra::ParsePromText;
using testinfra::PromText;
using Labels = std::map<std::string, std::string>;

// Reads the metrics through Render() and fails the calling test when the parser reports an error,
// so each test that goes through here also checks the text format. The check does not stop the
// test: the parsed samples come back either way.
PromText parse(const Metrics& m) {
  PromText t = ParsePromText(m.Render());
  EXPECT_EQ(t.error, "");
  return t;
}

TEST(MetricsTest, EveryFamilyIsDeclaredWithItsTypeAndBuildInfoIsOne) {
  auto m = Metrics::New({"1.2.3", "abc123"});
  // A labelled family shows once it has a series; unlabelled ones show from the start.
  const PromText fresh = parse(*m);
  EXPECT_EQ(fresh.types.count("qv_registry_adm_rpc_requests_total"), 0u);
  EXPECT_EQ(fresh.types.count("qv_registry_adm_leader"), 1u);
  // One call for each labelled family that has no series yet. ObserveRPC starts two of them, the
  // counter and the histogram. A queue length of 0 counts too: setting the value creates the
  // series.
  m->ObserveRPC("CreateRegistriesIntegration", 0, 0.1);
  m->IncNotification("secret", "skipped");
  m->SetQueueLength("secret", 0);
  m->IncInformerRelists("secrets");
  m->IncInformerResyncs("secrets");
  const PromText t = parse(*m);
  const std::map<std::string, std::string> want = {
      {"qv_registry_adm_build_info", "gauge"},
      {"qv_registry_adm_rpc_requests_total", "counter"},
      {"qv_registry_adm_rpc_duration_seconds", "histogram"},
      {"qv_registry_adm_leader", "gauge"},
      {"qv_registry_adm_watching", "gauge"},
      {"qv_registry_adm_flag_watch_restarts_total", "counter"},
      {"qv_registry_adm_notifications_total", "counter"},
      {"qv_registry_adm_repair_latency_seconds", "histogram"},
      {"qv_registry_adm_handler_queue_length", "gauge"},
      {"qv_registry_adm_mutex_wait_seconds", "histogram"},
      {"qv_registry_adm_mutex_lock_failures_total", "counter"},
      {"qv_registry_adm_etcd_session_recreations_total", "counter"},
      {"qv_registry_adm_informer_relists_total", "counter"},
      {"qv_registry_adm_informer_resyncs_total", "counter"},
      {"qv_registry_adm_startup_walk_duration_seconds", "histogram"},
      {"qv_registry_adm_reconcile_repairs_total", "counter"},
      {"qv_registry_adm_namespaces_slowed", "gauge"},
      {"qv_registry_adm_namespaces", "gauge"},
  };
  for (const auto& [name, type] : want) {
    ASSERT_EQ(t.types.count(name), 1u) << name << "\n" << m->Render();
    EXPECT_EQ(t.types.at(name), type) << name;
  }
  // The loop above proves that each wanted family is there; equal sizes then prove that there is
  // no other. A family added to the registry has to be added to `want` as well, or this fails.
  EXPECT_EQ(t.types.size(), want.size());
  EXPECT_EQ(t.value("qv_registry_adm_build_info", {{"version", "1.2.3"}, {"commit", "abc123"}}), 1.0);
  EXPECT_EQ(t.value("qv_registry_adm_leader"), 0.0);
  EXPECT_EQ(t.value("qv_registry_adm_watching"), 0.0);
  EXPECT_EQ(t.value("qv_registry_adm_mutex_lock_failures_total"), 0.0);
  // A histogram has no sample under its bare name, so its `_count` series stands in for it here
  // and in the loop below.
  EXPECT_EQ(t.value("qv_registry_adm_repair_latency_seconds_count"), 0.0);
  // Every unlabelled family has its series from the start, so rate() and absent() work at once.
  for (const char* name : {"qv_registry_adm_flag_watch_restarts_total", "qv_registry_adm_etcd_session_recreations_total",
                           "qv_registry_adm_reconcile_repairs_total", "qv_registry_adm_mutex_wait_seconds_count",
                           "qv_registry_adm_startup_walk_duration_seconds_count"}) {
    EXPECT_EQ(t.value(name), 0.0) << name;
  }
}

TEST(MetricsTest, NamespaceGaugesAreCountedAtEachScrape) {
  auto m = Metrics::New({"1", "c"});
  auto state = [&](const PromText& t, const char* s) { return t.value("qv_registry_adm_namespaces", {{"state", s}}); };
  EXPECT_EQ(state(parse(*m), "wanting"), 0.0);  // no tally: every state reads 0
  // Counts how often the tally runs. The lambda holds `calls` and `now` by reference, so a later
  // change to `now` shows in the next render without setting the tally again.
  std::atomic<int> calls{0};
  NamespaceTally now{.inScope = 5, .provisioned = 3, .wanting = 2, .outOfScope = 4};
  m->SetNamespaceTally([&] {
    calls++;
    return now;
  });
  PromText t = parse(*m);
  EXPECT_EQ(state(t, "in_scope"), 5.0);
  EXPECT_EQ(state(t, "provisioned"), 3.0);
  EXPECT_EQ(state(t, "wanting"), 2.0);
  EXPECT_EQ(state(t, "out_of_scope"), 4.0);
  now.wanting = 0;
  EXPECT_EQ(state(parse(*m), "wanting"), 0.0);
  // Two renders since the tally was set, two calls: one call fills all four states of a render, so
  // they come from the same count. The render before the tally was set adds nothing.
  EXPECT_EQ(calls.load(), 2);
  // A null function clears the tally. The states must then fall back to 0 and not keep the last
  // numbers, such as the 5 in scope.
  m->SetNamespaceTally(nullptr);
  EXPECT_EQ(state(parse(*m), "in_scope"), 0.0);
}

TEST(MetricsTest, EachMethodMovesItsOwnSeries) {
  struct Case {
    const char* what;
    std::function<void(Metrics&)> act;
    // The exact sample name, which for a histogram is one of its derived series: `_sum`, `_count`
    // or `_bucket`.
    std::string sample;
    // The bucket case adds `le` to the method label. Its observation of 0.3 lies above the 0.25
    // bound, so that bucket has to stay at 0.
    Labels labels;
    double want;
  } cases[] = {
      {"rpc count", [](Metrics& m) { m.ObserveRPC("CreateRegistriesIntegration", 0, 0.2); },
       "qv_registry_adm_rpc_requests_total", {{"method", "CreateRegistriesIntegration"}, {"code", "OK"}}, 1},
      {"rpc code name", [](Metrics& m) { m.ObserveRPC("DeleteRegistriesIntegration", 13, 0.01); },
       "qv_registry_adm_rpc_requests_total", {{"method", "DeleteRegistriesIntegration"}, {"code", "Internal"}}, 1},
      {"rpc duration sum", [](Metrics& m) {
         // Two different codes land in one duration series, as that family is labelled by method
         // only. 0.25 and 0.5 have exact binary forms, so the sum can be compared with 0.75
         // without a tolerance.
         m.ObserveRPC("UpdateRegistriesIntegration", 0, 0.25);
         m.ObserveRPC("UpdateRegistriesIntegration", 1, 0.5);
       },
       "qv_registry_adm_rpc_duration_seconds_sum", {{"method", "UpdateRegistriesIntegration"}}, 0.75},
      {"rpc duration bucket", [](Metrics& m) { m.ObserveRPC("UpdateRegistriesIntegration", 0, 0.3); },
       "qv_registry_adm_rpc_duration_seconds_bucket", {{"method", "UpdateRegistriesIntegration"}, {"le", "0.25"}}, 0},
      {"leader on", [](Metrics& m) { m.SetLeading(true); }, "qv_registry_adm_leader", {}, 1},
      {"leader off again", [](Metrics& m) { m.SetLeading(true); m.SetLeading(false); }, "qv_registry_adm_leader", {}, 0},
      {"watching", [](Metrics& m) { m.SetWatching(true); }, "qv_registry_adm_watching", {}, 1},
      {"flag watch restarts", [](Metrics& m) { m.IncFlagWatchRestarts(); m.IncFlagWatchRestarts(); },
       "qv_registry_adm_flag_watch_restarts_total", {}, 2},
      {"notification", [](Metrics& m) { m.IncNotification("secret", "repaired"); m.IncNotification("secret", "skipped"); },
       "qv_registry_adm_notifications_total", {{"handler", "secret"}, {"outcome", "repaired"}}, 1},
      {"repair latency", [](Metrics& m) { m.ObserveRepairLatency(1.5); }, "qv_registry_adm_repair_latency_seconds_sum",
       {}, 1.5},
      {"queue length", [](Metrics& m) { m.SetQueueLength("namespace", 7); }, "qv_registry_adm_handler_queue_length",
       {{"handler", "namespace"}}, 7},
      {"lock wait", [](Metrics& m) { m.ObserveLockWait(0.02); }, "qv_registry_adm_mutex_wait_seconds_count", {}, 1},
      {"lock failures", [](Metrics& m) { m.IncLockFailures(); }, "qv_registry_adm_mutex_lock_failures_total", {}, 1},
      {"session", [](Metrics& m) { m.IncSessionRecreations(); }, "qv_registry_adm_etcd_session_recreations_total", {}, 1},
      {"relists", [](Metrics& m) { m.IncInformerRelists("secrets"); }, "qv_registry_adm_informer_relists_total",
       {{"kind", "secrets"}}, 1},
      {"resyncs", [](Metrics& m) { m.IncInformerResyncs("namespaces"); m.IncInformerRelists("namespaces"); },
       "qv_registry_adm_informer_resyncs_total", {{"kind", "namespaces"}}, 1},
      {"walk", [](Metrics& m) { m.ObserveStartupWalk(3); }, "qv_registry_adm_startup_walk_duration_seconds_sum", {}, 3},
      {"reconcile", [](Metrics& m) { m.IncReconcileRepairs(); }, "qv_registry_adm_reconcile_repairs_total", {}, 1},
      {"slowed", [](Metrics& m) { m.SetSlowedNamespaces(2); m.SetSlowedNamespaces(1); }, "qv_registry_adm_namespaces_slowed",
       {}, 1},
  };
  for (const auto& c : cases) {
    // A fresh registry for each case: counters start at 0, so `want` is the effect of this case
    // alone and the order of the table does not matter.
    auto m = Metrics::New({"v", "c"});
    c.act(*m);
    const PromText t = parse(*m);
    EXPECT_EQ(t.value(c.sample, c.labels), c.want) << c.what << "\n" << m->Render();
  }
}

TEST(MetricsTest, LabelValuesAreEscapedAndCodeNamesCoverTheRange) {
  // The commit holds a quote, a backslash and a newline, the three characters the text format
  // escapes in label values. Written raw, the newline would split the sample line in two, which
  // the error check in parse() is there to notice.
  auto m = Metrics::New({"1.0.0", "dirty\"\\\n"});
  m->IncNotification("weird\"handler", "failed");
  const PromText t = parse(*m);
  // The parser keeps escapes as they were written, so the expected value is the escaped form, with
  // a backslash before the quote.
  EXPECT_EQ(t.value("qv_registry_adm_notifications_total", {{"handler", "weird\\\"handler"}, {"outcome", "failed"}}), 1)
      << m->Render();
  // Both ends of the named range, 0 and 16, and then the first number beyond each end, which comes
  // back as plain digits.
  EXPECT_EQ(CodeName(0), "OK");
  EXPECT_EQ(CodeName(1), "Canceled");
  EXPECT_EQ(CodeName(16), "Unauthenticated");
  EXPECT_EQ(CodeName(17), "17");
  EXPECT_EQ(CodeName(-1), "-1");
}

TEST(MetricsTest, ConcurrentUpdatesAreAllCounted) {
  auto m = Metrics::New({"v", "c"});
  {
    // The inner block is what ends the threads: each std::jthread joins in its destructor, so all
    // updates are done before the render below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      // `i` is copied because the loop changes it while the threads run; `m` is shared by
      // reference and outlives them.
      threads.emplace_back([&, i] {
        for (int k = 0; k < 2000; ++k) {
          // Threads 1 and 3 use method A, 0 and 2 use B, and the codes cycle through 0, 1 and 2.
          // The threads thus meet both when a series is first created and when an existing one is
          // raised.
          m->ObserveRPC(i % 2 ? "A" : "B", k % 3, 0.001);
          m->IncNotification("h" + std::to_string(k % 5), "skipped");
        }
      });
    }
  }
  const PromText t = parse(*m);
  double rpcs = 0, notes = 0;
  // The updates are spread over several label sets, so the totals are summed over all series of a
  // family: 4 threads times 2000 rounds is 8000.
  for (const auto& s : t.samples) {
    if (s.name == "qv_registry_adm_rpc_requests_total") rpcs += s.value;
    if (s.name == "qv_registry_adm_notifications_total") notes += s.value;
  }
  EXPECT_EQ(rpcs, 8000);
  EXPECT_EQ(notes, 8000);
  // Two of the four threads observe method A, 2000 times each, whatever the code: 4000.
  EXPECT_EQ(t.valueOr0("qv_registry_adm_rpc_duration_seconds_count", {{"method", "A"}}), 4000);
}

// A loopback TCP socket bound to a free port (kept open when `keep` is set, else closed).
int boundPort(int* keep = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the system to choose a free one;
  // getsockname() below reads back which it chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening matters when the socket is kept: the port is then truly taken, and a later attempt
  // to serve on it fails.
  EXPECT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (keep != nullptr) {
    *keep = fd;
  } else {
    ::close(fd);
  }
  return ntohs(a.sin_port);
}

// The libcurl write callback. It may run several times for one body, so it appends, and it must
// return the full byte count: any other number makes libcurl abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// GET url: the status code and body; 0 when the request failed.
std::pair<long, std::string> get(const std::string& url) {
  CURL* c = curl_easy_init();
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  // The options are read through variadic arguments, so a number has to be passed as a long, hence
  // the suffix.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  long code = 0;
  // The status is read only after a completed transfer. An HTTP error such as 404 still counts as
  // completed, so 0 means that no answer came at all.
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(c);
  return {code, body};
}

TEST(MetricsTest, ServesTheRegistryOverHTTP) {
  auto m = Metrics::New({"9.9.9", "feed"});
  const std::string addr = "127.0.0.1:" + std::to_string(boundPort());
  ASSERT_FALSE(m->Serve(addr)) << "serve";
  // Observed after serving began: the sample can show up in the answer only if a scrape reads the
  // live registry and not a copy taken at the start.
  m->ObserveRPC("CreateRegistriesIntegration", 0, 0.1);
  auto [code, body] = get("http://" + addr + "/metrics");
  ASSERT_EQ(code, 200) << body;
  const PromText t = ParsePromText(body);
  EXPECT_EQ(t.error, "");
  EXPECT_EQ(t.value("qv_registry_adm_build_info", {{"version", "9.9.9"}, {"commit", "feed"}}), 1);
  EXPECT_EQ(t.value("qv_registry_adm_rpc_requests_total", {{"method", "CreateRegistriesIntegration"}, {"code", "OK"}}),
            1);
  EXPECT_EQ(get("http://" + addr + "/other").first, 404);

  // The second address has a free port of its own, so the refusal comes from the server already
  // running and not from the address.
  const errors::Error again = m->Serve("127.0.0.1:" + std::to_string(boundPort()));
  EXPECT_EQ(again.message(), "failed to serve metrics: already serving");
}

TEST(MetricsTest, ServeErrors) {
  auto m = Metrics::New({"v", "c"});
  EXPECT_EQ(m->Serve("").message(), "failed to serve metrics: empty address");
  int held = -1;
  // The helper leaves its socket open in `held`, which keeps the port in use until it is closed
  // after the attempt.
  const std::string busy = "127.0.0.1:" + std::to_string(boundPort(&held));
  const errors::Error err = m->Serve(busy);
  ::close(held);
  ASSERT_TRUE(err);
  // rfind() with position 0 tests for a prefix. The text after the last colon depends on the
  // system, so it is printed on failure but not compared.
  EXPECT_EQ(err.message().rfind("failed to serve metrics: listen " + busy + ": ", 0), 0u) << err.message();
  // A failed attempt leaves the metrics free to serve elsewhere.
  EXPECT_FALSE(m->Serve("127.0.0.1:" + std::to_string(boundPort())));
}

}  // namespace
}  // namespace qv::metrics
