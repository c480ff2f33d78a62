#include "game/network/stream_service.h"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "com/log/log.h"
#include "com/util/owner.h"
#include "com/util/sanitize.h"
#include "com/util/stack.h"
#include "game/network/client_message_table.h"
#include "game/network/event_table.h"
#include "game/network/loop_pool.h"
#include "game/network/stream_server.h"
#include "game/online/registry.h"
#include "game/online/session.h"

namespace game::network {

namespace {

using online::Session;

// Items one loop run handles before it lets other sessions have the worker.
constexpr int kBatch = 32;

using com::util::HandToLibrary;
using com::util::TakeFromLibrary;
using Reaction = com::util::LibraryReaction;

// One stream: the receiving side (one read outstanding while the receive queue has room), the
// session's handling loop and the writes (one at a time; while a write is in flight the loop takes
// nothing else). The loop is run by whoever unparks it, never by two at once: the stream's own read
// callback (an envelope for a parked loop) or write callback (the write it waited for is done) run
// it on the spot; a Wake from any other task, and a loop that used up its batch, queue it on the
// loop pool.
//
// The stream carries raw messages: the envelope's size is checked before it is decoded (readEnvelope).
class StreamReactor final : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                            public online::SessionStream,
                            public Runnable {
 public:
  explicit StreamReactor(grpc::CallbackServerContext* ctx) : ctx_(ctx) {
    session_ = online::NewSession(this);
    startReceiving(1);
    com::log::Debugf("start stream success:{}", session_->ID);
    startHandling(SendQueueSize);
    HandToLibrary(this);
  }

  // RPC library task.
  void OnReadDone(bool ok) override {
    Reaction r(this);
    if (!ok) {
      // The gateway closed its side (no log), or the stream broke or was ended by us. A break may
      // be reported only afterwards, through OnCancel.
      if (ended_.load()) {
        com::log::Errorf("{}", "stream closed by the server");
      } else if (ctx_->IsCancelled()) {
        logCancel();
      }
      com::log::Debugf("close recv loop");
      session_->CloseRecv();
      return;
    }
    if (com::util::Err err = readEnvelope()) {
      // As a failed read: the receiving side ends, the session closes, the stream ends with OK.
      com::log::Errorf("{}", *err);
      com::log::Debugf("close recv loop");
      session_->CloseRecv();
      return;
    }
    // A loop this envelope unparks runs right here, on the library's callback: handlers never wait,
    // and a hand-over to the pool would cost a thread wake-up per request.
    runHere_ = this;
    const bool readOn = session_->PutRecv(std::move(readBuf_));
    runHere_ = nullptr;
    if (readOn) read();
    if (unparkedHere_) {
      unparkedHere_ = false;
      Run();
    }
  }

  // RPC library task. The loop, which parked while its write was in flight, runs on here.
  void OnWriteDone(bool ok) override {
    Reaction r(this);
    if (!ok) writeFailed_ = true;
    Run();
  }

  // RPC library task: the stream broke (connection lost, message too large, call cancelled). The
  // failed read often comes first, looking like the gateway's close, and this only after the
  // session has ended: the error is logged here then.
  void OnCancel() override {
    Reaction r(this);
    logCancel();
  }

  void OnDone() override {
    TakeFromLibrary(this);
    unref();
  }

  // Any task: the session had an item for its parked loop. Unparked by this stream's own read, the
  // loop runs on when the read's callback has handed the envelope over; otherwise on the pool.
  void Wake() override {
    if (runHere_ == this) {
      unparkedHere_ = true;
      return;
    }
    LoopPool().Post(this);
  }

  // The handling loop: a worker of the loop pool, or the library's callback that unparked it.
  void Run() override {
    com::util::TaskScope loop(session_.get());
    if (writeFailed_) {
      writeFailed_ = false;
      const std::string err = "stream broken";
      com::log::Warnf("{} send msg err:{}", session_->ID, err);
      end(grpc::Status(grpc::StatusCode::UNKNOWN, err));
      return;
    }
    for (int n = 0; n < kBatch; ++n) {
      Session::Item it = session_->Next(&writeBuf_);
      switch (it.kind) {
        case Session::Item::None:
          return;  // parked
        case Session::Item::Closing:
        case Session::Item::RecvClosed:
          end(grpc::Status::OK);
          return;
        case Session::Item::Send:
          write(it.moreToSend);
          return;  // OnWriteDone resumes the loop
        case Session::Item::Recv: {
          if (it.resumeRead) read();
          // Identifiers are 16-bit on every path: the low bits of ID pick the handler.
          const auto id = static_cast<uint16_t>(it.msg.id() & 0xffff);
          if (!dispatch([&] { return clientMessageTable.handle(id, it.msg.msg(), session_); })) return;
          break;
        }
        case Session::Item::Event:
          if (!dispatch([&] { return eventTable.handle(it.evt, session_); })) return;
          break;
      }
    }
    // Batch used up: other sessions get the worker, this one comes back at the queue's end.
    LoopPool().Post(this);
  }

 private:
  // Makes the receive queue with room for `capacity` envelopes and starts the first read.
  void startReceiving(size_t capacity) {
    session_->MakeRecvQueue(capacity);
    read();
  }

  // Makes the send and event queues; the loop then runs whenever an item arrives.
  void startHandling(size_t sendQueueSize) {
    if (session_->MakeLoopQueues(sendQueueSize, EventQueueSize)) LoopPool().Post(this);
  }

  // Runs one handler. False when the session has ended because of it.
  template <class F>
  bool dispatch(F&& f) {
    try {
      if (com::util::Err err = f()) {
        com::log::Warnf("{} hand msg err:{}", session_->Desc(), *err);
        end(grpc::Status(grpc::StatusCode::UNKNOWN, *err));
        return false;
      }
    } catch (const std::exception& e) {
      end(grpc::Status::OK, e.what());
      return false;
    } catch (...) {
      end(grpc::Status::OK, "unknown exception");
      return false;
    }
    return true;
  }

  // The end-of-loop steps, exactly once: OnClose, the queues and the end signal closed, a handler's
  // failure logged with the stack (the stream then ends with OK), then the stream's status.
  void end(grpc::Status status, std::optional<std::string> failure = std::nullopt) {
    std::optional<std::string> closeFailure;
    try {
      session_->OnClose();
    } catch (const std::exception& e) {
      closeFailure = e.what();
    } catch (...) {
      closeFailure = "unknown exception";
    }
    if (session_->CloseLoopQueues()) com::log::Debugf("close recv loop");
    if (failure || closeFailure) {
      if (failure) com::log::Errorf("{}", *failure);
      if (closeFailure) com::log::Errorf("{}", *closeFailure);
      com::util::LogStack();
      status = grpc::Status::OK;
    }
    ended_.store(true);
    HandToLibrary(this);
    Finish(status);
    unref();
  }

  // The loop and the library each hold a reference; whoever is last deletes. So the loop may still
  // return from Finish while the library is already done with the stream.
  void unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  void read() {
    HandToLibrary(this);
    StartRead(&rawRead_);
  }

  // Decodes the message just read into readBuf_; the error when it is too large or no envelope.
  com::util::Err readEnvelope() {
    const size_t size = rawRead_.Length();
    if (size > MaxEnvelopeSize) {
      rawRead_.Clear();
      return fmt::format("received message larger than max ({} vs. {})", size, MaxEnvelopeSize);
    }
    if (!grpc::SerializationTraits<pb::SrvMsg>::Deserialize(&rawRead_, &readBuf_).ok())
      return std::string("received message is not an envelope");
    return std::nullopt;
  }

  // `moreFollows`: another envelope is queued behind this one. The library may then keep this one
  // until the next write, so that both go out in one transport write; such a write is done as soon
  // as the library holds it. Not the stream's first write: that one carries the stream's headers,
  // and the library would hold them (and the write's completion) until some later write on the
  // connection.
  void write(bool moreFollows) {
    rawWrite_.Clear();
    bool ownBuffer = false;
    if (!grpc::SerializationTraits<pb::SrvMsg>::Serialize(writeBuf_, &rawWrite_, &ownBuffer).ok()) {
      writeFailed_ = true;  // as a failed write: the loop ends the stream
      LoopPool().Post(this);
      return;
    }
    grpc::WriteOptions options;
    if (moreFollows && headersSent_) options.set_buffer_hint();
    headersSent_ = true;
    HandToLibrary(this);  // after the last write of the stream's state: the reaction may run at once
    StartWrite(&rawWrite_, options);
  }

  // The read error of a broken stream, once.
  void logCancel() {
    if (!cancelLogged_.exchange(true)) com::log::Errorf("{}", kCancelled);
  }

  // The stream whose read callback this thread is in, while it hands the envelope over.
  static thread_local StreamReactor* runHere_;

  static constexpr const char* kCancelled = "stream cancelled: connection lost, message too large or call cancelled";

  grpc::CallbackServerContext* ctx_;
  std::shared_ptr<Session> session_;
  grpc::ByteBuffer rawRead_;   // the read in flight
  pb::SrvMsg readBuf_;         // what it decoded to
  pb::SrvMsg writeBuf_;        // the next write; filled by Session::Next
  grpc::ByteBuffer rawWrite_;  // the write in flight
  bool unparkedHere_ = false;  // the read callback's envelope unparked the loop
  bool writeFailed_ = false;
  bool headersSent_ = false;  // a write has been started: the stream's headers went with it
  std::atomic<bool> ended_{false};
  std::atomic<bool> cancelLogged_{false};
  std::atomic<int> refs_{2};
};

thread_local StreamReactor* StreamReactor::runHere_ = nullptr;

}  // namespace

grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* StreamService::SrvSrv(
    grpc::CallbackServerContext* context) {
  return new StreamReactor(context);
}

}  // namespace game::network
