// Encoding of field values: JSON strings, Go-style durations.
#include <cstdio>

#include "pkg/log/field.h"

namespace qv::log {

namespace {
// Writes v/10^prec with trailing zeros of the fraction dropped, as Go's fmtFrac+fmtInt do.
void AppendFrac(std::string& out, uint64_t v, int prec, bool& printed) {
  // Digits are taken from the right, and zeros are skipped until the first nonzero one. For v=1500
  // and prec=3 the digits 0, 0, 5 leave frac "5" and v=1, giving "1.5"; for v=2000 no digit is
  // kept and the result is "2" without a point.
  std::string frac;
  printed = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    printed = printed || digit != 0;
    if (printed) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  out += std::to_string(v);
  if (printed) {
    out += '.';
    out += frac;
  }
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating the smallest int64 would overflow, so one is added before the negation and again
  // after the cast to unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    int prec;
    const char* unit;
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
      return neg ? "-" + out : out;
    } else if (u < 1'000'000ULL) {
      prec = 3;
      unit = "\xc2\xb5s";  // µs
    } else {
      prec = 6;
      unit = "ms";
    }
    bool printed;
    AppendFrac(out, u, prec, printed);
    out += unit;
  } else {
    uint64_t secsFrac = u % 1'000'000'000ULL;
    uint64_t secs = u / 1'000'000'000ULL;
    std::string s;
    bool printed;
    // Seconds within the minute and the nanoseconds are joined into one number with nine decimals:
    // 90.5s gives 30500000000, printed as "30.5", and the minute is put in front for "1m30.5s".
    AppendFrac(s, secs % 60 * 1'000'000'000ULL + secsFrac, 9, printed);
    uint64_t mins = secs / 60;
    if (mins > 0) {
      uint64_t hours = mins / 60;
      std::string m = std::to_string(mins % 60) + "m";
      // Once hours are present the minutes stay even when zero, so 3600s reads "1h0m0s".
      out = hours > 0 ? std::to_string(hours) + "h" + m : m;
    }
    out += s + "s";
  }
  return neg ? "-" + out : out;
}

void AppendJSONString(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    // Validate one UTF-8 sequence; invalid bytes become U+FFFD.
    size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // A lead byte of no known form gives len 0, and a sequence cut off by the end of the text
    // fails the length test, so the loop below never reads past s.
    bool valid = len != 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; k++) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    }
    if (valid && len == 2 && c < 0xc2) valid = false;  // overlong
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only one byte is consumed, so decoding resumes at the next one: 0xe2 followed by "(x"
      // yields one replacement and keeps "(x".
      out += "\\ufffd";
      i++;
    }
  }
  out.push_back('"');
}

}  // namespace qv::log
