#include "game/app/health.h"

#include <httplib.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "com/database/db/conn.h"
#include "com/database/db/db.h"
#include "com/log/log.h"
#include "game/bus/bus.h"
#include "game/configs/configs.h"
#include "game/network/stream_server.h"
#include "game/setup/setup.h"
#include "game/startup/database_steps.h"
#include "pb/msg_cfg_auto.pb.h"
#include "pb/msg_id_ser2ser.pb.h"

namespace game::app {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kDbProbeEvery{2};

std::atomic<bool> startStepsDone{false};

// What the database probe saw last; written by the probe only.
std::mutex dbMu;
bool dbProbed = false;
bool dbReachable = false;
std::string dbErr;

void setDb(bool ok, std::string err) {
  std::lock_guard lk(dbMu);
  dbProbed = true;
  dbReachable = ok;
  dbErr = std::move(err);
}

// A handle of its own, so the probe never waits behind the read or write queue and never takes a
// handle a player's task needs. Bounded: each attempt gives up after 2 s.
void probeDatabase() {
  auto rec = configs::CfgRecord<pb::MsgDBCfg>("dbcfg", setup::Setup.DBID);
  if (rec == nullptr) {
    setDb(false, fmt::format("no \"dbcfg\" row {} to reach it by", setup::Setup.DBID));
    return;
  }
  const com::database::db::Dsn dsn = startup::DsnOf(*rec, setup::Setup.DBName);
  com::database::db::Conn::Options opts;
  opts.connectTimeout = std::chrono::seconds(2);
  opts.ioTimeout = std::chrono::seconds(2);
  com::database::db::Conn conn(dsn, opts);
  bool wasOk = true;
  for (;;) {
    auto err = conn.Ping();
    if (err) {
      if (wasOk) com::log::Warnf("database probe: {} unreachable: {}", dsn.Target(), err->Message);
      setDb(false, err->Message);
      conn.Close();
    } else {
      if (!wasOk) com::log::Infof("database probe: {} reachable again", dsn.Target());
      setDb(true, "");
    }
    wasOk = !err;
    std::this_thread::sleep_for(kDbProbeEvery);
  }
}

bool notifyEnabled() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s != nullptr && *s != '\0';
}

}  // namespace

void MarkStartStepsDone() {
  static std::once_flag once;
  std::call_once(once, [] {
    startStepsDone = true;
    if (com::database::db::Mgr().Ready()) {
      // The first answer comes before the streams open, so /readyz never says "ready" unchecked.
      std::thread(probeDatabase).detach();
    }
  });
}

Clock::time_point LastHeartbeatConfirmed() {
  // The diagnostics pages answer before start-up has made the bus session.
  com::mq::NsqSession* bus = bus::SessionIfMade();
  if (bus == nullptr) return {};
  return bus->LastConfirmed(static_cast<uint16_t>(pb::GmHeartBeat));
}

std::vector<std::string> NotReadyReasons() {
  std::vector<std::string> out;
  if (configs::MainConfig() == nullptr || configs::ActivityConfig() == nullptr) {
    out.push_back("configuration: not received from the manage server yet");
  }
  if (!startStepsDone || !com::database::db::Mgr().Ready()) {
    out.push_back("database: not open yet");
  } else {
    std::lock_guard lk(dbMu);
    if (!dbProbed) {
      out.push_back("database: not checked yet");
    } else if (!dbReachable) {
      out.push_back("database: unreachable: " + dbErr);
    }
  }
  if (!network::Serving()) out.push_back("streams: not listening yet");
  const auto beat = LastHeartbeatConfirmed();
  if (beat == Clock::time_point{}) {
    out.push_back("bus: no heartbeat confirmed by the daemon yet");
  } else if (auto age = Clock::now() - beat; age > kBusConfirmedWithin) {
    out.push_back(fmt::format("bus: last heartbeat confirmed by the daemon {}s ago",
                              std::chrono::duration_cast<std::chrono::seconds>(age).count()));
  }
  return out;
}

bool IsLocalCaller(const httplib::Request& req) {
  // The library gives the peer's address in numeric form, never a host name.
  const auto& a = req.remote_addr;
  return a == "127.0.0.1" || a == "::1" || a == "::ffff:127.0.0.1";
}

void RegisterHealth(httplib::Server& svr) {
  // Open to any caller like /metrics: they tell nothing beyond up or not and why.
  svr.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok\n", "text/plain; charset=utf-8");
  });
  svr.Get("/readyz", [](const httplib::Request& req, httplib::Response& res) {
    auto reasons = NotReadyReasons();
    if (reasons.empty()) return res.set_content("ready\n", "text/plain; charset=utf-8");
    // The details (a database error names its host) go to callers on this host only; others learn
    // which part is missing ("database: unreachable").
    const bool local = IsLocalCaller(req);
    std::string body;
    for (auto r : reasons) {
      if (!local) {
        if (auto second = r.find(": ", r.find(": ") + 2); second != std::string::npos) r.resize(second);
      }
      body += r + "\n";
    }
    res.status = 503;
    res.set_content(body, "text/plain; charset=utf-8");
  });
}

void NotifyReadyOnce() {
  static bool sent = false;  // heartbeat-and-tick task only
  if (sent || !notifyEnabled() || !NotReadyReasons().empty()) return;
  sent = true;
  sd_notify(0, "READY=1\nSTATUS=serving");
  com::log::Info("told the service manager: ready");
}

void NotifyWatchdog() {
  if (notifyEnabled()) sd_notify(0, "WATCHDOG=1");
}

std::chrono::microseconds WatchdogPingPeriod() {
  uint64_t usec = 0;
  if (!notifyEnabled() || sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec / 2);
}

void NotifyStopping() {
  if (notifyEnabled()) sd_notify(0, "STOPPING=1");
}

}  // namespace game::app
