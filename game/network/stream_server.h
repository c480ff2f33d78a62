// The gateway stream server: every player reaches this server as one bidirectional SrvService
// stream opened by a gateway; each stream is a session with its own handling loop.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "com/util/error.h"

namespace grpc {
class Server;
}

namespace game::network {

// Capacities of a session's outgoing-envelope and event queues.
inline constexpr size_t SendQueueSize = 100;
inline constexpr size_t EventQueueSize = 100;
// The largest envelope a gateway may send, encoded. A larger one fails the read like a lost
// connection: the error is logged and the stream ends with status OK.
inline constexpr size_t MaxEnvelopeSize = 4 * 1024 * 1024;

class StreamService;

// A listening stream server.
class StreamServer {
 public:
  // Listens on all local addresses at `port` (0: a free port) and starts serving SrvService with
  // the RPC library's default settings, but for the size of received messages, which the stream
  // checks itself (MaxEnvelopeSize). On failure returns nullptr and sets `err`. Main task.
  static std::unique_ptr<StreamServer> Listen(int port, std::string* err);

  ~StreamServer();

  // The listener's address as text, e.g. "[::]:8000".
  const std::string& Addr() const { return addr_; }
  int Port() const { return port_; }

  // Blocks until the server is shut down.
  void Wait();

  // Stops accepting streams, ends the open ones (their sessions close as usual) and waits until
  // every stream is done. Any task but a session's loop.
  void Shutdown();

 private:
  StreamServer() = default;

  std::unique_ptr<StreamService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::string addr_;
  int port_ = 0;
};

// Listens on ":" + Setup.TcpPort and serves until serving ends (then returns no error). A listener
// that cannot be opened is returned as the error at once, without a log line: the caller decides
// what it means for the process. Main task.
com::util::Err StartServe();

// True while StartServe's listener is open. Any task; never waits.
bool Serving();

// Shuts down the server StartServe runs: no new streams, the open ones end and their sessions close
// as usual (a bound role goes offline and its save is queued); returns when every stream is done.
// False when no server is serving. Any task but a session's loop.
bool StopServe();

}  // namespace game::network
