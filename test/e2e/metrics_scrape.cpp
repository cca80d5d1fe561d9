/*
 * Fetches a Prometheus text page over HTTP with libcurl and passes the body to ParsePromText. A
 * failed transfer or a status other than 200 skips parsing and returns a PromText with only its
 * error set.
 */
#include "test/e2e/metrics_scrape.h"

#include <curl/curl.h>

#include <algorithm>

namespace qv::testinfra {
namespace {

// libcurl may deliver the body in several pieces, so each is appended. Returning a count other
// than size * n would abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

}  // namespace

PromText ScrapeMetrics(const std::string& addr) {
  CURL* c = curl_easy_init();
  std::string body;
  const std::string url = "http://" + addr + "/metrics";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  long code = 0;
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK || code != 200) {
    PromText t;
    t.error = "GET " + url + ": " + (rc != CURLE_OK ? curl_easy_strerror(rc) : "HTTP " + std::to_string(code));
    return t;
  }
  return ParsePromText(body);
}

double InformerResyncs(const PromText& t) {
  // -1 marks that no kind has been read yet: counts of 3, 1 and 2 take fewest through 3, 1 and 1.
  double fewest = -1;
  for (const char* kind : {"namespaces", "secrets", "serviceaccounts"}) {
    const double n = t.valueOr0("qv_registry_adm_informer_resyncs_total", {{"kind", kind}});
    fewest = fewest < 0 ? n : std::min(fewest, n);
  }
  return fewest;
}

}  // namespace qv::testinfra
