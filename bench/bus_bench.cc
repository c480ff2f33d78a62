// bus_bench: publish and consume rates of the bus client against the local daemon, each next to
// the daemon's own round trip measured by a bare socket client in the same run.
//
//   publish, 1 sender:   NsqSession::Send in a loop        vs  one raw connection, PUB then wait OK
//   publish, 8 senders:  8 threads sharing one session     vs  8 raw connections, one per thread
//   (ours counts the publishes the daemon confirmed, not the sends queued)
//   consume, in flight 1: the session's consumer handling  vs  a raw SUB, RDY 1, read then FIN
//
// Starts nsqd-local (beside this binary's build tree) on free loopback ports and stops it after.
// Each row is the best of three rounds of each side. Last line: "bus: ratio R", R = publish rate
// from one sender / raw round-trip rate.
#include <google/protobuf/wrappers.pb.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "com/log/log.h"
#include "com/mq/session.h"
#include "testsupport/bus_daemon.h"
#include "tools/nsqd/raw_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testsupport::BusDaemonProcess;
using tools::nsqd::RawClient;

constexpr auto kRun = 2s;         // each publish measurement
constexpr int kConsumeN = 20000;  // messages per consume measurement
constexpr int kRounds = 3;

// Runs `one` on `threads` threads for kRun; returns operations per second.
double rate(int threads, const std::function<bool(int)>& one) {
  std::atomic<bool> stop{false};
  std::atomic<long> total{0}, failed{0};
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (one(t)) {
          ++n;
        } else {
          ++failed;
        }
      }
      total += n;
    });
  }
  std::this_thread::sleep_for(kRun);
  stop = true;
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) std::fprintf(stderr, "bus_bench: %ld operations failed\n", failed.load());
  return double(total) / secs;
}

std::string packet() {
  google::protobuf::StringValue v;
  v.set_value("benchmark body of a typical size");
  std::string out;
  com::mq::EncodePacket(2500, &v, 7, out);
  return out;
}

// Raw round trips: PUB, wait for OK.
double rawPublish(const BusDaemonProcess& d, int threads) {
  std::vector<std::unique_ptr<RawClient>> cs;
  for (int i = 0; i < threads; ++i) {
    cs.push_back(std::make_unique<RawClient>());
    if (!cs.back()->Connect(d.TcpPort())) return 0;
  }
  const std::string cmd = RawClient::Pub("bench.raw", packet());
  return rate(threads, [&](int t) {
    auto& c = *cs[size_t(t)];
    if (!c.Send(cmd)) return false;
    auto f = c.ReadSkipHeartbeat();
    return f && f->type == 0 && f->data == "OK";
  });
}

// Senders queue packets as fast as the producer takes them (each holds back while the outbox has
// more than kBacklog waiting, so nothing is dropped for being full); the rate counts only the
// packets the daemon confirmed, up to the moment the last one was confirmed.
double sessionPublish(com::mq::NsqSession& s, int threads) {
  constexpr size_t kBacklog = 4096;
  google::protobuf::StringValue v;
  v.set_value("benchmark body of a typical size");
  auto& p = *s.producer;
  const auto before = p.GetStats();
  std::atomic<bool> stop{false};
  std::atomic<long> failed{0};
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      int n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if ((++n & 63) == 0) {
          // Sleep, not yield: eight yielding threads would take the two cores from the producer.
          while (p.GetStats().depth > kBacklog && !stop.load(std::memory_order_relaxed)) {
            std::this_thread::sleep_for(100us);
          }
        }
        if (s.Send("bench.ours", 2500, &v, 7)) ++failed;
      }
    });
  }
  std::this_thread::sleep_for(kRun);
  stop = true;
  for (auto& t : ts) t.join();
  bool all = s.Flush(30s);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const auto after = p.GetStats();
  uint64_t dropped = 0;
  for (int c = 0; c < com::mq::kDropCauses; ++c) dropped += after.dropped[c] - before.dropped[c];
  if (failed > 0 || dropped > 0 || !all) {
    std::fprintf(stderr, "bus_bench: %ld sends failed, %lu dropped%s\n", failed.load(), (unsigned long)dropped,
                 all ? "" : ", flush timed out");
  }
  return double(after.confirmed - before.confirmed) / secs;
}

// Fills `topic` with n packets in batches (MPUB).
bool fill(const BusDaemonProcess& d, const std::string& topic, int n) {
  RawClient c;
  if (!c.Connect(d.TcpPort())) return false;
  const std::string p = packet();
  for (int done = 0; done < n;) {
    int batch = std::min(1000, n - done);
    std::string body;
    auto put32 = [&](uint32_t v) {
      char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
      body.append(b, 4);
    };
    put32(uint32_t(batch));
    for (int i = 0; i < batch; ++i) {
      put32(uint32_t(p.size()));
      body += p;
    }
    c.CmdBody("MPUB " + topic, body);
    auto f = c.ReadSkipHeartbeat();
    if (!f || f->data != "OK") return false;
    done += batch;
  }
  return true;
}

// The daemon's own consume round trip: RDY 1, read a message, FIN, next.
double rawConsume(const BusDaemonProcess& d) {
  if (!fill(d, "bench.rawc", kConsumeN)) return 0;
  RawClient c;
  if (!c.Connect(d.TcpPort())) return 0;
  c.Cmd("SUB bench.rawc b");
  c.ReadSkipHeartbeat();
  c.Cmd("RDY 1");
  Clock::time_point first;
  for (int i = 0; i < kConsumeN; ++i) {
    auto f = c.ReadSkipHeartbeat();
    if (!f || f->type != 2) return 0;
    if (i == 0) first = Clock::now();
    c.Cmd("FIN " + f->id);
  }
  return double(kConsumeN - 1) / std::chrono::duration<double>(Clock::now() - first).count();
}

// The session's consumer: lookup, SUB, RDY 1, decode and route each packet, FIN after the handler.
double sessionConsume(const BusDaemonProcess& d) {
  if (!fill(d, "bench.oursc", kConsumeN)) return 0;
  com::mq::Config cfg = com::mq::SessionConfig();
  com::mq::NsqSession s(d.TcpAddr(), {d.HttpAddr()}, cfg);
  std::atomic<int> got{0};
  Clock::time_point first, last;
  s.RegisterHandler(
      2500, [] { return std::make_shared<google::protobuf::StringValue>(); },
      [&](std::shared_ptr<google::protobuf::Message>, uint16_t) {
        int n = ++got;
        if (n == 1) first = Clock::now();
        if (n == kConsumeN) last = Clock::now();
      });
  s.AddConsumer("bench.oursc", "b");
  auto deadline = Clock::now() + 120s;
  while (got < kConsumeN && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (got < kConsumeN) return 0;
  return double(kConsumeN - 1) / std::chrono::duration<double>(last - first).count();
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  // Trace lines are not part of what is measured.
  com::log::SetLevel(int(com::log::Level::Warning));
  std::unique_ptr<BusDaemonProcess> daemon;
  try {
    daemon = std::make_unique<BusDaemonProcess>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bus_bench: could not start nsqd-local: %s\n", e.what());
    return 1;
  }
  const BusDaemonProcess& d = *daemon;
  com::mq::NsqSession s(d.TcpAddr(), {d.HttpAddr()}, com::mq::SessionConfig());
  s.Send("bench.ours", 1, nullptr, 7);  // connect before measuring
  s.Flush(10s);

  struct Row {
    const char* what;
    double ours, yard;
  };
  // Each figure is the best of kRounds, ours and the yardstick taken in turn, so that a burst of
  // other work on the machine does not decide the ratio.
  auto best = [](const char* what, const std::function<double()>& ours, const std::function<double()>& yard) {
    Row r{what, 0, 0};
    for (int i = 0; i < kRounds; ++i) {
      r.ours = std::max(r.ours, ours());
      r.yard = std::max(r.yard, yard());
    }
    return r;
  };
  std::vector<Row> rows;
  rows.push_back(best(
      "publish, 1 sender", [&] { return sessionPublish(s, 1); }, [&] { return rawPublish(d, 1); }));
  rows.push_back(best(
      "publish, 8 senders", [&] { return sessionPublish(s, 8); }, [&] { return rawPublish(d, 8); }));
  rows.push_back(best(
      "consume, max in flight 1", [&] { return sessionConsume(d); }, [&] { return rawConsume(d); }));

  std::printf("%-26s %14s %14s %8s\n", "bus", "ours/s", "raw socket/s", "ratio");
  for (const auto& r : rows) {
    std::printf("%-26s %14.0f %14.0f %8.2f\n", r.what, r.ours, r.yard, r.yard > 0 ? r.ours / r.yard : 0.0);
  }
  double ratio = rows[0].yard > 0 ? rows[0].ours / rows[0].yard : 0.0;
  std::printf("bus: ratio %.2f\n", ratio);
  return ratio > 0 ? 0 : 1;
}
