// The standard gRPC server reflection service, in both protocol versions
// ("grpc.reflection.v1.ServerReflection" and "grpc.reflection.v1alpha.ServerReflection").
// It describes the services registered on the server and answers from the process-wide
// descriptor pool.
#pragma once

namespace qv::grpcutil {

class Server;

// Registers both versions on `server` (before Serve).
void RegisterReflection(Server& server);

}  // namespace qv::grpcutil
