// The server side of the gateway streams: one reactor per stream drives a session.
#pragma once

#include <grpcpp/grpcpp.h>

#include "pb/service.grpc.pb.h"

namespace game::network {

// The implementation of SrvService; no state of its own. One instance per listener. Its stream
// takes the envelopes undecoded, so that their size is checked (MaxEnvelopeSize) before decoding.
class StreamService final : public pb::SrvService::WithRawCallbackMethod_SrvSrv<pb::SrvService::Service> {
 public:
  // Called by the RPC library for every new stream: makes the session and starts its loops. The
  // stream ends (its reactor is finished) once the session has ended. RPC library task; never waits.
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* SrvSrv(grpc::CallbackServerContext* context) override;
};

}  // namespace game::network
