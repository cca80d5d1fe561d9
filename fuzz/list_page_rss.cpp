// Peak memory of decoding one list page of minimal items, the cheapest text per item a server
// can send. Prints the page size, the outcome and the peak resident set against the page size.
// With a fourth argument, each item carries an annotation of that many bytes (a legitimate page of
// large objects instead).
//   qv_list_page_rss [MiB=64] [maxItems=0 (no bound)] [keep=original|metadata|modelled] [annotation bytes=0]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pkg/k8s/codec.h"

namespace {

long PeakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv::k8s;
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const size_t maxItems = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  const std::string keepName = argc > 3 ? argv[3] : "original";
  Keep keep = keepName == "digest" ? Keep::kDigest : keepName == "modelled" ? Keep::kModelled : Keep::kOriginal;

  std::string body;
  body.reserve((mib << 20) + 64);  // no growth: the baseline is the page itself
  body = R"({"kind":"ServiceAccountList","apiVersion":"v1","metadata":{"resourceVersion":"1"},"items":[)";
  const size_t pad = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0;
  const std::string item = pad ? R"({"metadata":{"name":"a","annotations":{"note":")" + std::string(pad, 'x') + "\"}}}"
                               : std::string(R"({"metadata":{"name":"a"}})");
  size_t n = 0;
  while (body.size() + item.size() + 3 < (mib << 20)) {
    if (n++) body += ',';
    body += item;
  }
  body += "]}";
  const long before = PeakRSSKiB();
  const double pageMiB = double(body.size()) / (1 << 20);

  size_t decoded = 0;
  std::string outcome;
  {
    auto page = maxItems ? Codec::DecodeList<ServiceAccount>(std::move(body), keep, maxItems)
                         : Codec::DecodeList<ServiceAccount>(std::move(body), keep);
    if (page.ok()) {
      decoded = page->items.size();
      outcome = "decoded";
    } else {
      outcome = page.error().message();
    }
  }
  const long peak = PeakRSSKiB();
  std::printf("page %.1f MiB, %zu items, keep %s, bound %s\n", pageMiB, n, keepName.c_str(),
              maxItems ? std::to_string(maxItems).c_str() : "none");
  std::printf("outcome: %s (%zu items)\n", outcome.c_str(), decoded);
  std::printf("peak RSS %.1f MiB (%.1f MiB with the page built), %.1f x the page\n", peak / 1024.0, before / 1024.0,
              (peak / 1024.0) / pageMiB);
  return 0;
}
