// Test support: the gateway's side of the game server's stream service — one stream per player,
// envelopes in and out, and the login and reconnection requests.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pb/msg.pb.h"
#include "pb/msg_base.pb.h"
#include "pb/msg_id_ser2cli.pb.h"
#include "pb/msg_player.pb.h"
#include "pb/msg_server.pb.h"
#include "pb/service.grpc.pb.h"

namespace testsupport {

// One gateway stream. Every read is bounded by the stream's deadline.
class Stream {
 public:
  explicit Stream(pb::SrvService::Stub& stub, std::chrono::seconds deadline = std::chrono::seconds(30));

  // Sends one envelope with `body` serialised. False when the stream is broken.
  bool Send(uint32_t id, const google::protobuf::Message& body);
  // The next envelope, or none at the end of the stream (or its deadline).
  std::optional<pb::SrvMsg> Recv();
  // The next `n` envelopes (fewer when the stream ends first).
  std::vector<pb::SrvMsg> RecvN(size_t n);
  // The next `n` envelopes' identifiers, reading the bodies of 501 and 502 into `answer`; a kick
  // (message 1) must come without a body.
  std::vector<uint32_t> RecvIds(size_t n, pb::MsgLoginForCli* answer = nullptr);
  // Ends the sending side, drops what is still coming and returns the server's status.
  grpc::Status Close();

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::SrvMsg, pb::SrvMsg>> rw_;
};

// The request bodies a gateway sends for a player.
pb::MsgLogin LoginMsg(const std::string& acc);
pb::MsgReConn ReConnMsg(const std::string& acc);
// A level-up of hero `heroGuid` fed with `count` of the experience item `item`.
pb::MsgHeroProto LevelUpMsg(uint32_t heroGuid, uint32_t item, uint32_t count);

// The item notice (511) in `m`; a failed check when `m` is something else.
pb::MsgItem ItemOf(const pb::SrvMsg& m);
// The identifiers of `ms`, in order.
std::vector<uint32_t> IdsOf(const std::vector<pb::SrvMsg>& ms);
// The body of `m` as an M; a failed check when `m` does not carry identifier `id`.
template <class M>
M BodyOf(const pb::SrvMsg& m, uint32_t id) {
  M body;
  EXPECT_EQ(m.id(), id);
  EXPECT_TRUE(body.ParseFromString(m.msg()));
  return body;
}
// A GM order (RoleCmd) for role `guid`, as the manage server sends it.
pb::MsgGMTask RoleCmd(uint32_t guid, const std::string& cmd, const std::string& params);

// What a login is answered with: the grants of going online (gold, item 4, a hero), then 501.
inline const std::vector<uint32_t> kLoginAnswer = {pb::S2CItem, pb::S2CItem, pb::S2CHeroAck, pb::S2CLoginAck};

}  // namespace testsupport
