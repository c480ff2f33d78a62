/*
 * Serves configurations and GM orders to game servers over the bus. A request's handler notes the
 * sender in servers_, then send loads the matching folder, queues the message on that server's
 * "game<ID>" topic and waits for the daemon to confirm it. Push and SendGM use the same
 * queue-then-confirm path without a request. mu_ guards servers_, which PushAll later reads to
 * reach each server that has asked.
 */
#include "tools/manage/manage.h"

#include "com/log/log.h"
#include "pb/msg_id_ser2ser.pb.h"
#include "pb/msg_player.pb.h"
#include "pb/registry.h"
#include "tools/manage/folder.h"

namespace tools::manage {

namespace {
// Gives counts only, so no configured values reach the log.
std::string summary(const pb::MsgOriginalCfgs& c) {
  size_t rows = 0;
  for (const auto& t : c.tablecfgs()) rows += static_cast<size_t>(t.lines_size());
  return fmt::format("{} tables ({} lines), {} ini values, {} word lists, {} other files", c.tablecfgs_size(), rows,
                     c.inicfg_size(), c.dirtywords_size(), c.othercfgs_size());
}
}  // namespace

// The handlers are registered here, before Start subscribes, so the first request already finds
// its handler.
Manage::Manage(Options o) : opt_(std::move(o)) {
  ses_ = com::mq::NewNsqSession(opt_.nsqd, opt_.lookupds);
  // Makes no message: these requests are answered from the sender's ID alone.
  auto none = [] { return std::shared_ptr<google::protobuf::Message>(); };
  ses_->RegisterHandler(pb::Gm2MaConfigReq, none,
                        [this](std::shared_ptr<google::protobuf::Message>, uint16_t ser) { onRequest(ser, false); });
  ses_->RegisterHandler(pb::Gm2MaConfigYYAct, none,
                        [this](std::shared_ptr<google::protobuf::Message>, uint16_t ser) { onRequest(ser, true); });
  // Role data the game sends back for a "role" search order: shown, nothing more.
  ses_->RegisterHandler(
      pb::Gm2MaRoleData, [] { return std::make_shared<pb::MsgPlayerData>(); },
      [](std::shared_ptr<google::protobuf::Message> m, uint16_t ser) {
        com::log::Infof("role data from server {}: {}", ser, m ? pb::TextOf(*m) : std::string());
      });
}

// Members are destroyed in reverse order, so mu_ and servers_ would go before the session whose
// handlers use them. Resetting it here ends it first.
Manage::~Manage() { ses_.reset(); }

void Manage::Start() { ses_->AddConsumer("manage", opt_.channel); }

com::util::Err Manage::LoadCfg(pb::MsgOriginalCfgs& out) const { return LoadFolder(opt_.cfgDir, out); }

com::util::Err Manage::LoadYYAct(pb::MsgOriginalCfgs& out) const {
  // Success with `out` untouched: a fresh message then goes out as an empty configuration.
  if (opt_.yyactDir.empty()) return std::nullopt;
  return LoadFolder(opt_.yyactDir, out);
}

com::util::Err Manage::confirmed() {
  // Sends only queue; a one-shot push or GM order must be on the daemon before the caller (often a
  // process about to exit) goes on.
  if (!ses_->Flush(std::chrono::seconds(10))) return std::string("the bus daemon did not confirm the message");
  return std::nullopt;
}

// Without `cfgs` the folder chosen by `yyact` is read here, which is how each request gets current
// files. `yyact` does not choose the message ID, so the caller must pass a pair that fits.
com::util::Err Manage::send(uint32_t serverId, uint32_t msgId, const pb::MsgOriginalCfgs* cfgs, bool yyact) {
  pb::MsgOriginalCfgs loaded;
  if (cfgs == nullptr) {
    if (auto err = yyact ? LoadYYAct(loaded) : LoadCfg(loaded)) return err;
    cfgs = &loaded;
  }
  std::string topic = "game" + std::to_string(serverId);
  if (auto err = ses_->Send(topic, msgId, cfgs, opt_.id)) return err;
  if (auto err = confirmed()) return err;
  com::log::Infof("sent {} to {}: {}", yyact ? "activity configuration (98)" : "configuration (99)", topic,
                  summary(*cfgs));
  return std::nullopt;
}

void Manage::onRequest(uint16_t serverId, bool yyact) {
  {
    // The lock ends before the send, which reads files and can wait 10 seconds for the daemon. The
    // server is noted first, so one whose answer fails is still reached by the next PushAll.
    std::lock_guard l(mu_);
    servers_.insert(serverId);
  }
  com::log::Infof("server {} asks for its {}", serverId, yyact ? "activity configuration" : "configuration");
  if (auto err = send(serverId, yyact ? pb::MsgBroadcastYYAct : pb::MsgBroadcastCfgs, nullptr, yyact)) {
    com::log::Errorf("answer to server {}: {}", serverId, *err);
  }
}

com::util::Err Manage::Push(uint32_t serverId) {
  pb::MsgOriginalCfgs cfg, act;
  // Both folders load before anything is sent, so an error in either one leaves the server with
  // neither. If the second send fails, the first configuration is already out.
  if (auto err = LoadCfg(cfg)) return err;
  if (auto err = LoadYYAct(act)) return err;
  if (auto err = send(serverId, pb::MsgBroadcastCfgs, &cfg, false)) return err;
  return send(serverId, pb::MsgBroadcastYYAct, &act, true);
}

size_t Manage::PushAll() {
  size_t n = 0;
  // Servers() returns a copy, so requests can add servers while the pushes run.
  for (uint32_t s : Servers()) {
    // A failed push is logged and left out of the count, and the remaining servers still get
    // theirs.
    if (auto err = Push(s)) {
      com::log::Errorf("push to server {}: {}", s, *err);
    } else {
      ++n;
    }
  }
  return n;
}

com::util::Err Manage::SendGM(uint32_t serverId, const pb::MsgGMTask& order) {
  std::string topic = "game" + std::to_string(serverId);
  if (auto err = ses_->Send(topic, pb::Ma2GmGMOrder, &order, opt_.id)) return err;
  // A send that returns no error is only queued, so the order is logged as sent after the daemon
  // has it.
  if (auto err = confirmed()) return err;
  com::log::Infof("sent GM order to {}: {}", topic, pb::TextOf(order));
  return std::nullopt;
}

std::set<uint32_t> Manage::Servers() const {
  std::lock_guard l(mu_);
  return servers_;
}

}  // namespace tools::manage
