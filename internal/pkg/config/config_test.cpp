/*
 * Exercises the loading of the YAML configuration from text and from a file, and the check of the
 * registry host. Accepted input runs through one parameterised test: each table row gives a text
 * and a function that inspects the loaded value, so a new setting needs a row and no new test.
 * Refused input has its own tests, which compare error text, because the operator finds the faulty
 * line and key through it. The cases share no state and can run in any order; the last test also
 * touches the file system and captures standard error.
 */
#include "internal/pkg/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

namespace qv::config {
namespace {

// One row of the table. `name` becomes the tail of the test's name, `yaml` is loaded by the test
// body, and `check` runs on the result if the load succeeded, so a row cannot express an expected
// failure; those belong in the ConfigErrorTest cases.
struct DecodeCase {
  const char* name;
  const char* yaml;
  std::function<void(const AppConfig&)> check;
};

class ConfigDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ConfigDecodeTest, Decodes) {
  const DecodeCase& c = GetParam();
  auto cfg = initFromString(c.yaml);
  // ASSERT rather than EXPECT: a failed load must end the test here, since the next line
  // dereferences the result.
  ASSERT_TRUE(cfg.ok()) << c.yaml;
  c.check(*cfg);
}

// Each value here differs from the one an empty file gives, so a key that is not read shows up as
// a failed comparison. The timeouts also have to pass the session lease check: session_ttl 12 is
// more than write_timeout 4 + request_timeout 7 = 11. Raising either by one, or lowering
// session_ttl by one, makes the whole text fail to load.
const char* kFull = R"(
log: {file: /var/log/qv.log, use_stdout: true, debug: true}
server:
  ip: "::"
  port: 8080
  protocol: tcp
kubernetes:
  admin_config_path: /tmp/admin.conf
  write_timeout: 4
  write_settle_time: 30
  event_handler: {resync_period: 10, skip_older_than: 60}
  leader_election:
    lock_name: qv-lock
    lock_namespace: kube-system
    lease_duration: 15
    renew_deadline: 10
    retry_period: 2
dorvo_integration:
  host: registry.example.org
etcd:
  endpoints:
    - 10.0.0.1:2379
    - 10.0.0.2:2379
  request_timeout: 7
  dial_timeout: 3
  lock_timeout: 40
  session_ttl: 12
metrics:
  address: 127.0.0.1:9101
)";

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigDecodeTest,
    ::testing::Values(
        DecodeCase{"empty", "",
                   [](const AppConfig& c) {
                     // An empty text is a valid configuration made of defaults. Most expected
                     // values are written out as literals, not taken from the constants in
                     // config.h, so changing a default there fails here and has to be done on
                     // purpose in both places.
                     EXPECT_EQ(c.Server.IP, "0.0.0.0");
                     EXPECT_EQ(c.Server.Port, 63207);
                     EXPECT_EQ(c.Server.Protocol, "");
                     EXPECT_EQ(c.Kubernetes.AdminConfigPath, "/etc/kubernetes/admin.conf");
                     EXPECT_EQ(c.Kubernetes.EventHandler.ResyncPeriod, 30);
                     EXPECT_EQ(c.Kubernetes.EventHandler.SkipOlderThan, 120);
                     EXPECT_EQ(c.Kubernetes.WriteTimeout, 20);
                     EXPECT_EQ(c.Kubernetes.WriteSettleTime, 60);
                     // Leader election gets no defaults at load: an absent duration stays 0 and an
                     // absent name stays empty, so code that uses these settings must expect both.
                     EXPECT_EQ(c.Kubernetes.LeaderElection.LeaseDuration, 0);
                     EXPECT_EQ(c.Kubernetes.LeaderElection.LockName, "");
                     EXPECT_EQ(c.IntegrationDorvo.Host, kDefaultRegistryHost);
                     EXPECT_EQ(c.ETCD.Endpoints, std::vector<std::string>{"localhost:2379"});
                     EXPECT_EQ(c.ETCD.RequestTimeoutSec, 5);
                     EXPECT_EQ(c.ETCD.DialTimeoutSec, 5);
                     EXPECT_EQ(c.ETCD.LockTimeoutSec, 300);
                     EXPECT_EQ(c.ETCD.SessionTTLSec, 60);
                     EXPECT_FALSE(c.Log.UseStdout);
                     EXPECT_FALSE(c.Log.Debug);
                     EXPECT_EQ(c.Log.File, "");
                     EXPECT_EQ(c.Metrics.Address, "");  // off unless asked for
                     EXPECT_TRUE(c.IntegrationDorvo.Scope.IsDefault());
                     // This value comes from the member initializer in IntegrationConfig, which
                     // has to survive when the section is absent.
                     EXPECT_EQ(c.IntegrationDorvo.ServiceAccounts, std::vector<std::string>{"default"});
                   }},
        DecodeCase{"namespace and account scope",
                   "dorvo_integration:\n"
                   "  namespaces:\n"
                   "    exclude: [kube-system, \"ci-*\"]\n"
                   "    selector: \"team in (x, y), !legacy\"\n"
                   "  service_accounts: [builder, default]\n"
                   "  service_accounts_by_annotation: true\n",
                   [](const AppConfig& c) {
                     const auto& s = c.IntegrationDorvo.Scope;
                     EXPECT_FALSE(s.IsDefault());
                     // The labels satisfy the selector, so what keeps "ci-7" out is the exclude
                     // pattern "ci-*": exclusion wins over a matching selector.
                     EXPECT_FALSE(s.NamespaceInScope("ci-7", {{"team", "x"}}, {}));
                     // No exclude entry matches "team-z"; it falls out because the label value z
                     // is not in (x, y).
                     EXPECT_FALSE(s.NamespaceInScope("team-z", {{"team", "z"}}, {}));
                     // Passes both filters: no exclude entry matches the name, team is x, and
                     // there is no "legacy" label for "!legacy" to reject.
                     EXPECT_TRUE(s.NamespaceInScope("team-x", {{"team", "x"}}, {}));
                     // "default" is expected first although the text lists builder before it, so
                     // the order of the names is not that of the text. The parentheses around the
                     // vector are needed: the preprocessor would otherwise split the macro
                     // argument at the comma inside the braces.
                     EXPECT_EQ(s.AccountNames(), (std::vector<std::string>{"default", "builder"}));
                     EXPECT_TRUE(s.AccountAnnotation());
                   }},
        DecodeCase{"every account as text", "dorvo_integration: {service_accounts: \"*\"}\n",
                   [](const AppConfig& c) { EXPECT_TRUE(c.IntegrationDorvo.Scope.AllAccounts()); }},
        DecodeCase{"comment only", "# nothing here\n",
                   [](const AppConfig& c) { EXPECT_EQ(c.Server.Port, 63207); }},
        DecodeCase{"full file", kFull,
                   [](const AppConfig& c) {
                     EXPECT_EQ(c.Log.File, "/var/log/qv.log");
                     EXPECT_TRUE(c.Log.UseStdout);
                     EXPECT_TRUE(c.Log.Debug);
                     EXPECT_EQ(c.Server.IP, "::");
                     EXPECT_EQ(c.Server.Port, 8080);
                     EXPECT_EQ(c.Server.Protocol, "tcp");
                     EXPECT_EQ(c.Kubernetes.AdminConfigPath, "/tmp/admin.conf");
                     EXPECT_EQ(c.Kubernetes.WriteTimeout, 4);
                     EXPECT_EQ(c.Kubernetes.WriteSettleTime, 30);
                     EXPECT_EQ(c.Kubernetes.EventHandler.ResyncPeriod, 10);
                     EXPECT_EQ(c.Kubernetes.EventHandler.SkipOlderThan, 60);
                     EXPECT_EQ(c.Kubernetes.LeaderElection.LockName, "qv-lock");
                     EXPECT_EQ(c.Kubernetes.LeaderElection.LockNamespace, "kube-system");
                     EXPECT_EQ(c.Kubernetes.LeaderElection.LeaseDuration, 15);
                     EXPECT_EQ(c.Kubernetes.LeaderElection.RenewDeadline, 10);
                     EXPECT_EQ(c.Kubernetes.LeaderElection.RetryPeriod, 2);
                     EXPECT_EQ(c.IntegrationDorvo.Host, "registry.example.org");
                     EXPECT_EQ(c.ETCD.Endpoints, (std::vector<std::string>{"10.0.0.1:2379", "10.0.0.2:2379"}));
                     EXPECT_EQ(c.ETCD.RequestTimeoutSec, 7);
                     EXPECT_EQ(c.ETCD.DialTimeoutSec, 3);
                     EXPECT_EQ(c.ETCD.LockTimeoutSec, 40);
                     EXPECT_EQ(c.ETCD.SessionTTLSec, 12);
                     EXPECT_EQ(c.Metrics.Address, "127.0.0.1:9101");
                   }},
        DecodeCase{"zero and negative integers take defaults",
                   "server: {port: 0}\netcd: {dial_timeout: -3, request_timeout: 0}\n"
                   "kubernetes: {event_handler: {resync_period: -1, skip_older_than: 0}}\n",
                   [](const AppConfig& c) {
                     // For these settings zero means "not set", and a negative number is treated
                     // the same way: port 0, dial_timeout -3 and resync_period -1 all end as the
                     // default and raise no error. The leader election row below shows the
                     // contrast, where -2 is kept.
                     EXPECT_EQ(c.Server.Port, 63207);
                     EXPECT_EQ(c.ETCD.DialTimeoutSec, 5);
                     EXPECT_EQ(c.ETCD.RequestTimeoutSec, 5);
                     EXPECT_EQ(c.Kubernetes.EventHandler.ResyncPeriod, 30);
                     EXPECT_EQ(c.Kubernetes.EventHandler.SkipOlderThan, 120);
                   }},
        DecodeCase{"negative leader election values are kept", "kubernetes: {leader_election: {retry_period: -2}}\n",
                   [](const AppConfig& c) { EXPECT_EQ(c.Kubernetes.LeaderElection.RetryPeriod, -2); }},
        DecodeCase{"empty texts and empty list take defaults",
                   "server: {ip: \"\"}\netcd: {endpoints: []}\ndorvo_integration: {host: \"\"}\n",
                   [](const AppConfig& c) {
                     // An empty text or an empty list counts as absent. The empty host must
                     // therefore be replaced by the default and not refused, although
                     // checkRegistryHost itself rejects an empty host name.
                     EXPECT_EQ(c.Server.IP, "0.0.0.0");
                     EXPECT_EQ(c.ETCD.Endpoints, std::vector<std::string>{"localhost:2379"});
                     EXPECT_EQ(c.IntegrationDorvo.Host, kDefaultRegistryHost);
                   }},
        DecodeCase{"flow list", "etcd: {endpoints: [a:1, b:2]}\n",
                   [](const AppConfig& c) {
                     // In YAML a colon separates key and value here only when a blank follows it,
                     // so "a:1" stays one text and is not read as a mapping.
                     EXPECT_EQ(c.ETCD.Endpoints, (std::vector<std::string>{"a:1", "b:2"}));
                   }},
        DecodeCase{"allowed clients", "server:\n  allowed_clients:\n    - qv-client.example.org\n    - spiffe://example.org/qv\n",
                   [](const AppConfig& c) {
                     // Both kinds of name, a DNS name and a URI, come through unchanged and in the
                     // order of the text.
                     EXPECT_EQ(c.Server.AllowedClients,
                               (std::vector<std::string>{"qv-client.example.org", "spiffe://example.org/qv"}));
                   }},
        DecodeCase{"absent or empty allowed clients", "server: {allowed_clients: []}\n",
                   [](const AppConfig& c) { EXPECT_TRUE(c.Server.AllowedClients.empty()); }},
        DecodeCase{"unknown and misspelt keys are ignored", "server: {prot: tcp, port: 9}\nextra: {a: 1}\n",
                   [](const AppConfig& c) {
                     // The misspelt "prot" raises no error and leaves Protocol empty, while "port"
                     // beside it is still read. A typing mistake in a key therefore shows up as a
                     // default value, not as a failed load.
                     EXPECT_EQ(c.Server.Protocol, "");
                     EXPECT_EQ(c.Server.Port, 9);
                   }},
        DecodeCase{"null values leave zero", "server:\n  port:\n  ip:\nlog:\n",
                   [](const AppConfig& c) {
                     // A key without a value is null in YAML. The caller does not see the zero
                     // that null leaves in the field, because the defaults are filled in
                     // afterwards. The bare "log:" checks that a whole section may be null too.
                     EXPECT_EQ(c.Server.Port, 63207);
                     EXPECT_EQ(c.Server.IP, "0.0.0.0");
                   }}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) {
      // gtest accepts only letters, digits and underscores in a parameter name, so "flow list"
      // becomes "flow_list". The results must be unique: two row names that differ only in
      // punctuation would collide.
      std::string n = info.param.name;
      for (char& ch : n) {
        // The cast is needed because passing a negative char to std::isalnum is undefined
        // behaviour.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST(ConfigErrorTest, BadInputIsUnmarshalError) {
  // Two kinds of failure are mixed here: values of the wrong type, and text that is not valid
  // YAML, such as the unclosed list or "a: b: c". Numbers are not rounded (1.5) and quoted scalars
  // are not converted ("8080", 'true').
  for (const char* bad : {"server: {port: eighty}", "server: {port: 1.5}", "etcd: {endpoints: {a: b}}",
                          "etcd: {endpoints: localhost}", "log: {debug: maybe}", "server: [1, 2]", "- a\n- b\n",
                          "server: {port: [1]}", "key: [unclosed", "a: b: c", "server: {port: \"8080\"}",
                          "log: {debug: 'true'}"}) {
    errors::Error err = initFromString(bad).error();
    ASSERT_TRUE(err) << bad;
    // rfind with position 0 can match only at the start, so this is a prefix test. The prefix is
    // kept short because syntax errors and type errors share no more than this.
    EXPECT_EQ(err.message().rfind("cannot unmarshal: ", 0), 0u) << err.message();
  }
}

// Values that pass YAML's types but cannot be used: each error names the key (or the line of
// the repeated key).
TEST(ConfigErrorTest, OutOfRangeEmptyAndDuplicateValuesAreRefused) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"server: {port: 70000}", "line 1: port 70000 is out of range 1..65535 (key \"port\")"},
      {"server: {port: 65536}", "line 1: port 65536 is out of range 1..65535 (key \"port\")"},
      {"kubernetes:\n  event_handler:\n    resync_period: 9223372036854775807\n",
       "line 3: duration 9223372036854775807s is out of range, at most 315360000s (key \"resync_period\")"},
      {"kubernetes: {leader_election: {lease_duration: 315360001}}",
       "line 1: duration 315360001s is out of range, at most 315360000s (key \"lease_duration\")"},
      {"kubernetes: {leader_election: {retry_period: -9223372036854775807}}",
       "line 1: duration -9223372036854775807s is out of range, at most 315360000s (key \"retry_period\")"},
      {"etcd: {dial_timeout: 400000000}", "(key \"dial_timeout\")"},
      {"etcd: {endpoints: [~, \"\"]}", "line 1: empty entry (key \"endpoints\")"},
      {"etcd:\n  endpoints:\n  - a:1\n  - \" \"\n", "line 4: empty entry (key \"endpoints\")"},
      {"server: {allowed_clients: [a, \"\"]}", "line 1: empty entry (key \"allowed_clients\")"},
      {"server: {allowed_clients: qv-client}", "line 1: cannot unmarshal into []string (key \"allowed_clients\")"},
      {"server: {allowed_clients: [[a]]}", "cannot unmarshal a non-scalar into string (key \"allowed_clients\")"},
      {"server:\n  port: 1\n  port: 2\n", "line 3: mapping key \"port\" already defined at line 2"},
      {"server: {port: 1}\nserver: {port: 2}\n", "line 2: mapping key \"server\" already defined at line 1"},
  };
  for (const auto& c : cases) {
    errors::Error err = initFromString(c.yaml).error();
    ASSERT_TRUE(err) << c.yaml;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << c.yaml << ": " << err.message();
    // These inputs are well-formed YAML whose values or keys are refused, so the longer prefix is
    // expected here.
    EXPECT_EQ(err.message().rfind("cannot unmarshal: yaml: unmarshal errors: ", 0), 0u) << err.message();
  }
  // the edges still load
  auto edges = initFromString("server: {port: 65535}\netcd: {dial_timeout: 315360000}\n");
  // Both limits are inclusive: 65535 and 315360000 load, while one more is refused above. The dial
  // timeout has no part in the session lease check, so its largest value still loads with the
  // default lease of 60 s.
  ASSERT_TRUE(edges.ok());
  EXPECT_EQ(edges->Server.Port, 65535);
  EXPECT_EQ(edges->ETCD.DialTimeoutSec, 315360000);
}

// A session lease no longer than one write and one etcd request leaves no moment to start a write.
TEST(ConfigErrorTest, SessionTTLMustOutlastAWrite) {
  // The lease must be strictly greater than write timeout plus request timeout. With the defaults
  // the sum is 20 + 5 = 25, so 26 loads and 25 does not. In the third row 4 is below 2 + 5 = 7;
  // the fourth lowers the request timeout, and 4 is above 2 + 1 = 3. Rows that leave a timeout out
  // work only because the defaults are filled in before the check.
  struct Case {
    const char* yaml;
    bool ok;
  } cases[] = {
      {"etcd: {session_ttl: 26}", true},  // defaults: 20 s write + 5 s request
      {"etcd: {session_ttl: 25}", false},
      {"etcd: {session_ttl: 4}\nkubernetes: {write_timeout: 2}\n", false},  // 2 + 5
      {"etcd: {session_ttl: 4, request_timeout: 1}\nkubernetes: {write_timeout: 2}\n", true},
  };
  for (const auto& c : cases) {
    auto cfg = initFromString(c.yaml);
    EXPECT_EQ(cfg.ok(), c.ok) << c.yaml;
    if (!cfg.ok()) {
      // The prefix differs from that of the other load errors: the fault lies in how several
      // settings relate, not in one value on one line.
      EXPECT_EQ(cfg.error().message().rfind("invalid configuration: etcd.session_ttl (", 0), 0u)
          << cfg.error().message();
    }
  }
}

// The registry host is written verbatim as the key of the secret's JSON: only a host name or
// address with an optional port passes; the refusal names the reason.
TEST(ConfigErrorTest, RegistryHostIsCheckedAsAHost) {
  // 63 bytes is the longest label DNS allows; the refused row with 64 letters is one past it.
  const std::string label63(63, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes, the longest name accepted. With ":65535" it reaches
  // exactly kMaxRegistryHostBytes, 259. Adding "c" gives 254 bytes but a last label of just 62, so
  // that row fails on the length of the name and on nothing else.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  for (const std::string& good :
       {std::string("registry.dorvo.io"), std::string("registry.dorvo.io:5000"), std::string("localhost"),
        std::string("Reg-1.example"), std::string("10.0.0.1"), std::string("10.0.0.1:443"), std::string("[::1]"),
        std::string("[fe80::1]:65535"), label63 + ".io", name253, name253 + ":65535"}) {
    EXPECT_FALSE(checkRegistryHost(good)) << good << ": " << checkRegistryHost(good).message();
  }
  struct Case {
    std::string host;
    const char* why;
  } cases[] = {
      {"https://registry.io", "a scheme is not allowed"},
      {"registry.io/path", "a path is not allowed"},
      {"registry.io?x", "a path is not allowed"},
      {"user@registry.io", "user information is not allowed"},
      {R"(reg"istry.io)", "blanks, quotes, backslashes and control characters are not allowed"},
      {R"(x":{"auth":"a"},"evil.io)", "blanks, quotes, backslashes and control characters are not allowed"},
      {"reg\nistry.io", "blanks, quotes, backslashes and control characters are not allowed"},
      {"reg istry.io", "blanks, quotes, backslashes and control characters are not allowed"},
      {"reg\\istry.io", "blanks, quotes, backslashes and control characters are not allowed"},
      {"registry.io:", "the port must be a number in 1..65535"},
      {"registry.io:0", "the port must be a number in 1..65535"},
      {"registry.io:65536", "the port must be a number in 1..65535"},
      {"registry.io:+80", "the port must be a number in 1..65535"},
      {"registry.io:http", "the port must be a number in 1..65535"},
      {"fe80::1", "an IPv6 address must be written in brackets"},
      {"[::1", "an IPv6 address must end with \"]\""},
      {"[registry.io]:80", "not an IPv6 address"},
      {"[fe80::1%eth0]", "not an IPv6 address"},
      {"999.0.0.1", "not an IPv4 address"},
      {"-registry.io", "not a host name"},
      {"registry-.io", "not a host name"},
      {"registry..io", "not a host name"},
      {"registry.io.", "not a host name"},
      {"reg_istry.io", "not a host name"},
      {"r\xc3\xa9gistry.io", "not a host name"},
      {std::string(64, 'a') + ".io", "not a host name"},
      {name253 + "c", "the host name is longer than 253 bytes"},
      {":5000", "the host name is empty"},
      {std::string(300, 'a'), "longer than 259 bytes"},
  };
  for (const auto& c : cases) {
    errors::Error err = checkRegistryHost(c.host);
    ASSERT_TRUE(err) << c.host;
    EXPECT_EQ(err.message().rfind("registry host \"", 0), 0u) << err.message();
    EXPECT_NE(err.message().find(std::string(" is not valid: ") + c.why), std::string::npos) << err.message();
    // The message quotes the host, so its size is bounded too: at most 2 * 259 + 200 = 718 bytes,
    // also for the 300-byte row.
    EXPECT_LE(err.message().size(), 2 * kMaxRegistryHostBytes + 200);
  }
  // Loading refuses the file with the line and key; an absent host still takes the default.
  EXPECT_EQ(initFromString("dorvo_integration:\n  host: 'https://r.io'\n").error().message(),
            "cannot unmarshal: yaml: unmarshal errors: line 2: registry host \"https://r.io\" is not valid: a scheme "
            "is not allowed (key \"host\")");
  auto dflt = initFromString("dorvo_integration: {}\n");
  ASSERT_TRUE(dflt.ok());
  EXPECT_EQ(dflt->IntegrationDorvo.Host, kDefaultRegistryHost);
}

// Settings that are valid YAML but that the scope refuses. The whole message is compared, so any
// change of wording has to be repeated here. The position in the selector error counts from zero:
// in "team in x" the x is at 8. As plain text, service_accounts accepts "*"; a single name such as
// builder has to be written as a list.
TEST(ConfigErrorTest, ScopeThatCannotWorkIsRefused) {
  struct Case {
    const char* yaml;
    const char* message;
  } cases[] = {
      {"dorvo_integration:\n  namespaces: {exclude: [kube-system, default]}\n",
       "line 2: dorvo_integration.namespaces.exclude: \"default\" excludes the namespace \"default\", which holds "
       "the source copy of the auth secret and cannot be excluded"},
      {"dorvo_integration:\n  namespaces: {selector: \"team in x\"}\n",
       "line 2: dorvo_integration.namespaces.selector: invalid label selector \"team in x\": at 8: expected \"(\", "
       "found \"x\""},
      {"dorvo_integration:\n  service_accounts: builder\n",
       "line 2: cannot unmarshal into []string (key \"service_accounts\")"},
      {"dorvo_integration:\n  namespaces: {exclude: [\"\"]}\n", "line 2: empty entry (key \"exclude\")"},
  };
  for (const auto& c : cases) {
    auto cfg = initFromString(c.yaml);
    ASSERT_FALSE(cfg.ok()) << c.yaml;
    EXPECT_EQ(cfg.error().message(), std::string("cannot unmarshal: yaml: unmarshal errors: ") + c.message);
  }
}

TEST(ConfigErrorTest, QuotedNumberIsNamedAsText) {
  // The quotes make the value text. The message says so, since a bare 8080 in the error would look
  // like a correct port.
  EXPECT_EQ(initFromString("server:\n  port: \"8080\"\n").error().message(),
            "cannot unmarshal: yaml: unmarshal errors: line 2: cannot unmarshal text `8080` into int64 (key \"port\")");
}

TEST(ConfigErrorTest, FileErrors) {
  errors::Error err = InitFromFile("/nonexistent/qv.yaml").error();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "cannot read file: open /nonexistent/qv.yaml: no such file or directory");
  // A directory can be opened for reading and fails only when it is read, so this reaches the
  // second error path: the message says "read" where the missing file above says "open".
  err = InitFromFile("/tmp").error();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "cannot read file: read /tmp: is a directory");

  // A writable array, not a pointer to a literal, because mkstemp replaces the X's in place with
  // the name it chose.
  char path[] = "/tmp/qv-config-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "server: {port: 4242}\n", 21), 21);
  close(fd);
  testing::internal::CaptureStderr();
  auto loaded = InitFromFile(path);
  // Ends the capture before the assertions, so that their own output is not swallowed. The file is
  // then removed ahead of the first ASSERT, which would otherwise return and leave it behind.
  std::string stderrText = testing::internal::GetCapturedStderr();
  unlink(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Server.Port, 4242);
  // One line: "YYYY/MM/DD hh:mm:ss config loaded from: <path>"
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      stderrText, testing::internal::RE("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} config loaded from: .*\n")))
      << stderrText;
  // The pattern above accepts any path; this pins the one that was passed in, directly followed by
  // the end of the line.
  EXPECT_NE(stderrText.find(std::string("config loaded from: ") + path + "\n"), std::string::npos);
}

}  // namespace
}  // namespace qv::config
