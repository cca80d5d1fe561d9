#include "pkg/proto/protocol.h"

#include <google/protobuf/descriptor.h>

#include "pkg/qvregistryadm/qv_registry_adm.pb.h"

namespace qv::proto {

const google::protobuf::FileDescriptor* RegistryAdmProtocolFile() {
  // The reference to the generated table is what keeps the object file in the link.
  const void* table = &descriptor_table_pkg_2fqvregistryadm_2fqv_5fregistry_5fadm_2eproto;
  asm volatile("" : : "r"(table) : "memory");
  return google::protobuf::DescriptorPool::generated_pool()->FindFileByName(kRegistryAdmProtoFile);
}

}  // namespace qv::proto
