// Peak memory of ListNamespaces against a server that answers with more namespaces than one list
// may hold. A loopback HTTP server in this process plays the API server; the client is the real
// one (paging with limit and continue tokens, the item and byte bounds over all pages). Prints the
// outcome, the resident set before listing, the peak, and the resident set once the call is over,
// against the items the bound lets in.
//
//   namespace_list_rss [mode=pages] [bound=100000] [MiB=64]
//     pages  the server honours `limit` and hands out page after page without end
//     page   the server ignores `limit` and answers one page of MiB of minimal items
//     fits   exactly `bound` namespaces over pages of `limit`: the cost of a list the bound allows
//     fat    like pages, each namespace with a 16 KiB annotation
//     huge   one page of one namespace carrying an unmodelled array of MiB
// Run each mode in a fresh process: the peak is the process's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "pkg/k8s/clientset.h"

namespace {

using namespace qv;

long StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

size_t gAnnotationBytes = 0;  // "fat": each item's annotation

std::string Item(size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "ns-%07zu", i);
  std::string annotations;
  if (gAnnotationBytes > 0) annotations = R"(,"annotations":{"a":")" + std::string(gAnnotationBytes, 'x') + "\"}";
  return std::string(R"({"metadata":{"name":")") + name + "\"" + annotations + R"(},"status":{"phase":"Active"}})";
}

bool WriteAll(int fd, const std::string& out) {
  for (size_t off = 0; off < out.size();) {
    ssize_t w = write(fd, out.data() + off, out.size() - off);
    if (w <= 0) return false;
    off += size_t(w);
  }
  return true;
}

// Query parameter `key` of a request target, or "".
std::string Param(const std::string& target, const std::string& key) {
  size_t p = target.find("?" + key + "=");
  if (p == std::string::npos) p = target.find("&" + key + "=");
  if (p == std::string::npos) return "";
  p += key.size() + 2;
  return target.substr(p, target.find('&', p) - p);
}

struct Server {
  std::string mode;
  size_t bound = 0;
  size_t mib = 64;
  int listenFd = -1;
  int port = 0;
  size_t pagesServed = 0;

  // Writes the answer to `target` in small pieces: the server's own memory stays out of the figure.
  bool Answer(int fd, const std::string& target) {
    if (mode == "huge") return AnswerHuge(fd);
    const size_t limit = std::strtoul(Param(target, "limit").c_str(), nullptr, 10);
    const size_t from = std::strtoul(Param(target, "continue").c_str(), nullptr, 10);
    std::string head = R"({"kind":"NamespaceList","apiVersion":"v1","metadata":{"resourceVersion":"7")";
    size_t end = from + limit;
    const size_t itemSize = Item(0).size();  // names are of fixed width
    if (mode == "page") end = from + (mib << 20) / (itemSize + 1);
    if (mode == "fits") end = std::min(bound, end);
    if (mode == "pages" || mode == "fat" || (mode == "fits" && end < bound)) head += R"(,"continue":")" + std::to_string(end) + "\"";
    head += R"(},"items":[)";
    const std::string tail = "]}";
    const size_t n = end - from;
    const size_t length = head.size() + n * itemSize + (n ? n - 1 : 0) + tail.size();
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(length) + "\r\n\r\n" + head;
    ++pagesServed;
    for (size_t i = from;; ++i) {
      const bool last = i >= end;
      if (last) out += tail;
      else out += (i > from ? "," : "") + Item(i);
      if (last || out.size() >= 65536) {
        if (!WriteAll(fd, out)) return false;
        out.clear();
      }
      if (last) return true;
    }
  }

  // One namespace whose "spec" holds an array of zeros of `mib` MiB, which the client does not model.
  bool AnswerHuge(int fd) {
    const std::string head =
        R"({"kind":"NamespaceList","apiVersion":"v1","metadata":{"resourceVersion":"7"},"items":[)"
        R"({"metadata":{"name":"ns-huge"},"status":{"phase":"Active"},"spec":{"x":[0)";
    const std::string tail = "]}}]}";
    const size_t zeros = (mib << 20) / 2;
    const size_t length = head.size() + 2 * (zeros - 1) + tail.size();
    ++pagesServed;
    if (!WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(length) + "\r\n\r\n" + head)) {
      return false;
    }
    std::string chunk;
    for (size_t i = 0; i < 32768; ++i) chunk += ",0";
    for (size_t left = zeros - 1; left > 0;) {
      const size_t n = std::min(left, chunk.size() / 2);
      if (!WriteAll(fd, chunk.substr(0, 2 * n))) return false;
      left -= n;
    }
    return WriteAll(fd, tail);
  }

  // One connection at a time, requests in turn on it (the client keeps it alive).
  void Serve() {
    for (;;) {
      int fd = accept(listenFd, nullptr, nullptr);
      if (fd < 0) return;
      std::string in;
      char buf[4096];
      for (;;) {
        size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) {
          ssize_t n = read(fd, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, size_t(n));
          continue;
        }
        const std::string head = in.substr(0, end);
        in.erase(0, end + 4);
        const size_t sp = head.find(' ');
        const std::string target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        const bool ok = Answer(fd, target);
        if (!ok) break;
      }
      close(fd);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Server srv;
  srv.mode = argc > 1 ? argv[1] : "pages";
  srv.bound = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : k8s::kMaxListItems;
  srv.mib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64;
  if (srv.mode != "pages" && srv.mode != "page" && srv.mode != "fits" && srv.mode != "fat" && srv.mode != "huge") {
    std::fprintf(stderr, "usage: namespace_list_rss [pages|page|fits|fat|huge] [bound] [MiB]\n");
    return 2;
  }
  if (srv.mode == "fat") gAnnotationBytes = 16 << 10;

  srv.listenFd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(srv.listenFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(srv.listenFd, 4) != 0 ||
      getsockname(srv.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  srv.port = ntohs(addr.sin_port);
  std::thread server([&] { srv.Serve(); });

  k8s::RestConfig cfg;
  cfg.host = "http://127.0.0.1:" + std::to_string(srv.port);
  k8s::ListOptions opts;
  opts.maxItems = srv.bound;
  auto client = k8s::RestClientset::New(cfg, opts);
  if (!client.ok()) {
    std::fprintf(stderr, "client: %s\n", client.error().what());
    return 1;
  }
  const long before = StatusKiB("VmHWM:");
  const long residentBefore = StatusKiB("VmRSS:");
  size_t listed = 0;
  std::string outcome;
  {
    auto list = (*client)->ListNamespaces(ctx::Context::Background());
    if (list.ok()) {
      listed = list->size();
      outcome = "listed";
    } else {
      outcome = list.error().message();
    }
  }
  const long peak = StatusKiB("VmHWM:");
  const long residentAfter = StatusKiB("VmRSS:");
  client->reset();  // closes the kept-alive connection: the server's accept loop then ends below

  shutdown(srv.listenFd, SHUT_RDWR);
  close(srv.listenFd);
  server.join();

  std::printf("mode %s, bound %zu namespaces, page size %d, %zu answers served\n", srv.mode.c_str(), srv.bound,
              opts.pageSize, srv.pagesServed);
  std::printf("outcome: %s (%zu namespaces)\n", outcome.c_str(), listed);
  std::printf("peak RSS %.1f MiB (%.1f MiB before listing), %.0f bytes per namespace the bound allows\n",
              peak / 1024.0, before / 1024.0, double(peak - before) * 1024.0 / double(srv.bound));
  std::printf("resident %.1f MiB after the call (%.1f MiB before it)\n", residentAfter / 1024.0,
              residentBefore / 1024.0);
  return 0;
}
