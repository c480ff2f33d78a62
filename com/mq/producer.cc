#include "com/mq/producer.h"

#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "com/mq/conn.h"

namespace com::mq {

namespace {
using Reply = std::shared_ptr<std::promise<Err>>;

std::string pubCommand(std::string_view topic, const std::string& body) {
  std::string out;
  out.reserve(topic.size() + body.size() + 9);
  out += "PUB ";
  out += topic;
  out += '\n';
  uint32_t n = uint32_t(body.size());
  char sz[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  out.append(sz, 4);
  out += body;
  return out;
}
}  // namespace

// All state below is touched only on the io thread.
struct Producer::Impl : Conn::Delegate {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::string addr;
  Config cfg;
  std::shared_ptr<Conn> conn;
  std::deque<std::pair<std::string, Reply>> waiting;  // queued until the connection is ready
  std::deque<Reply> inflight;                          // sent, answers come back in this order
  bool stopped = false;
  std::thread thread;
  std::mutex postMu;        // guards `closing`: no publish is posted once Stop has begun
  bool closing = false;

  void publish(std::string cmd, Reply r) {
    if (stopped) {
      r->set_value("producer stopped");
      return;
    }
    if (conn && conn->Ready()) {
      inflight.push_back(std::move(r));
      conn->Write(std::move(cmd));
      return;
    }
    waiting.emplace_back(std::move(cmd), std::move(r));
    if (!conn) {
      conn = std::make_shared<Conn>(io, addr, cfg, this);
      conn->Start();
    }
  }

  void onReady(Conn& c) override {
    if (&c != conn.get()) return;
    while (!waiting.empty()) {
      inflight.push_back(std::move(waiting.front().second));
      c.Write(std::move(waiting.front().first));
      waiting.pop_front();
    }
  }
  void onResponse(Conn& c, std::string_view data) override {
    if (&c != conn.get() || inflight.empty()) return;
    auto r = std::move(inflight.front());
    inflight.pop_front();
    if (data == "OK") {
      r->set_value(std::nullopt);
    } else {
      r->set_value("unexpected answer " + std::string(data));
    }
  }
  void onErrorFrame(Conn& c, std::string_view data) override {
    if (&c != conn.get() || inflight.empty()) return;
    auto r = std::move(inflight.front());
    inflight.pop_front();
    r->set_value(std::string(data));
  }
  void onMessage(Conn&, Message) override {}
  void onClose(Conn& c, const std::string& why) override {
    if (&c != conn.get()) return;
    conn.reset();
    for (auto& r : inflight) r->set_value(why);
    inflight.clear();
    for (auto& w : waiting) w.second->set_value(why);
    waiting.clear();
  }
};

Producer::Producer(std::string addr, const Config& cfg) : impl_(std::make_shared<Impl>()) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) throw std::invalid_argument("invalid nsqd address \"" + addr + "\"");
  impl_->addr = std::move(addr);
  impl_->cfg = cfg;
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

Producer::~Producer() { Stop(); }

const std::string& Producer::Addr() const { return impl_->addr; }

Err Producer::Publish(std::string_view topic, std::string body) {
  if (!IsValidTopicName(topic)) return "invalid topic name \"" + std::string(topic) + "\"";
  auto r = std::make_shared<std::promise<Err>>();
  auto fut = r->get_future();
  {
    std::lock_guard lk(impl_->postMu);
    if (impl_->closing) return "producer stopped";
    asio::post(impl_->io, [impl = impl_.get(), cmd = pubCommand(topic, body), r]() mutable {
      impl->publish(std::move(cmd), std::move(r));
    });
  }
  // The io side ends every publish through its own dial, write and read deadlines; this bound
  // only guards against a stuck io thread.
  auto& c = impl_->cfg;
  auto bound = c.dialTimeout + c.writeTimeout + c.readTimeout + std::chrono::seconds(1);
  if (fut.wait_for(bound) != std::future_status::ready) return "publish to " + impl_->addr + " timed out";
  return fut.get();
}

void Producer::Stop() {
  {
    std::lock_guard lk(impl_->postMu);
    impl_->closing = true;
  }
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->stopped = true;
    if (impl->conn) impl->conn->Close("producer stopped");
    impl->work.reset();
  });
  impl_->thread.join();
  // Whatever was still queued learns that the producer is gone.
  impl_->io.restart();
  impl_->io.poll();
  for (auto& r : impl_->inflight) r->set_value("producer stopped");
  impl_->inflight.clear();
  for (auto& w : impl_->waiting) w.second->set_value("producer stopped");
  impl_->waiting.clear();
  impl_->conn.reset();
}

}  // namespace com::mq
