#pragma once

#include <string>

#include "test/promtext.h"

namespace qv::testinfra {

// GET http://addr/metrics, parsed; the error text says what went wrong.
PromText ScrapeMetrics(const std::string& addr);
// The resync passes the daemon's informers have started: the fewest of any kind.
double InformerResyncs(const PromText& t);

}  // namespace qv::testinfra
