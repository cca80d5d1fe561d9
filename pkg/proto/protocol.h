// The daemon's protocol files in the process-wide descriptor pool.
#pragma once

namespace google::protobuf {
class FileDescriptor;
}

namespace qv::proto {

inline constexpr const char* kClusterAdmProtoFile = "pkg/qvclusteradm/qv_cluster_adm.proto";
inline constexpr const char* kRegistryAdmProtoFile = "pkg/qvregistryadm/qv_registry_adm.proto";
inline constexpr const char* kRegistryAdmServiceName = "qvregistryadm.QVRegistryAdm";

// The descriptor of "pkg/qvregistryadm/qv_registry_adm.proto" (which imports the cluster-adm file).
// Calling it also links both generated files into the program, so reflection can describe them
// even where no code touches their classes (a file with only a service is otherwise dropped by
// the static linker).
const google::protobuf::FileDescriptor* RegistryAdmProtocolFile();

}  // namespace qv::proto
