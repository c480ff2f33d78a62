// The heartbeat-and-tick task: the heartbeat that announces this server on the bus, and the
// one-second tick every open session gets.
#pragma once

#include <string>

namespace game::app {

// The heartbeat-and-tick task: heartbeat every 5 s, the SecondTick event every 1 s. Runs on its own thread.
void RunHeartbeatAndTick();
// Sends one heartbeat announcing `tcpAddr`:TcpPort. Heartbeat task.
void SendHeartbeat(const std::string& tcpAddr);
// Posts the one-second tick to every open session. Heartbeat task; never waits.
void PostSecondTick();
// The address announced in heartbeats: Setup.TcpListenIp, or when it is exactly "nil" the host's only
// non-loopback IPv4 address (panics when there is none or more than one; when the host's addresses
// cannot be read, prints why on standard output and ends the process with 1).
std::string AnnouncedAddress();

}  // namespace game::app
