// The three handlers, directly and through a real gRPC server and client on loopback.
#include "internal/pkg/rpc/qvregistryadm.h"

#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "internal/pkg/metrics/metrics.h"
#include "pkg/grpcutil/call_pool.h"
#include "pkg/grpcutil/listener.h"
#include "pkg/grpcutil/reflection.h"
#include "pkg/grpcutil/server.h"
#include "test/log/memory_sink.h"
#include "test/log/test_logger.h"
#include "pkg/qvregistryadm/qv_registry_adm.grpc.pb.h"
#include "test/certs/testcerts.h"
#include "test/cluster/pki.h"
#include "test/promtext.h"
#include "test/wait/eventually.h"

namespace qv::rpc {
namespace {

using qvclusteradm::CreateRegistriesIntegrationTask;
using qvclusteradm::DeleteRegistriesIntegrationTask;
using qvclusteradm::UpdateRegistriesIntegrationTask;

// A test double of the integration operations: records what it was given and does what `act` says.
// Calls come from several pool threads at once (a burst), so the records are taken under a lock.
class FakeRegistryAdm : public RegistryAdmInterface {
 public:
  using Act = std::function<errors::Error(const ctx::Context&, const log::Logger&)>;
  // Returns the empty error, which stands for success, so a test that never sets act gets code 0
  // from each handler. Tests replace it before the calls start, because the handler threads read
  // it without a lock.
  Act act = [](const ctx::Context&, const log::Logger&) { return errors::Error(); };
  // Atomic because tests compare it while pool threads may still be counting. The last* fields are
  // plain and written under mu_, so tests read them only after the call that filled them has come
  // back.
  std::atomic<int> calls{0};
  std::string lastOp;
  CreateRegistriesIntegrationTask lastCreate;
  UpdateRegistriesIntegrationTask lastUpdate;

  errors::Error CreateRegistriesIntegration(const ctx::Context& c, const log::Logger& l,
                                            const CreateRegistriesIntegrationTask& t) override {
    {
      // The lock covers the recording alone and is released before act runs. Some tests make act
      // block on a latch or a context; with the mutex still held, one such call would keep the
      // others from even being recorded.
      std::lock_guard<std::mutex> g(mu_);
      record("create");
      lastCreate = t;
    }
    return act(c, l);
  }
  errors::Error DeleteRegistriesIntegration(const ctx::Context& c, const log::Logger& l) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      record("delete");
    }
    return act(c, l);
  }
  errors::Error UpdateRegistriesIntegration(const ctx::Context& c, const log::Logger& l,
                                            const UpdateRegistriesIntegrationTask& t) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      record("update");
      lastUpdate = t;
    }
    return act(c, l);
  }

 private:
  // The caller must hold mu_: lastOp is a plain string, and two pool threads assigning it together
  // would be a data race.
  void record(const char* op) {
    lastOp = op;
    ++calls;
  }
  std::mutex mu_;
};

// A line that is not valid JSON makes the library throw, which fails the running test, so each
// record read through here is also checked for being well formed.
nlohmann::json parse(const std::string& line) { return nlohmann::json::parse(line); }

// Expected texts for one handler. name must equal both the word callDirect() branches on and the
// word the fake stores in lastOp. failure serves twice: as the message of the Error record and as
// the prefix of the response message.
struct Method {
  const char* name;
  const char* entry;
  const char* success;
  const char* failure;
};
const Method kMethods[] = {
    {"create", "got create registries integration request", "registries integration created",
     "failed to integrate registries"},
    {"update", "got update registries integration request", "registries integration updated",
     "failed to update registries integration"},
    {"delete", "got delete registries integration request", "registries integration deleted",
     "failed to delete registries integration"},
};

// The three response types have the same fields but no common base, so tests copy them into this
// one shape for comparison.
struct Outcome {
  std::string taskID;
  // The default differs from the 0, 1 and 13 that the tests expect, so an Outcome nobody filled in
  // cannot pass for a real answer.
  uint32_t code = 99;
  std::string message;
};

// Calls the handler of `method` directly.
Outcome callDirect(RegistryAdmServer& srv, const std::string& method, const ctx::Context& c, const std::string& taskID) {
  // One generic lambda reads all three response types. The Result is expected to be ok even when
  // the operation failed, because the handlers report failures in the response's code and message
  // and not as an error of their own.
  auto take = [](const auto& r) {
    EXPECT_TRUE(r.ok());
    return Outcome{r->task_id(), r->code(), r->message()};
  };
  if (method == "create") {
    CreateRegistriesIntegrationTask t;
    t.set_task_id(taskID);
    return take(srv.CreateRegistriesIntegration(c, t));
  }
  if (method == "update") {
    UpdateRegistriesIntegrationTask t;
    t.set_task_id(taskID);
    return take(srv.UpdateRegistriesIntegration(c, t));
  }
  // The fall-through case: whatever is neither "create" nor "update" is sent as a delete, so a
  // misspelt method name ends up here and shows as a wrong lastOp or message.
  DeleteRegistriesIntegrationTask t;
  t.set_task_id(taskID);
  return take(srv.DeleteRegistriesIntegration(c, t));
}

class RegistryAdmHandlerTest : public ::testing::Test {
 protected:
  std::shared_ptr<testlog::MemorySink> sink = std::make_shared<testlog::MemorySink>();
  std::shared_ptr<FakeRegistryAdm> fake = std::make_shared<FakeRegistryAdm>();
  // Must stay below sink and fake: members are initialised in declaration order, and this
  // initialiser uses both. The sink receives what the handlers log as well as what the operation
  // writes through the logger handed to it.
  std::shared_ptr<RegistryAdmServer> server = NewRegistryAdmServer(testlog::NewLogger({sink}, true), fake);
};

TEST_F(RegistryAdmHandlerTest, SuccessFailureAndCancellationPerMethod) {
  // All methods share one server, fake and sink, so each step clears the sink and sets act again;
  // otherwise the failing act of one round would leak into the next method's success step.
  for (const auto& m : kMethods) {
    SCOPED_TRACE(m.name);
    // Success: code 0, the success text, the task id echoed; the entry record carries "task_id",
    // and so do the operation's own records written through the logger it was given.
    sink->Clear();
    fake->calls = 0;
    fake->act = [](const ctx::Context&, const log::Logger& l) {
      l.Info("operation step");
      return errors::Error();
    };
    Outcome ok = callDirect(*server, m.name, ctx::Context::Background(), "task-7");
    EXPECT_EQ(ok.taskID, "task-7");
    EXPECT_EQ(ok.code, 0u);
    EXPECT_EQ(ok.message, m.success);
    EXPECT_EQ(fake->lastOp, m.name);
    // Two records, the handler's entry and the operation's own: a success writes no closing
    // record. ASSERT, because the lines are indexed right after.
    ASSERT_EQ(sink->Lines().size(), 2u);
    auto entry = parse(sink->Lines()[0]);
    EXPECT_EQ(entry["level"], "info");
    EXPECT_EQ(entry["msg"], m.entry);
    EXPECT_EQ(entry["task_id"], "task-7");
    EXPECT_EQ(parse(sink->Lines()[1])["task_id"], "task-7");

    // Failure: code 13, "<failure text>: <error>", one Error record with the error.
    sink->Clear();
    fake->act = [](const ctx::Context&, const log::Logger&) { return errors::New("boom: no route"); };
    Outcome bad = callDirect(*server, m.name, ctx::Context::Background(), "task-8");
    EXPECT_EQ(bad.code, 13u);
    // For create this comes to "failed to integrate registries: boom: no route": the error text is
    // appended unchanged, including its own colon.
    EXPECT_EQ(bad.message, std::string(m.failure) + ": boom: no route");
    EXPECT_EQ(bad.taskID, "task-8");
    // Picked by message instead of counting all lines, so the check does not depend on what else
    // the handler logged for this call.
    auto errs = sink->WithMessage(m.failure);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(parse(errs[0])["level"], "error");
    EXPECT_EQ(parse(errs[0])["error"], "boom: no route");
    EXPECT_EQ(parse(errs[0])["task_id"], "task-8");

    // Already cancelled: code 1, a Warn record, the operation is not called.
    sink->Clear();
    // The success and failure steps have left the counter at 2, so it is set back before the check
    // that this call adds nothing.
    fake->calls = 0;
    auto [cctx, cancel] = ctx::Context::WithCancel(ctx::Context::Background());
    // Cancelled before the handler is entered, which makes the outcome certain: no timing decides
    // whether the handler notices.
    cancel();
    Outcome cancelled = callDirect(*server, m.name, cctx, "task-9");
    EXPECT_EQ(cancelled.code, 1u);
    EXPECT_EQ(cancelled.message, "client cancelled request");
    EXPECT_EQ(cancelled.taskID, "task-9");
    EXPECT_EQ(fake->calls, 0);
    auto warns = sink->WithMessage("client cancelled request");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(parse(warns[0])["level"], "warn");
    EXPECT_EQ(parse(warns[0])["task_id"], "task-9");
  }
}

TEST_F(RegistryAdmHandlerTest, ExpiredDeadlineIsNotACancellation) {
  // A zero timeout means the deadline has already passed when the handler starts. Only a
  // cancellation stops a call up front: here the operation still runs once, returns the context's
  // error, and that becomes an ordinary failure with code 13, not code 1.
  auto [dctx, cancel] = ctx::Context::WithTimeout(ctx::Context::Background(), std::chrono::nanoseconds(0));
  fake->act = [](const ctx::Context& c, const log::Logger&) { return c.Err(); };
  Outcome o = callDirect(*server, "create", dctx, "t");
  EXPECT_EQ(fake->calls, 1);
  EXPECT_EQ(o.code, 13u);
  EXPECT_EQ(o.message, "failed to integrate registries: context deadline exceeded");
}

TEST_F(RegistryAdmHandlerTest, EmptyTaskIDIsServed) {
  Outcome o = callDirect(*server, "delete", ctx::Context::Background(), "");
  EXPECT_EQ(o.code, 0u);
  EXPECT_EQ(o.taskID, "");
  // The key has to be present with an empty value. Were it left out, indexing the parsed object
  // would give null, which does not equal an empty string.
  EXPECT_EQ(parse(sink->Lines()[0])["task_id"], "");
}

// Each bounded field at its bound is served; one byte (or entry) past it is refused before any
// work: code 13, a message naming the field and its bound, the operation not called, and one
// Error record whose "task_id" stays within the bound.
TEST_F(RegistryAdmHandlerTest, RequestFieldsPastTheirBoundsAreRefusedBeforeAnyWork) {
  using Fill = std::function<void(CreateRegistriesIntegrationTask&)>;
  // Builds a filler that adds n ids of len bytes each. The sizes are captured by value because the
  // filler is stored in the case table and runs long after this call has returned.
  auto ids = [](size_t n, size_t len) {
    return [n, len](CreateRegistriesIntegrationTask& t) {
      for (size_t i = 0; i < n; ++i) t.add_registry_ids(std::string(len, 'r'));
    };
  };
  // 255 ids of 255 bytes and one of 256 bytes, with their 255 commas, join to 65536 bytes.
  auto joined = [](size_t longIDs) {
    // The first longIDs ids get 256 bytes and the rest 255, 256 ids in all. joined(1) lands
    // exactly on the bound; joined(2) has one byte more, 2*256 + 254*255 + 255 commas = 65537.
    // Each single id and the count stay within their own limits, so only the joined size can be
    // refused.
    return [longIDs](CreateRegistriesIntegrationTask& t) {
      for (size_t i = 0; i < 256; ++i) t.add_registry_ids(std::string(i < longIDs ? 256 : 255, 'r'));
    };
  };
  // atBound has to be accepted and pastBound refused. wantInMessage is the whole text after
  // "invalid request: ", since the comparison below is for equality.
  struct Case {
    const char* name;
    Fill atBound, pastBound;
    std::string wantInMessage;
  };
  // Each pastBound breaks a single rule, so the message shows which check fired. For example, 1025
  // ids of one byte join to 1025 + 1024 = 2049 bytes, far below the joined limit, and leave the
  // entry count as the only cause.
  const Case cases[] = {
      {"task_id", [](auto& t) { t.set_task_id(std::string(256, 't')); },
       [](auto& t) { t.set_task_id(std::string(257, 't')); }, "task_id has 257 bytes, more than the 256 allowed"},
      {"token_id", [](auto& t) { t.set_token_id(std::string(256, 'i')); },
       [](auto& t) { t.set_token_id(std::string(257, 'i')); }, "token_id has 257 bytes, more than the 256 allowed"},
      {"token_value", [](auto& t) { t.set_token_value(std::string(65536, 'v')); },
       [](auto& t) { t.set_token_value(std::string(65537, 'v')); },
       "token_value has 65537 bytes, more than the 65536 allowed"},
      {"registry id count", ids(1024, 1), ids(1025, 1), "registry_ids has 1025 entries, more than the 1024 allowed"},
      {"registry id length", ids(1, 256), ids(1, 257), "registry_ids[0] has 257 bytes, more than the 256 allowed"},
      {"registry ids joined", joined(1), joined(2),
       "registry_ids joined have 65537 bytes, more than the 65536 allowed"},
      {"comma in an id", [](auto& t) { t.add_registry_ids("a"); },
       [](auto& t) {
         // A valid id goes first so that the offending one has index 1, which shows that the
         // message gives the zero-based position of the bad entry and not simply the first.
         t.add_registry_ids("a");
         t.add_registry_ids("b,c");
       },
       "registry_ids[1] contains \",\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Delete has no token or registry fields, so it is left out here and gets its own check of the
    // task id after the loop.
    for (const char* method : {"create", "update"}) {
      SCOPED_TRACE(method);
      const bool create = std::string(method) == "create";
      // Runs one filler through the method under test. The fillers are written for the create
      // message; for update the filled message is serialised and parsed again as the update type,
      // so one case table serves both.
      auto call = [&](const Fill& fill) {
        CreateRegistriesIntegrationTask t;
        fill(t);
        if (create) {
          auto r = server->CreateRegistriesIntegration(ctx::Context::Background(), t);
          return Outcome{r->task_id(), r->code(), r->message()};
        }
        UpdateRegistriesIntegrationTask u;
        u.ParseFromString(t.SerializeAsString());  // the same fields and numbers
        auto r = server->UpdateRegistriesIntegration(ctx::Context::Background(), u);
        return Outcome{r->task_id(), r->code(), r->message()};
      };
      sink->Clear();
      fake->calls = 0;
      Outcome ok = call(c.atBound);
      // The message is streamed so that an unexpected refusal says which field it objected to.
      EXPECT_EQ(ok.code, 0u) << ok.message;
      EXPECT_EQ(fake->calls, 1);

      sink->Clear();
      fake->calls = 0;
      Outcome refused = call(c.pastBound);
      const std::string failure = create ? "failed to integrate registries" : "failed to update registries integration";
      EXPECT_EQ(refused.code, 13u);
      EXPECT_EQ(refused.message, failure + ": invalid request: " + c.wantInMessage);
      EXPECT_EQ(fake->calls, 0);
      // A single record means that the refusal comes before the entry record: no "got ... request"
      // line is written for an invalid request, only the Error.
      ASSERT_EQ(sink->Lines().size(), 1u);
      auto rec = parse(sink->Lines()[0]);
      EXPECT_EQ(rec["level"], "error");
      EXPECT_EQ(rec["msg"], failure);
      // Matters in the task_id case, where the request carries 257 bytes: the log must not repeat
      // an oversized id in full.
      EXPECT_LE(rec["task_id"].get<std::string>().size(), kMaxTaskIDBytes);
    }
  }

  // Delete carries only a task id; one past the bound that ends in a two-byte character is cut
  // before that character in the record, never inside it.
  fake->calls = 0;
  // 256 is the largest id accepted and 257 the smallest refused, so the two rounds sit on either
  // side of the bound.
  for (size_t size : {256, 257}) {
    sink->Clear();
    DeleteRegistriesIntegrationTask t;
    // The last character takes two bytes. At size 257 there are 255 letters before it, so a plain
    // cut at 256 bytes would keep half of it and leave invalid UTF-8 in the record; the cut
    // therefore has to fall back to 255 bytes.
    t.set_task_id(std::string(size - 2, 'd') + "\xc3\xa9");
    auto r = server->DeleteRegistriesIntegration(ctx::Context::Background(), t);
    // The response echoes the id in full even when it is refused; only the logged copy is
    // shortened.
    EXPECT_EQ(r->task_id(), t.task_id());
    ASSERT_EQ(sink->Lines().size(), 1u);  // the entry record, or the refusal
    auto rec = parse(sink->Lines()[0]);
    if (size == 256) {
      EXPECT_EQ(r->code(), 0u);
      EXPECT_EQ(rec["task_id"], t.task_id());
    } else {
      EXPECT_EQ(r->code(), 13u);
      EXPECT_EQ(r->message(),
                "failed to delete registries integration: invalid request: task_id has 257 bytes, more than the 256 "
                "allowed");
      EXPECT_EQ(rec["task_id"], std::string(255, 'd'));
    }
  }
  // One call for the two rounds: the 256-byte id reached the operation and the 257-byte one did
  // not.
  EXPECT_EQ(fake->calls, 1);
}

// ---- through gRPC -----------------------------------------------------------------------------

// Wraps the real handlers; lets a test hold a call before the handler runs.
class GatedServer : public QVRegistryAdmServer {
 public:
  explicit GatedServer(std::shared_ptr<RegistryAdmServer> inner) : inner_(std::move(inner)) {}
  // Runs on the thread that serves the call, with the call's own context, ahead of the real
  // handler. The default does nothing, so tests that leave it alone see plain forwarding. Set it
  // before the first call.
  std::function<void(const ctx::Context&)> before = [](const ctx::Context&) {};
  std::mutex mu;
  // Keeps what the handler answered when the client cannot see it: after a cancel the client gets
  // only a status. Only create fills it in.
  std::optional<Outcome> lastOutcome;  // guarded by mu

  errors::Result<qvclusteradm::CreateRegistriesIntegrationResponse> CreateRegistriesIntegration(
      const ctx::Context& c, const CreateRegistriesIntegrationTask& r) override {
    // Called without holding mu, so a call held here does not stop a test from locking mu to look
    // at lastOutcome.
    before(c);
    auto resp = inner_->CreateRegistriesIntegration(c, r);
    // Taken only once the inner handler has returned; holding it for longer would block the test's
    // polling for as long as the operation runs.
    std::lock_guard<std::mutex> l(mu);
    lastOutcome = Outcome{resp->task_id(), resp->code(), resp->message()};
    return resp;
  }
  errors::Result<qvclusteradm::UpdateRegistriesIntegrationResponse> UpdateRegistriesIntegration(
      const ctx::Context& c, const UpdateRegistriesIntegrationTask& r) override {
    before(c);
    return inner_->UpdateRegistriesIntegration(c, r);
  }
  errors::Result<qvclusteradm::DeleteRegistriesIntegrationResponse> DeleteRegistriesIntegration(
      const ctx::Context& c, const DeleteRegistriesIntegrationTask& r) override {
    before(c);
    return inner_->DeleteRegistriesIntegration(c, r);
  }

 private:
  std::shared_ptr<RegistryAdmServer> inner_;
};

// Puts the handlers of the base fixture behind a real server, with GatedServer in between, and
// gives tests a client stub. The fake and the sink are still those of the base, so a test can
// check both ends of a call.
class RegistryAdmGRPCTest : public RegistryAdmHandlerTest {
 protected:
  void SetUp() override {
    gated = std::make_shared<GatedServer>(server);
    srv = grpcutil::NewInsecureServer();
    // All services are registered before Serve() starts on its thread, so no call can arrive at a
    // server that is only partly set up.
    grpcutil::RegisterReflection(*srv);
    metrics = metrics::Metrics::New({"test", "none"});
    RegisterQVRegistryAdmServer(*srv, gated, metrics);
    // Port 0 lets the system choose a free port, so tests running at the same time do not collide.
    // The client must therefore take the real port from listener->Addr().
    auto l = grpcutil::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.error().message();
    listener = std::move(*l);
    // Serve() occupies its thread while the server runs, so it gets one of its own. A client need
    // not wait for it to begin: the socket is already listening.
    serving = std::jthread([this] { serveErr = srv->Serve(*listener); });
    channel = ::grpc::CreateChannel(listener->Addr(), ::grpc::InsecureChannelCredentials());
    stub = qvregistryadm::QVRegistryAdm::NewStub(channel);
  }
  void TearDown() override {
    // Stop comes before the join, as it is what makes Serve() return; the other way round the join
    // would wait forever. Some tests have already stopped the server themselves, so Stop() is also
    // called on a stopped server here.
    srv->Stop();
    serving.join();
  }
  // Keeps a test from hanging when no answer comes. Tests that hold a call on purpose pass a value
  // longer than their own waits, so that the deadline does not end the call first.
  static void deadline(::grpc::ClientContext& c, int seconds = 10) {
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
  }

  std::shared_ptr<GatedServer> gated;
  std::shared_ptr<metrics::Metrics> metrics;
  std::shared_ptr<grpcutil::Server> srv;
  std::unique_ptr<grpcutil::Listener> listener;
  errors::Error serveErr;
  // Declared after srv and listener, so it is destroyed, and thereby joined, before the objects
  // its thread uses.
  std::jthread serving;
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<qvregistryadm::QVRegistryAdm::Stub> stub;
};

// The gRPC status and the outcome of the operation are separate: a failed operation still gives
// status OK, with code 13 and the error text in the response. Clients have to look at both.
TEST_F(RegistryAdmGRPCTest, EachMethodAnswersInTheResponseWithStatusOK) {
  fake->act = [](const ctx::Context&, const log::Logger&) { return errors::Error(); };
  {
    ::grpc::ClientContext c;
    deadline(c);
    CreateRegistriesIntegrationTask req;
    req.set_task_id("c-1");
    req.set_token_id("tok-id");
    req.set_token_value("secret");
    req.add_registry_ids("r1");
    req.add_registry_ids("r2");
    qvclusteradm::CreateRegistriesIntegrationResponse resp;
    auto st = stub->CreateRegistriesIntegration(&c, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.task_id(), "c-1");
    EXPECT_EQ(resp.code(), 0u);
    EXPECT_EQ(resp.message(), "registries integration created");
    // Shows that the token and the ids arrive at the operation unchanged. Reading lastCreate
    // without the fake's lock is in order here because the response has already come back.
    EXPECT_EQ(fake->lastCreate.token_value(), "secret");
    EXPECT_EQ(fake->lastCreate.registry_ids_size(), 2);
  }
  fake->act = [](const ctx::Context&, const log::Logger&) { return errors::New("E"); };
  {
    ::grpc::ClientContext c;
    deadline(c);
    UpdateRegistriesIntegrationTask req;
    req.set_task_id("u-1");  // no registry ids: an empty list, not an error
    qvclusteradm::UpdateRegistriesIntegrationResponse resp;
    auto st = stub->UpdateRegistriesIntegration(&c, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.task_id(), "u-1");
    EXPECT_EQ(resp.code(), 13u);
    EXPECT_EQ(resp.message(), "failed to update registries integration: E");
    EXPECT_EQ(fake->lastUpdate.registry_ids_size(), 0);
  }
  {
    ::grpc::ClientContext c;
    deadline(c);
    // Sent without setting a field: over the wire, too, a missing task id is served and echoed as
    // empty.
    DeleteRegistriesIntegrationTask req;
    qvclusteradm::DeleteRegistriesIntegrationResponse resp;
    auto st = stub->DeleteRegistriesIntegration(&c, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.task_id(), "");
    EXPECT_EQ(resp.code(), 13u);
    EXPECT_EQ(resp.message(), "failed to delete registries integration: E");
  }
}

// Each call is counted once, by method and by its outcome code: the response's code for a
// handled call, the status for one cut off.
TEST_F(RegistryAdmGRPCTest, MetricsCountEachCallByMethodAndOutcome) {
  fake->act = [](const ctx::Context&, const log::Logger&) { return errors::Error(); };
  // Two calls, so that the expected 2 tells a running count from a value that is merely set to 1.
  for (int i = 0; i < 2; ++i) {
    ::grpc::ClientContext c;
    deadline(c);
    qvclusteradm::CreateRegistriesIntegrationResponse resp;
    ASSERT_TRUE(stub->CreateRegistriesIntegration(&c, CreateRegistriesIntegrationTask(), &resp).ok());
  }
  fake->act = [](const ctx::Context&, const log::Logger&) { return errors::New("E"); };
  {
    ::grpc::ClientContext c;
    deadline(c);
    qvclusteradm::DeleteRegistriesIntegrationResponse resp;
    ASSERT_TRUE(stub->DeleteRegistriesIntegration(&c, DeleteRegistriesIntegrationTask(), &resp).ok());
    EXPECT_EQ(resp.code(), 13u);
  }
  // Holds back the cancel until the operation is running. A cancel sent earlier could end the call
  // before the server had handled it, and the count would then depend on timing.
  std::latch entered(1);
  fake->act = [&](const ctx::Context& c, const log::Logger&) {
    entered.count_down();
    // Returns when the context is cancelled; the 20 seconds only limit the wait if the cancel
    // never arrives.
    c.WaitFor(std::chrono::seconds(20));
    return c.Err();
  };
  {
    ::grpc::ClientContext c;
    // Longer than the operation's 20-second wait, so the call cannot end by its deadline, which
    // would give a different status from the one expected below.
    deadline(c, 30);
    qvclusteradm::UpdateRegistriesIntegrationResponse resp;
    // Declared after the client context, so it is joined before that context is destroyed and
    // TryCancel() cannot touch a dead object.
    std::jthread canceller([&] {
      entered.wait();
      c.TryCancel();
    });
    EXPECT_EQ(stub->UpdateRegistriesIntegration(&c, UpdateRegistriesIntegrationTask(), &resp).error_code(),
              ::grpc::StatusCode::CANCELLED);
  }
  // The client's cancel ends its call at once; the server learns of it a moment later.
  const std::string total = "qv_registry_adm_rpc_requests_total";
  // The label spells the code "Canceled" with one l, unlike the C++ constant CANCELLED; the lookup
  // has to match the label as rendered.
  const std::map<std::string, std::string> cancelled = {{"method", "UpdateRegistriesIntegration"}, {"code", "Canceled"}};
  testwait::Eventually([&] { return testinfra::ParsePromText(metrics->Render()).value(total, cancelled) > 0; },
                       std::chrono::seconds(5));
  // Rendered again after the wait, so that all the checks below read one and the same snapshot. A
  // parse error is tested first, since otherwise it would show up as missing values.
  const auto t = testinfra::ParsePromText(metrics->Render());
  ASSERT_EQ(t.error, "");
  // Expected tally: two creates as OK, one delete as Internal although its gRPC status was OK, and
  // one update as Canceled.
  EXPECT_EQ(t.value(total, {{"method", "CreateRegistriesIntegration"}, {"code", "OK"}}), 2) << metrics->Render();
  EXPECT_EQ(t.value(total, {{"method", "DeleteRegistriesIntegration"}, {"code", "Internal"}}), 1);
  EXPECT_EQ(t.value(total, cancelled), 1);
  EXPECT_EQ(t.value("qv_registry_adm_rpc_duration_seconds_count", {{"method", "CreateRegistriesIntegration"}}), 2);
  // Adds up the counter over all label sets. 2 + 1 + 1 = 4 leaves no room for a call that was also
  // counted under some other method or code, which the lookups above would miss.
  double all = 0;
  for (const auto& smp : t.samples) {
    if (smp.name == total) all += smp.value;
  }
  EXPECT_EQ(all, 4);
}

TEST_F(RegistryAdmGRPCTest, UnknownMethodIsUnimplemented) {
  ::grpc::GenericStub generic(channel);
  ::grpc::ClientContext c;
  deadline(c);
  ::grpc::Slice empty("");
  ::grpc::ByteBuffer req(&empty, 1), resp;
  // The callback runs on a thread of the gRPC library, so the status is handed over under this
  // mutex with the done flag.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ::grpc::Status status;
  ::grpc::StubOptions opts;
  // The generated stub has no such method, so the call is made by its path. The service name is a
  // registered one and only the method is unknown.
  generic.UnaryCall(&c, "/qvregistryadm.QVRegistryAdm/RemoveEverything", opts, &req, &resp, [&](::grpc::Status s) {
    std::lock_guard<std::mutex> l(mu);
    status = s;
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(mu);
  // Waiting on the flag and not on the bare notification also covers a callback that ran before
  // this thread got here.
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return done; }));
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(fake->calls, 0);
}

TEST_F(RegistryAdmGRPCTest, ClientCancelReachesTheOperationContext) {
  // Counted down inside the operation, so that the cancel is sure to hit a call in progress and
  // not one still on its way.
  std::latch entered(1);
  std::atomic<bool> sawCancel{false};
  std::atomic<bool> hadDeadline{false};
  fake->act = [&](const ctx::Context& c, const log::Logger&) {
    // Stored before the latch is counted down, while the call is certainly still alive. It shows
    // that the client's deadline reached the context along with the cancellation.
    hadDeadline = c.Deadline().has_value();
    entered.count_down();
    c.WaitFor(std::chrono::seconds(20));
    // Tells a cancellation from an expired deadline: both end the wait, but only the first may set
    // the flag.
    sawCancel = errors::Is(c.Err(), ctx::ErrCanceled());
    return c.Err();
  };
  ::grpc::ClientContext c;
  deadline(c, 30);
  CreateRegistriesIntegrationTask req;
  qvclusteradm::CreateRegistriesIntegrationResponse resp;
  std::jthread canceller([&] {
    entered.wait();
    c.TryCancel();
  });
  auto st = stub->CreateRegistriesIntegration(&c, req, &resp);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::CANCELLED);
  canceller.join();
  // The operation ends on the cancellation, well before its 20-second wait.
  testwait::Eventually([&] { return fake->calls == 0 || sawCancel; }, std::chrono::seconds(10));
  // The client's call returns without waiting for the handler, so the flag may be set a little
  // later. The poll above gives it time, and also keeps the operation from outliving the locals it
  // captures by reference.
  EXPECT_TRUE(sawCancel);
  EXPECT_TRUE(hadDeadline);
}

TEST_F(RegistryAdmGRPCTest, DeadlineTravelsIntoTheContext) {
  // Written on the handler's thread and read after the response has arrived. It stays empty if the
  // context has no deadline, hence the has_value() check before it is used.
  std::optional<ctx::Duration> remaining;
  fake->act = [&](const ctx::Context& c, const log::Logger&) {
    remaining = c.Remaining();
    return errors::Error();
  };
  ::grpc::ClientContext c;
  deadline(c, 5);
  CreateRegistriesIntegrationTask req;
  qvclusteradm::CreateRegistriesIntegrationResponse resp;
  ASSERT_TRUE(stub->CreateRegistriesIntegration(&c, req, &resp).ok());
  ASSERT_TRUE(remaining.has_value());
  // Out of 5 seconds up to 2 may be lost on a slow machine before this fails. The upper bound is
  // exact, because the time left can only shrink on the way.
  EXPECT_GT(*remaining, std::chrono::seconds(3));
  EXPECT_LE(*remaining, std::chrono::seconds(5));
}

// The receive limit leaves room for a request with every field at its bound; a larger message
// never reaches the handler.
TEST_F(RegistryAdmGRPCTest, ReceiveLimitFitsTheFieldBoundsAndRefusesLargerMessages) {
  CreateRegistriesIntegrationTask req;
  req.set_task_id(std::string(kMaxTaskIDBytes, 't'));
  req.set_token_id(std::string(kMaxTokenIDBytes, 'i'));
  req.set_token_value(std::string(kMaxTokenValueBytes, 'v'));
  // Together with the next line this gives the largest joined list allowed: 255*255 + 256 + 255
  // commas = 65536 bytes. Every field the handler checks is now at its limit.
  for (int i = 0; i < 255; ++i) req.add_registry_ids(std::string(255, 'r'));
  req.add_registry_ids(std::string(256, 'r'));
  {
    ::grpc::ClientContext c;
    deadline(c);
    qvclusteradm::CreateRegistriesIntegrationResponse resp;
    auto st = stub->CreateRegistriesIntegration(&c, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.code(), 0u) << resp.message();
  }
  req.set_master_ip(std::string(kMaxRequestBytes, 'm'));  // an unread field makes it too large
  ::grpc::ClientContext c;
  deadline(c);
  qvclusteradm::CreateRegistriesIntegrationResponse resp;
  // Refused by the transport, so the answer is a gRPC status and not a response with code 13 as
  // for a field past its bound.
  EXPECT_EQ(stub->CreateRegistriesIntegration(&c, req, &resp).error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
  // Only the first request was counted; the larger one did not get as far as the operation.
  EXPECT_EQ(fake->calls, 1);
}

// A burst larger than the pool's threads and queue: the excess is answered RESOURCE_EXHAUSTED at
// once, while the admitted calls wait and then complete; each outcome is counted.
TEST_F(RegistryAdmGRPCTest, BurstBeyondTheQueueBoundIsRefusedWhileAdmittedCallsComplete) {
  // The number of calls the pool can hold at once: those running on its threads plus those waiting
  // in the queue. It is computed from the pool's constants, so the test follows when they change.
  constexpr int kAdmitted = int(grpcutil::CallPool::kDefaultMaxThreads + grpcutil::CallPool::kDefaultMaxQueued);
  constexpr int kExcess = 12;
  std::latch release(1);
  // Each running call blocks here and keeps its thread, so nothing drains from the queue and the
  // number of refusals is exactly the excess.
  fake->act = [&](const ctx::Context&, const log::Logger&) {
    release.wait();
    return errors::Error();
  };
  // The asynchronous call writes into these until its callback has run, so they must neither move
  // nor die before that. Each is allocated on its own, because a growing vector would otherwise
  // relocate them.
  struct Call {
    ::grpc::ClientContext ctx;
    qvclusteradm::CreateRegistriesIntegrationResponse resp;
    ::grpc::Status status;
  };
  std::vector<std::unique_ptr<Call>> calls;
  std::atomic<int> refused{0}, done{0};
  CreateRegistriesIntegrationTask req;
  req.set_task_id("burst");
  for (int i = 0; i < kAdmitted + kExcess; ++i) {
    auto& call = *calls.emplace_back(std::make_unique<Call>());
    // Longer than the two 20-second waits below together, so an admitted call does not expire
    // while it is held.
    deadline(call.ctx, 60);
    stub->async()->CreateRegistriesIntegration(&call.ctx, &req, &call.resp, [&](::grpc::Status st) {
      // done is raised last, after the status has been stored. Once the main thread sees the full
      // count, it may therefore read each status without a lock.
      if (st.error_code() == ::grpc::StatusCode::RESOURCE_EXHAUSTED) ++refused;
      call.status = std::move(st);
      ++done;
    });
  }
  // The refusals come while every admitted call is still held.
  testwait::Eventually([&] { return refused == kExcess; }, std::chrono::seconds(20));
  EXPECT_EQ(refused.load(), kExcess);
  EXPECT_EQ(done.load(), kExcess);
  // A latch stays open once it has reached zero, so queued calls that start only later pass
  // through it without waiting.
  release.count_down();
  testwait::Eventually([&] { return done == kAdmitted + kExcess; }, std::chrono::seconds(20));
  ASSERT_EQ(done.load(), kAdmitted + kExcess);
  int completed = 0;
  for (const auto& call : calls) {
    // Both are needed: an ok status alone would also count a call whose operation had failed.
    if (call->status.ok() && call->resp.code() == 0u) ++completed;
  }
  EXPECT_EQ(completed, kAdmitted);
  // Equal to the admitted number, so no refused call got through to the operation.
  EXPECT_EQ(fake->calls, kAdmitted);
  const auto t = testinfra::ParsePromText(metrics->Render());
  const std::string total = "qv_registry_adm_rpc_requests_total";
  // A call refused by the pool has no response to take a code from, so it is counted by its
  // status.
  EXPECT_EQ(t.value(total, {{"method", "CreateRegistriesIntegration"}, {"code", "ResourceExhausted"}}), kExcess);
  EXPECT_EQ(t.value(total, {{"method", "CreateRegistriesIntegration"}, {"code", "OK"}}), kAdmitted);
}

TEST_F(RegistryAdmGRPCTest, CallCancelledBeforeTheHandlerGetsCode1AndNoOperation) {
  // Hold the call until the client has cancelled it, then let the real handler run.
  std::latch held(1);
  // First tells the client that the call has arrived, then waits until the cancel has reached the
  // server. The real handler thus starts with a context that is already cancelled, the same case
  // as in the direct test but produced by a real client.
  gated->before = [&](const ctx::Context& c) {
    held.count_down();
    c.WaitFor(std::chrono::seconds(20));
  };
  ::grpc::ClientContext c;
  deadline(c, 30);
  CreateRegistriesIntegrationTask req;
  req.set_task_id("late");
  qvclusteradm::CreateRegistriesIntegrationResponse resp;
  std::jthread canceller([&] {
    held.wait();
    c.TryCancel();
  });
  // All the client learns is its own cancel; the handler's answer is dropped. That is why the
  // checks below use the log and gated->lastOutcome.
  EXPECT_EQ(stub->CreateRegistriesIntegration(&c, req, &resp).error_code(), ::grpc::StatusCode::CANCELLED);
  // The handler writes this record before it returns, and lastOutcome is stored only after that,
  // so a second wait has to follow.
  ASSERT_TRUE(sink->WaitFor("client cancelled request", std::chrono::seconds(20)));
  testwait::Eventually(
      [&] {
        std::lock_guard<std::mutex> l(gated->mu);
        return gated->lastOutcome.has_value();
      },
      std::chrono::seconds(10));
  // The poll let go of the lock each time round; it is taken again and kept while the fields are
  // compared.
  std::lock_guard<std::mutex> l(gated->mu);
  ASSERT_TRUE(gated->lastOutcome.has_value());
  EXPECT_EQ(gated->lastOutcome->code, 1u);
  EXPECT_EQ(gated->lastOutcome->message, "client cancelled request");
  EXPECT_EQ(gated->lastOutcome->taskID, "late");
  EXPECT_EQ(fake->calls, 0);
}

TEST_F(RegistryAdmGRPCTest, GracefulStopDeliversTheResponseOfACallInProgress) {
  // entered reports that the operation has begun, and release lets it finish. Between the two, the
  // call is certain to be in progress.
  std::latch entered(1), release(1);
  fake->act = [&](const ctx::Context&, const log::Logger&) {
    entered.count_down();
    release.wait();
    return errors::Error();
  };
  std::atomic<bool> stopped{false};
  std::jthread client([&] {
    ::grpc::ClientContext c;
    deadline(c, 30);
    DeleteRegistriesIntegrationTask req;
    req.set_task_id("g");
    qvclusteradm::DeleteRegistriesIntegrationResponse resp;
    auto st = stub->DeleteRegistriesIntegration(&c, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.code(), 0u);
    EXPECT_EQ(resp.message(), "registries integration deleted");
  });
  // Without this wait the stop could begin before the call had arrived, find nothing to wait for
  // and turn the client away.
  entered.wait();
  std::jthread stopper([&] {
    srv->GracefulStop();
    stopped = true;
  });
  // The stop waits for the call in progress. (Whether the client reads its answer before the stop
  // returns is a race of the client's thread, not a property of the server.)
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The pause gives a stop that does not wait the time to return and be noticed. A slow machine
  // cannot make this check fail, because a stop that starts late leaves the flag false too.
  EXPECT_FALSE(stopped);
  // Has to come before the joins: the stop waits for the operation, and the operation waits for
  // this latch.
  release.count_down();
  stopper.join();
  client.join();
  EXPECT_TRUE(stopped);
}

TEST_F(RegistryAdmGRPCTest, ForcedStopCancelsTheCallWithoutWaitingForItsHandler) {
  std::latch entered(1), release(1);
  std::atomic<bool> cancelledAtEnd{false};
  fake->act = [&](const ctx::Context& c, const log::Logger&) {
    entered.count_down();
    release.wait();  // ignores the context on purpose
    // Read only after the release, which comes after Stop() has returned, so by then the context
    // must show the cancellation.
    cancelledAtEnd = c.Cancelled();
    return errors::Error();
  };
  std::jthread client([&] {
    ::grpc::ClientContext c;
    deadline(c, 30);
    CreateRegistriesIntegrationTask req;
    qvclusteradm::CreateRegistriesIntegrationResponse resp;
    auto st = stub->CreateRegistriesIntegration(&c, req, &resp);
    EXPECT_FALSE(st.ok());  // no response
  });
  entered.wait();
  // A graceful stop is already waiting on the blocked handler when Stop() is called, so the test
  // also covers a forced stop that cuts a graceful one short.
  std::jthread stopper([&] { srv->GracefulStop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the graceful stop begin waiting
  srv->Stop();
  stopper.join();  // returns although the handler is still blocked
  client.join();
  // Opened only after both joins. Had either the stop or the client waited for the handler, the
  // test would have hung before reaching this line.
  release.count_down();
  // Also keeps the test alive until the operation has made its last use of the latches and the
  // flag, which it captures by reference.
  testwait::Eventually([&] { return bool(cancelledAtEnd); }, std::chrono::seconds(5));
  EXPECT_TRUE(cancelledAtEnd);
}

// Reflection lists the service and resolves both protocol files, in both protocol versions.
template <class Stub, class Req, class Resp>
void checkReflection(std::shared_ptr<::grpc::Channel> ch) {
  // A template because the two protocol versions have separate generated types with the same field
  // names, so the same questions can be put to either.
  auto stub = Stub::NewStub(ch);
  ::grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto stream = stub->ServerReflectionInfo(&c);
  // Sends one question and reads its one answer. All questions share a single stream, so write and
  // read must stay paired; a skipped read would shift each later answer by one.
  auto ask = [&](auto fill) {
    Req req;
    fill(req);
    Resp resp;
    EXPECT_TRUE(stream->Write(req));
    EXPECT_TRUE(stream->Read(&resp));
    return resp;
  };
  // The descriptors arrive as serialised bytes. Each is parsed and reduced to its file name, in
  // the order received, since the comparisons below depend on that order.
  auto files = [](const Resp& r) {
    std::vector<std::string> names;
    for (const auto& b : r.file_descriptor_response().file_descriptor_proto()) {
      google::protobuf::FileDescriptorProto fd;
      EXPECT_TRUE(fd.ParseFromString(b));
      names.push_back(fd.name());
    }
    return names;
  };

  auto list = ask([](Req& r) { r.set_list_services(""); });
  std::vector<std::string> services;
  for (const auto& s : list.list_services_response().service()) services.push_back(s.name());
  // Compares whole vectors, so an extra service or a different order fails as well. The names are
  // expected in alphabetical order.
  EXPECT_EQ(services, (std::vector<std::string>{"grpc.reflection.v1.ServerReflection",
                                                "grpc.reflection.v1alpha.ServerReflection",
                                                "qvregistryadm.QVRegistryAdm"}));

  auto byName = ask([](Req& r) { r.set_file_by_filename("pkg/qvregistryadm/qv_registry_adm.proto"); });
  // The file asked for comes first, followed by the one it imports, so a client can build the
  // descriptors from a single answer.
  EXPECT_EQ(files(byName), (std::vector<std::string>{"pkg/qvregistryadm/qv_registry_adm.proto",
                                                     "pkg/qvclusteradm/qv_cluster_adm.proto"}));
  auto bySymbol = ask([](Req& r) { r.set_file_containing_symbol("qvregistryadm.QVRegistryAdm"); });
  EXPECT_EQ(files(bySymbol).at(0), "pkg/qvregistryadm/qv_registry_adm.proto");
  auto byMessage = ask([](Req& r) { r.set_file_containing_symbol("qvclusteradm.DeleteRegistriesIntegrationTask"); });
  // A message defined in the imported file leads to that file alone: it is not answered with the
  // file that imports it.
  EXPECT_EQ(files(byMessage), (std::vector<std::string>{"pkg/qvclusteradm/qv_cluster_adm.proto"}));
  auto missing = ask([](Req& r) { r.set_file_by_filename("no/such.proto"); });
  // An unknown name is answered inside the stream with an error response. The stream itself goes
  // on and still finishes with an ok status.
  EXPECT_EQ(missing.error_response().error_code(), static_cast<int>(::grpc::StatusCode::NOT_FOUND));
  // Tells the server that no more questions will come, so that it can end the stream; Finish()
  // waits for that end.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(RegistryAdmGRPCTest, ReflectionV1AndV1Alpha) {
  namespace v1 = ::grpc::reflection::v1;
  namespace v1alpha = ::grpc::reflection::v1alpha;
  checkReflection<v1::ServerReflection, v1::ServerReflectionRequest, v1::ServerReflectionResponse>(channel);
  checkReflection<v1alpha::ServerReflection, v1alpha::ServerReflectionRequest, v1alpha::ServerReflectionResponse>(
      channel);
}


// Callers by name under mutual TLS: certificates of one CA, allowed by a DNS name, by the common
// name, or not at all.
class CallerPolicyTest : public RegistryAdmHandlerTest {
 protected:
  // The order matters: the CA's files must exist before it is loaded, the client certificates are
  // signed with it, and the server is built and fully registered before its thread starts.
  void SetUp() override {
    dir = grpcutil::testing::MakeTempDir("qv-rpc-callers");
    certs = grpcutil::testing::TestCerts::Generate(dir);
    ASSERT_EQ(certs.error, "");
    auto ca = testinfra::CertAuthority::Load(certs.caCert, certs.caKey);
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    // The common name is not on the allowed list, so this certificate can get in only by its DNS
    // name.
    issue(*ca, "byDNS", "qv-ops-console", {"qv-allowed.example.org"});
    // Signed by the same CA, so the TLS handshake succeeds and the refusal can come only from the
    // caller policy. One of its names continues an allowed name with a further label, which a
    // prefix comparison would let through.
    issue(*ca, "refused", "qv-intruder", {"qv-intruder.example.org", "qv-allowed.example.org.evil"});

    auto built = grpcutil::NewMTLSServer({certs.caCert, certs.serverCert, certs.serverKey});
    ASSERT_TRUE(built.ok()) << built.error().message();
    srv = *built;
    grpcutil::RegisterReflection(*srv);
    metrics = metrics::Metrics::New({"test", "none"});
    // "qv-test-client" is the common name of the fixture's own client certificate.
    RegisterQVRegistryAdmServer(*srv, server, metrics,
                                CallerPolicy{{"qv-allowed.example.org", "qv-test-client"},
                                             testlog::NewLogger({sink}, false)});
    srv->EnableHealthService();
    auto l = grpcutil::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.error().message();
    listener = std::move(*l);
    serving = std::jthread([this] { serveErr = srv->Serve(*listener); });
  }
  void TearDown() override {
    // Both steps are conditional because an assertion that fails in SetUp() leaves it early, with
    // no server built or no thread started, and TearDown() still runs.
    if (srv) srv->Stop();
    if (serving.joinable()) serving.join();
    grpcutil::testing::RemoveAll(dir);
  }

  // Writes name.crt and name.key into the test directory, where channelAs(name) looks for them. It
  // returns void because gtest's ASSERT macros need that; a failed one leaves this function but
  // not SetUp().
  void issue(const testinfra::CertAuthority& ca, const std::string& name, const std::string& cn,
             std::vector<std::string> dns) {
    testinfra::CertSpec spec;
    spec.common_name = cn;
    spec.dns_names = std::move(dns);
    spec.client = true;
    auto pair = ca.Issue(spec);
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    // WriteFiles() returns an error value that converts to true when something went wrong, hence
    // ASSERT_FALSE.
    ASSERT_FALSE(pair->WriteFiles(dir + "/" + name + ".crt", dir + "/" + name + ".key"));
  }

  // Presents the given certificate to the server and accepts only a server certificate from the
  // test CA. Each caller identity needs its own channel, because the certificate is fixed when the
  // credentials are made.
  std::shared_ptr<::grpc::Channel> channelAs(const std::string& cert, const std::string& key) {
    ::grpc::SslCredentialsOptions o;
    o.pem_root_certs = grpcutil::testing::ReadFile(certs.caCert);
    o.pem_cert_chain = grpcutil::testing::ReadFile(cert);
    o.pem_private_key = grpcutil::testing::ReadFile(key);
    return ::grpc::CreateChannel(listener->Addr(), ::grpc::SslCredentials(o));
  }
  std::shared_ptr<::grpc::Channel> channelAs(const std::string& name) {
    return channelAs(dir + "/" + name + ".crt", dir + "/" + name + ".key");
  }

  // Returns the gRPC status, not the response code: a caller turned away by the policy has only a
  // status, and resp means something only when that status is ok.
  static ::grpc::Status create(const std::shared_ptr<::grpc::Channel>& ch, const std::string& taskID,
                               qvclusteradm::CreateRegistriesIntegrationResponse* resp) {
    ::grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    CreateRegistriesIntegrationTask req;
    req.set_task_id(taskID);
    return qvregistryadm::QVRegistryAdm::NewStub(ch)->CreateRegistriesIntegration(&c, req, resp);
  }

  // Asks for the health of the registry service by its full name, so the answer depends on that
  // service being known to the health service and not just on the server being up.
  static ::grpc::health::v1::HealthCheckResponse::ServingStatus health(const std::shared_ptr<::grpc::Channel>& ch) {
    ::grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ::grpc::health::v1::HealthCheckRequest req;
    req.set_service("qvregistryadm.QVRegistryAdm");
    ::grpc::health::v1::HealthCheckResponse resp;
    auto st = ::grpc::health::v1::Health::NewStub(ch)->Check(&c, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.status();
  }

  std::string dir;
  grpcutil::testing::TestCerts certs;
  std::shared_ptr<metrics::Metrics> metrics;
  std::shared_ptr<grpcutil::Server> srv;
  std::unique_ptr<grpcutil::Listener> listener;
  errors::Error serveErr;
  std::jthread serving;
};

TEST_F(CallerPolicyTest, AllowedNamesReachTheHandlerOthersArePermissionDeniedBeforeIt) {
  // Allowed by a DNS name, and by the common name: the operation runs.
  for (auto ch : {channelAs("byDNS"), channelAs(certs.clientCert, certs.clientKey)}) {
    // Taken anew for each certificate, since the counter goes on from the previous round; the
    // check is that each call adds exactly one.
    const int before = fake->calls;
    qvclusteradm::CreateRegistriesIntegrationResponse resp;
    auto st = create(ch, "ok-1", &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.code(), kCodeOK);
    EXPECT_EQ(fake->calls, before + 1);
    EXPECT_EQ(fake->lastOp, "create");
  }

  // Refused (a name that merely starts like an allowed one counts for nothing): no handler, no
  // operation, for every method.
  sink->Clear();
  const int before = fake->calls;
  auto refused = channelAs("refused");
  qvclusteradm::CreateRegistriesIntegrationResponse cresp;
  auto st = create(refused, "no-1", &cresp);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "client certificate not allowed");
  auto stub = qvregistryadm::QVRegistryAdm::NewStub(refused);
  {
    ::grpc::ClientContext c;
    UpdateRegistriesIntegrationTask req;
    qvclusteradm::UpdateRegistriesIntegrationResponse resp;
    EXPECT_EQ(stub->UpdateRegistriesIntegration(&c, req, &resp).error_code(), ::grpc::StatusCode::PERMISSION_DENIED);
  }
  {
    ::grpc::ClientContext c;
    DeleteRegistriesIntegrationTask req;
    qvclusteradm::DeleteRegistriesIntegrationResponse resp;
    EXPECT_EQ(stub->DeleteRegistriesIntegration(&c, req, &resp).error_code(), ::grpc::StatusCode::PERMISSION_DENIED);
  }
  EXPECT_EQ(fake->calls, before);

  // One Info record per refused call, with the certificate's names; none of the handler's.
  auto lines = sink->Lines();
  // One record for each of the three refused calls. They were made one after another, so the
  // records come in the same order as the methods array below.
  ASSERT_EQ(lines.size(), 3u);
  const char* methods[] = {"CreateRegistriesIntegration", "UpdateRegistriesIntegration", "DeleteRegistriesIntegration"};
  for (size_t i = 0; i < 3; i++) {
    auto rec = parse(lines[i]);
    EXPECT_EQ(rec["level"], "info");
    EXPECT_EQ(rec["msg"], "client certificate not allowed");
    EXPECT_EQ(rec["method"], methods[i]);
    EXPECT_EQ(rec["commonName"], "qv-intruder");
    EXPECT_EQ(rec["dnsNames"], nlohmann::json::parse(R"(["qv-intruder.example.org","qv-allowed.example.org.evil"])"));
    // A certificate without URIs is logged with an empty list. A missing key would read as null
    // and fail the comparison.
    EXPECT_EQ(rec["uris"], nlohmann::json::array());
    // Only the host is searched for, since the client's port changes from run to run. A record
    // without a peer falls back to an empty string and fails here instead of throwing.
    EXPECT_NE(rec.value("peer", "").find("127.0.0.1"), std::string::npos) << lines[i];
  }
  // The refusals are counted with their status code.
  const auto t = testinfra::ParsePromText(metrics->Render());
  EXPECT_EQ(t.value("qv_registry_adm_rpc_requests_total",
                    {{"method", "DeleteRegistriesIntegration"}, {"code", "PermissionDenied"}}),
            1)
      << metrics->Render();

  // Health and reflection stay open to every certificate of the CA.
  EXPECT_EQ(health(refused), ::grpc::health::v1::HealthCheckResponse::SERVING);
  EXPECT_EQ(health(channelAs("byDNS")), ::grpc::health::v1::HealthCheckResponse::SERVING);
  {
    ::grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    auto stream = ::grpc::reflection::v1::ServerReflection::NewStub(refused)->ServerReflectionInfo(&c);
    ::grpc::reflection::v1::ServerReflectionRequest req;
    req.set_list_services("");
    ::grpc::reflection::v1::ServerReflectionResponse resp;
    ASSERT_TRUE(stream->Write(req) && stream->Read(&resp));
    // One more than the three services in the reflection test above, because this fixture also
    // turns on the health service.
    EXPECT_EQ(resp.list_services_response().service_size(), 4);
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
  }
}

}  // namespace
}  // namespace qv::rpc
