/*
 * Turns each log call into one JSON line and writes it to a set of sinks. A line passes the
 * sampler, is built in memory from level, time, caller, message, the logger's pre-encoded context
 * and the call's arguments, and is then written to the outputs under one lock. Loggers derived
 * with extra context share the same core, and so its sinks, sampler and lock, while each holds its
 * own immutable context string. InitLogger builds the sinks for stdout and a file, and write
 * failures are reported to the error outputs.
 */
#include "pkg/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>

#include "pkg/log/time_text.h"
#include "pkg/sync/mutex.h"

namespace qv::log {

namespace detail {
// State shared through a shared_ptr by a logger and the loggers derived from it. The sampler is
// consulted before writeMu is taken, so it relies on its own atomics.
struct Core {
  int minLevel = 0;
  std::vector<std::shared_ptr<Sink>> outputs;
  std::vector<std::shared_ptr<Sink>> errorOutputs;
  bool sample = true;
  sync::Mutex writeMu;  // serialises whole lines across all outputs
  Sampler sampler;
};
}  // namespace detail

namespace {

// Writes straight to a descriptor with no buffer of its own. The descriptor is closed on
// destruction only when owned, which keeps the process's stdout and stderr open.
class FdSink : public Sink {
 public:
  FdSink(int fd, std::string name, bool owned) : fd_(fd), name_(std::move(name)), owned_(owned) {}
  ~FdSink() override {
    if (owned_) ::close(fd_);
  }
  errors::Error Write(std::string_view line) override {
    // write may accept only part of the line, so the rest is retried until nothing is left; a
    // signal interruption is not an error. If a later write fails, the part already sent stays in
    // the output.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::FromErrno("write " + name_, errno);
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
  std::string name_;
  bool owned_;
};

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 2006-01-02T15:04:05.000Z0700 in local time.
void AppendISOTime(std::string& out, int64_t nanos) {
  time_t secs = static_cast<time_t>(nanos / 1'000'000'000);
  int64_t rem = nanos % 1'000'000'000;
  // Division truncates toward zero, so times before the epoch are moved down to the previous
  // second: -1 ns becomes second -1 with 999999999 ns, which prints as .999 rather than a negative
  // fraction.
  if (rem < 0) {
    rem += 1'000'000'000;
    secs -= 1;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(rem / 1'000'000));
  out.append(buf, static_cast<size_t>(n));
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // The sign is printed separately, so the offset is made positive first: -12600 seconds gives
    // "-0330".
    n = std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, off / 3600, (off % 3600) / 60);
    out.append(buf, static_cast<size_t>(n));
  }
}

void AppendBase64(std::string& out, std::string_view in) {
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  // Whole groups of three bytes become four characters. The bound is written as i + 2 < size
  // because size - 2 would wrap for short input; empty input writes nothing.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  // One or two bytes left over are padded to a full group of four: a 4-byte input leaves one byte
  // and ends in two characters plus "==".
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += '=';
  }
}

void AppendFloat(std::string& out, double v, bool is32) {
  // JSON has no number form for NaN or the infinities, so they are written as quoted strings.
  if (v != v) {
    out += "\"NaN\"";
    return;
  }
  if (v == 1.0 / 0.0) {
    out += "\"+Inf\"";
    return;
  }
  if (v == -1.0 / 0.0) {
    out += "\"-Inf\"";
    return;
  }
  // Fixed notation never uses an exponent, so the largest doubles take 309 digits and the tiniest
  // well over 300 decimals; 400 bytes hold both.
  char buf[400];
  // Narrowing back to float picks the shortest text that identifies the float: 0.1f prints as 0.1,
  // not as the longer digits of its double value.
  auto r = is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::fixed)
                : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Each written field brings its own leading comma, so the result can only follow an earlier member
// of the object. This is what lets context and arguments be appended one after the other. Repeated
// keys are not merged.
void AppendField(std::string& out, const LogField& f) {
  if (f.kind == FieldKind::kSkip) return;
  out.push_back(',');
  AppendJSONString(out, f.key);
  out.push_back(':');
  switch (f.kind) {
    case FieldKind::kSkip: break;
    case FieldKind::kString: AppendJSONString(out, f.str); break;
    case FieldKind::kBool: out += f.i ? "true" : "false"; break;
    case FieldKind::kInt8:
    case FieldKind::kInt16:
    case FieldKind::kInt32:
    case FieldKind::kInt64: out += std::to_string(f.i); break;
    case FieldKind::kUint8:
    case FieldKind::kUint16:
    case FieldKind::kUint32:
    case FieldKind::kUint64: out += std::to_string(f.u); break;
    case FieldKind::kFloat32: AppendFloat(out, f.f, true); break;
    case FieldKind::kFloat64: AppendFloat(out, f.f, false); break;
    case FieldKind::kDuration: AppendJSONString(out, FormatDuration(std::chrono::nanoseconds(f.i))); break;
    case FieldKind::kTime: {
      std::string t;
      AppendISOTime(t, f.i);
      AppendJSONString(out, t);
      break;
    }
    case FieldKind::kBinary:
      out.push_back('"');
      AppendBase64(out, f.str);
      out.push_back('"');
      break;
    // Inserted without escaping, so str must already be one complete JSON value or the whole line
    // becomes invalid.
    case FieldKind::kRawJSON: out += f.str; break;
  }
}

// The argument rules: ready fields and errors pass through, plain values alternate key/value.
void AppendArgs(std::string& out, std::initializer_list<detail::Arg> args) {
  std::string pending;
  size_t pos = 0;
  for (const detail::Arg& a : args) {
    switch (a.type) {
      case detail::Arg::Type::kField:
      case detail::Arg::Type::kError: AppendField(out, a.field); break;
      case detail::Arg::Type::kFields:
        for (const LogField& f : *a.fields) AppendField(out, f);
        break;
      case detail::Arg::Type::kPlain:
        // The position counts every argument, ready fields included, so a plain key has to stand
        // at an even index. A key with no value after it writes nothing, and a pair whose key text
        // is empty is dropped.
        if (pos % 2 == 0) {
          pending = a.keyText;
        } else {
          if (!pending.empty()) {
            LogField f = a.field;
            f.key = pending;
            AppendField(out, f);
          }
          pending.clear();
        }
        break;
    }
    pos++;
  }
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
  }
  return "info";
}

std::string_view ShortCaller(std::string_view file) {
  size_t last = file.rfind('/');
  if (last == std::string_view::npos) return file;
  // Keeps the last directory and the file name: "/src/pkg/log/log.cpp" gives "log/log.cpp". Paths
  // with fewer than two slashes are returned whole. For a slash at index 0, last - 1 wraps around,
  // and the last == 0 test below settles that case.
  size_t prev = file.rfind('/', last - 1);
  if (last == 0 || prev == std::string_view::npos) return file;
  return file.substr(prev + 1);
}

}  // namespace

// Decides whether a message is written, counting it per level and hash bucket within a time
// window. Different texts that fall into the same bucket share a count, so one can use up the
// other's allowance.
bool Sampler::Check(Level level, std::string_view msg, int64_t now) {
  int li = static_cast<int>(level) + 1;
  // A level outside the table falls back to row 1, so the index stays within bounds.
  if (li < 0 || li > 4) li = 1;
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : msg) {
    h ^= c;
    h *= 16777619u;
  }
  Counter& c = counters_[li][h % kBuckets];
  uint64_t n;
  int64_t resetAt = c.resetAt.load();
  if (resetAt > now) {
    n = c.count.fetch_add(1) + 1;
  } else {
    c.count.store(1);
    // Another thread that won the reset also set the count to 1: count ourselves on top.
    n = c.resetAt.compare_exchange_strong(resetAt, now + kTickNanos) ? 1 : c.count.fetch_add(1) + 1;
  }
  // The first kFirst messages of a window pass, then one in every kThereafter. With values of 10
  // and 5, for example, numbers 1 to 10, 15 and 20 would pass.
  return n <= kFirst || (n - kFirst) % kThereafter == 0;
}

Logger::Logger() : core_(std::make_shared<detail::Core>()), context_(std::make_shared<const std::string>()) {
  minLevel_ = 100;  // nothing is enabled: no outputs
}

// minLevel_ is read through core_ because the parameter has already been moved from.
Logger::Logger(std::shared_ptr<detail::Core> core, std::shared_ptr<const std::string> context)
    : core_(std::move(core)), context_(std::move(context)), minLevel_(core_->minLevel) {}

Logger Logger::overSinks(std::vector<std::shared_ptr<Sink>> outputs, std::vector<std::shared_ptr<Sink>> errorOutputs,
                         bool debug, bool sample) {
  auto core = std::make_shared<detail::Core>();
  core->minLevel = debug ? -1 : 0;
  core->outputs = std::move(outputs);
  core->errorOutputs = std::move(errorOutputs);
  core->sample = sample;
  return Logger(core, std::make_shared<const std::string>());
}

void Logger::Write(Level level, const Msg& m, std::initializer_list<detail::Arg> args) const {
  if (core_->outputs.empty()) return;
  // One timestamp serves the sampler, the line and any write error report, so they agree.
  int64_t now = NowNanos();
  if (core_->sample && !core_->sampler.Check(level, m.text, now)) return;
  std::string line;
  line.reserve(256);
  line += "{\"level\":\"";
  line += LevelName(level);
  line += "\",\"ts\":\"";
  AppendISOTime(line, now);
  line += "\",\"caller\":";
  std::string caller(ShortCaller(m.loc.file_name()));
  caller += ':';
  caller += std::to_string(m.loc.line());
  AppendJSONString(line, caller);
  line += ",\"msg\":";
  AppendJSONString(line, m.text);
  // The context is already encoded and is either empty or starts with a comma, so it fits directly
  // after the message.
  line += *context_;
  AppendArgs(line, args);
  line += "}\n";

  // The line is complete before the lock is taken, so only the writes are serialised.
  sync::MutexLock l(core_->writeMu);
  for (const auto& out : core_->outputs) {
    errors::Error err = out->Write(line);
    if (err) {
      std::string msg = GoTimeText(now) + " write error: " + err.message() + "\n";
      // Failures of the error outputs are ignored, since there is nowhere further to report them.
      // One failing output does not keep the line from the others.
      for (const auto& e : core_->errorOutputs) (void)e->Write(msg);
    }
  }
}

// Encodes the arguments once and stores the text, so later lines only copy it. The new string
// leaves this logger's own context unchanged.
Logger Logger::WithArgs(std::initializer_list<detail::Arg> args) const {
  std::string ctx = *context_;
  AppendArgs(ctx, args);
  return Logger(core_, std::make_shared<const std::string>(std::move(ctx)));
}

Logger Logger::WithKey(std::string_view key, std::string_view value) const {
  std::string ctx = *context_;
  AppendField(ctx, String(std::string(key), std::string(value)));
  return Logger(core_, std::make_shared<const std::string>(std::move(ctx)));
}

// _Exit skips destructors and atexit handlers. Lines already written by FdSink are not lost, as it
// keeps no user-space buffer.
void Logger::Exit() { std::_Exit(1); }

errors::Result<std::shared_ptr<Sink>> OpenFileSink(const std::string& path) {
  // O_APPEND places each write at the current end of the file, so existing content is kept, and
  // O_CLOEXEC keeps the descriptor out of executed programs.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return errors::FromErrno("open " + path, errno);
  return std::shared_ptr<Sink>(std::make_shared<FdSink>(fd, path, true));
}

errors::Result<Logger> InitLogger(const InitLoggerOpts& opts) {
  std::vector<std::shared_ptr<Sink>> outputs;
  std::vector<std::shared_ptr<Sink>> errorOutputs{std::make_shared<FdSink>(STDERR_FILENO, "/dev/stderr", false)};
  if (opts.UseStdout) outputs.push_back(std::make_shared<FdSink>(STDOUT_FILENO, "/dev/stdout", false));
  if (!opts.File.empty()) {
    struct stat st;
    // A missing file is fine because opening creates it, but its directory must exist; checking
    // here gives a clearer message than the failed open would.
    if (::stat(opts.File.c_str(), &st) != 0) {
      std::string dir = opts.File;
      size_t slash = dir.rfind('/');
      // "a.log" gives ".", "/a.log" gives "/" and "/var/log/a.log" gives "/var/log".
      dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
      if (::stat(dir.c_str(), &st) != 0) {
        auto cause = errors::FromErrno("stat " + dir, errno);
        return errors::Error::WithText("directory " + dir + " doesn't exist: " + cause.message(), cause);
      }
    }
    auto sink = OpenFileSink(opts.File);
    if (!sink.ok()) return sink.error();
    outputs.push_back(*sink);
    // The file sink is shared by both lists, so a failed stdout write is also recorded in the
    // file. With neither stdout nor a file chosen, outputs stays empty and Write returns at once.
    errorOutputs.push_back(*sink);
  }
  return Logger::overSinks(std::move(outputs), std::move(errorOutputs), opts.Debug, /*sample=*/true);
}

}  // namespace qv::log
