/*
 * Converts between the text forms used in Kubernetes JSON and the program's own values: base64 to
 * and from raw bytes, and RFC 3339 times to and from Time. Both parsers return an empty optional
 * on bad input, and ParseTime can also give the reason. Parsing turns a date into days, seconds
 * and then clock ticks, while formatting goes back through gmtime_r, so output is in UTC.
 */
#include "pkg/k8s/encoding.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace qv::k8s {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeReverse() {
  std::array<int8_t, 256> r{};
  for (auto& v : r) v = -1;
  // Bytes outside the alphabet keep -1, which is how Base64Decode recognizes them. The index is
  // cast to unsigned char because all 256 byte values need a slot.
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr auto kReverse = MakeReverse();

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // The length check comes first, so callers may pass a position near or past the end. The value
  // in out counts only when the result is true.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}
}  // namespace

std::string Base64Encode(std::string_view raw) {
  std::string out;
  out.reserve((raw.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= raw.size(); i += 3) {
    // The uint8_t casts stop bytes from 0x80 up from being sign-extended over their neighbours
    // where char is signed.
    uint32_t v = (uint32_t(uint8_t(raw[i])) << 16) | (uint32_t(uint8_t(raw[i + 1])) << 8) | uint8_t(raw[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three and "=". For "x" (120) the top
  // six bits are 30, "e", and the rest is 0, "A", so the result is "eA==".
  if (size_t rest = raw.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(raw[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(raw[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  int quantum = 0;  // characters (data and padding) in the current group of four
  int pad = 0;
  for (unsigned char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      // Padding can only fill the third and fourth places of a group, so "=" at its start or after
      // one character is refused, as is a third "=" after "eA==".
      if (quantum < 2) return std::nullopt;
      ++pad;
      ++quantum;
      if (quantum == 4) quantum = 0;
      continue;
    }
    if (pad > 0) return std::nullopt;  // data after padding
    int v = kReverse[c];
    if (v < 0) return std::nullopt;
    // Old bits may run off the top of acc, because only the lowest bits are still needed. For
    // "eA==" acc is 30 * 64 + 0 = 1920 with 12 bits, and shifting out the lower 4 gives 120, "x".
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    quantum = (quantum + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (quantum != 0) return std::nullopt;  // a truncated group
  return out;
}

namespace {

bool Leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (civil calendar, no time zone).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 becomes day 306 of
  // 1969: era 4, year 369, 135080 days into the era, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void Fail(std::string* why, std::string_view text, const char* reason) {
  // Quotes at most 64 characters, so a huge value does not end up in the message.
  if (why) *why = "time \"" + std::string(text.substr(0, 64)) + "\" " + reason;
}

}  // namespace

std::optional<Time> ParseTime(std::string_view s) { return ParseTime(s, nullptr); }

std::optional<Time> ParseTime(std::string_view s, std::string* why) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)
  int year, month, day, h, m, sec;
  if (s.size() < 20 || !Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, m) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    Fail(why, s, "is not in RFC 3339 form");
    return std::nullopt;
  }
  // The month is tested before DaysInMonth uses it as an index. Second 60 is allowed for leap
  // seconds and runs into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || h > 23 || m > 59 || sec > 60) {
    Fail(why, s, "is not a valid date and time");
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the sixth are read but dropped. ".25" gives 25, and the loop below scales it
      // by four tens to 250000.
      if (n < 6) micros = micros * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) {
      Fail(why, s, "has an empty fraction");
      return std::nullopt;
    }
    for (int i = n; i < 6; ++i) micros *= 10;
  }
  int offsetMin = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      Fail(why, s, "has an invalid zone offset");
      return std::nullopt;
    }
    // The offset is subtracted later: 12:00+01:30 is 90 minutes ahead, so it means 10:30 UTC.
    offsetMin = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    Fail(why, s, "has no zone");
    return std::nullopt;
  }
  if (pos != s.size()) {
    Fail(why, s, "has trailing text");
    return std::nullopt;
  }
  // All in 64-bit arithmetic: four-digit years fit easily in seconds; only the clock's
  // nanoseconds (1677-09-21 to 2262-04-11) bound what can be represented.
  const int64_t secs = DaysFromCivil(year, month, day) * 86400 + int64_t(h) * 3600 + int64_t(m) * 60 + sec -
                       int64_t(offsetMin) * 60;
  using Rep = Time::duration::rep;
  constexpr int64_t kPerSec = std::chrono::duration_cast<Time::duration>(std::chrono::seconds(1)).count();
  constexpr int64_t kPerMicro = std::chrono::duration_cast<Time::duration>(std::chrono::microseconds(1)).count();
  Rep ticks;
  if (__builtin_mul_overflow(secs, kPerSec, &ticks) || __builtin_add_overflow(ticks, micros * kPerMicro, &ticks)) {
    Fail(why, s, "is outside the representable range (1677-09-21 to 2262-04-11)");
    return std::nullopt;
  }
  return Time(Time::duration(ticks));
}

namespace {
std::string Format(Time t, bool micro) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  int64_t secs = us / 1000000;
  int64_t frac = us % 1000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 microsecond becomes
  // second -1 with fraction 999999, printed as 23:59:59.999999 on 1969-12-31.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[48];
  if (micro) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return buf;
}
}  // namespace

std::string FormatTime(Time t) { return Format(t, false); }
std::string FormatMicroTime(Time t) { return Format(t, true); }

}  // namespace qv::k8s
