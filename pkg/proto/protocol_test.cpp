// The wire contract: names, numbers and encodings that peers are built against.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "pkg/proto/protocol.h"
#include "pkg/qvclusteradm/qv_cluster_adm.pb.h"

namespace {

using google::protobuf::FieldDescriptor;

// Looks the file up by name in the descriptor pool and walks it from imports to methods. Names and
// order are both compared, so reordering the methods fails too.
TEST(ProtocolTest, ServiceDescriptorHasTheThreeUnaryMethodsInOrder) {
  const auto* file = qv::proto::RegistryAdmProtocolFile();
  // A failed lookup returns null, and the lines below dereference the result, so the test must
  // stop here.
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->name(), "pkg/qvregistryadm/qv_registry_adm.proto");
  EXPECT_EQ(file->package(), "qvregistryadm");
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "pkg/qvclusteradm/qv_cluster_adm.proto");
  EXPECT_EQ(file->dependency(0)->package(), "qvclusteradm");
  ASSERT_EQ(file->service_count(), 1);
  const auto* svc = file->service(0);
  EXPECT_EQ(svc->full_name(), "qvregistryadm.QVRegistryAdm");
  // Listed in the order of declaration, because row i is compared with method(i).
  const struct {
    const char* name;
    const char* in;
    const char* out;
  } want[] = {
      {"CreateRegistriesIntegration", "qvclusteradm.CreateRegistriesIntegrationTask",
       "qvclusteradm.CreateRegistriesIntegrationResponse"},
      {"UpdateRegistriesIntegration", "qvclusteradm.UpdateRegistriesIntegrationTask",
       "qvclusteradm.UpdateRegistriesIntegrationResponse"},
      {"DeleteRegistriesIntegration", "qvclusteradm.DeleteRegistriesIntegrationTask",
       "qvclusteradm.DeleteRegistriesIntegrationResponse"},
  };
  // The exact count keeps method(i) in range and makes an added method fail the test.
  ASSERT_EQ(svc->method_count(), 3);
  for (int i = 0; i < 3; ++i) {
    const auto* m = svc->method(i);
    EXPECT_EQ(m->name(), want[i].name);
    EXPECT_EQ(m->input_type()->full_name(), want[i].in);
    EXPECT_EQ(m->output_type()->full_name(), want[i].out);
    // Unary means that neither side streams.
    EXPECT_FALSE(m->client_streaming());
    EXPECT_FALSE(m->server_streaming());
  }
}

// The binary encoding carries field numbers and wire types but not names, so a changed number or
// type breaks existing peers. Names still matter to JSON and reflection.
TEST(ProtocolTest, MessageFieldsHaveTheAgreedNumbersTypesAndLabels) {
  struct Field {
    int number;
    const char* name;
    FieldDescriptor::Type type;
    bool repeated;
  };
  // Create and Update tasks are both checked against this one list, so a field added to one of
  // them alone fails.
  const std::vector<Field> task = {{1, "task_id", FieldDescriptor::TYPE_STRING, false},
                                   {2, "cluster_id", FieldDescriptor::TYPE_STRING, false},
                                   {3, "token_id", FieldDescriptor::TYPE_STRING, false},
                                   {4, "token_value", FieldDescriptor::TYPE_STRING, false},
                                   {5, "registry_ids", FieldDescriptor::TYPE_STRING, true},
                                   {6, "master_ip", FieldDescriptor::TYPE_STRING, false}};
  const std::vector<Field> del = {{1, "task_id", FieldDescriptor::TYPE_STRING, false},
                                  {2, "master_ip", FieldDescriptor::TYPE_STRING, false}};
  // All three responses share this shape.
  const std::vector<Field> resp = {{1, "task_id", FieldDescriptor::TYPE_STRING, false},
                                   {2, "code", FieldDescriptor::TYPE_UINT32, false},
                                   {3, "message", FieldDescriptor::TYPE_STRING, false}};
  const std::vector<std::pair<const google::protobuf::Descriptor*, const std::vector<Field>*>> cases = {
      {qvclusteradm::CreateRegistriesIntegrationTask::descriptor(), &task},
      {qvclusteradm::UpdateRegistriesIntegrationTask::descriptor(), &task},
      {qvclusteradm::DeleteRegistriesIntegrationTask::descriptor(), &del},
      {qvclusteradm::CreateRegistriesIntegrationResponse::descriptor(), &resp},
      {qvclusteradm::UpdateRegistriesIntegrationResponse::descriptor(), &resp},
      {qvclusteradm::DeleteRegistriesIntegrationResponse::descriptor(), &resp},
  };
  for (const auto& [desc, fields] : cases) {
    // The loop runs the same assertions for six messages; the trace puts the message name into a
    // failure.
    SCOPED_TRACE(desc->full_name());
    EXPECT_EQ(desc->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    // Looking up the listed numbers would not notice an extra field, so the total is compared as
    // well.
    ASSERT_EQ(desc->field_count(), static_cast<int>(fields->size()));
    for (const auto& f : *fields) {
      const auto* fd = desc->FindFieldByNumber(f.number);
      ASSERT_NE(fd, nullptr) << f.name;
      EXPECT_EQ(fd->name(), f.name);
      EXPECT_EQ(fd->type(), f.type);
      EXPECT_EQ(fd->is_repeated(), f.repeated);
      // A proto3 scalar without the optional keyword has no presence: unset and zero look the same
      // to the reader. Repeated fields report none either. Marking a scalar optional would fail
      // here.
      EXPECT_FALSE(fd->has_presence()) << f.name;
    }
  }
  // protoc derives the JSON name by turning snake case into lower camel case, so registry_ids
  // becomes registryIds.
  EXPECT_EQ(qvclusteradm::CreateRegistriesIntegrationTask::descriptor()->FindFieldByName("registry_ids")->json_name(),
            "registryIds");
}

// A zero code takes no bytes, and the reader gets 0 back as the default. A receiver therefore
// cannot tell code 0 from a code that was not set.
TEST(ProtocolTest, ZeroValuesAreNotSentAndDecodeAsEmpty) {
  qvclusteradm::CreateRegistriesIntegrationResponse r;
  r.set_task_id("t-1");
  r.set_code(0);
  r.set_message("registries integration created");
  qvclusteradm::CreateRegistriesIntegrationResponse back;
  ASSERT_TRUE(back.ParseFromString(r.SerializeAsString()));
  EXPECT_EQ(back.task_id(), "t-1");
  EXPECT_EQ(back.code(), 0u);

  // An all-empty message is zero bytes on the wire; a task without registries decodes to an empty list.
  qvclusteradm::CreateRegistriesIntegrationTask empty;
  EXPECT_EQ(empty.SerializeAsString(), "");
  qvclusteradm::CreateRegistriesIntegrationTask task;
  task.set_task_id("t-2");
  // ParseFromString clears its target first, so reusing the message is fine. The input is 5 bytes:
  // the tag of field 1, the length 3 and the characters t-2.
  ASSERT_TRUE(empty.ParseFromString(task.SerializeAsString()));
  EXPECT_EQ(empty.registry_ids_size(), 0);
  EXPECT_EQ(empty.task_id(), "t-2");
}

}  // namespace
