/*
 * Starts bus daemons for tests, either as an object in this process or as an nsqd-local child that
 * can be killed, and opens raw subscriptions to them. The child reports its addresses through a
 * file in its own directory; the constructor polls that file, so a constructed object has both
 * addresses and its port getters can parse them.
 */
#include "testsupport/bus_daemon.h"

#include <signal.h>

#include <fstream>
#include <stdexcept>

#include "testsupport/eventually.h"

namespace testsupport {

using namespace std::chrono_literals;

namespace {

uint16_t portOf(const std::string& addr) { return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))); }

}  // namespace

tools::nsqd::Options BusDaemonOptions(uint16_t tcpPort, uint16_t httpPort) {
  tools::nsqd::Options o;
  o.tcpAddress = "127.0.0.1:" + std::to_string(tcpPort);
  o.httpAddress = "127.0.0.1:" + std::to_string(httpPort);
  return o;
}

std::unique_ptr<tools::nsqd::Daemon> StartBusDaemon(const tools::nsqd::Options& options) {
  auto d = std::make_unique<tools::nsqd::Daemon>(options);
  d->Start();
  return d;
}

BusDaemonProcess::BusDaemonProcess(uint16_t tcpPort, uint16_t httpPort) {
  // The daemon writes the addresses it bound to this file once both ports listen.
  const std::string ports = (dir_.path() / "ports").string();
  child_ = std::make_unique<Child>(
      BuiltProgram("tools/nsqd/nsqd-local"),
      std::vector<std::string>{"--tcp-address", "127.0.0.1:" + std::to_string(tcpPort), "--http-address",
                               "127.0.0.1:" + std::to_string(httpPort), "--ports-file", ports},
      SpawnOptions{.cwd = dir_.path()});
  // An early poll may find no file or only one of the lines; each poll rereads the file from the
  // start and succeeds once both addresses are set.
  const bool up = Eventually([&] {
    std::ifstream f(ports);
    std::string line;
    while (std::getline(f, line)) {
      // rfind with position 0 matches only at the start of the line, so "HTTP=" is not mistaken
      // for "TCP=".
      if (line.rfind("TCP=", 0) == 0) tcpAddr_ = line.substr(4);
      if (line.rfind("HTTP=", 0) == 0) httpAddr_ = line.substr(5);
    }
    return !tcpAddr_.empty() && !httpAddr_.empty();
  });
  if (!up) throw std::runtime_error("nsqd-local did not come up: " + child_->err());
}

uint16_t BusDaemonProcess::TcpPort() const { return portOf(tcpAddr_); }
uint16_t BusDaemonProcess::HttpPort() const { return portOf(httpAddr_); }

void BusDaemonProcess::Kill() {
  child_->signal(SIGCONT);
  child_->signal(SIGKILL);
  child_->wait(10s);
}

std::unique_ptr<tools::nsqd::RawClient> SubscribeRaw(uint16_t tcpPort, const std::string& topic,
                                                     const std::string& channel, int ready) {
  auto c = std::make_unique<tools::nsqd::RawClient>();
  std::optional<tools::nsqd::RawClient::Frame> answer;
  // A failed connect or command leaves answer empty, so it ends in the same exception as a missing
  // reply.
  if (c->Connect(tcpPort) && c->Cmd("SUB " + topic + " " + channel)) answer = c->ReadSkipHeartbeat();
  if (!answer || answer->data != "OK") {
    throw std::runtime_error("cannot subscribe to " + topic + "/" + channel +
                             (answer ? ": " + answer->data : std::string(": no answer")));
  }
  // NSQ delivers nothing to a subscriber before RDY, so with ready at 0 the messages stay in the
  // channel for a later consumer. The subscription lasts as long as the caller keeps the returned
  // client.
  if (ready > 0) c->Cmd("RDY " + std::to_string(ready));
  return c;
}

}  // namespace testsupport
