// The command line as a user meets it: the built binary run as a process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

namespace {

// The status stays -1 unless the command ended by a normal exit.
struct ProcessRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, the same as empty output.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own temporary directory for its configurations and captured output, removed
// afterwards with all it holds.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qv-cmd-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // The command goes through the shell, which splits args into words, so one string can hold
  // several arguments. Each run overwrites the two output files; the result holds copies of their
  // text.
  ProcessRun Exec(const std::string& args) {
    const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
    // timeout bounds a daemon that unexpectedly starts serving.
    std::string cmd = "timeout 20 " + std::string(QV_DAEMON_BINARY) + " " + args + " >" + out + " 2>" + err + " </dev/null";
    int rc = std::system(cmd.c_str());
    ProcessRun r;
    // system returns a wait status that has to be decoded. When the time limit strikes, timeout
    // exits with 124, which fails the tests' checks for 0 or 1.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }
  // The unnamed stream is closed at the end of its statement, so the text is on disk before Exec
  // can start the daemon.
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  std::string dir_;
};

TEST_F(CommandLineTest, HelpPrintsDescriptionAndUsageOnStdout) {
  for (const char* flag : {"-h", "--help"}) {
    ProcessRun r = Exec(flag);
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.err, "");
    // rfind with position 0 matches only at the start, so the description must be the first thing
    // printed.
    EXPECT_EQ(r.out.rfind("Manages registry credentials in cluster", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("qv-registry-adm"), std::string::npos);
    EXPECT_NE(r.out.find("--config"), std::string::npos);
    EXPECT_NE(r.out.find("path to application config"), std::string::npos);
    EXPECT_NE(r.out.find("/etc/qv-registry-adm/qv-registry-adm.yaml"), std::string::npos);
  }
}

TEST_F(CommandLineTest, VersionPrintsVersionAndCommitWithoutStarting) {
  // A configuration that would fail start-up: --version must not get that far.
  ProcessRun r = Exec("--version --config " + dir_ + "/missing.yaml");
  // Had the run gone on to the configuration, the missing file would have made it exit 1.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // "qv-registry-adm 1.2.3 (commit 0123abcd...)"
  EXPECT_TRUE(std::regex_match(r.out, std::regex("qv-registry-adm [0-9]+\\.[0-9]+\\.[0-9]+ \\(commit "
                                                 "([0-9a-f]{12}(-dirty)?|unknown)\\)\n")))
      << r.out;
}

TEST_F(CommandLineTest, ParserErrorsReportTwiceAndExitOne) {
  // An unknown option, an option without its value, and a short form that does not exist. In the
  // last case only -c is at fault, as a lone x would pass as an ignored positional argument.
  struct Case {
    const char* args;
    const char* needle;
  } cases[] = {{"--foo", "--foo"}, {"--config", "--config"}, {"-c x", "-c"}};
  for (const auto& c : cases) {
    ProcessRun r = Exec(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    // The last line repeats the error text after the usage.
    std::string firstLine = r.err.substr(7, r.err.find('\n') - 7);
    // The first line was cut after the 7 characters of "Error: ". The tail takes that length plus
    // one for the final line end: a 10-character message is compared with the last 11 characters.
    std::string tail = r.err.substr(r.err.size() - firstLine.size() - 1);
    EXPECT_EQ(tail, firstLine + "\n") << r.err;
    EXPECT_NE(firstLine.find(c.needle), std::string::npos) << firstLine;
    // A parse error must return before any configuration is loaded.
    EXPECT_EQ(r.err.find("config loaded from"), std::string::npos);
  }
}

TEST_F(CommandLineTest, StartupFailuresBeforeTheLoggerAreOnePlainLine) {
  const std::string missing = dir_ + "/missing.yaml";
  // Readable and valid as YAML, but the port is not a number, so it fails when it is turned into
  // settings.
  const std::string badYaml = Write("bad.yaml", "server: {port: eighty}\n");
  // The configuration itself loads; the failure comes from the logger, whose directory is missing.
  const std::string badLog = Write("badlog.yaml", "log: {file: " + dir_ + "/no/such/dir/qv.log}\n");
  struct Case {
    std::string args;
    std::string expected;  // whole stderr, or its last line when prefixed by "...\n"
    bool lastLineOnly;
  } cases[] = {
      {"--config " + missing,
       "application is exiting after error: config file " + missing + " can't be read: stat " + missing +
           ": no such file or directory\n",
       false},
      {"extra positional --config=" + missing + " args",
       "application is exiting after error: config file " + missing + " can't be read: stat " + missing +
           ": no such file or directory\n",
       false},
      {"--config " + dir_, "application is exiting after error: cannot read file: read " + dir_ + ": is a directory\n",
       false},
      {"--config " + badYaml, "application is exiting after error: cannot unmarshal: yaml: unmarshal errors: line 1:", true},
      {"--config=" + badLog,
       "application is exiting after error: directory " + dir_ + "/no/such/dir doesn't exist: stat " + dir_ +
           "/no/such/dir: no such file or directory\n",
       true},
  };
  for (const auto& c : cases) {
    ProcessRun r = Exec(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    if (c.lastLineOnly) {
      // The search starts before the closing line end, so it finds the break ahead of the last
      // line. In "a\nb\n" it starts at index 2, finds index 1 and keeps "b\n". With a single line
      // rfind gives npos, and adding 1 wraps to 0, which keeps the whole text.
      std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
      EXPECT_EQ(last.rfind(c.expected, 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.expected);
    }
  }
}

TEST_F(CommandLineTest, DefaultConfigPath) {
  struct stat st;
  // With a real file there, the daemon could start with it instead of failing.
  if (stat("/etc/qv-registry-adm/qv-registry-adm.yaml", &st) == 0) GTEST_SKIP() << "a real configuration exists here";
  ProcessRun r = Exec("");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "application is exiting after error: config file /etc/qv-registry-adm/qv-registry-adm.yaml can't be read: "
            "stat /etc/qv-registry-adm/qv-registry-adm.yaml: no such file or directory\n");
}

TEST_F(CommandLineTest, StartServerFailureIsOneFatalRecord) {
  // An unusable listen protocol fails in the serve task; the logger writes the Fatal record.
  const std::string cfg = Write("cfg.yaml",
                                "log: {use_stdout: true}\nserver: {ip: 127.0.0.1, port: 1, protocol: nosuchnet}\n"
                                "kubernetes: {admin_config_path: " + dir_ + "/none.conf}\n");
  ProcessRun r = Exec("--config " + cfg);
  EXPECT_EQ(r.status, 1);
  // This notice goes to standard error even though use_stdout sends the log records to standard
  // output.
  EXPECT_NE(r.err.find("config loaded from: " + cfg), std::string::npos);
  // The fatal record must be the last line logged; earlier records may precede it.
  std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
  EXPECT_NE(last.find("\"level\":\"fatal\""), std::string::npos) << r.out;
  EXPECT_NE(last.find("\"msg\":\"error starting qv-registry-adm app\""), std::string::npos) << r.out;
  // Only the presence of the error field is checked, not its wording.
  EXPECT_NE(last.find("\"error\":\""), std::string::npos) << r.out;
}

}  // namespace
