/*
 * Runs a bus daemon inside the test process and a manage-local child beside it, and builds the
 * setup text that points a game server at them. The bus starts first because the child's command
 * line carries its addresses, and SetupJson later hands out those same addresses with the database
 * name picked at construction. Heartbeats arrive through a session callback that appends to a list
 * under a mutex; Heartbeats returns a copy of it.
 */
#include "tests/support/backend.h"

#include <fmt/format.h>
#include <httplib.h>

#include <stdexcept>

#include "com/mq/packet.h"
#include "com/mq/session.h"
#include "pb/msg_id_ser2ser.pb.h"
#include "tests/support/mariadb.h"
#include "tools/nsqd/daemon.h"

using namespace std::chrono_literals;

namespace testsupport {

std::string SourceDir() {
  // An empty variable counts as unset, so both cases fall back to the path compiled in.
  if (const char* d = std::getenv("GAME_SOURCE_DIR"); d != nullptr && *d != '\0') return d;
  return GAME_TEST_SOURCE_DIR;
}

Backend::Backend() {
  tools::nsqd::Options o;
  // Port 0 lets the system pick a free port, which is why the addresses are read from the daemon
  // only after Start.
  o.tcpAddress = "127.0.0.1:0";
  o.httpAddress = "127.0.0.1:0";
  bus_ = std::make_unique<tools::nsqd::Daemon>(o);
  bus_->Start();

  const DbServer& db = SharedDb();
  dbName_ = UniqueDbName("proc");
  manage_ = std::make_unique<Child>(
      BuiltProgram("tools/manage/manage-local"),
      std::vector<std::string>{"--nsqd", bus_->TcpAddr(), "--lookupd", bus_->HttpAddr(), "--config",
                               SourceDir() + "/config"},
      SpawnOptions{.cwd = manageDir_.path(), .env = {"GAME_DB_HOST=" + db.host, "GAME_DB_PORT=" + std::to_string(db.port),
                           "GAME_DB_USER=" + db.user, "GAME_DB_PASSWORD=" + db.password}});
}

Backend::~Backend() {
  // mu_ and beats_ are declared after watcher_ and so destroyed before it; the session is stopped
  // here while its callback can still use them.
  if (watcher_) watcher_->Stop();
  manage_.reset();
  bus_->Stop();
}

std::string Backend::SetupJson(int tcpPort, int httpPort, const std::string& listenIp, uint32_t id) const {
  return fmt::format(
      R"({{"ID": {}, "TcpPort": {}, "TcpListenIp": "{}", "HttpPort": {}, "NSQ": "{}", "NSQLookup": ["{}"],
          "DBID": 1, "DBName": "{}"}})",
      id, tcpPort, listenIp, httpPort, bus_->TcpAddr(), bus_->HttpAddr(), dbName_);
}

void Backend::WatchHeartbeats() {
  // The topic exists from its first message on, so the lookup finds it at once.
  httplib::Client http(bus_->HttpAddr());
  http.Post("/pub?topic=broadcast", com::mq::WritePkg(0, "", 0), "application/octet-stream");
  watcher_ = com::mq::NewNsqSession(bus_->TcpAddr(), {bus_->HttpAddr()});
  watcher_->RegisterMsgHandle(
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
