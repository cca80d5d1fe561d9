#include "internal/app/qvregistryadm/assembly.h"

namespace qv::qvregistryadm {

errors::Error assembleService(const log::Logger&, Assembly&) { return {}; }

void registerServices(const log::Logger&, grpcutil::Server&, Assembly&) {}

void startWatcherTask(Assembly&, const ctx::Context&, const ctx::CancelFunc&, const std::shared_ptr<StartErrQueue>&) {}

}  // namespace qv::qvregistryadm
