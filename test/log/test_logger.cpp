/*
 * Builds a logger over the caller's sinks: NewLogger hands its arguments to LoggerFactory, which
 * passes them on to log::Logger::overSinks.
 */
#include "test/log/test_logger.h"

namespace qv::testlog {

class LoggerFactory {
 public:
  static log::Logger Make(std::vector<std::shared_ptr<log::Sink>> outputs, bool debug,
                          std::vector<std::shared_ptr<log::Sink>> errorOutputs, bool sample) {
    // Both sink lists come before the flags here, so `debug` moves from second to third place;
    // `debug` and `sample` are both bool, so swapping them would still compile.
    return log::Logger::overSinks(std::move(outputs), std::move(errorOutputs), debug, sample);
  }
};

log::Logger NewLogger(std::vector<std::shared_ptr<log::Sink>> outputs, bool debug,
                      std::vector<std::shared_ptr<log::Sink>> errorOutputs, bool sample) {
  return LoggerFactory::Make(std::move(outputs), debug, std::move(errorOutputs), sample);
}

}  // namespace qv::testlog
