/*
 * Turns typed calls on namespaces, secrets, service accounts and leases into HTTP requests to the
 * Kubernetes API server, and supplies the list and watch sources its informers run on.
 * Single-object reads and writes check their names, build an escaped path and decode the answer
 * into the type asked for. Collection reads share one paging loop, which hands pages to callbacks
 * and may tell them to start over, so what they gathered counts only once the loop has returned a
 * resourceVersion. An informer lists first and then watches from that version. The REST client is
 * shared by the clientset and the watchers made from it; the informer hooks are the one member
 * guarded by a mutex.
 */
#include "pkg/k8s/clientset.h"

#include <malloc.h>

#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "pkg/k8s/codec.h"
#include "pkg/sync/mutex.h"

namespace qv::k8s {

namespace {

// Success is an empty error, which tests false, so callers write `if (auto err = RequireName(...))
// return err;`. Only emptiness is checked; odd characters are left to PathEscape.
errors::Error RequireName(std::string_view what, std::string_view v) {
  if (v.empty()) return errors::New(std::string(what) + " must not be empty");
  return {};
}

// Only `ns` is escaped, so `resource` must be a literal fit for a path. A namespace of "a/b" gives
// "/api/v1/namespaces/a%2Fb/secrets", still one segment.
std::string NsPath(std::string_view ns, const char* resource) {
  return "/api/v1/namespaces/" + PathEscape(ns) + "/" + resource;
}

// Leases belong to a named API group under /apis, not to the core /api/v1 that NsPath builds on.
std::string LeasePath(std::string_view ns) {
  return "/apis/coordination.k8s.io/v1/namespaces/" + PathEscape(ns) + "/leases";
}

// A request whose answer is an object of kind T (or a Status).
template <class T>
errors::Result<T> Call(RestClient& rest, const ctx::Context& c, HttpRequest req) {
  auto resp = rest.Do(c, req);
  if (!resp.ok()) return resp.error();
  // Checked before decoding, because the body of a refusal describes the error and is not a T.
  if (resp->status < 200 || resp->status >= 300) return Codec::StatusError(resp->status, resp->body);
  return Codec::Decode<T>(std::move(resp->body));
}

// Encodes before anything is sent, so an object that cannot be encoded fails without reaching the
// server. `ns` goes to the encoder as well as into the caller's path.
template <class T>
errors::Result<HttpRequest> WriteRequest(const char* method, std::string path, const T& obj, std::string_view ns) {
  auto body = Codec::Encode(obj, ns);
  if (!body.ok()) return body.error();
  HttpRequest req;
  req.method = method;
  req.path = std::move(path);
  req.body = std::move(*body);
  return req;
}

// ---- list and watch over REST --------------------------------------------------------------------

// A refused list may have held up to its byte bound in many small blocks, which the allocator
// keeps for the process unless asked to hand them back.
constexpr size_t kTrimAfterBytes = size_t(16) << 20;

// Reads a whole collection page by page: `path` and its query (`query` starts with '&' or is
// empty), `limit` items a page, at most `opts.maxItems` items and `opts.maxBytes` bytes of answers
// over all pages (`what` names the items in the refusal). `onPage` receives each page's items;
// `onRestart` drops what it kept when an expired continuation restarts the listing (a few
// attempts, then the caller backs off) and when the listing fails. Returns the collection's
// resourceVersion.
template <class T>
errors::Result<std::string> ListPages(RestClient& rest, const ctx::Context& c, const std::string& path,
                                      const std::string& query, std::string_view what, Keep keep,
                                      const ListOptions& opts,
                                      const std::function<void(ListPage<T>&&)>& onPage,
                                      const std::function<void()>& onRestart) {
  // The server sends at most `limit` items; twice that is a broken or hostile answer.
  const size_t pageBound =
      opts.pageSize > 0 ? 2 * static_cast<size_t>(opts.pageSize) : std::numeric_limits<size_t>::max();
  size_t received = 0;  // bytes of answers, over restarts too: what the list has cost so far
  // Drops what was kept so far, and gives the memory back once it was much.
  auto fail = [&](errors::Error err) -> errors::Result<std::string> {
    onRestart();
    // Comes after onRestart, since the allocator can hand back only what has already been freed.
    // The threshold is 16777216 bytes, and `received` counts abandoned attempts too.
    if (received > kTrimAfterBytes) malloc_trim(0);
    return err;
  };
  errors::Error last;
  // Three passes at most, each from the first page. `total` and `bytes` start again at zero with
  // each pass, while `received` keeps growing.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) onRestart();
    std::string cont, resourceVersion;
    size_t total = 0, bytes = 0;
    bool restart = false;
    // The body runs before the token is tested, so an empty collection still costs one request and
    // yields its resourceVersion.
    do {
      HttpRequest req;
      req.path = path + "?limit=" + std::to_string(opts.pageSize) + query;
      // The token is opaque and may hold characters such as '+', '/' or '=' that would change
      // meaning in a query.
      if (!cont.empty()) req.path += "&continue=" + PathEscape(cont);
      auto resp = rest.Do(c, req);
      if (!resp.ok()) return fail(resp.error());
      received += resp->body.size();
      if (resp->status < 200 || resp->status >= 300) {
        auto err = Codec::StatusError(resp->status, resp->body);
        // Only a request that carried a token can fail because the token expired. The same answer
        // to a first page is final, as starting over would send the identical request.
        if (IsGone(err) && !cont.empty()) {
          last = err;
          restart = true;
          break;
        }
        return fail(err);
      }
      // Counted before decoding: a page past the bound is refused without its items being kept.
      bytes += resp->body.size();
      // Reaching the bound exactly is allowed; one byte more is refused. The body is released
      // before `fail`, so that its memory is free by the time of the trim.
      if (bytes > opts.maxBytes) {
        resp->body = std::string();
        return fail(errors::New("failed to list " + std::string(what) + ": more than " + std::to_string(opts.maxBytes) +
                                " bytes over all pages, the bound of one list"));
      }
      // With a page size of 500 the bound passed here is 1000; a page size of zero or less sets no
      // bound.
      auto page = Codec::DecodeList<T>(std::move(resp->body), keep, pageBound);
      if (!page.ok()) return fail(page.error());
      // At most one page beyond the bound is ever held.
      total += page->items.size();
      // With pages of 500 and a maximum of 100000, 200 full pages pass and one further item fails
      // the list. The check precedes onPage, so the caller never sees the page that went over.
      if (total > opts.maxItems) {
        *page = ListPage<T>{};  // its items go with the rest
        return fail(errors::New("failed to list " + std::string(what) + ": more than " +
                                std::to_string(opts.maxItems) + " items, the bound of one list"));
      }
      // Sending the same token again would ask for the same page again. A first page cannot trip
      // this, because `cont` is still empty then.
      if (!page->continueToken.empty() && page->continueToken == cont) {
        return fail(errors::New("failed to list: the server repeated the continue token"));
      }
      // Token and version are taken out before the page is moved into onPage. The version returned
      // is the one on the last page.
      cont = std::move(page->continueToken);
      resourceVersion = std::move(page->resourceVersion);
      onPage(std::move(*page));
    } while (!cont.empty());
    if (!restart) return resourceVersion;
  }
  // Reached only when each of the three passes met an expired token, so `last` is set.
  return fail(last);
}

// One collection as an informer source. List and Watch use the same path, name filter, `keep` and
// `trim`, so an object has the same shape whichever way it arrives. The members are fixed at
// construction, and each call keeps its progress in locals.
template <class T>
class RestListerWatcher : public ListerWatcher<T> {
 public:
  // `name` non-empty: only objects of that name (the API server filters by field selector).
  RestListerWatcher(std::shared_ptr<RestClient> rest, std::string path, std::string what, Keep keep,
                    const ListOptions& list, std::string_view name = {}, std::function<void(T&)> trim = {})
      : rest_(std::move(rest)),
        path_(std::move(path)),
        what_(std::move(what)),
        keep_(keep),
        list_(list),
        trim_(std::move(trim)) {
    // The '=' inside the selector has to be escaped, as it is part of the value: a name of "db"
    // gives "&fieldSelector=metadata.name%3Ddb".
    if (!name.empty()) selector_ = "&fieldSelector=" + PathEscape("metadata.name=" + std::string(name));
  }

  // Gathers the pages into one result whose resourceVersion is the point to watch from. A restart
  // empties the items, so objects from an abandoned pass are not listed twice.
  errors::Result<ListResult<T>> List(const ctx::Context& c) override {
    ListResult<T> out;
    auto rv = ListPages<T>(
        *rest_, c, path_, selector_, what_, keep_, list_,
        [&](ListPage<T>&& page) {
          if (trim_) {
            // Each page is trimmed as it comes, so a list holds at most one page in full.
            for (auto& it : page.items) it = trimmed(*it);
          }
          // The first page's vector is taken over whole, which also holds for the first page after
          // a restart; later pages are appended.
          if (out.items.empty()) {
            out.items = std::move(page.items);
          } else {
            for (auto& it : page.items) out.items.push_back(std::move(it));
          }
        },
        [&] { out.items.clear(); });
    if (!rv.ok()) return rv.error();
    out.resourceVersion = std::move(*rv);
    return out;
  }

  // Blocks until the stream ends and calls `onEvent` from within the stream's data callback. An
  // empty error means the stream ended normally; there is no reconnecting here. An empty
  // `resourceVersion` is left out of the query.
  errors::Error Watch(const ctx::Context& c, const std::string& resourceVersion, std::chrono::seconds timeout,
                      const std::function<void(WatchEvent<T>&&)>& onEvent) override {
    HttpRequest req;
    req.path = path_ + "?watch=1&allowWatchBookmarks=true&timeoutSeconds=" + std::to_string(timeout.count()) + selector_;
    if (!resourceVersion.empty()) req.path += "&resourceVersion=" + PathEscape(resourceVersion);
    // Chunks follow the network, not the events, so an event may be split over several of them.
    // The buffer lives outside the callback to carry the unfinished part along.
    WatchLineBuffer lines;
    errors::Error streamErr;
    auto onData = [&](std::string_view chunk) -> bool {
      streamErr = lines.Feed(chunk, [&](std::string line) -> errors::Error {
        // Blank lines hold no JSON, and decoding one would end the watch with an error.
        if (line.find_first_not_of(" \r\t") == std::string::npos) return {};
        auto ev = Codec::DecodeEvent<T>(std::move(line), keep_);
        if (!ev.ok()) return ev.error();
        // An event may come without an object, and then there is nothing to trim.
        if (trim_ && ev->object) ev->object = trimmed(*ev->object);
        onEvent(std::move(*ev));
        return {};
      });
      // False stops the stream, and `streamErr` keeps the reason for after Stream returns.
      return !streamErr;
    };
    // The server ends the stream at `timeout`; a stream open well past that is dead.
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout + std::chrono::seconds(30));
    // A timeout of 300 seconds gives a limit of 330000 milliseconds.
    auto resp = rest_->Stream(c, req, limit, onData);
    // Looked at first: when the callback stopped the stream, its own error says more than whatever
    // Stream reports about the stop.
    if (streamErr) return streamErr;
    if (!resp.ok()) return resp.error();
    if (resp->status < 200 || resp->status >= 300) return Codec::StatusError(resp->status, resp->body);
    // Leftover bytes mean the last event was cut off. Reporting an error keeps the caller from
    // taking this for a normal end and missing that event.
    if (lines.Pending()) {
      return errors::New("watch stream ended inside an event");
    }
    return {};
  }

 private:
  std::shared_ptr<RestClient> rest_;
  std::string path_;
  std::string what_;
  Keep keep_;
  ListOptions list_;
  // Items are shared as const, so trimming works on a copy. `trim_` must be set, because calling
  // an empty std::function throws; List and Watch both test it first.
  std::shared_ptr<const T> trimmed(const T& obj) const {
    auto out = std::make_shared<T>(obj);
    trim_(*out);
    return out;
  }

  std::string selector_;  // "&fieldSelector=..." or empty
  std::function<void(T&)> trim_;
};

}  // namespace

// Works byte by byte, so "é" in UTF-8 becomes "%C3%A9". '%' is escaped as well: input that is
// already escaped gets escaped twice, "%2F" turning into "%252F". It also serves for query values.
std::string PathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned matters: a byte above 127 in a signed char would shift to a negative index into
  // `hex`.
  for (unsigned char ch : s) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
        ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

errors::Result<std::shared_ptr<RestClientset>> RestClientset::New(const RestConfig& cfg, const ListOptions& list) {
  auto rest = RestClient::New(cfg);
  if (!rest.ok()) return rest.error();
  // The constructor is private, which std::make_shared could not call.
  return std::shared_ptr<RestClientset>(new RestClientset(std::move(*rest), list));
}

// The hooks are set before the client is handed out, so they are in place for the first informer
// factory made from it.
errors::Result<std::shared_ptr<Client>> NewForConfig(const RestConfig& cfg, InformerHooks hooks) {
  auto cs = RestClientset::New(cfg);
  if (!cs.ok()) return cs.error();
  (*cs)->SetInformerHooks(std::move(hooks));
  return std::shared_ptr<Client>(std::move(*cs));
}

// Returns copies of the listed objects. Clearing `out` on a restart keeps namespaces of an
// abandoned pass from appearing twice.
errors::Result<std::vector<Namespace>> RestClientset::ListNamespaces(const ctx::Context& c) {
  std::vector<Namespace> out;
  auto rv = ListPages<Namespace>(
      *rest_, c, "/api/v1/namespaces", "", "namespaces", Keep::kModelled, list_,
      [&](ListPage<Namespace>&& page) {
        for (auto& p : page.items) out.push_back(*p);
      },
      [&] { out.clear(); });
  if (!rv.ok()) return rv.error();
  return out;
}

errors::Result<Secret> RestClientset::GetSecret(const ctx::Context& c, std::string_view ns, std::string_view name) {
  if (auto err = RequireName("namespace", ns)) return err;
  if (auto err = RequireName("secret name", name)) return err;
  HttpRequest req;
  req.path = NsPath(ns, "secrets") + "/" + PathEscape(name);
  return Call<Secret>(*rest_, c, std::move(req));
}

// The name is not checked, since a POST goes to the collection and the name travels in the body.
errors::Result<Secret> RestClientset::CreateSecret(const ctx::Context& c, std::string_view ns, const Secret& s) {
  if (auto err = RequireName("namespace", ns)) return err;
  auto req = WriteRequest("POST", NsPath(ns, "secrets"), s, ns);
  if (!req.ok()) return req.error();
  return Call<Secret>(*rest_, c, std::move(*req));
}

// A PUT replaces the stored object as a whole, so `s` should be complete, not just the changed
// fields. The path takes its name from the object's own metadata.
errors::Result<Secret> RestClientset::UpdateSecret(const ctx::Context& c, std::string_view ns, const Secret& s) {
  if (auto err = RequireName("namespace", ns)) return err;
  if (auto err = RequireName("secret name", s.metadata.name)) return err;
  auto req = WriteRequest("PUT", NsPath(ns, "secrets") + "/" + PathEscape(s.metadata.name), s, ns);
  if (!req.ok()) return req.error();
  return Call<Secret>(*rest_, c, std::move(*req));
}

errors::Error RestClientset::DeleteSecret(const ctx::Context& c, std::string_view ns, std::string_view name,
                                         const DeletePreconditions& pre) {
  // An empty name would address the whole collection.
  if (auto err = RequireName("namespace", ns)) return err;
  if (auto err = RequireName("secret name", name)) return err;
  HttpRequest req;
  req.method = "DELETE";
  req.path = NsPath(ns, "secrets") + "/" + PathEscape(name);
  // Without preconditions no body is sent. A uid of "u1" alone gives
  // {"apiVersion":"v1","kind":"DeleteOptions","preconditions":{"uid":"u1"}}, and the server then
  // refuses to delete a secret of the same name with another uid.
  if (!pre.uid.empty() || !pre.resourceVersion.empty()) {
    nlohmann::json options = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
    if (!pre.uid.empty()) options["preconditions"]["uid"] = pre.uid;
    if (!pre.resourceVersion.empty()) options["preconditions"]["resourceVersion"] = pre.resourceVersion;
    req.body = options.dump();
  }
  // Not done through Call, as a successful answer is not decoded; the status alone decides.
  auto resp = rest_->Do(c, req);
  if (!resp.ok()) return resp.error();
  if (resp->status < 200 || resp->status >= 300) return Codec::StatusError(resp->status, resp->body);
  return {};
}

errors::Result<ServiceAccount> RestClientset::GetServiceAccount(const ctx::Context& c, std::string_view ns,
                                                                std::string_view name) {
  if (auto err = RequireName("namespace", ns)) return err;
  if (auto err = RequireName("service account name", name)) return err;
  HttpRequest req;
  req.path = NsPath(ns, "serviceaccounts") + "/" + PathEscape(name);
  return Call<ServiceAccount>(*rest_, c, std::move(req));
}

// Covers one namespace, unlike the service account watcher of NewListerWatchers, which spans the
// cluster. An empty `ns` is an error here, not a request for all namespaces.
errors::Result<std::vector<ServiceAccount>> RestClientset::ListServiceAccounts(const ctx::Context& c,
                                                                             std::string_view ns) {
  if (auto err = RequireName("namespace", ns)) return err;
  std::vector<ServiceAccount> out;
  auto rv = ListPages<ServiceAccount>(
      *rest_, c, NsPath(ns, "serviceaccounts"), "", "service accounts", Keep::kOriginal, list_,
      [&](ListPage<ServiceAccount>&& page) {
        for (auto& p : page.items) out.push_back(*p);
      },
      [&] { out.clear(); });
  if (!rv.ok()) return rv.error();
  return out;
}

errors::Result<ServiceAccount> RestClientset::UpdateServiceAccount(const ctx::Context& c, std::string_view ns,
                                                                   const ServiceAccount& sa) {
  if (auto err = RequireName("namespace", ns)) return err;
  if (auto err = RequireName("service account name", sa.metadata.name)) return err;
  auto req = WriteRequest("PUT", NsPath(ns, "serviceaccounts") + "/" + PathEscape(sa.metadata.name), sa, ns);
  if (!req.ok()) return req.error();
  return Call<ServiceAccount>(*rest_, c, std::move(*req));
}

errors::Result<Lease> RestClientset::GetLease(const ctx::Context& c, std::string_view ns, std::string_view name) {
  if (auto err = RequireName("namespace", ns)) return err;
  if (auto err = RequireName("lease name", name)) return err;
  HttpRequest req;
  req.path = LeasePath(ns) + "/" + PathEscape(name);
  return Call<Lease>(*rest_, c, std::move(req));
}

// POST never overwrites: if the lease already exists the server answers with a conflict, which
// comes back as an error.
errors::Result<Lease> RestClientset::CreateLease(const ctx::Context& c, std::string_view ns, const Lease& l) {
  if (auto err = RequireName("namespace", ns)) return err;
  auto req = WriteRequest("POST", LeasePath(ns), l, ns);
  if (!req.ok()) return req.error();
  return Call<Lease>(*rest_, c, std::move(*req));
}

errors::Result<Lease> RestClientset::UpdateLease(const ctx::Context& c, std::string_view ns, const Lease& l) {
  if (auto err = RequireName("namespace", ns)) return err;
  if (auto err = RequireName("lease name", l.metadata.name)) return err;
  auto req = WriteRequest("PUT", LeasePath(ns) + "/" + PathEscape(l.metadata.name), l, ns);
  if (!req.ok()) return req.error();
  return Call<Lease>(*rest_, c, std::move(*req));
}

// The paths name no namespace, so these sources span the cluster. An empty name in `scope` sets no
// filter and reads the whole collection. Secrets get no trim function.
ListerWatchers RestClientset::NewListerWatchers(const InformerScope& scope) {
  ListerWatchers lw;
  lw.namespaces = std::make_shared<RestListerWatcher<Namespace>>(rest_, "/api/v1/namespaces", "namespaces",
                                                                  Keep::kModelled, list_, "", scope.trimNamespace);
  lw.secrets = std::make_shared<RestListerWatcher<Secret>>(rest_, "/api/v1/secrets", "secrets", Keep::kDigest, list_,
                                                           scope.secretName);
  lw.serviceAccounts = std::make_shared<RestListerWatcher<ServiceAccount>>(
      rest_, "/api/v1/serviceaccounts", "service accounts", Keep::kOriginal, list_, scope.serviceAccountName,
      scope.trimServiceAccount);
  return lw;
}

void RestClientset::SetInformerHooks(InformerHooks hooks) {
  sync::MutexLock l(hooksMu_);
  hooks_ = std::move(hooks);
}

std::unique_ptr<InformerFactory> RestClientset::NewInformerFactory(std::chrono::seconds resync,
                                                                  const InformerScope& scope) {
  InformerOptions opts;
  opts.resync = resync;
  {
    // The hooks are copied in a scope of their own, so the mutex is no longer held while the
    // factory is built.
    sync::MutexLock l(hooksMu_);
    opts.hooks = hooks_;
  }
  return NewInformerFactory(opts, scope);
}

// Uses `opts.hooks` as given and does not consult the hooks from SetInformerHooks; only the
// overload taking `resync` fills them in.
std::unique_ptr<InformerFactory> RestClientset::NewInformerFactory(const InformerOptions& opts,
                                                                  const InformerScope& scope) {
  return NewSharedInformerFactory(NewListerWatchers(scope), opts);
}

}  // namespace qv::k8s
