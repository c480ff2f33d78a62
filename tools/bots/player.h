// One bot: a player as a gateway relays it. Each of its streams is a gRPC callback reactor, so a
// few library threads carry thousands of players; the bot's own logic runs in those callbacks and
// on one timer thread, under the bot's mutex, and never waits.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pb/service.grpc.pb.h"
#include "tools/bots/checker.h"
#include "tools/bots/stats.h"

namespace tools::bots {

using Clock = std::chrono::steady_clock;

// Relative weights of the scripted actions.
struct Mix {
  int levelup = 3, star = 1, rank = 1, battle = 3, fcbattle = 0, reconnect = 1, relogin = 1;
  // "levelup=3,star=1,..."; unknown names or bad numbers give an error text.
  static std::optional<Mix> Parse(const std::string& text, std::string* err);
  int Total() const { return levelup + star + rank + battle + fcbattle + reconnect + relogin; }
};

// Runs callbacks at given times on one thread of its own.
class Timers {
 public:
  Timers();
  ~Timers();
  // Runs `fn` on the timer thread at `when`, or up to a millisecond later. Any task; never waits.
  void At(Clock::time_point when, std::function<void()> fn);

 private:
  struct Item {
    Clock::time_point when;
    uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Item& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> q_;
  uint64_t seq_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// What every bot of a run shares.
struct Env {
  std::vector<std::unique_ptr<pb::SrvService::Stub>> stubs;  // one per connection
  const Rules* rules = nullptr;
  Stats* stats = nullptr;
  Timers* timers = nullptr;
  Mix mix;
  std::chrono::milliseconds timeout{10000};
  std::chrono::milliseconds think{0};
  // When false, bots stop after the action in hand and wait for Play().
  std::atomic<bool> playing{true};
  std::atomic<int> liveStreams{0};
  std::atomic<bool> stopped{false};        // the run is over: bots not yet begun stay out
  uint32_t localRegion = 0, fcRegion = 0;  // 0: none configured
};

class Stream;

// SplitMix64: a player's choices need variety, not statistical quality. std::mt19937 keeps 5 KB of
// state, which for a thousand players is 5 MB of caches the bots share with the servers they load.
class SmallRng {
 public:
  using result_type = uint64_t;
  explicit SmallRng(uint64_t seed) : state_(seed) {}
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type(0); }
  result_type operator()() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
};

class Player : public std::enable_shared_from_this<Player> {
 public:
  Player(Env& env, std::string acc, uint32_t seed);

  // Opens a stream and logs in (the account's first login, or a login of the cached role).
  // Any task.
  void Begin();
  // Starts the next scripted action if the bot is idle and the run plays. Any task.
  void Play();
  // Ends the bot: after the action in hand, its streams are closed. Any task.
  void Stop();

  // From the streams (library threads).
  void OnMessage(Stream* s, const pb::SrvMsg& env);
  void OnStreamEnding(Stream* s);  // the server ended its side
  void OnStreamDone(Stream* s, const grpc::Status& status);

 private:
  enum class Step { None, Login, Action, ClosingForReConn, Resync };

  std::shared_ptr<Stream> open();
  // Sends `*req` (moved from) on `s`, with the answers due for it.
  void send(const std::shared_ptr<Stream>& s, pb::SrvMsg* req, std::vector<Expected> due, Kind kind);
  void next();
  void scheduleNext();
  void startAction();
  void battleStep();
  void finished();
  void violated(const Finding& f);
  void resync();
  void closeAll();
  // Arms the time-out of the action just started: a violation when it has not ended within the
  // time-out. Any later change of gen_ disarms it.
  void armTimer(Clock::time_point now);
  void queueTimeoutCheck(Clock::time_point at);
  void setOnline(bool on);
  std::string who() const;

  Env& env_;
  mutable std::mutex mu_;
  SmallRng rng_;
  Model model_;
  std::shared_ptr<Stream> cur_, old_;
  std::vector<std::shared_ptr<Stream>> closing_;  // closed by us, not yet ended
  Stream* reconnFrom_ = nullptr;                  // the stream whose end a reconnection waits for
  Step step_ = Step::None;
  Kind kind_ = Kind::Login;
  int battlePhase_ = 0;  // local battle: 1 created, 2 entered, 3 left
  Clock::time_point sentAt_;
  uint64_t gen_ = 0;                 // action generation, for timers
  uint64_t timeoutGen_ = 0;          // gen_ when the time-out was armed; armed while they are equal
  Clock::time_point timeoutAt_;      // when the armed time-out fires
  bool timeoutCheckQueued_ = false;  // a time-out check waits in the timers
  bool stopping_ = false;
  bool online_ = false;
};

// Accounts "<prefix><n>".
std::string Account(const std::string& prefix, int n);

}  // namespace tools::bots
