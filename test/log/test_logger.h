// Loggers over sinks of the test's own (a MemorySink to read the records back, a sink that fails),
// built as the process logger is built:
//
//   auto sink = std::make_shared<qv::testlog::MemorySink>();
//   qv::log::Logger log = qv::testlog::NewLogger({sink}, /*debug=*/true);
#pragma once

#include <memory>
#include <vector>

#include "pkg/log/log.h"

namespace qv::testlog {

// Lines go to `outputs`, failed writes are reported to `errorOutputs`. `sample` off writes every
// record: for tests that log one message more often than the sampler lets through (100 a second)
// and for benchmarks of the cost of a written record.
log::Logger NewLogger(std::vector<std::shared_ptr<log::Sink>> outputs, bool debug,
                      std::vector<std::shared_ptr<log::Sink>> errorOutputs = {}, bool sample = true);

}  // namespace qv::testlog
