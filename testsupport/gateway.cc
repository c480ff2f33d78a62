/*
 * Plays the gateway towards the game server: it wraps message bodies in envelopes, exchanges them
 * over a bidirectional gRPC stream and builds common requests. The receiving methods all rest on
 * Recv, where a failed read means the end of the stream, so a short result is how a caller notices
 * a broken or expired one. Checks on received bodies are non-fatal, and the test continues after a
 * failure.
 */
#include "testsupport/gateway.h"

#include <gtest/gtest.h>

namespace testsupport {

Stream::Stream(pb::SrvService::Stub& stub, std::chrono::seconds deadline) {
  // The deadline must be set before the call starts, and it covers the stream's whole life, not
  // each read.
  ctx_.set_deadline(std::chrono::system_clock::now() + deadline);
  rw_ = stub.SrvSrv(&ctx_);
}

bool Stream::Send(uint32_t id, const google::protobuf::Message& body) {
  pb::SrvMsg m;
  m.set_id(id);
  m.set_msg(body.SerializeAsString());
  return rw_->Write(m);
}

std::optional<pb::SrvMsg> Stream::Recv() {
  pb::SrvMsg m;
  if (!rw_->Read(&m)) return std::nullopt;
  return m;
}

std::vector<pb::SrvMsg> Stream::RecvN(size_t n) {
  std::vector<pb::SrvMsg> got;
  while (got.size() < n) {
    auto m = Recv();
    if (!m) break;
    got.push_back(std::move(*m));
  }
  return got;
}

std::vector<uint32_t> Stream::RecvIds(size_t n, pb::MsgLoginForCli* answer) {
  std::vector<uint32_t> ids;
  for (const auto& m : RecvN(n)) {
    ids.push_back(m.id());
    if (answer && (m.id() == pb::S2CLoginAck || m.id() == pb::S2CReConnAck)) {
      // Parsing clears the target first, so after several answers the last one remains.
      EXPECT_TRUE(answer->ParseFromString(m.msg()));
    }
    if (m.id() == pb::Gm2GtKickRole) {
      EXPECT_TRUE(m.msg().empty()) << "the kick has no body";
    }
  }
  return ids;
}

grpc::Status Stream::Close() {
  rw_->WritesDone();
  // Finish gives the final status once the incoming messages are drained; the loop ends when the
  // server closes its side or the deadline passes.
  pb::SrvMsg m;
  while (rw_->Read(&m)) {
  }
  return rw_->Finish();
}

pb::MsgLogin LoginMsg(const std::string& acc) {
  pb::MsgLogin m;
  m.set_acc(acc);
  return m;
}

pb::MsgReConn ReConnMsg(const std::string& acc) {
  pb::MsgReConn m;
  m.set_acc(acc);
  return m;
}

pb::MsgHeroProto LevelUpMsg(uint32_t heroGuid, uint32_t item, uint32_t count) {
  pb::MsgHeroProto m;
  m.set_op(pb::MsgHeroProto::LevelUp);
  m.mutable_upreq()->set_guid(heroGuid);
  auto* cost = m.mutable_upreq()->add_cost();
  cost->set_id(item);
  cost->set_cnt(count);
  return m;
}

pb::MsgItem ItemOf(const pb::SrvMsg& m) {
  pb::MsgItem it;
  EXPECT_EQ(m.id(), static_cast<uint32_t>(pb::S2CItem));
  EXPECT_TRUE(it.ParseFromString(m.msg()));
  return it;
}

std::vector<uint32_t> IdsOf(const std::vector<pb::SrvMsg>& ms) {
  std::vector<uint32_t> ids;
  for (const auto& m : ms) ids.push_back(m.id());
  return ids;
}

pb::MsgGMTask RoleCmd(uint32_t guid, const std::string& cmd, const std::string& params) {
  pb::MsgGMTask o;
  o.set_mtype(pb::MsgGMTask::RoleCmd);
  o.set_mcmd(cmd);
  // The field is signed, so a guid above 2147483647 travels as a negative number: 4294967295
  // becomes -1.
  o.set_mplayerid(static_cast<int32_t>(guid));
  o.set_params(params);
  return o;
}

}  // namespace testsupport
