/*
 * Assembles the services a game server depends on: an in-process bus daemon, a manage-local child
 * and a database name, plus a fight center and a GM order sender on demand. The constructors all
 * funnel into start, which brings up the bus, then makes the requested channels, then launches the
 * child if asked. The other parts take their addresses from bus_, so it must exist before them and
 * is stopped after them. Heartbeats and GM sending have separate mutexes, so reading heartbeats
 * does not wait for a publish.
 */
#include "testsupport/backend.h"

#include <fmt/format.h>
#include <httplib.h>

#include <stdexcept>

#include "com/mq/packet.h"
#include "com/mq/session.h"
#include "pb/msg_id_ser2ser.pb.h"
#include "testsupport/bus_daemon.h"
#include "testsupport/mariadb.h"
#include "tools/manage/manage.h"
#include "tools/nsqd/daemon.h"

using namespace std::chrono_literals;

namespace testsupport {

Backend::Backend() { start(BackendOptions{}); }

Backend::Backend(const std::vector<uint32_t>& gameIds) { start(BackendOptions{.gameIds = gameIds}); }

Backend::Backend(const BackendOptions& o) { start(o); }

Backend::Backend(const std::vector<uint32_t>& gameIds, const DbServer& db, bool startManage) {
  start(BackendOptions{.gameIds = gameIds, .db = &db, .startManage = startManage});
}

void Backend::start(const BackendOptions& opts) {
  // The connection record is copied, but the server behind it must still run when the destructor
  // drops the database.
  db_ = opts.db != nullptr ? *opts.db : SharedDb();
  const auto& gameIds = opts.gameIds;
  tools::nsqd::Options o = BusDaemonOptions();
  o.msgTimeout = opts.busMsgTimeout;
  bus_ = StartBusDaemon(o);
  // For gameIds {1, 2} this makes manage/manage, game1/gm and game2/gm; with no ids no channel is
  // made in advance, not even the manage one.
  if (!gameIds.empty()) makeChannel("manage", "manage");
  for (uint32_t id : gameIds) makeChannel("game" + std::to_string(id), "gm");

  dbName_ = UniqueDbName("proc");
  if (opts.startManage) StartManage();
}

void Backend::StartManage() {
  // The test is on the handle, not on the process: a child that exited by itself still counts as
  // started until StopManage clears it.
  if (manage_) return;
  const DbServer& db = db_;
  manage_ =
      std::make_unique<Child>(BuiltProgram("tools/manage/manage-local"),
                              std::vector<std::string>{"--nsqd", bus_->TcpAddr(), "--lookupd", bus_->HttpAddr(),
                                                       "--config", SourceDir() + "/config"},
                              SpawnOptions{.cwd = manageDir_.path(),
                                           .env = {"GAME_DB_HOST=" + db.host, "GAME_DB_PORT=" + std::to_string(db.port),
                                                   "GAME_DB_USER=" + db.user, "GAME_DB_PASSWORD=" + db.password}});
}

void Backend::StopManage() { manage_.reset(); }

std::vector<tools::nsqd::ChannelStats> Backend::BusStats() const { return bus_->Stats(); }

// Parts that use the bus are released before it stops. The last connection names no database,
// since it drops the one the game servers used; IF EXISTS covers a database that was never made,
// and the statement's result is deliberately ignored.
Backend::~Backend() {
  watcher_.reset();  // its consumers too, before the daemon goes
  fight_.reset();
  gm_.reset();
  manage_.reset();
  if (bus_) bus_->Stop();
  // The game servers are gone by now (their Child ends first); their database goes too.
  com::database::db::Conn admin(db_.Dsn());
  (void)admin.Exec("DROP DATABASE IF EXISTS `" + dbName_ + "`");
}

void Backend::makeChannel(const std::string& topic, const std::string& channel) const {
  // A subscription makes the topic and the channel; the channel stays when the client leaves and
  // keeps what is published until its consumer comes.
  SubscribeRaw(bus_->TcpPort(), topic, channel);
}

void Backend::StallBus() { bus_->Stall(); }
void Backend::ResumeBus() { bus_->Resume(); }
uint16_t Backend::BusTcpPort() const { return bus_->TcpPort(); }

// The stopped object is kept, not reset, because StartBus still asks it for its ports.
void Backend::StopBus() { bus_->Stop(); }

// The ports are read from the old daemon before the assignment destroys it. Reusing them keeps the
// addresses in setup files and command lines already handed out valid.
void Backend::StartBus() { bus_ = StartBusDaemon(BusDaemonOptions(bus_->TcpPort(), bus_->HttpPort())); }

void Backend::StartFight(tools::fight::Options o) {
  if (fight_) throw std::logic_error("the fight stand-in runs already");
  // Made before the fight center subscribes, so that messages published in the meantime wait in
  // the channel under the name it will consume.
  makeChannel("fcenter", o.channel);
  o.nsqd = bus_->TcpAddr();
  o.lookupds = {bus_->HttpAddr()};
  fight_ = std::make_unique<tools::fight::Fight>(std::move(o));
  fight_->Start();
}

void Backend::SendGM(uint32_t serverId, const pb::MsgGMTask& order) {
  // Held through the send as well as the lazy creation, so concurrent callers share one sender and
  // publish one at a time.
  std::lock_guard lock(gmMu_);
  if (!gm_) {
    // Sends only: the manage-local child answers the configuration requests.
    tools::manage::Options o;
    o.nsqd = bus_->TcpAddr();
    o.lookupds = {bus_->HttpAddr()};
    gm_ = std::make_unique<tools::manage::Manage>(o);
  }
  // A returned value is the error text; an empty result means the order was published.
  if (auto err = gm_->SendGM(serverId, order)) throw std::runtime_error("send GM order: " + *err);
}

com::database::db::Dsn Backend::GameDsn() const { return db_.Dsn(dbName_); }

void Backend::RefusePublishes(bool refuse) { bus_->RefusePublishes(refuse); }

std::string Backend::BusHttpAddr() const { return bus_->HttpAddr(); }
std::string Backend::BusTcpAddr() const { return bus_->TcpAddr(); }

std::string Backend::SetupJson(int tcpPort, int httpPort, const std::string& listenIp, uint32_t id,
                               const std::string& extraKeys) const {
  // The last two placeholders add the separator and the extra members. Empty extraKeys leaves both
  // blank, while "SaveIntervalSec": 2 yields "DBName": "x", "SaveIntervalSec": 2}. The values are
  // inserted without JSON escaping, so they must not contain quotes or backslashes of their own.
  return fmt::format(
      R"({{"ID": {}, "TcpPort": {}, "TcpListenIp": "{}", "HttpPort": {}, "NSQ": "{}", "NSQLookup": ["{}"],
          "DBID": 1, "DBName": "{}"{}{}}})",
      id, tcpPort, listenIp, httpPort, bus_->TcpAddr(), bus_->HttpAddr(), dbName_, extraKeys.empty() ? "" : ", ",
      extraKeys);
}

void Backend::WatchHeartbeats() {
  // The topic exists from its first message on, so the lookup finds it at once.
  httplib::Client http(bus_->HttpAddr());
  http.Post("/pub?topic=broadcast", com::mq::EncodePacket(0, "", 0), "application/octet-stream");
  watcher_ = com::mq::NewNsqSession(bus_->TcpAddr(), {bus_->HttpAddr()});
  // Registered before AddConsumer, so the handler is in place when the first heartbeat is
  // delivered. The cast in it relies on the factory given here, which makes the matching message
  // type.
  watcher_->RegisterHandler(
      pb::GmHeartBeat, [] { return std::make_shared<pb::MsgGameHeartBeat>(); },
      [this](std::shared_ptr<google::protobuf::Message> m, uint16_t) {
        std::lock_guard lock(mu_);
        beats_.push_back(static_cast<const pb::MsgGameHeartBeat&>(*m));
      });
  watcher_->AddConsumer("broadcast", "watch");
}

std::vector<pb::MsgGameHeartBeat> Backend::Heartbeats() const {
  std::lock_guard lock(mu_);
  return beats_;
}

}  // namespace testsupport
