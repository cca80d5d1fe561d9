// The default text form of a point in time, as Go prints it ("2006-01-02 15:04:05.999999999 -0700 MST",
// trailing zeros of the fraction dropped), in the local zone.
#pragma once

#include <cstdint>
#include <string>

namespace qv::log {

std::string GoTimeText(int64_t unixNanos);

}  // namespace qv::log
