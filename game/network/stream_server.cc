#include "game/network/stream_server.h"

#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "com/log/log.h"
#include "game/network/stream_service.h"
#include "game/setup/setup.h"

namespace game::network {

namespace {

// Why [::]:port cannot be bound, as the system says it; empty when a plain bind works now.
std::string bindError(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return {};
  int off = 0;
  int on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  std::string err;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) err = std::strerror(errno);
  ::close(fd);
  return err;
}

}  // namespace

std::unique_ptr<StreamServer> StreamServer::Listen(int port, std::string* err) {
  if (port < 0 || port > 65535) {
    *err = "listen tcp :" + std::to_string(port) + ": invalid port";
    return nullptr;
  }
  std::unique_ptr<StreamServer> s(new StreamServer);
  s->service_ = std::make_unique<StreamService>();
  grpc::ServerBuilder builder;
  // A port already in use must fail here, not be shared with another process.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // The stream checks the envelope's size itself, so that one too large fails only the read and the
  // stream ends with OK; the library's own limit would end it with RESOURCE_EXHAUSTED. This costs
  // no memory: the library holds a whole received message before any limit applies (its own
  // included), and the stream drops one too large before decoding it.
  builder.SetMaxReceiveMessageSize(-1);
  int bound = 0;
  builder.AddListeningPort("[::]:" + std::to_string(port), grpc::InsecureServerCredentials(), &bound);
  builder.RegisterService(s->service_.get());
  s->server_ = builder.BuildAndStart();
  if (!s->server_ || bound == 0) {
    std::string why = bindError(port);
    *err = "listen tcp :" + std::to_string(port) + ": " + (why.empty() ? "cannot listen" : "bind: " + why);
    if (s->server_) s->server_->Shutdown();
    return nullptr;
  }
  s->port_ = bound;
  s->addr_ = "[::]:" + std::to_string(bound);
  return s;
}

StreamServer::~StreamServer() {
  if (server_) Shutdown();
}

void StreamServer::Wait() { server_->Wait(); }

void StreamServer::Shutdown() {
  // Open streams are cancelled at once; Shutdown returns when every reactor is done.
  server_->Shutdown(std::chrono::system_clock::now());
}

namespace {
std::mutex serveMu;
StreamServer* serving = nullptr;  // the server of StartServe while it serves
}  // namespace

bool Serving() {
  std::lock_guard lk(serveMu);
  return serving != nullptr;
}

bool StopServe() {
  std::lock_guard lk(serveMu);
  if (serving == nullptr) return false;
  serving->Shutdown();
  return true;
}

com::util::Err StartServe() {
  std::string err;
  auto server = StreamServer::Listen(static_cast<int>(setup::Setup.TcpPort), &err);
  if (!server) return err;
  com::log::Info("start success. listening on ", server->Addr());
  {
    std::lock_guard lk(serveMu);
    serving = server.get();
  }
  server->Wait();
  {
    std::lock_guard lk(serveMu);
    serving = nullptr;
  }
  return std::nullopt;
}

}  // namespace game::network
