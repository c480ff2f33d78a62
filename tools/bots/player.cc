#include "tools/bots/player.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "com/util/sanitize.h"
#include "pb/msg_id_ser2cli.pb.h"
#include "pb/registry.h"

namespace tools::bots {

// ---------------------------------------------------------------- Mix, Timers

std::optional<Mix> Mix::Parse(const std::string& text, std::string* err) {
  Mix m;
  m.levelup = m.star = m.rank = m.battle = m.fcbattle = m.reconnect = m.relogin = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string name = part.substr(0, eq);
    int value = 0;
    try {
      size_t used = 0;
      value = eq == std::string::npos ? -1 : std::stoi(part.substr(eq + 1), &used);
      if (eq != std::string::npos && used != part.size() - eq - 1) value = -1;
    } catch (...) {
      value = -1;
    }
    if (value < 0) {
      *err = "mix: \"" + part + "\" is not name=weight with a weight of 0 or more";
      return std::nullopt;
    }
    int* slot = name == "levelup"     ? &m.levelup
                : name == "star"      ? &m.star
                : name == "rank"      ? &m.rank
                : name == "battle"    ? &m.battle
                : name == "fcbattle"  ? &m.fcbattle
                : name == "reconnect" ? &m.reconnect
                : name == "relogin"   ? &m.relogin
                                      : nullptr;
    if (slot == nullptr) {
      *err = "mix: unknown action \"" + name + "\" (levelup, star, rank, battle, fcbattle, reconnect, relogin)";
      return std::nullopt;
    }
    *slot = value;
  }
  return m;
}

constexpr auto kTimerSlack = std::chrono::milliseconds(1);

Timers::Timers() {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (q_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto when = q_.top().when;  // a copy: the queue may grow while this waits
      if (Clock::now() < when) {
        // Every request arms a timeout, so items lie microseconds apart: waking for each would
        // cost a thread switch per request. Items fire up to kTimerSlack late, together.
        cv_.wait_until(lock, when + kTimerSlack);
        continue;
      }
      auto fn = std::move(const_cast<Item&>(q_.top()).fn);
      q_.pop();
      lock.unlock();
      fn();
      lock.lock();
    }
  });
}

Timers::~Timers() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Timers::At(Clock::time_point when, std::function<void()> fn) {
  bool earliest;
  {
    std::lock_guard lock(mu_);
    const uint64_t seq = seq_++;
    q_.push({when, seq, std::move(fn)});
    earliest = q_.top().seq == seq;
  }
  // The thread sleeps until the earliest item; a later one changes nothing for it. Waking it for
  // every request (each arms a timeout) cost the bots a thread switch per request.
  if (earliest) cv_.notify_all();
}

std::string Account(const std::string& prefix, int n) { return prefix + std::to_string(n); }

// ---------------------------------------------------------------- Stream

// One gateway stream. Writes go out one at a time from a queue; reads are always outstanding.
// The bot starts writes from outside the library's reactions, so the stream holds the call open
// (a hold) until the bot has closed its side; the server's end is seen as the failed read, and
// the library reports the status once the hold is gone. The stream keeps itself alive until then.
class Stream final : public grpc::ClientBidiReactor<pb::SrvMsg, pb::SrvMsg>,
                     public std::enable_shared_from_this<Stream> {
 public:
  Stream(Player* p, Env& env) : player_(p), env_(env) {}

  // Any task, holding no bot lock (the library may react at once).
  void Start(pb::SrvService::Stub* stub) {
    self_ = shared_from_this();
    env_.liveStreams.fetch_add(1);
    // Every stream is opened to send a message at once (a login or a reconnection): its headers go
    // out with that message, in one socket write rather than two.
    ctx_.set_initial_metadata_corked(true);
    stub->async()->SrvSrv(&ctx_, this);
    AddHold();
    com::util::HandToLibrary(this);
    StartRead(&in_);
    StartCall();
  }
  void Send(pb::SrvMsg&& m) {
    std::unique_lock lock(mu_);
    if (closed_) return;
    out_.push_back(std::move(m));
    if (writing_) return;
    writing_ = true;
    writeBuf_ = std::move(out_.front());
    out_.pop_front();
    ++outside_;
    lock.unlock();
    com::util::HandToLibrary(this);
    StartWrite(&writeBuf_);
    leaveOutside();
  }
  // Ends our side once the queued writes are out; the server then ends the stream.
  void Close() {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    const bool now = !writing_;  // else the end of the write sends it
    ++outside_;
    lock.unlock();
    com::util::HandToLibrary(this);
    if (now) StartWritesDone();
    leaveOutside();
  }

  // Nothing to do but to order the library's own bookkeeping after the start, for ThreadSanitizer.
  void OnReadInitialMetadataDone(bool) override { com::util::LibraryReaction reaction(this); }
  void OnWriteDone(bool ok) override {
    com::util::LibraryReaction reaction(this);
    std::unique_lock lock(mu_);
    writing_ = false;
    if (!ok) return;
    if (!out_.empty()) {
      writing_ = true;
      writeBuf_ = std::move(out_.front());
      out_.pop_front();
      lock.unlock();
      StartWrite(&writeBuf_);
    } else if (closed_) {
      lock.unlock();
      StartWritesDone();
    }
  }
  void OnReadDone(bool ok) override {
    com::util::LibraryReaction reaction(this);
    if (!ok) {
      player_->OnStreamEnding(this);
      return;
    }
    env_.stats->received.fetch_add(1, std::memory_order_relaxed);
    player_->OnMessage(this, in_);
    StartRead(&in_);
  }
  void OnDone(const grpc::Status& status) override {
    com::util::TakeFromLibrary(this);
    player_->OnStreamDone(this, status);
    env_.liveStreams.fetch_sub(1);
    auto keep = std::move(self_);  // may be the last reference
  }

  // Under the bot's lock.
  Matcher matcher;
  bool ignore = false;       // closed after a violation: what still arrives is not checked
  bool serverEnded = false;  // the server ended it while the player held it
  Kind endKind = Kind::Login;
  bool done = false;

 private:
  // After a call made from outside the reactions: once our side is closed and no such call is
  // under way, the hold goes and the library may finish the stream.
  void leaveOutside() {
    std::unique_lock lock(mu_);
    --outside_;
    const bool release = closed_ && outside_ == 0 && !released_;
    if (release) released_ = true;
    lock.unlock();
    if (release) {
      com::util::HandToLibrary(this);
      RemoveHold();
    }
  }

  Player* player_;
  Env& env_;
  std::shared_ptr<Stream> self_;
  grpc::ClientContext ctx_;
  pb::SrvMsg in_, writeBuf_;
  std::mutex mu_;
  std::deque<pb::SrvMsg> out_;
  bool writing_ = false, closed_ = false, released_ = false;
  int outside_ = 0;
};

// ---------------------------------------------------------------- Player

namespace {

// Library calls collected under the bot's lock and made after it is released: the library may
// run a reaction inline, and reactions take the lock.
thread_local std::vector<std::function<void()>>* deferred = nullptr;

// Declared before the lock is taken, so the calls run once it is released, whichever way the
// locked block is left.
class Deferred {
 public:
  Deferred() : prev_(deferred) { deferred = &ops_; }
  ~Deferred() { Run(); }
  void Run() {
    if (ran_) return;
    ran_ = true;
    deferred = prev_;
    for (size_t i = 0; i < ops_.size(); ++i) ops_[i]();
  }

 private:
  std::vector<std::function<void()>> ops_;
  std::vector<std::function<void()>>* prev_;
  bool ran_ = false;
};

void later(std::function<void()> fn) { deferred->push_back(std::move(fn)); }

}  // namespace

Player::Player(Env& env, std::string acc, uint32_t seed) : env_(env), rng_(seed) { model_.acc = std::move(acc); }

std::string Player::who() const { return model_.acc; }

void Stop();
void Player::setOnline(bool on) {
  if (on == online_) return;
  online_ = on;
  env_.stats->online.fetch_add(on ? 1 : -1);
}

std::shared_ptr<Stream> Player::open() {
  auto s = std::make_shared<Stream>(this, env_);
  auto* stub = env_.stubs[std::uniform_int_distribution<size_t>(0, env_.stubs.size() - 1)(rng_)].get();
  later([s, stub] { s->Start(stub); });
  return s;
}

void Player::send(const std::shared_ptr<Stream>& s, pb::SrvMsg* req, std::vector<Expected> due, Kind kind) {
  s->matcher.Add(std::move(due));
  kind_ = kind;
  sentAt_ = Clock::now();
  armTimer(sentAt_);
  later([s, req = std::move(*req)]() mutable { s->Send(std::move(req)); });
  if (s->matcher.Done() && (!old_ || old_->matcher.Done())) finished();  // nothing is due
}

void Player::armTimer(Clock::time_point now) {
  timeoutGen_ = ++gen_;
  timeoutAt_ = now + env_.timeout;
  // One check waits per player: it looks at the latest deadline when it fires, so a request does
  // not queue a timer of its own (each was a lock, an allocation and a late firing per request).
  if (timeoutCheckQueued_) return;
  timeoutCheckQueued_ = true;
  queueTimeoutCheck(timeoutAt_);
}

void Player::queueTimeoutCheck(Clock::time_point at) {
  std::weak_ptr<Player> w = weak_from_this();
  env_.timers->At(at, [w] {
    auto p = w.lock();
    if (!p) return;
    Deferred d;
    {
      std::lock_guard lock(p->mu_);
      // Disarmed: the action it guarded ended (and no later one armed it again).
      const bool armed = p->timeoutGen_ == p->gen_;
      if (armed && Clock::now() < p->timeoutAt_) {
        p->queueTimeoutCheck(p->timeoutAt_);  // armed again since: wait for the new deadline
        return;
      }
      p->timeoutCheckQueued_ = false;
      if (!armed || p->step_ == Step::None) return;
      uint32_t want = p->cur_ ? p->cur_->matcher.Next() : 0;
      if (want == 0 && p->old_) want = p->old_->matcher.Next();
      std::string what = p->step_ == Step::ClosingForReConn ? "the end of the stream"
                                                            : fmt::format("{} ({})", want, pb::S2CName(want));
      p->violated({Violation::Timeout, fmt::format("waited {} ms for {}", p->env_.timeout.count(), what)});
    }
    d.Run();
  });
}

void Player::Begin() {
  if (env_.stopped.load()) return;
  Deferred d;
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
    step_ = Step::Login;
    cur_ = open();
    pb::SrvMsg req;
    auto due = PlanLogin(model_, *env_.rules, &req);
    send(cur_, &req, std::move(due), Kind::Login);
  }
  d.Run();
}

void Player::Play() {
  Deferred d;
  {
    std::lock_guard lock(mu_);
    if (step_ == Step::None && !stopping_ && online_) next();
  }
  d.Run();
}

void Player::Stop() {
  Deferred d;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (step_ == Step::None || step_ == Step::Resync) closeAll();
  }
  d.Run();
}

void Player::closeAll() {
  for (auto* s : {&cur_, &old_}) {
    if (!*s) continue;
    (*s)->ignore = true;
    (*s)->matcher.Clear();
    if (!(*s)->done) {
      closing_.push_back(*s);
      later([x = *s] { x->Close(); });
    }
    s->reset();
  }
  ++gen_;
  battlePhase_ = 0;
  reconnFrom_ = nullptr;
  setOnline(false);
  step_ = Step::None;
}

void Player::OnMessage(Stream* s, const pb::SrvMsg& env) {
  Deferred d;
  {
    std::lock_guard lock(mu_);
    if (s->ignore) return;
    if (auto f = s->matcher.Feed(env)) {
      violated(*f);
    } else if (step_ != Step::None && step_ != Step::ClosingForReConn && cur_ && cur_->matcher.Done() &&
               (!old_ || old_->matcher.Done())) {
      finished();
    }
  }
  d.Run();
}

void Player::OnStreamEnding(Stream* s) {
  Deferred d;
  {
    std::lock_guard lock(mu_);
    if (cur_.get() != s && old_.get() != s) return;  // one we closed
    // The server ended a stream the gateway still held: its status follows once it is closed.
    auto& slot = cur_.get() == s ? cur_ : old_;
    auto mine = slot;
    slot.reset();
    mine->serverEnded = true;
    mine->endKind = kind_;
    mine->matcher.Clear();
    closing_.push_back(mine);
    later([mine] { mine->Close(); });
    if (!stopping_) resync();
  }
  d.Run();
}

void Player::OnStreamDone(Stream* s, const grpc::Status& status) {
  Deferred d;
  {
    std::lock_guard lock(mu_);
    s->done = true;
    auto it = std::find_if(closing_.begin(), closing_.end(), [&](const auto& c) { return c.get() == s; });
    if (it == closing_.end()) return;
    auto mine = *it;
    closing_.erase(it);
    if (!status.ok()) {
      env_.stats->Error(fmt::format("{}: stream ended with {}", who(), status.error_message()));
    } else if (mine->serverEnded) {
      env_.stats->Violated(mine->endKind, {Violation::Stream, "the server ended a stream the player still held"},
                           who());
    }
    if (step_ == Step::ClosingForReConn && mine.get() == reconnFrom_) {
      reconnFrom_ = nullptr;
      if (stopping_) {
        step_ = Step::None;
      } else {
        // The old session's end steps have run: its role is cached offline now.
        step_ = Step::Action;
        cur_ = open();
        pb::SrvMsg req;
        auto due = PlanReConn(model_, &req);
        send(cur_, &req, std::move(due), Kind::ReConn);
      }
    }
  }
  d.Run();
}

void Player::finished() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sentAt_).count();
  env_.stats->Done(kind_, static_cast<uint64_t>(us));
  ++gen_;
  if (old_) {
    // A hand-over: the old stream got its kick; the gateway closes it.
    closing_.push_back(old_);
    later([x = old_] { x->Close(); });
    old_.reset();
  }
  if (step_ == Step::Login || step_ == Step::Resync || kind_ == Kind::ReLogin || kind_ == Kind::ReConn) {
    setOnline(true);
  }
  if (battlePhase_ > 0 && !stopping_) {
    battleStep();
    return;
  }
  battlePhase_ = 0;
  step_ = Step::None;
  scheduleNext();
}

void Player::scheduleNext() {
  if (stopping_) {
    closeAll();
    return;
  }
  if (!env_.playing.load()) return;
  if (env_.think.count() > 0) {
    std::weak_ptr<Player> w = weak_from_this();
    env_.timers->At(Clock::now() + env_.think, [w] {
      if (auto p = w.lock()) p->Play();
    });
    return;
  }
  next();
}

void Player::next() {
  const Mix& m = env_.mix;
  const int total = m.Total();
  if (total <= 0 || !cur_) return;
  int pick = std::uniform_int_distribution<int>(0, total - 1)(rng_);
  const int weights[] = {m.levelup, m.star, m.rank, m.battle, m.fcbattle, m.reconnect, m.relogin};
  int action = 0;
  while (pick >= weights[action]) pick -= weights[action++];

  const auto heroes = HeroGuids(model_);
  auto anyHero = [&] { return heroes[std::uniform_int_distribution<size_t>(0, heroes.size() - 1)(rng_)]; };
  if ((action == 3 && env_.localRegion == 0) || (action == 4 && env_.fcRegion == 0)) action = 0;
  if (heroes.empty() && action <= 2) action = 6;  // the login gift holds a hero
  pb::SrvMsg req;
  step_ = Step::Action;
  switch (action) {
    case 0: {
      const uint32_t cnt = std::uniform_int_distribution<uint32_t>(1, 30)(rng_);
      send(cur_, &req, PlanLevelUp(model_, *env_.rules, anyHero(), 4, cnt, &req), Kind::LevelUp);
      break;
    }
    case 1: {
      const uint32_t hero = anyHero();
      // With nobody to spare the request goes out without cost heroes and must change nothing.
      send(cur_, &req, PlanStarUp(model_, *env_.rules, hero, StarCost(model_, *env_.rules, hero), &req), Kind::Star);
      break;
    }
    case 2:
      send(cur_, &req, PlanRankUp(model_, *env_.rules, anyHero(), &req), Kind::Rank);
      break;
    case 3:
    case 4: {
      std::vector<uint32_t> fighters;
      const int n = std::uniform_int_distribution<int>(1, 3)(rng_);
      for (int i = 0; i < n; ++i) {
        fighters.push_back(heroes.empty() ? 101 : model_.player.heros().at(anyHero()).cfgid());
      }
      if (action == 3) {
        battlePhase_ = 1;
        send(cur_, &req, PlanBattleCreate(model_, *env_.rules, env_.localRegion, fighters, &req), Kind::BattleCreate);
      } else {
        send(cur_, &req, PlanBattleCreate(model_, *env_.rules, env_.fcRegion, fighters, &req), Kind::FcBattle);
      }
      break;
    }
    case 5:
      // The gateway loses the player and reconnects once the old stream has ended.
      step_ = Step::ClosingForReConn;
      kind_ = Kind::ReConn;
      setOnline(false);
      closing_.push_back(cur_);
      reconnFrom_ = cur_.get();
      later([x = cur_] { x->Close(); });
      cur_.reset();
      armTimer(Clock::now());
      break;
    default: {
      // The player logs in from a second device; the first stream is kicked.
      old_ = cur_;
      old_->matcher.Add({ExpectKick()});
      cur_ = open();
      send(cur_, &req, PlanLogin(model_, *env_.rules, &req), Kind::ReLogin);
      break;
    }
  }
}

void Player::battleStep() {
  pb::SrvMsg req;
  step_ = Step::Action;
  switch (battlePhase_) {
    case 1:
      battlePhase_ = 2;
      send(cur_, &req, PlanBattleEnter(model_, &req), Kind::BattleEnter);
      return;
    case 2: {
      battlePhase_ = 3;
      const uint32_t winner = std::uniform_int_distribution<int>(0, 1)(rng_) ? model_.player.guid() : 0;
      send(cur_, &req, PlanBattleLeave(model_, *env_.rules, winner, &req), Kind::BattleLeave);
      return;
    }
    case 3:
      // Now and then a stray enter or leave with no battle, answered 101.
      if (std::uniform_int_distribution<int>(0, 3)(rng_) == 0) {
        battlePhase_ = 4;
        if (std::uniform_int_distribution<int>(0, 1)(rng_)) {
          send(cur_, &req, PlanBattleEnter(model_, &req), Kind::BattleEnter);
        } else {
          send(cur_, &req, PlanBattleLeave(model_, *env_.rules, 0, &req), Kind::BattleLeave);
        }
        return;
      }
      break;
    default:
      break;
  }
  battlePhase_ = 0;
  step_ = Step::None;
  scheduleNext();
}

void Player::violated(const Finding& f) {
  env_.stats->Violated(kind_, f, who());
  resync();
}

void Player::resync() {
  // What the bot believed can no longer be trusted: drop the streams and log in afresh, learning
  // the role from the answer.
  const bool stop = stopping_;
  closeAll();
  if (stop) return;
  step_ = Step::Resync;
  const uint64_t g = ++gen_;
  std::weak_ptr<Player> w = weak_from_this();
  env_.timers->At(Clock::now() + std::chrono::milliseconds(200), [w, g] {
    auto p = w.lock();
    if (!p) return;
    Deferred d;
    {
      std::lock_guard lock(p->mu_);
      if (p->gen_ != g || p->stopping_ || p->step_ != Step::Resync) return;
      p->cur_ = p->open();
      pb::SrvMsg req;
      auto due = PlanResync(p->model_, *p->env_.rules, &req);
      p->send(p->cur_, &req, std::move(due), Kind::Login);
    }
    d.Run();
  });
}

}  // namespace tools::bots
