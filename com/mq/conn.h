// One NSQ TCP protocol V2 connection to a daemon (internal to the client).
//
// Everything here runs on the io_context's single thread: the owner creates, writes and closes a
// connection only from handlers of that context, and the delegate is called only from there. The
// one exception is WriteAnyThread, which a consumer's handling thread uses to finish messages.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "com/mq/config.h"
#include "com/mq/frames.h"

namespace com::mq {

// Splits a "host:port" (or "[v6]:port") text. False when it is not of that form.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port);

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // IDENTIFY was accepted; commands may follow.
    virtual void onReady(Conn& c) = 0;
    // A response frame other than the heartbeat (which the connection answers itself).
    virtual void onResponse(Conn& c, std::string_view data) = 0;
    // An error frame (E_... text).
    virtual void onErrorFrame(Conn& c, std::string_view data) = 0;
    virtual void onMessage(Conn& c, Message msg) = 0;
    // Every frame of one read from the socket has been handled (frames arrive in batches).
    virtual void onFramesDone(Conn&) {}
    // Called once, after the socket is closed, for any reason.
    virtual void onClose(Conn& c, const std::string& why) = 0;
  };

  // Any task; never waits.
  Conn(asio::io_context& io, std::string addr, const Config& cfg, Delegate* d);

  // Dials (bounded by the dial timeout), sends the magic and IDENTIFY. Runs on the io thread.
  void Start();
  // Queues bytes; what queues while a write is under way goes out together in the next one. Each
  // write is bounded by the write timeout. Runs on the io thread.
  void Write(std::string data);
  // Writes `data` from another thread: straight to the socket (one non-blocking send) when nothing
  // else is being written, so that finishing a message costs no hand-off to the io thread; else,
  // or for what the socket did not take, queued behind the io thread's writes, in order. Dropped
  // once the connection is closed. Any task once the connection is ready; never waits (beyond
  // the write lock, held for one send call).
  void WriteAnyThread(std::string data);
  // Closes the socket and reports `why` to the delegate once. Runs on the io thread.
  void Close(const std::string& why);

  const std::string& Addr() const { return addr_; }
  bool Ready() const { return ready_ && !closed_; }
  bool Closed() const { return closed_; }

 private:
  void onConnected();
  void readMore();
  void parseFrames();
  void handleFrame(const Frame& f);
  void writeNext();
  void watchReads();
  void watchWrites();
  std::string identifyBody() const;

  asio::io_context& io_;
  std::string addr_;
  Config cfg_;
  Delegate* d_;
  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::socket sock_;
  asio::steady_timer dialTimer_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  // Write side, shared with WriteAnyThread under wmu_. sending_ and bufs_ belong to the io thread.
  std::mutex wmu_;
  std::vector<std::string> outq_;  // waiting for the next write
  bool writing_ = false;           // a write is under way or posted
  bool wclosed_ = false;
  int wfd_ = -1;                      // the socket, for WriteAnyThread
  std::vector<std::string> sending_;  // in the write under way
  std::vector<asio::const_buffer> bufs_;
  std::chrono::steady_clock::time_point lastRead_;    // bytes last came in
  std::chrono::steady_clock::time_point writeStart_;  // the write under way began
  bool ioWriting_ = false;                            // an async write is under way
  bool writeWatched_ = false;                         // the write watchdog is armed
  bool ready_ = false;
  bool closed_ = false;
  FrameReader reader_;  // bytes read and not yet taken as frames
};

}  // namespace com::mq
