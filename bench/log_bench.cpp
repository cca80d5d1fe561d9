// The cost of a dropped Debug record and of an Info record with three fields written to a file,
// next to the cost of the bare write(2) of a line of the same size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "pkg/log/log.h"
#include "test/log/test_logger.h"

namespace {

const char* kFile = "/tmp/qv-log-bench.log";

void BM_DebugBelowMinimumLevel(benchmark::State& state) {
  auto logger = qv::log::InitLogger({kFile, false, false});
  std::string ns = "kube-system";
  for (auto _ : state) {
    logger->Debug("auth secret created", "namespace", ns, "uid", "8d0f3c", "resourceVersion", "12345");
  }
}
BENCHMARK(BM_DebugBelowMinimumLevel);

void BM_InfoThreeFieldsToFile(benchmark::State& state) {
  ::unlink(kFile);
  // Sampling off: the point is the cost of a record that is written, not of one the sampler drops.
  auto sink = qv::log::OpenFileSink(kFile);
  auto logger = qv::testlog::NewLogger({*sink}, false, {}, /*sample=*/false);
  std::string ns = "kube-system";
  for (auto _ : state) {
    logger.Info("auth secret created", "namespace", ns, "uid",
                 "8d0f3c2a-1b7e-4c1e-9a55-3f0d1c2b4e5f", "resourceVersion", "123456");
  }
  ::unlink(kFile);
}
BENCHMARK(BM_InfoThreeFieldsToFile);

void BM_BareWriteOfALine(benchmark::State& state) {
  ::unlink(kFile);
  int fd = ::open(kFile, O_WRONLY | O_APPEND | O_CREAT, 0666);
  std::string line(190, 'x');
  line.back() = '\n';
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  ::close(fd);
  ::unlink(kFile);
}
BENCHMARK(BM_BareWriteOfALine);

}  // namespace

BENCHMARK_MAIN();
