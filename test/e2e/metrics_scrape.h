#pragma once

#include <string>

#include "test/promtext.h"

namespace qv::testinfra {

// GET http://addr/metrics, parsed; the error text says what went wrong.
PromText ScrapeMetrics(const std::string& addr);

}  // namespace qv::testinfra
