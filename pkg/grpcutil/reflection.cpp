/*
 * Answers questions about services and message types from the descriptors linked into the process,
 * and takes the list of services from the Server. A stream is handled in lockstep: one request is
 * read, answer fills one response, and that is written before the next read. Lookups that find a
 * file go through sendFile, and failed ones become an error inside the response, so the stream
 * goes on. The services hold a reference to the Server, which must outlive their calls.
 */
#include "pkg/grpcutil/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>

#include <functional>
#include <set>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "pkg/grpcutil/server.h"

namespace qv::grpcutil {

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// One implementation for both protocol versions: their messages differ only in the package.
template <class Base, class Request, class Response>
class ReflectionService final : public Base {
 public:
  explicit ReflectionService(std::function<std::vector<std::string>()> services) : services_(std::move(services)) {}

  grpc::Status ServerReflectionInfo(grpc::ServerContext*,
                                    grpc::ServerReaderWriter<Response, Request>* stream) override {
    Request req;
    // Read turns false when the client has finished writing or the call is broken; the first is
    // the normal end, hence the OK status below.
    while (stream->Read(&req)) {
      Response resp;
      resp.set_valid_host(req.host());
      *resp.mutable_original_request() = req;
      answer(req, resp);
      if (!stream->Write(resp)) break;
    }
    return grpc::Status::OK;
  }

 private:
  void answer(const Request& req, Response& resp) {
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    switch (req.message_request_case()) {
      case Request::kListServices:
        for (const auto& name : services_()) resp.mutable_list_services_response()->add_service()->set_name(name);
        return;
      case Request::kFileByFilename:
        sendFile(pool->FindFileByName(req.file_by_filename()), "File not found.", resp);
        return;
      case Request::kFileContainingSymbol:
        sendFile(pool->FindFileContainingSymbol(req.file_containing_symbol()), "Symbol not found.", resp);
        return;
      case Request::kFileContainingExtension: {
        const auto* type = pool->FindMessageTypeByName(req.file_containing_extension().containing_type());
        if (type == nullptr) {
          error(resp, grpc::StatusCode::NOT_FOUND, "Type not found.");
          return;
        }
        const auto* ext = pool->FindExtensionByNumber(type, req.file_containing_extension().extension_number());
        // The file sent is the one that declares the extension, which may differ from the file of
        // the extended type.
        sendFile(ext != nullptr ? ext->file() : nullptr, "Extension not found.", resp);
        return;
      }
      case Request::kAllExtensionNumbersOfType: {
        const auto* type = pool->FindMessageTypeByName(req.all_extension_numbers_of_type());
        if (type == nullptr) {
          error(resp, grpc::StatusCode::NOT_FOUND, "Type not found.");
          return;
        }
        std::vector<const google::protobuf::FieldDescriptor*> exts;
        pool->FindAllExtensions(type, &exts);
        auto* out = resp.mutable_all_extension_numbers_response();
        // Set even when the type has no extensions, so the client gets an empty list for a known
        // type and an error for an unknown one.
        out->set_base_type_name(type->full_name());
        for (const auto* e : exts) out->add_extension_number(e->number());
        return;
      }
      // Also reached when the request has no case set.
      default:
        error(resp, grpc::StatusCode::UNIMPLEMENTED, "The server does not support the given request");
        return;
    }
  }

  // The file and every file it depends on, each once.
  void sendFile(const FileDescriptor* file, const char* notFound, Response& resp) {
    if (file == nullptr) {
      error(resp, grpc::StatusCode::NOT_FOUND, notFound);
      return;
    }
    std::set<std::string> seen;
    std::vector<const FileDescriptor*> todo{file};
    auto* out = resp.mutable_file_descriptor_response();
    while (!todo.empty()) {
      const FileDescriptor* f = todo.back();
      todo.pop_back();
      // Files can share imports. If A imports B and C, and both import D, the output is A, B, D,
      // C: the second D is popped and skipped here.
      if (!seen.insert(f->name()).second) continue;
      google::protobuf::FileDescriptorProto proto;
      f->CopyTo(&proto);
      out->add_file_descriptor_proto(proto.SerializeAsString());
      // Pushed in reverse because the stack pops the last entry first, so dependencies are visited
      // in their declared order.
      for (int i = f->dependency_count() - 1; i >= 0; --i) todo.push_back(f->dependency(i));
    }
  }

  static void error(Response& resp, grpc::StatusCode code, const char* msg) {
    // The status code travels as a plain number, for example 5 for NOT_FOUND; the call's own
    // status stays OK.
    resp.mutable_error_response()->set_error_code(static_cast<int32_t>(code));
    resp.mutable_error_response()->set_error_message(msg);
  }

  std::function<std::vector<std::string>()> services_;
};

namespace v1 = grpc::reflection::v1;
namespace v1alpha = grpc::reflection::v1alpha;
using ReflectionV1 = ReflectionService<v1::ServerReflection::Service, v1::ServerReflectionRequest,
                                       v1::ServerReflectionResponse>;
using ReflectionV1Alpha = ReflectionService<v1alpha::ServerReflection::Service, v1alpha::ServerReflectionRequest,
                                            v1alpha::ServerReflectionResponse>;

}  // namespace

void RegisterReflection(Server& server) {
  // The list is read per request: it is complete once serving starts.
  auto names = [&server] { return server.ServiceNames(); };
  // The order of these two calls is the order in which the services appear in the list.
  server.RegisterService(std::make_shared<ReflectionV1>(names), v1::ServerReflection::service_full_name());
  server.RegisterService(std::make_shared<ReflectionV1Alpha>(names), v1alpha::ServerReflection::service_full_name());
}

}  // namespace qv::grpcutil
