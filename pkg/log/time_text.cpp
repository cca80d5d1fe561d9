/*
 * Splits Unix nanoseconds into seconds and fraction, then prints them in the local zone.
 */
#include "pkg/log/time_text.h"

#include <cstdio>
#include <ctime>

namespace qv::log {

std::string GoTimeText(int64_t unixNanos) {
  int64_t secs = unixNanos / 1'000'000'000;
  int64_t frac = unixNanos % 1'000'000'000;
  // Division truncates toward zero, so -1 ns gives 0 s and -1; this makes it -1 s and 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  const time_t t = static_cast<time_t>(secs);
  struct tm tm;
  localtime_r(&t, &tm);
  char fraction[16] = "";
  if (frac != 0) {
    std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(frac));
    // Counts the dot and nine digits; a nonzero digit stops the trimming before the dot.
    size_t n = 10;
    while (fraction[n - 1] == '0') --n;
    fraction[n] = '\0';
  }
  const long off = tm.tm_gmtoff;
  const long aoff = off < 0 ? -off : off;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d%s %c%02ld%02ld %s", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction, off < 0 ? '-' : '+', aoff / 3600,
                (aoff % 3600) / 60, tm.tm_zone ? tm.tm_zone : "");
  return buf;
}

}  // namespace qv::log
