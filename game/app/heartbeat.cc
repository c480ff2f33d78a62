#include "game/app/heartbeat.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "com/log/log.h"
#include "com/util/host.h"
#include "game/app/app.h"
#include "game/app/health.h"
#include "game/bus/bus.h"
#include "game/online/events.h"
#include "game/online/registry.h"
#include "game/setup/setup.h"
#include "pb/msg_base.pb.h"
#include "pb/msg_id_ser2ser.pb.h"

namespace game::app {

namespace {

using Clock = std::chrono::steady_clock;

// A periodic timer that keeps at most one pending event: ticks missed while the loop was busy are
// not made up later.
struct Ticker {
  Clock::duration period;
  Clock::time_point next;

  bool due(Clock::time_point now) const { return now >= next; }
  void consume(Clock::time_point now) {
    next += period;
    if (next <= now) next += period * ((now - next) / period + 1);
  }
};

}  // namespace

void RunHeartbeatAndTick() {
  const auto start = Clock::now();
  Ticker beat{std::chrono::seconds(5), start + std::chrono::seconds(5)};
  Ticker tick{std::chrono::seconds(1), start + std::chrono::seconds(1)};
  // A service manager's watchdog is pinged from this task, so a stuck heartbeat or tick stops the
  // pings and the manager restarts the server.
  const auto dogPeriod = WatchdogPingPeriod();
  Ticker dog{dogPeriod, start + dogPeriod};
  const std::string tcpAddr = AnnouncedAddress();
  SendHeartbeat(tcpAddr);
  for (;;) {
    auto wake = std::min(beat.next, tick.next);
    if (dogPeriod.count() > 0) wake = std::min(wake, dog.next);
    std::this_thread::sleep_until(wake);
    auto now = Clock::now();
    if (dogPeriod.count() > 0 && dog.due(now)) {
      NotifyWatchdog();
      dog.consume(now);
    }
    if (beat.due(now)) {
      SendHeartbeat(tcpAddr);
      beat.consume(now);
    }
    if (tick.due(now)) {
      PostSecondTick();
      NotifyReadyOnce();
      tick.consume(now);
    }
  }
}

void SendHeartbeat(const std::string& tcpAddr) {
  pb::MsgGameHeartBeat hb;
  hb.set_rolecnt(online::OpenSessionCount());
  hb.set_endpoint(tcpAddr + ":" + std::to_string(setup::Setup.TcpPort));
  // Only the newest heartbeat is worth sending: one that finds an older one still waiting in the
  // outbox (the bus is down or slow) takes its place.
  bus::Broadcast(pb::GmHeartBeat, &hb, com::mq::SendPolicy::LatestOnly);
}

void PostSecondTick() { online::PostToAllSessions(online::Event{online::SecondTick, nullptr, nullptr}); }

std::string AnnouncedAddress() {
  if (setup::Setup.TcpListenIp != "nil") return setup::Setup.TcpListenIp;
  std::vector<std::string> ips;
  if (auto err = com::util::HostIpv4Addresses(ips)) {
    std::printf("%s\n", err->c_str());
    Exit(1);
  }
  if (ips.size() == 1) return ips.front();
  com::log::Panic("本机发现多网卡，需在setup中配置TcpListenIp");
}

}  // namespace game::app
