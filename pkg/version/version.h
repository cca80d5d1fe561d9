// The build's version and git commit, stamped by CMake at build time.
#pragma once

#include <string>

namespace qv::version {

// The project version ("1.0.0").
const char* Version();
// The short git commit of the tree that was built, with "-dirty" when it had changes; "unknown"
// outside a git checkout.
const char* Commit();
// "<version> (commit <commit>)", the text --version prints after the program name.
std::string Text();

}  // namespace qv::version
