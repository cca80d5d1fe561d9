#include "pkg/version/version.h"

#include "version_stamp.h"

namespace qv::version {

const char* Version() { return QV_VERSION; }
const char* Commit() { return QV_GIT_COMMIT; }
std::string Text() { return std::string(Version()) + " (commit " + Commit() + ")"; }

}  // namespace qv::version
