#include "com/mq/producer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "com/log/log.h"
#include "com/metrics/metrics.h"
#include "com/mq/conn.h"
#include "com/mq/topic_names.h"
#include "com/util/owner.h"

namespace com::mq {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes a PUB adds to its message: "PUB ", '\n' and the 4-byte size.
constexpr size_t kPubOverhead = 9;

com::metrics::Gauge& outboxDepth = com::metrics::Default().AddGauge(
    "mq_outbox_depth", "Bus messages in the producers' outboxes: waiting, or written and not yet confirmed.");
com::metrics::CounterFamily& droppedFamily = com::metrics::Default().AddCounterFamily(
    "mq_outbox_dropped_total", "Bus messages the producer dropped, by cause.", {"cause"});
com::metrics::Counter& reconnectsTotal = com::metrics::Default().AddCounter(
    "mq_producer_reconnects_total", "Producer connections opened again after one was lost or failed.");
com::metrics::Histogram& publishRtt = com::metrics::Default().AddHistogram(
    "mq_publish_rtt_seconds", "Time from writing a publish to the daemon's answer.", com::metrics::IOBuckets());

com::metrics::Counter* const* droppedCounters() {
  static com::metrics::Counter* const c[kDropCauses] = {
      &droppedFamily.With({"full"}),       &droppedFamily.With({"refused"}), &droppedFamily.With({"unconfirmed"}),
      &droppedFamily.With({"superseded"}), &droppedFamily.With({"stopped"}),
  };
  return c;
}

void appendPub(std::string& out, std::string_view topic, const std::string& body) {
  out += "PUB ";
  out += topic;
  out += '\n';
  uint32_t n = uint32_t(body.size());
  char sz[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  out.append(sz, 4);
  out += body;
}

}  // namespace

std::string_view DropCauseName(DropCause c) {
  switch (c) {
    case DropCause::Full:
      return "full";
    case DropCause::Refused:
      return "refused";
    case DropCause::Unconfirmed:
      return "unconfirmed";
    case DropCause::Superseded:
      return "superseded";
    case DropCause::Stopped:
      return "stopped";
  }
  return "unknown";
}

struct Producer::Impl : Conn::Delegate {
  struct Entry {
    uint64_t seq = 0;
    std::string topic;
    std::string body;
    SendOptions opt;
    Clock::time_point written;
    size_t cost() const { return topic.size() + body.size() + kPubOverhead; }
  };
  struct Dropped {
    uint16_t tag;
    std::string topic;
    DropCause cause;
    std::string why;
  };
  // A Flush in progress: done when nothing at or below upTo is pending; `lost` once one of those
  // was dropped.
  struct Waiter {
    uint64_t upTo;
    bool lost = false;
  };

  std::string addr;
  Config cfg;
  Listener* listener = nullptr;

  // ---- shared with publishing tasks, under mu ----
  mutable std::mutex mu;
  std::condition_variable settledCv;  // Flush waits on it
  std::deque<Entry> waiting;          // not yet written, oldest first
  std::deque<Entry> inflight;         // written, answers come back in this order; older than waiting
  size_t pendingBytes = 0;            // cost of waiting and inflight
  uint64_t nextSeq = 1;
  uint64_t published = 0;
  bool wakePosted = false;  // a drain is already queued on the io thread
  bool stopped = false;
  int reporting = 0;  // taken out of the books, not yet counted and told
  std::list<Waiter*> waiters;
  uint64_t highestDroppedSeq = 0;  // the newest message ever dropped
  uint64_t reportedUpTo = 0;       // a settled Flush has reported every drop at or below this

  std::atomic<uint64_t> confirmed{0};
  std::atomic<uint64_t> dropped[kDropCauses] = {};
  std::atomic<uint64_t> reconnects{0};
  std::atomic<bool> connected{false};

  // ---- io thread only ----
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<Conn> conn;
  asio::steady_timer retryTimer{io};
  bool retryPending = false;
  bool lostOne = false;  // a connection was lost or failed since the last ready one
  bool outageLogged = false;
  std::chrono::milliseconds backoff{0};
  std::string writeBuf;
  // Answers read since the last batch was settled, oldest first: OK, or the error text.
  struct Answer {
    bool ok;
    std::string why;
  };
  std::vector<Answer> answers;
  std::vector<Entry> settledBatch;
  std::thread thread;

  void assertIo() const { ASSERT_ON_TASK(&io, "the producer's io thread"); }

  // Nothing at or below `upTo` is waiting, in flight, or still being reported.
  bool settledUpTo(uint64_t upTo) const { return reporting == 0 && lowestPending() > upTo; }

  uint64_t lowestPending() const {
    if (!inflight.empty()) return inflight.front().seq;
    if (!waiting.empty()) return waiting.front().seq;
    return nextSeq;
  }

  // Under mu: takes `e` out of the books and notes it for the listener.
  void dropLocked(Entry& e, DropCause cause, std::string why, std::vector<Dropped>& out) {
    pendingBytes -= e.cost();
    highestDroppedSeq = std::max(highestDroppedSeq, e.seq);
    if (out.empty()) ++reporting;  // one report() per batch of drops
    for (Waiter* w : waiters) {
      if (e.seq <= w->upTo) w->lost = true;
    }
    out.push_back(Dropped{e.opt.tag, std::move(e.topic), cause, std::move(why)});
  }

  // Outside mu: counts and tells the listener, then lets Flush see the drops (it counted one
  // `reporting` for them under mu).
  void report(std::vector<Dropped>& ds) {
    if (ds.empty()) return;
    outboxDepth.Add(-double(ds.size()));
    for (auto& d : ds) {
      dropped[int(d.cause)].fetch_add(1, std::memory_order_relaxed);
      droppedCounters()[int(d.cause)]->Inc();
      if (listener) listener->onDropped(d.tag, d.topic, d.cause, d.why);
    }
    ds.clear();
    doneReporting();
  }

  void doneReporting() {
    std::lock_guard lk(mu);
    --reporting;
    if (!waiters.empty()) settledCv.notify_all();
  }

  // Any task; never waits (the lock is held only for queue moves).
  Err publish(std::string_view topic, std::string body, SendOptions opt) {
    Entry e;
    e.topic.assign(topic);
    e.body = std::move(body);
    e.opt = opt;
    const size_t cost = e.cost();
    if (cost > cfg.outboxMaxBytes) {
      return "message of " + std::to_string(e.body.size()) + " bytes does not fit the outbox";
    }
    std::vector<Dropped> ds;
    bool post = false;
    {
      std::lock_guard lk(mu);
      if (stopped) return std::string("producer stopped");
      e.seq = nextSeq++;
      if (opt.policy == SendPolicy::LatestOnly) {
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
          if (it->opt.policy == SendPolicy::LatestOnly && it->opt.key == opt.key && it->topic == e.topic) {
            dropLocked(*it, DropCause::Superseded, "a newer message of its kind replaced it", ds);
            waiting.erase(it);
            break;  // at most one of a key waits
          }
        }
      }
      // Make room by dropping the oldest waiting: what waits longest is the stalest, and the order of
      // the rest is kept.
      auto over = [&] {
        return waiting.size() + inflight.size() + 1 > cfg.outboxMaxMessages || pendingBytes + cost > cfg.outboxMaxBytes;
      };
      while (over() && !waiting.empty()) {
        dropLocked(waiting.front(), DropCause::Full, "outbox full", ds);
        waiting.pop_front();
      }
      if (over()) {
        // Only written messages are left and they cannot be taken back: the new one goes.
        pendingBytes += cost;
        dropLocked(e, DropCause::Full, "outbox full", ds);
      } else {
        pendingBytes += cost;
        waiting.push_back(std::move(e));
        if (!wakePosted) wakePosted = post = true;
      }
      ++published;
    }
    outboxDepth.Add(1);
    if (post) asio::post(io, [this] { drain(); });
    report(ds);
    return std::nullopt;
  }

  // Writes what waits, up to the publish window. Runs on the producer's io thread.
  void drain() {
    assertIo();
    size_t moved = 0;
    {
      std::lock_guard lk(mu);
      wakePosted = false;
      if (stopped) return;
      if (!conn || !conn->Ready()) {
        if (!conn && !retryPending && !waiting.empty()) connect();
        return;
      }
      if (waiting.empty() || inflight.size() >= cfg.publishWindow) return;
      while (!waiting.empty() && inflight.size() < cfg.publishWindow) {
        inflight.push_back(std::move(waiting.front()));
        waiting.pop_front();
        ++moved;
      }
    }
    // Only this thread changes `inflight` and what its entries hold, so the commands are built
    // outside the lock: senders never wait behind the copying.
    const auto now = Clock::now();
    writeBuf.clear();
    for (auto it = inflight.end() - std::ptrdiff_t(moved); it != inflight.end(); ++it) {
      appendPub(writeBuf, it->topic, it->body);
      it->written = now;
    }
    conn->Write(std::move(writeBuf));
    writeBuf = std::string();
  }

  // Runs on the producer's io thread.
  void connect() {
    assertIo();
    conn = std::make_shared<Conn>(io, addr, cfg, this);
    conn->Start();
  }

  // Runs on the producer's io thread.
  void scheduleRetry() {
    assertIo();
    backoff = backoff.count() == 0 ? cfg.reconnectMin : std::min(backoff * 2, cfg.reconnectMax);
    retryPending = true;
    retryTimer.expires_after(backoff);
    retryTimer.async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      retryPending = false;
      bool want;
      {
        std::lock_guard lk(mu);
        want = !stopped && !waiting.empty() && !conn;
      }
      if (want) connect();
    });
  }

  // Runs on the producer's io thread (as do the other Conn callbacks).
  void onReady(Conn& c) override {
    assertIo();
    if (&c != conn.get()) return;
    if (lostOne) {
      reconnects.fetch_add(1, std::memory_order_relaxed);
      reconnectsTotal.Inc();
      if (outageLogged) com::log::Infof("nsq producer {}: connected again", addr);
    }
    lostOne = outageLogged = false;
    connected = true;
    backoff = std::chrono::milliseconds(0);
    drain();
  }

  // Answers are settled per read, under one lock, not one by one. Runs on the producer's io thread.
  void onResponse(Conn& c, std::string_view data) override {
    if (&c != conn.get()) return;
    if (data == "OK") {
      answers.push_back(Answer{true, {}});
    } else {
      answers.push_back(Answer{false, "unexpected answer " + std::string(data)});
    }
  }
  void onErrorFrame(Conn& c, std::string_view data) override {
    if (&c == conn.get()) answers.push_back(Answer{false, std::string(data)});
  }
  void onMessage(Conn&, Message) override {}
  // A read brought its answers in: settle them, and the window has room again, so write what waits
  // in one go.
  void onFramesDone(Conn& c) override {
    if (&c != conn.get()) return;
    settleAnswers();
    drain();
  }

  // Runs on the producer's io thread.
  void settleAnswers() {
    assertIo();
    if (answers.empty()) return;
    std::vector<Dropped> ds;
    settledBatch.clear();
    {
      std::lock_guard lk(mu);
      for (auto& a : answers) {
        if (inflight.empty()) break;  // an answer to nothing of ours: ignored
        Entry& e = inflight.front();
        if (a.ok) {
          pendingBytes -= e.cost();
          settledBatch.push_back(std::move(e));
        } else {
          dropLocked(e, DropCause::Refused, std::move(a.why), ds);
        }
        inflight.pop_front();
      }
      if (!settledBatch.empty()) ++reporting;
    }
    answers.clear();
    if (!settledBatch.empty()) {
      const auto now = Clock::now();
      confirmed.fetch_add(settledBatch.size(), std::memory_order_relaxed);
      outboxDepth.Add(-double(settledBatch.size()));
      for (const auto& e : settledBatch) {
        publishRtt.Observe(std::chrono::duration<double>(now - e.written).count());
        if (listener) listener->onConfirmed(e.opt.tag);
      }
      settledBatch.clear();
      doneReporting();
    }
    report(ds);
  }

  void onClose(Conn& c, const std::string& why) override {
    assertIo();
    if (&c != conn.get()) return;
    settleAnswers();  // answers read before the close still count
    conn.reset();
    connected = false;
    lostOne = true;
    std::vector<Dropped> ds;
    size_t waitingNow;
    bool stop;
    {
      std::lock_guard lk(mu);
      stop = stopped;
      // Written but not answered: the daemon may or may not have taken them. Each goes by its policy;
      // those sent again go first, in their order.
      std::deque<Entry> again;
      for (auto& e : inflight) {
        bool resend = e.opt.policy == SendPolicy::ResendOnReconnect;
        if (e.opt.policy == SendPolicy::LatestOnly) {
          resend = true;
          for (const auto& w : waiting) {
            if (w.opt.policy == SendPolicy::LatestOnly && w.opt.key == e.opt.key && w.topic == e.topic) {
              resend = false;
              break;
            }
          }
          if (!resend) {
            dropLocked(e, DropCause::Superseded, "a newer message of its kind waits", ds);
            continue;
          }
        }
        if (resend && !stop) {
          again.push_back(std::move(e));
        } else {
          dropLocked(e, stop ? DropCause::Stopped : DropCause::Unconfirmed,
                     "written but not confirmed when the connection closed (" + why + ")", ds);
        }
      }
      inflight.clear();
      waiting.insert(waiting.begin(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
      waitingNow = waiting.size();
      if (!waiters.empty()) settledCv.notify_all();
    }
    report(ds);
    if (stop) return;
    if (!outageLogged && waitingNow > 0) {
      // Once per outage, not per attempt: the metrics count the attempts.
      com::log::Warnf("nsq producer {}: {}; {} messages wait, reconnecting", addr, why, waitingNow);
      outageLogged = true;
    }
    if (waitingNow > 0) scheduleRetry();
  }
};

Producer::Producer(std::string addr, const Config& cfg, Listener* listener) : impl_(std::make_shared<Impl>()) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) throw std::invalid_argument("invalid nsqd address \"" + addr + "\"");
  if (cfg.publishWindow == 0 || cfg.outboxMaxMessages == 0) {
    throw std::invalid_argument("the publish window and the outbox need room for one message");
  }
  droppedCounters();  // every cause shows on the page from the start
  impl_->addr = std::move(addr);
  impl_->cfg = cfg;
  impl_->listener = listener;
  Impl* i = impl_.get();
  impl_->thread = std::thread([i] {
    com::util::TaskScope task(&i->io);
    i->io.run();
  });
}

Producer::~Producer() { Stop(); }

const std::string& Producer::Addr() const { return impl_->addr; }

Err Producer::Publish(std::string_view topic, std::string body, SendOptions opt) {
  if (!IsValidTopicName(topic)) return "invalid topic name \"" + std::string(topic) + "\"";
  return impl_->publish(topic, std::move(body), opt);
}

bool Producer::Flush(std::chrono::milliseconds timeout) {
  Impl* i = impl_.get();
  ASSERT_NOT_ON_TASK(&i->io, "the producer's io thread (it would wait for itself)");
  std::unique_lock lk(i->mu);
  Impl::Waiter w{i->nextSeq - 1};
  // Drops that happened before this call count too, unless an earlier settled Flush reported them
  // already: every message dropped so far is at or below upTo.
  w.lost = i->highestDroppedSeq > i->reportedUpTo;
  bool done = i->settledUpTo(w.upTo);
  if (!done) {
    i->waiters.push_back(&w);
    done = i->settledCv.wait_for(lk, timeout, [&] { return i->settledUpTo(w.upTo); });
    i->waiters.remove(&w);
  }
  // A Flush that timed out reports nothing: the next one still sees its drops.
  if (done) i->reportedUpTo = std::max(i->reportedUpTo, w.upTo);
  return done && !w.lost;
}

bool Producer::Stop(std::chrono::milliseconds timeout) {
  Impl* i = impl_.get();
  ASSERT_NOT_ON_TASK(&i->io, "the producer's io thread (it waits for it to end)");
  if (!i->thread.joinable()) return false;
  bool flushed = timeout.count() > 0 ? Flush(timeout) : false;
  {
    std::lock_guard lk(i->mu);
    i->stopped = true;
  }
  asio::post(i->io, [i] {
    i->retryTimer.cancel();
    if (i->conn) i->conn->Close("producer stopped");
    i->work.reset();
  });
  i->thread.join();
  // The io thread is gone: this task runs what it left, then owns everything.
  com::util::TaskScope task(&i->io);
  i->io.restart();
  i->io.poll();
  std::vector<Impl::Dropped> ds;
  {
    std::lock_guard lk(i->mu);
    for (auto& e : i->inflight) i->dropLocked(e, DropCause::Stopped, "producer stopped", ds);
    for (auto& e : i->waiting) i->dropLocked(e, DropCause::Stopped, "producer stopped", ds);
    i->inflight.clear();
    i->waiting.clear();
    i->settledCv.notify_all();
  }
  i->report(ds);
  i->conn.reset();
  return (timeout.count() == 0 || flushed) && ds.empty();
}

Producer::Stats Producer::GetStats() const {
  Impl* i = impl_.get();
  Stats s;
  {
    std::lock_guard lk(i->mu);
    s.published = i->published;
    s.depth = i->waiting.size() + i->inflight.size();
  }
  s.confirmed = i->confirmed.load();
  for (int c = 0; c < kDropCauses; ++c) s.dropped[c] = i->dropped[c].load();
  s.reconnects = i->reconnects.load();
  s.connected = i->connected.load();
  return s;
}

}  // namespace com::mq
