// Load benchmark of the gateway stream server against a bare gRPC callback echo server built from
// the same library, both measured in this run on this machine.
//
//   streams_bench                      runs everything and prints the table; the last line is
//                                      "streams: ratio R" (server / echo at 1,000 streams)
//   streams_bench serve game|echo [--level info|trace]
//                                      one server on a free port; prints "port N" and serves
//
// The servers run as child processes; the load client (gRPC callback API) runs here. Each stream
// keeps one request outstanding (C2SHero with a small MsgHeroProto, answered with S2CHeroAck on the
// same stream; the echo server sends the envelope back).
#include <absl/synchronization/mutex.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/log/log.h"
#include "com/util/host.h"
#include "game/network/client_message_table.h"
#include "game/network/event_table.h"
#include "game/network/stream_server.h"
#include "game/online/events.h"
#include "game/online/role.h"
#include "game/online/session.h"
#include "pb/msg.pb.h"
#include "pb/msg_id_cli2ser.pb.h"
#include "pb/msg_id_ser2cli.pb.h"
#include "pb/service.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- servers

// The yardstick: every envelope is written back as it came.
class EchoService final : public pb::SrvService::CallbackService {
  class Reactor final : public grpc::ServerBidiReactor<pb::SrvMsg, pb::SrvMsg> {
   public:
    Reactor() { StartRead(&msg_); }
    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status::OK);
        return;
      }
      StartWrite(&msg_);
    }
    void OnWriteDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status::OK);
        return;
      }
      StartRead(&msg_);
    }
    void OnDone() override { delete this; }

   private:
    pb::SrvMsg msg_;
  };

 public:
  grpc::ServerBidiReactor<pb::SrvMsg, pb::SrvMsg>* SrvSrv(grpc::CallbackServerContext*) override { return new Reactor; }
};

int serveEcho() {
  EchoService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("[::]:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) return 1;
  std::printf("port %d\n", port);
  std::fflush(stdout);
  server->Wait();
  return 0;
}

int serveGame(int level) {
  std::string dir = std::filesystem::temp_directory_path() / ("streams_bench_log_" + std::to_string(::getpid()));
  com::log::Init(dir + "/", "bench.log", level);
  using game::online::Session;
  game::network::RegisterClientHandler<pb::MsgHeroProto>(
      pb::C2SHero,
      [](std::shared_ptr<pb::MsgHeroProto> m, const std::shared_ptr<Session>& s) { s->Send(pb::S2CHeroAck, *m); });
  // What the one-second tick does for a session without a role.
  game::network::RegisterEventHandler(game::online::SecondTick,
                                      [](const game::online::Event&, const std::shared_ptr<Session>&,
                                         const std::shared_ptr<game::online::Role>& bound) {
                                        if (bound) bound->SecondTick();
                                      });
  std::string err;
  auto server = game::network::StreamServer::Listen(0, &err);
  if (!server) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::thread([] {
    auto next = Clock::now();
    for (;;) {
      next += 1s;
      std::this_thread::sleep_until(next);
      game::online::PostToAllSessions(game::online::Event{game::online::SecondTick, nullptr, nullptr});
    }
  }).detach();
  std::printf("port %d\n", server->Port());
  std::fflush(stdout);
  server->Wait();
  return 0;
}

// A server child process.
class ServerProc {
 public:
  ServerProc(const std::string& self, const std::string& kind, const std::string& level) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, STDERR_FILENO);
      ::close(out[0]);
      ::execl(self.c_str(), self.c_str(), "serve", kind.c_str(), "--level", level.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    if (std::fscanf(f, "port %d", &port_) != 1) {
      std::fprintf(stderr, "streams_bench: %s server did not start\n", kind.c_str());
      std::exit(1);
    }
    std::fclose(f);
  }
  ~ServerProc() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Resident memory of a process in bytes.
long rssOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return 0;
}

// ---------------------------------------------------------------- load client

struct Shared {
  std::atomic<uint64_t> replies{0};
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  std::atomic<bool> recordLatency{false};
  std::vector<int64_t> latencies;  // ns, under mu
};

class Client final : public grpc::ClientBidiReactor<pb::SrvMsg, pb::SrvMsg> {
 public:
  Client(pb::SrvService::Stub* stub, Shared* shared, const std::string& request, bool closedLoop)
      : shared_(shared), closedLoop_(closedLoop) {
    out_.set_id(pb::C2SHero);
    out_.set_msg(request);
    stub->async()->SrvSrv(&ctx_, this);
    StartRead(&in_);
    StartCall();
  }

  // Sends one request unless one is outstanding. Any thread.
  bool Fire() {
    std::unique_lock lock(mu_);
    if (outstanding_ || stopping_) return false;
    outstanding_ = true;
    sentAt_ = Clock::now();
    if (writing_) {
      wantWrite_ = true;
      return true;
    }
    writing_ = true;
    lock.unlock();
    StartWrite(&out_);
    return true;
  }

  void Stop() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    if (!writing_ && !wroteDone_) {
      wroteDone_ = true;
      lock.unlock();
      StartWritesDone();
    }
  }

  void OnWriteDone(bool ok) override {
    std::unique_lock lock(mu_);
    writing_ = false;
    if (!ok) return;
    if (wantWrite_ && !stopping_) {
      wantWrite_ = false;
      writing_ = true;
      lock.unlock();
      StartWrite(&out_);
    } else if (stopping_ && !wroteDone_) {
      wroteDone_ = true;
      lock.unlock();
      StartWritesDone();
    }
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;
    Clock::time_point sent;
    {
      std::lock_guard lock(mu_);
      outstanding_ = false;
      sent = sentAt_;
    }
    shared_->replies.fetch_add(1, std::memory_order_relaxed);
    if (shared_->recordLatency) {
      int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count();
      std::lock_guard lock(shared_->mu);
      shared_->latencies.push_back(ns);
    }
    StartRead(&in_);
    if (closedLoop_) Fire();
  }

  void OnDone(const grpc::Status&) override {
    std::lock_guard lock(shared_->mu);
    ++shared_->done;
    shared_->cv.notify_all();
  }

 private:
  Shared* shared_;
  bool closedLoop_;
  grpc::ClientContext ctx_;
  pb::SrvMsg out_, in_;
  std::mutex mu_;
  bool outstanding_ = false, writing_ = false, wantWrite_ = false, stopping_ = false, wroteDone_ = false;
  Clock::time_point sentAt_;
};

// N streams spread over a few connections, as gateways would open them.
class Load {
 public:
  Load(int port, int streams, bool closedLoop) {
    pb::MsgHeroProto req;
    req.set_op(pb::MsgHeroProto::LevelUp);
    req.mutable_upreq()->set_guid(12345);
    req.mutable_hero()->set_cfgid(1001);
    req.mutable_hero()->set_level(30);
    const std::string body = req.SerializeAsString();
    int conns = std::min(streams, 4);
    for (int i = 0; i < conns; ++i) {
      grpc::ChannelArguments args;
      args.SetInt("streams_bench.connection", i);  // a distinct connection per channel
      auto ch =
          grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
      stubs_.push_back(pb::SrvService::NewStub(ch));
    }
    clients_.reserve(streams);
    for (int i = 0; i < streams; ++i)
      clients_.push_back(new Client(stubs_[i % conns].get(), &shared_, body, closedLoop));
  }
  ~Load() {
    for (auto* c : clients_) c->Stop();
    std::unique_lock lock(shared_.mu);
    shared_.cv.wait_for(lock, 30s, [&] { return shared_.done == int(clients_.size()); });
    if (shared_.done == int(clients_.size())) {
      for (auto* c : clients_) delete c;
    }  // else leak: a stream that never ended must not be freed under the library
  }
  std::vector<Client*>& clients() { return clients_; }
  Shared& shared() { return shared_; }

  // Closed loop: every stream keeps one request outstanding; replies per second over `window`.
  double Rate(std::chrono::seconds warm, std::chrono::seconds window) {
    for (auto* c : clients_) c->Fire();
    std::this_thread::sleep_for(warm);
    uint64_t a = shared_.replies.load();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(window);
    uint64_t b = shared_.replies.load();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return double(b - a) / secs;
  }

  // Open loop at `rate` requests per second; latencies of the replies in the window.
  void Paced(double rate, std::chrono::seconds warm, std::chrono::seconds window) {
    auto start = Clock::now();
    auto recordFrom = start + warm;
    auto end = recordFrom + window;
    double due = 0;
    size_t next = 0;
    auto tick = start;
    while (Clock::now() < end) {
      tick += 1ms;
      std::this_thread::sleep_until(tick);
      if (!shared_.recordLatency && Clock::now() >= recordFrom) shared_.recordLatency = true;
      due += rate / 1000.0;
      // Each request goes to the next idle stream; a stream still waiting for its answer is skipped.
      for (size_t tries = 0; due >= 1 && tries < clients_.size(); ++tries) {
        if (clients_[next]->Fire()) due -= 1;
        next = (next + 1) % clients_.size();
      }
    }
    shared_.recordLatency = false;
  }

  // Every stream sends one request and gets its answer: the sessions exist.
  bool OpenAll(std::chrono::seconds limit) {
    for (auto* c : clients_) c->Fire();
    auto until = Clock::now() + limit;
    while (shared_.replies.load() < clients_.size()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  Shared shared_;
  std::vector<std::unique_ptr<pb::SrvService::Stub>> stubs_;
  std::vector<Client*> clients_;
};

double percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p * double(v.size())));
  return double(v[i]) / 1000.0;  // µs
}

// The stream counts of the throughput table; the latency step paces 100 streams (index 1).
const std::vector<int> kStreamCounts = {1, 100, 1000};

// Replies per second of one server kind at each of kStreamCounts.
struct Rates {
  std::string name;
  std::string level;
  std::vector<double> rates;
};

// Closed loop at every stream count against the echo server and the game server at info and at
// trace level; prints the table and returns the rates (echo, game, game at trace).
std::vector<Rates> measureThroughput(const std::string& self) {
  const auto warm = 1s, window = 2s;
  constexpr int kRounds = 3;
  std::vector<Rates> rows = {{"echo", "info", {}}, {"game", "info", {}}, {"game", "trace", {}}};
  // All three servers run side by side (an idle server costs nothing) and are measured in turn,
  // several rounds; the best round counts, which keeps the other load on the machine out of the
  // ratio as far as possible.
  std::vector<std::unique_ptr<ServerProc>> servers;
  for (auto& row : rows) {
    servers.push_back(std::make_unique<ServerProc>(self, row.name, row.level));
    row.rates.assign(kStreamCounts.size(), 0);
  }
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < kStreamCounts.size(); ++i) {
      for (size_t r = 0; r < rows.size(); ++r) {
        Load load(servers[r]->port(), kStreamCounts[i], true);
        rows[r].rates[i] = std::max(rows[r].rates[i], load.Rate(warm, window));
      }
    }
  }
  servers.clear();
  const Rates& echo = rows[0];
  const Rates& game = rows[1];
  const Rates& trace = rows[2];

  std::printf("round trips per second (closed loop, one request outstanding per stream; best of %d)\n", kRounds);
  std::printf("%-8s %14s %14s %14s %8s\n", "streams", "echo", "server(info)", "server(trace)", "ratio");
  for (size_t i = 0; i < kStreamCounts.size(); ++i) {
    std::printf("%-8d %14.0f %14.0f %14.0f %8.2f\n", kStreamCounts[i], echo.rates[i], game.rates[i], trace.rates[i],
                game.rates[i] / echo.rates[i]);
  }
  return rows;
}

// Open loop at `paceRate` over 100 streams against both servers; prints p50, p99 and the samples.
void measureLatency(const std::string& self, double paceRate) {
  std::printf("\nround-trip latency at %.0f/s (half the server's saturated rate, 100 streams)\n", paceRate);
  std::printf("%-14s %10s %10s %10s\n", "", "p50 µs", "p99 µs", "samples");
  for (const char* kind : {"echo", "game"}) {
    ServerProc server(self, kind, "info");
    Load load(server.port(), 100, false);
    load.Paced(paceRate, 1s, 4s);
    std::vector<int64_t> lat;
    {
      std::lock_guard lock(load.shared().mu);
      lat = load.shared().latencies;
    }
    size_t samples = lat.size();
    double p50 = percentile(lat, 0.50), p99 = percentile(lat, 0.99);
    std::printf("%-14s %10.0f %10.0f %10zu\n", std::string(kind) == "game" ? "server(info)" : "echo", p50, p99,
                samples);
  }
}

// Many idle streams with the one-second tick: memory per stream and the CPU share, per server.
void measureIdleStreams(const std::string& self) {
  constexpr int kIdle = 10000;
  std::printf("\n%d idle streams (server: the 1-second tick reaches every session)\n", kIdle);
  std::printf("%-14s %16s %14s\n", "", "RSS per stream", "CPU share");
  for (const char* kind : {"echo", "game"}) {
    ServerProc server(self, kind, "info");
    {
      Load warmup(server.port(), 4, false);
      warmup.OpenAll(10s);
    }
    std::this_thread::sleep_for(500ms);
    long before = rssOf(server.pid());
    Load load(server.port(), kIdle, false);
    if (!load.OpenAll(120s)) {
      std::printf("%-14s could not open %d streams\n", kind, kIdle);
      continue;
    }
    std::this_thread::sleep_for(1s);
    long after = rssOf(server.pid());
    double cpu0 = com::util::ProcessCpuSeconds(server.pid());
    auto t0 = Clock::now();
    std::this_thread::sleep_for(10s);
    double cpu =
        (com::util::ProcessCpuSeconds(server.pid()) - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%-14s %13.1f KB %13.1f%%\n", std::string(kind) == "game" ? "server(info)" : "echo",
                double(after - before) / kIdle / 1024.0, cpu * 100);
  }
}

int runAll(const std::string& self) {
  const std::vector<Rates> rows = measureThroughput(self);
  const Rates& echo = rows[0];
  const Rates& game = rows[1];
  // Latency at half the server's saturated rate at 100 streams, for both servers.
  measureLatency(self, game.rates[1] / 2);
  measureIdleStreams(self);
  std::printf("\nstreams: ratio %.2f\n", game.rates[2] / echo.rates[2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The echo yardstick runs gRPC as the game server does: no lock-order graph for its mutexes.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "serve" && args.size() >= 2) {
    int level = static_cast<int>(com::log::Level::Info);
    if (args.size() >= 4 && args[2] == "--level" && args[3] == "trace")
      level = static_cast<int>(com::log::Level::Trace);
    return args[1] == "echo" ? serveEcho() : serveGame(level);
  }
  if (!args.empty()) {
    std::fprintf(stderr, "usage: streams_bench [serve game|echo [--level info|trace]]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  return runAll("/proc/self/exe");
}
