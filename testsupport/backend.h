// Test support: the rest of the backend a game server needs to start, on this machine — a bus
// daemon (in this process), the stand-in manage server serving config/, and the shared MariaDB
// (or a private one a test names, see BackendOptions);
// on demand also the stand-in fight center (in this process) and GM orders as the manage server
// sends them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "com/database/db/conn.h"
#include "pb/msg_base.pb.h"
#include "pb/msg_server.pb.h"
#include "testsupport/mariadb.h"
#include "testsupport/process.h"
#include "tools/fight/fight.h"
#include "tools/nsqd/daemon.h"

namespace com::mq {
class NsqSession;
}
namespace tools::manage {
class Manage;
}

namespace testsupport {

struct BackendOptions {
  // Game servers whose channels are made before anything subscribes (see Backend(gameIds)).
  std::vector<uint32_t> gameIds{};
  // The MariaDB the manage stand-in names in its "dbcfg" table; nullptr: the shared one. It must
  // outlive the backend, which drops its database there at the end.
  const DbServer* db = nullptr;
  // false: the manage stand-in is started later (StartManage), so that game servers wait for
  // their configuration until then.
  bool startManage = true;
  // How long the bus daemon waits for a delivered message to be finished before it delivers it
  // again.
  std::chrono::milliseconds busMsgTimeout{60000};
};

class Backend {
 public:
  Backend();
  // Also makes, before anything subscribes, the channels that the manage stand-in and the game
  // servers `gameIds` consume ("manage", "game<ID>"), so their first lookups find them and a start
  // does not wait for the next lookup poll.
  explicit Backend(const std::vector<uint32_t>& gameIds);
  explicit Backend(const BackendOptions& o);
  // As above, against the database server `db` (which must outlive this), and with the manage
  // stand-in started only by StartManage when `startManage` is false.
  Backend(const std::vector<uint32_t>& gameIds, const DbServer& db, bool startManage = true);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // A setup.json for a game server of this backend with its own database.
  // `extraKeys` are further members of the object, as JSON text ("\"SaveIntervalSec\": 2").
  std::string SetupJson(int tcpPort, int httpPort, const std::string& listenIp = "127.0.0.1", uint32_t id = 1,
                        const std::string& extraKeys = "") const;

  // Starts the manage stand-in (manage-local, a child process) when it does not run; it then
  // answers the configuration requests waiting on the bus. StopManage kills it.
  void StartManage();
  void StopManage();

  // The bus daemon's channels as they are now.
  std::vector<tools::nsqd::ChannelStats> BusStats() const;

  // The bus daemon frozen as a stopped process would be (see tools::nsqd::Daemon::Stall), and
  // thawed. Any task; never waits.
  void StallBus();
  void ResumeBus();
  // Stops the bus daemon (everything it held is gone, every connection closed); StartBus starts a
  // new one on the same ports. Any task.
  void StopBus();
  void StartBus();
  // Bus TCP port, for raw clients.
  uint16_t BusTcpPort() const;

  // While on, the bus daemon refuses every publish (see tools::nsqd::Daemon::RefusePublishes).
  void RefusePublishes(bool refuse);

  // The bus daemon's lookup (and HTTP) address and its TCP address.
  std::string BusHttpAddr() const;
  std::string BusTcpAddr() const;

  // Starts watching the "broadcast" topic for heartbeats.
  void WatchHeartbeats();
  // Heartbeats seen so far.
  std::vector<pb::MsgGameHeartBeat> Heartbeats() const;

  // Runs the stand-in fight center in this process on this bus (the bus addresses of `o` are
  // replaced). Once.
  void StartFight(tools::fight::Options o = {});
  // The fight stand-in, once started.
  tools::fight::Fight* Fight() const { return fight_.get(); }

  // Sends a GM order to game server `serverId` as the manage server does (Ma2GmGMOrder, 6750).
  // Any task; waits for the publish.
  void SendGM(uint32_t serverId, const pb::MsgGMTask& order);

  // The database of the game servers of this backend (dropped with the backend), and where to
  // connect to it for checking rows.
  const std::string& DbName() const { return dbName_; }
  com::database::db::Dsn GameDsn() const;

 private:
  void start(const BackendOptions& o);
  void makeChannel(const std::string& topic, const std::string& channel) const;

  DbServer db_;
  std::unique_ptr<tools::nsqd::Daemon> bus_;
  TempDir manageDir_;
  std::unique_ptr<Child> manage_;
  std::unique_ptr<com::mq::NsqSession> watcher_;
  std::unique_ptr<tools::fight::Fight> fight_;
  std::unique_ptr<tools::manage::Manage> gm_;
  std::mutex gmMu_;
  mutable std::mutex mu_;
  std::vector<pb::MsgGameHeartBeat> beats_;
  std::string dbName_;
};

}  // namespace testsupport
