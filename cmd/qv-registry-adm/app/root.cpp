#include "cmd/qv-registry-adm/app/root.h"

#include <sys/stat.h>

#include <openssl/crypto.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "internal/app/qvregistryadm/server.h"
#include "internal/pkg/config/config.h"
#include "pkg/log/log.h"
#include "pkg/version/version.h"

namespace qv::cmd {

namespace {

void run(const std::string& cfgFile) {
  struct stat st;
  if (::stat(cfgFile.c_str(), &st) != 0) {
    auto cause = errors::FromErrno("stat " + cfgFile, errno);
    exitWithErr(errors::Error::WithText("config file " + cfgFile + " can't be read: " + cause.message(), cause));
  }
  auto cfg = config::InitFromFile(cfgFile);
  if (!cfg.ok()) exitWithErr(cfg.error());

  auto logger = log::InitLogger(log::InitLoggerOpts{cfg->Log.File, cfg->Log.UseStdout, cfg->Log.Debug});
  if (!logger.ok()) exitWithErr(logger.error());

  qvregistryadm::SignalQueue interrupt(1);
  if (auto err = qvregistryadm::StartServer(*logger, interrupt, *cfg)) {
    logger->Fatal("error starting qv-registry-adm app", log::NamedError(err));
  }
  logger->Info("qv-registry-adm app is stopped");
  // Threads the stop does not wait for (a handler blocked on the API, the watcher's wait for its
  // Lease release) may still run: they must not meet the destruction of this function's locals and
  // of the static objects, so the process ends here, with its output flushed.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

void exitWithErr(const errors::Error& err) {
  std::fprintf(stderr, "application is exiting after error: %s\n", err.message().c_str());
  std::fflush(stderr);
  std::exit(1);
}

int Execute(int argc, char** argv) {
  // No OpenSSL clean-up at exit: threads of the gRPC and HTTP clients may still be ending while
  // the process exits, and the clean-up would drop their per-thread state from under them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  CLI::App root{kShortDescription, kCommandName};
  std::string cfgFile = kDefaultConfigPath;
  root.add_option("--config", cfgFile, "path to application config")->capture_default_str();
  bool showVersion = false;
  root.add_flag("--version", showVersion, "print the version and git commit, and exit");
  // Positional arguments are accepted and ignored.
  std::vector<std::string> positional;
  root.add_option("args", positional)->group("");

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << root.help() << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "Error: " << e.what() << "\n" << root.help() << "\n" << e.what() << "\n" << std::flush;
    return 1;
  }
  if (showVersion) {
    std::cout << kCommandName << " " << version::Text() << "\n" << std::flush;
    return 0;
  }
  run(cfgFile);
  return 0;
}

}  // namespace qv::cmd
