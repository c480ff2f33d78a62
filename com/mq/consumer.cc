#include "com/mq/consumer.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "com/log/log.h"
#include "com/mq/lookup.h"
#include "com/mq/topic_names.h"
#include "com/util/owner.h"

namespace com::mq {

namespace {
struct Item {
  Message msg;
  std::weak_ptr<Conn> conn;
};
// How long one lookup answer may take; the poll must not stall behind a hung lookup daemon.
constexpr std::chrono::seconds kLookupReadTimeout{5};
// A message whose durable write failed comes back after this long.
constexpr std::chrono::milliseconds kFailedWriteRequeue{1000};
// Requeues that do not count are remembered per message ID; past this many IDs the oldest
// half is forgotten (those messages then count their earlier requeues again).
constexpr size_t kMaxFreeRequeueIds = 10000;
}  // namespace

struct Consumer::Impl : Conn::Delegate {
  std::string topic, channel;
  Config cfg;
  Handler handler;
  std::string tag;  // "topic/channel" for log lines

  // io thread: connections.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::map<std::string, std::shared_ptr<Conn>> conns;  // by daemon address, dialling or connected
  std::map<Conn*, bool> subscribed;
  std::atomic<size_t> connected{0};
  bool stopping = false;
  std::thread ioThread;

  // Poller thread: lookup queries.
  std::vector<LookupAddr> lookupds;
  std::mutex pollMu;
  std::condition_variable pollCv;
  bool pollNow = false;
  bool pollStop = false;
  std::thread pollThread;

  // Handling thread.
  std::mutex qMu;
  std::condition_variable qCv;
  std::deque<Item> queue;
  bool qStop = false;
  std::chrono::steady_clock::time_point stopDeadline;  // under qMu, set with qStop
  std::thread handleThread;
  // Requeues per message ID that the handler said do not count. Handling thread only.
  std::unordered_map<std::string, uint16_t> freeRequeues;
  std::deque<std::string> freeRequeueOrder;

  // io thread: messages kept alive while their handler waits for a durable write.
  std::map<std::string, std::weak_ptr<Conn>> held;
  asio::steady_timer touchTimer{io};
  bool touching = false;

  // ---- io thread: keeping held messages alive ----
  void hold(const std::string& id, std::weak_ptr<Conn> c) {
    held[id] = std::move(c);
    if (!touching) armTouch();
  }
  void armTouch() {
    touching = true;
    touchTimer.expires_after(cfg.touchInterval);
    touchTimer.async_wait([this](const asio::error_code& ec) {
      touching = false;
      if (ec || stopping) return;
      for (auto it = held.begin(); it != held.end();) {
        auto c = it->second.lock();
        if (!c || c->Closed()) {
          // The daemon has taken the message back with the connection; it comes again.
          it = held.erase(it);
          continue;
        }
        c->Write("TOUCH " + it->first + "\n");
        ++it;
      }
      if (!held.empty()) armTouch();
    });
  }
  // Posts `cmd` on the message's connection, if it is still open; ends any keeping alive.
  void answer(const Item& it, std::string cmd) {
    asio::post(io, [this, w = it.conn, id = it.msg.id, cmd = std::move(cmd)] {
      held.erase(id);
      if (auto c = w.lock(); c && !c->Closed()) c->Write(cmd);
    });
  }

  // ---- io thread ----
  void connectTo(const std::vector<std::string>& addrs) {
    if (stopping) return;
    for (const auto& a : addrs) {
      if (conns.count(a)) continue;
      auto c = std::make_shared<Conn>(io, a, cfg, this);
      conns[a] = c;
      subscribed[c.get()] = false;
      c->Start();
    }
  }
  void onReady(Conn& c) override { c.Write("SUB " + topic + " " + channel + "\n"); }
  void onResponse(Conn& c, std::string_view data) override {
    auto it = subscribed.find(&c);
    if (it == subscribed.end() || it->second) return;
    if (data != "OK") {
      c.Close("SUB answered " + std::string(data));
      return;
    }
    it->second = true;
    ++connected;
    c.Write("RDY " + std::to_string(cfg.maxInFlight) + "\n");
  }
  void onErrorFrame(Conn& c, std::string_view data) override {
    com::log::Warnf("nsq consumer {}: {} said {}", tag, c.Addr(), data);
    auto it = subscribed.find(&c);
    if (it != subscribed.end() && !it->second) c.Close("SUB failed: " + std::string(data));
  }
  void onMessage(Conn& c, Message m) override {
    {
      std::lock_guard lk(qMu);
      queue.push_back(Item{std::move(m), c.weak_from_this()});
    }
    qCv.notify_one();
  }
  void onClose(Conn& c, const std::string& why) override {
    auto it = subscribed.find(&c);
    if (it == subscribed.end()) return;
    if (it->second) --connected;
    subscribed.erase(it);
    auto ci = conns.find(c.Addr());
    if (ci != conns.end() && ci->second.get() == &c) conns.erase(ci);
    if (stopping) return;
    com::log::Warnf("nsq consumer {}: connection to {} closed: {}", tag, c.Addr(), why);
    // Ask the lookup daemons again soon rather than waiting a whole interval.
    {
      std::lock_guard lk(pollMu);
      pollNow = true;
    }
    pollCv.notify_one();
  }

  // ---- poller thread ----
  void pollLoop() {
    std::mt19937_64 rng{std::random_device{}()};
    std::uniform_real_distribution<double> u(0.0, 1.0);
    size_t next = 0;
    std::string lastErr;
    for (;;) {
      const LookupAddr& la = lookupds[next++ % lookupds.size()];
      auto r = QueryLookup(la, topic, cfg.dialTimeout, kLookupReadTimeout);
      if (r.ok) {
        lastErr.clear();
        asio::post(io, [this, d = std::move(r.daemons)] { connectTo(d); });
      } else if (!r.notFound && r.err != lastErr) {
        // The same failure every poll is reported once until something changes.
        com::log::Warnf("nsq consumer {}: {}", tag, r.err);
        lastErr = r.err;
      }
      auto base = std::chrono::duration<double, std::milli>(cfg.lookupdPollInterval);
      auto wait = base * (1.0 - cfg.lookupdPollJitter / 2 + cfg.lookupdPollJitter * u(rng));
      std::unique_lock lk(pollMu);
      // A reconnect request waits a little, so a daemon that went away is not hammered.
      bool woke = pollCv.wait_for(lk, wait, [&] { return pollStop || pollNow; });
      if (pollStop) return;
      if (woke && pollNow) {
        pollNow = false;
        auto soon = std::min<std::chrono::duration<double, std::milli>>(wait, std::chrono::milliseconds(500));
        if (pollCv.wait_for(lk, soon, [&] { return pollStop; })) return;
      }
    }
  }

  // ---- handling thread ----
  uint16_t countedAttempts(const Message& m) const {
    auto it = freeRequeues.find(m.id);
    uint16_t free = it == freeRequeues.end() ? 0 : it->second;
    return m.attempts > free ? uint16_t(m.attempts - free) : uint16_t(1);
  }
  void forgetFree(const std::string& id) { freeRequeues.erase(id); }
  void noteFreeRequeue(const std::string& id) {
    if (freeRequeues[id]++ == 0) freeRequeueOrder.push_back(id);
    if (freeRequeueOrder.size() > kMaxFreeRequeueIds) {
      for (size_t n = freeRequeueOrder.size() / 2; n > 0; --n) {
        freeRequeues.erase(freeRequeueOrder.front());
        freeRequeueOrder.pop_front();
      }
    }
  }

  // Waits for a durable write while the io thread keeps the message alive. After a stop request
  // the wait ends at the stop's deadline; nullopt then.
  std::optional<bool> awaitDurable(com::util::Completion& done) {
    for (;;) {
      if (auto r = done.WaitFor(std::chrono::milliseconds(50))) return r;
      std::lock_guard lk(qMu);
      if (qStop && std::chrono::steady_clock::now() >= stopDeadline) return std::nullopt;
    }
  }

  void handleOne(Item& it) {
    const std::string& id = it.msg.id;
    const uint16_t attempts = countedAttempts(it.msg);
    if (cfg.maxAttempts > 0 && attempts > cfg.maxAttempts) {
      com::log::Warnf("nsq consumer {}: msg {} attempted {} times, giving up", tag, id, attempts);
      forgetFree(id);
      answer(it, "FIN " + id + "\n");
      return;
    }
    Outcome out;
    bool keptAlive = false;  // kept alive by the io thread, which must hear of the finish
    try {
      Message m = it.msg;
      m.attempts = attempts;
      out = handler(m);
    } catch (const std::exception& e) {
      com::log::Errorf("nsq consumer {}: handler failed: {}", tag, e.what());
    } catch (...) {
      com::log::Errorf("nsq consumer {}: handler failed", tag);
    }
    switch (out.kind) {
      case Outcome::Kind::Finish:
        break;
      case Outcome::Kind::Requeue:
        if (!out.countsAsAttempt) noteFreeRequeue(id);
        answer(it, "REQ " + id + " " + std::to_string(out.delay.count()) + "\n");
        return;
      case Outcome::Kind::FinishWhen: {
        if (!out.durable) break;
        keptAlive = true;
        asio::post(io, [this, id, w = it.conn] { hold(id, w); });
        auto r = awaitDurable(*out.durable);
        if (!r) {
          com::log::Warnf("nsq consumer {}: msg {} not yet durable at stop; the daemon will deliver it again", tag, id);
          asio::post(io, [this, id] { held.erase(id); });
          return;
        }
        if (!*r) {
          com::log::Warnf("nsq consumer {}: msg {} could not be made durable; requeued", tag, id);
          answer(it, "REQ " + id + " " + std::to_string(kFailedWriteRequeue.count()) + "\n");
          return;
        }
        break;
      }
    }
    forgetFree(id);
    if (keptAlive) {
      answer(it, "FIN " + id + "\n");  // the io thread also ends the keeping alive
    } else if (auto c = it.conn.lock()) {
      c->WriteAnyThread("FIN " + id + "\n");  // no hop to the io thread on the common path
    }
  }

  void handleLoop() {
    for (;;) {
      Item it;
      {
        std::unique_lock lk(qMu);
        qCv.wait(lk, [&] { return qStop || !queue.empty(); });
        if (qStop) return;
        it = std::move(queue.front());
        queue.pop_front();
      }
      handleOne(it);
    }
  }
};

Consumer::Consumer(std::string topic, std::string channel, const Config& cfg, Handler h)
    : impl_(std::make_shared<Impl>()) {
  if (!IsValidTopicName(topic)) throw std::invalid_argument("invalid topic name \"" + topic + "\"");
  if (!IsValidChannelName(channel)) throw std::invalid_argument("invalid channel name \"" + channel + "\"");
  if (cfg.maxInFlight < 1) throw std::invalid_argument("max in flight must be at least 1");
  impl_->topic = std::move(topic);
  impl_->channel = std::move(channel);
  impl_->cfg = cfg;
  impl_->handler = std::move(h);
  impl_->tag = impl_->topic + "/" + impl_->channel;
}

Consumer::~Consumer() { Stop(); }

const std::string& Consumer::Topic() const { return impl_->topic; }
const std::string& Consumer::Channel() const { return impl_->channel; }
size_t Consumer::Connected() const { return impl_->connected.load(); }

void Consumer::ConnectToLookupds(const std::vector<std::string>& addrs) {
  if (impl_->ioThread.joinable()) throw std::invalid_argument("consumer already connected");
  for (const auto& a : addrs) {
    auto la = ParseLookupAddr(a);
    if (!la) throw std::invalid_argument("invalid lookup daemon address \"" + a + "\"");
    impl_->lookupds.push_back(*la);
  }
  Impl* i = impl_.get();
  i->ioThread = std::thread([i] {
    com::util::TaskScope task(&i->io);
    i->io.run();
  });
  i->handleThread = std::thread([i] {
    com::util::TaskScope task(&i->handleThread);
    i->handleLoop();
  });
  if (i->lookupds.empty()) {
    // As other NSQ clients do, an empty list is accepted; nothing can arrive, so say so.
    com::log::Warnf("nsq consumer {}: no lookup daemon address; no daemon will be found", i->tag);
    return;
  }
  i->pollThread = std::thread([i] { i->pollLoop(); });
}

void Consumer::Stop(std::chrono::steady_clock::time_point deadline) {
  Impl* i = impl_.get();
  ASSERT_NOT_ON_TASK(&i->handleThread, "the consumer's handling thread (it waits for a handler to return)");
  if (!i->ioThread.joinable()) return;
  {
    std::lock_guard lk(i->pollMu);
    i->pollStop = true;
  }
  i->pollCv.notify_all();
  if (i->pollThread.joinable()) i->pollThread.join();
  {
    std::lock_guard lk(i->qMu);
    i->qStop = true;
    i->stopDeadline = deadline;
  }
  i->qCv.notify_all();
  i->handleThread.join();
  asio::post(i->io, [i] {
    i->stopping = true;
    i->touchTimer.cancel();
    auto conns = i->conns;
    for (auto& [a, c] : conns) c->Close("consumer stopped");
    i->work.reset();
  });
  i->ioThread.join();
  i->conns.clear();
  i->subscribed.clear();
  i->connected = 0;
}

}  // namespace com::mq
