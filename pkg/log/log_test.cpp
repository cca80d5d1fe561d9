/*
 * Checks the logger from the outside: a test logs through a Logger whose lines land in a
 * MemorySink, then compares the stored text, parsed as JSON or raw where order and repeated keys
 * matter. Argument conversion is table-driven, one lambda per case. The InitLogger tests write
 * real files in a temporary directory, and the sampler is also called directly with made-up times.
 * TZ and the umask belong to the whole process, so the tests that change them restore or clear
 * them before ending.
 */
#include "pkg/log/log.h"
#include "pkg/log/time_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "test/log/memory_sink.h"
#include "test/log/test_logger.h"

namespace qv::log {
namespace {

using nlohmann::ordered_json;

// A debug-level logger together with the sink it writes to. The sink must stay declared before
// log, because log's initializer uses it.
struct Captured {
  std::shared_ptr<testlog::MemorySink> sink = std::make_shared<testlog::MemorySink>();
  Logger log = testlog::NewLogger({sink}, /*debug=*/true);
  // Uses EXPECT, since a fatal ASSERT cannot be used in a function that returns a value; with no
  // lines it fails the test and returns a null JSON value.
  ordered_json Last() const {
    auto lines = sink->Lines();
    EXPECT_FALSE(lines.empty());
    return lines.empty() ? ordered_json() : ordered_json::parse(lines.back());
  }
  // Finds each `":`, walks back to the opening quote, and accepts the name if '{' or ',' stands
  // before that quote. In `{"level":"info"` the match is at 7 and the quote at 1, giving the 5
  // characters of level. The sink must already hold a line.
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    // ordered_json keeps duplicate keys? It does not; read keys from the text itself.
    std::string line = sink->Lines().back();
    size_t pos = 0;
    while ((pos = line.find("\":", pos)) != std::string::npos) {
      size_t start = line.rfind("\"", pos - 1);
      if (start != std::string::npos && (line[start - 1] == '{' || line[start - 1] == ',')) {
        keys.push_back(line.substr(start + 1, pos - start - 1));
      }
      pos += 2;
    }
    return keys;
  }
};

TEST(LoggerTest, RecordLayoutAndCaller) {
  Captured c;
  // The line after this call computes the expected caller as its own number minus one, so nothing
  // may be put between the two.
  c.log.Info("hello", "name", "x");
  const int line = __LINE__ - 1;
  const std::string text = c.sink->Lines().back();
  ASSERT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  auto j = c.Last();
  EXPECT_EQ(c.Keys(), (std::vector<std::string>{"level", "ts", "caller", "msg", "name"}));
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["msg"], "hello");
  // The Msg default argument captures the location at the call, and the record keeps just the last
  // directory and the file name.
  EXPECT_EQ(j["caller"], "log/log_test.cpp:" + std::to_string(line));
  // 2026-12-15T03:20:56.123Z or +hhmm
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      j["ts"].get<std::string>(),
      testing::internal::RE("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}(Z|[+-][0-9]{4})")))
      << j["ts"];
}

// Zone changes go through tzset because localtime_r need not reread TZ by itself. A zero offset in
// UTC is written as Z, not as +0000.
TEST(LoggerTest, TimeZoneSuffix) {
  Captured c;
  setenv("TZ", "UTC", 1);
  tzset();
  c.log.Info("utc");
  EXPECT_EQ(c.Last()["ts"].get<std::string>().back(), 'Z');
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  c.log.Info("ist");
  std::string ts = c.Last()["ts"];
  unsetenv("TZ");
  tzset();
  // Without the zone file the C library cannot know the +05:30 offset, so the check is skipped.
  if (access("/usr/share/zoneinfo/Asia/Kolkata", R_OK) == 0) {
    EXPECT_EQ(ts.substr(ts.size() - 5), "+0530");
  }
}

TEST(LoggerTest, LevelsAndDebugSwitch) {
  auto sink = std::make_shared<testlog::MemorySink>();
  Logger info = testlog::NewLogger({sink}, false);
  info.Debug("hidden");
  info.Info("i");
  info.Warn("w");
  info.Error("e");
  auto lines = sink->Lines();
  // Debug is -1, below the info threshold of 0, so three of the four calls reach the sink.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(ordered_json::parse(lines[0])["level"], "info");
  EXPECT_EQ(ordered_json::parse(lines[1])["level"], "warn");
  EXPECT_EQ(ordered_json::parse(lines[2])["level"], "error");
  Logger debug = testlog::NewLogger({sink}, true);
  debug.Debug("shown");
  EXPECT_EQ(ordered_json::parse(sink->Lines().back())["level"], "debug");
}

// One row of the conversion table. The name becomes part of the test name, so it must be unique
// and use letters, digits and underscores.
struct ArgCase {
  const char* name;
  std::function<void(Logger&)> call;
  std::string expectedTail;  // the record's text after the "msg" member
};

class ArgConversionTest : public ::testing::TestWithParam<ArgCase> {};

// Each case must log the message "m", as the marker looks for it. Adding the closing brace and
// newline to the expected tail makes an extra trailing field fail too.
TEST_P(ArgConversionTest, Converts) {
  Captured c;
  GetParam().call(c.log);
  std::string line = c.sink->Lines().back();
  const std::string marker = "\"msg\":\"m\"";
  size_t at = line.find(marker);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(line.substr(at + marker.size()), GetParam().expectedTail + "}\n");
}

// Arguments pair up as key and value. A key with no value is dropped, as is a value whose key is
// empty, while LogField arguments are written without a key argument. An error value is written
// under "error" in place of the key before it.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgConversionTest,
    ::testing::Values(
        ArgCase{"pair_then_named_error",
                [](Logger& l) { l.Info("m", "name", "a", NamedError(errors::New("boom"))); },
                R"(,"name":"a","error":"boom")"},
        ArgCase{"error_key_then_error_drops_pending_key",
                [](Logger& l) { l.Info("m", "name", "a", "error", errors::New("boom")); },
                R"(,"name":"a","error":"boom")"},
        ArgCase{"odd_count_drops_last_key", [](Logger& l) { l.Info("m", "k", "v", "dangling"); }, R"(,"k":"v")"},
        ArgCase{"field_at_zero_shifts_positions",
                [](Logger& l) { l.Info("m", String("f", "x"), "k", "v"); }, R"(,"f":"x")"},
        ArgCase{"empty_key_writes_nothing", [](Logger& l) { l.Info("m", "", "v", "k2", "v2"); }, R"(,"k2":"v2")"},
        ArgCase{"absent_value_is_null", [](Logger& l) { l.Info("m", "k", nullptr); }, R"(,"k":null)"},
        ArgCase{"named_error_of_no_error_is_nothing", [](Logger& l) { l.Info("m", NamedError(errors::Error())); },
                ""},
        ArgCase{"field_list_appended_in_order",
                [](Logger& l) { l.Info("m", std::vector<LogField>{String("a", "1"), Bool("b", true)}); },
                R"(,"a":"1","b":true)"},
        ArgCase{"typed_values",
                [](Logger& l) {
                  // A uint8_t prints as the number 7, not as a character, and durations take their
                  // short text form. The byte vector is written as base64, so 'h','i' becomes
                  // aGk=.
                  l.Info("m", "i", int64_t{-5}, "u", uint8_t{7}, "f", 1.5, "b", false, "d",
                         std::chrono::seconds(90), "z", std::chrono::nanoseconds(0), "ms",
                         std::chrono::milliseconds(250), "bin", std::vector<uint8_t>{'h', 'i'});
                },
                R"(,"i":-5,"u":7,"f":1.5,"b":false,"d":"1m30s","z":"0s","ms":"250ms","bin":"aGk=")"},
        ArgCase{"number_key_uses_text_form", [](Logger& l) { l.Info("m", 42, "v"); }, R"(,"42":"v")"},
        ArgCase{"generic_list_and_escaping",
                [](Logger& l) { l.Info("m", "list", std::vector<std::string>{"a", "b\"c"}, "ctl", "x\n\ty\x01"); },
                R"(,"list":["a","b\"c"],"ctl":"x\n\ty\u0001")"},
        ArgCase{"constructors",
                [](Logger& l) {
                  // The Uint64 value is the largest there is, so a detour through a signed type or
                  // a double would show. The binary string needs its explicit length of 2, since
                  // its first byte is NUL; bytes 00 ff encode as AP8=.
                  l.Info("m", Int32("i32", -1), Uint64("u64", 18446744073709551615ull), Duration("d", std::chrono::hours(1)),
                         Float32("f32", 0.25f), Binary("b", std::string("\x00\xff", 2)), Any("a", std::vector<int>{1, 2}),
                         Stringer("s", std::string("txt")));
                },
                R"(,"i32":-1,"u64":18446744073709551615,"d":"1h0m0s","f32":0.25,"b":"AP8=","a":[1,2],"s":"txt")"}),
    [](const ::testing::TestParamInfo<ArgCase>& i) { return std::string(i.param.name); });

// With and WithTaskID return new loggers. Context fields are already encoded text, so a call's
// field with the same key is added after them and "namespace" appears twice.
TEST(LoggerTest, ContextFieldsComeFirstAndAreNotMerged) {
  Captured c;
  Logger child = c.log.With("namespace", "a").WithTaskID("t1");
  child.Info("m", "namespace", "b");
  std::string line = c.sink->Lines().back();
  EXPECT_NE(line.find(R"("msg":"m","namespace":"a","task_id":"t1","namespace":"b"})"), std::string::npos) << line;
  // The parent is unchanged.
  c.log.Info("m");
  EXPECT_NE(c.sink->Lines().back().find(R"("msg":"m"})"), std::string::npos);
}

TEST(DurationTest, GoShortForm) {
  using namespace std::chrono;
  EXPECT_EQ(FormatDuration(seconds(90)), "1m30s");
  EXPECT_EQ(FormatDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(FormatDuration(milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  // The micro sign is U+00B5, two bytes in UTF-8. The s after it is no hex digit, so it ends the
  // escape.
  EXPECT_EQ(FormatDuration(nanoseconds(1500)), "1.5\xc2\xb5s");
  EXPECT_EQ(FormatDuration(nanoseconds(999)), "999ns");
  // 4005 ms contributes 4 whole seconds and a .005 fraction.
  EXPECT_EQ(FormatDuration(hours(2) + minutes(3) + milliseconds(4005)), "2h3m4.005s");
  EXPECT_EQ(FormatDuration(seconds(-30)), "-30s");
}

TEST(SamplerTest, FirstHundredThenEveryHundredthPerSecond) {
  Captured c;
  for (int i = 1; i <= 250; i++) c.log.Info("same", "i", i);
  c.log.Info("other");  // another message has its own count
  auto same = c.sink->WithMessage("same");
  // Of 250 records the first 100 pass, then number 200: 101 in all, so index 99 holds i=100 and
  // index 100 holds i=200. The loop has to finish within one sampling second.
  ASSERT_EQ(same.size(), 101u);
  EXPECT_EQ(ordered_json::parse(same[99])["i"], 100);
  EXPECT_EQ(ordered_json::parse(same[100])["i"], 200);
  EXPECT_EQ(c.sink->WithMessage("other").size(), 1u);

  Sampler s;  // the window reopens one second after it opened
  int64_t t0 = 5'000'000'000;
  // These calls use up the first hundred. Number 151, at 0.999 s, is still in the window and not a
  // hundredth, so it is dropped; at exactly 1 s the count starts over.
  for (int i = 0; i < 150; i++) s.Check(Level::kInfo, "x", t0);
  EXPECT_FALSE(s.Check(Level::kInfo, "x", t0 + 999'000'000));
  EXPECT_TRUE(s.Check(Level::kInfo, "x", t0 + 1'000'000'000));
  EXPECT_TRUE(s.Check(Level::kWarn, "x", t0));  // levels count apart
}

// Each thread logs its own message 50 times, under the 100 that sampling lets through, so all 8 x
// 50 = 400 records must arrive. A torn line would not parse as JSON.
TEST(LoggerTest, ConcurrentRecordsNeverInterleave) {
  Captured c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop changes it while the threads run; c may be a
    // reference since the threads are joined before it goes away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) c.log.Info("thread " + std::to_string(t), "payload", std::string(200, 'a' + t));
    });
  }
  for (auto& t : threads) t.join();
  auto lines = c.sink->Lines();
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& l : lines) EXPECT_TRUE(ordered_json::accept(l)) << l;
}

// Deletes the directory and its contents when it goes out of scope, so files under path() must be
// read before then.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qv-log-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads the bytes unchanged, whitespace included; a file that cannot be opened gives an empty
// string.
std::string ReadAll(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(InitLoggerTest, FileOutputAppendsWithUmaskedMode) {
  TempDir dir;
  const std::string file = dir.path() + "/qv.log";
  { std::ofstream(file) << "existing\n"; }
  auto logger = InitLogger({file, false, false});
  ASSERT_TRUE(logger.ok()) << logger.error().message();
  logger->Info("to file");
  logger->Debug("not written");
  // The logger is still open here, so a line must have reached the file by the time Info returns.
  std::string text = ReadAll(file);
  EXPECT_EQ(text.rfind("existing\n", 0), 0u);  // appended, not truncated
  EXPECT_NE(text.find("\"msg\":\"to file\""), std::string::npos);
  EXPECT_EQ(text.find("not written"), std::string::npos);

  // The mask has to be set around InitLogger, where the file is created: 0666 less 027 is 0640.
  mode_t old = umask(027);
  const std::string fresh = dir.path() + "/new.log";
  auto l2 = InitLogger({fresh, false, true});
  umask(old);
  ASSERT_TRUE(l2.ok());
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(InitLoggerTest, Errors) {
  // Standard output is enabled here, yet a bad file path still fails the whole call rather than
  // falling back to it.
  auto bad = InitLogger({"/nonexistent-dir/sub/qv.log", true, false});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "directory /nonexistent-dir/sub doesn't exist: stat /nonexistent-dir/sub: no such file or directory");

  TempDir dir;  // the file path is a directory: the open fails
  auto dirAsFile = InitLogger({dir.path(), false, false});
  ASSERT_FALSE(dirAsFile.ok());
  EXPECT_NE(dirAsFile.error().message().find("is a directory"), std::string::npos);

  auto none = InitLogger({"", false, true});
  ASSERT_TRUE(none.ok());
  none->Info("discarded");  // no outputs: nothing to check but no crash
}

// Refuses each line, so the logger's write-error path runs without a full device.
class FailingSink : public Sink {
 public:
  errors::Error Write(std::string_view) override { return errors::New("write /dev/full: no space left on device"); }
};

TEST(LoggerTest, WriteErrorGoesToErrorOutputs) {
  auto errs = std::make_shared<testlog::MemorySink>();
  Logger l = testlog::NewLogger({std::make_shared<FailingSink>()}, false, {errs});
  l.Info("lost");
  auto lines = errs->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" write error: write /dev/full: no space left on device\n"), std::string::npos) << lines[0];
}

TEST(LoggerTest, GoTimeText) {
  const char* tz = std::getenv("TZ");
  // Copied because a later setenv may invalidate the pointer from getenv; afterwards tz just tells
  // whether the variable was set.
  const std::string saved = tz ? tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const int64_t base = 1765796705LL * 1'000'000'000;  // 2025-12-15 11:05:05 UTC
  EXPECT_EQ(GoTimeText(base), "2025-12-15 11:05:05 +0000 UTC");
  // 120000000 ns is .120000000, shortened to .12, while a single nanosecond below keeps all nine
  // digits.
  EXPECT_EQ(GoTimeText(base + 120'000'000), "2025-12-15 11:05:05.12 +0000 UTC");
  EXPECT_EQ(GoTimeText(base + 1), "2025-12-15 11:05:05.000000001 +0000 UTC");
  ::setenv("TZ", "IST-5:30", 1);  // POSIX form: needs no zone files
  ::tzset();
  // POSIX zone strings count hours west of UTC, so -5:30 means east: 11:05:05 becomes 16:35:05.
  EXPECT_EQ(GoTimeText(base + 500'000'000), "2025-12-15 16:35:05.5 +0530 IST");
  if (tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// EXPECT_EXIT runs the block in a child process, so Fatal ends that child and not the test run.
TEST(LoggerDeathTest, FatalExitsWithStatusOneEvenWhenSampled) {
  EXPECT_EXIT(
      {
        auto sink = std::make_shared<testlog::MemorySink>();
        Logger l = testlog::NewLogger({sink}, false);
        for (int i = 0; i < 150; i++) l.Error("fatal msg");
        l.Fatal("fatal msg");
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace qv::log
