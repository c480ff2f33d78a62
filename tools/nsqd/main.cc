// nsqd-local: the local NSQ daemon for development and tests (see README.md beside this file).
#include <signal.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "tools/nsqd/daemon.h"

// Exits with 1 when the daemon cannot start, and with 0 after a stop signal. CLI11_PARSE returns
// from main by itself on --help or a bad option.
int main(int argc, char** argv) {
  tools::nsqd::Options opt;
  std::string portsFile;
  // Parsed as a plain integer, seeded from Options so that the help text shows the real default of
  // 60000, and converted back after parsing.
  int64_t msgTimeoutMs = opt.msgTimeout.count();
  CLI::App app{"Local NSQ daemon: TCP protocol V2, lookup HTTP endpoints and HTTP publish, in memory"};
  app.add_option("--tcp-address", opt.tcpAddress, "TCP protocol address (port 0: any free port)")
      ->capture_default_str();
  app.add_option("--http-address", opt.httpAddress, "HTTP address for /lookup, /topics, /ping, /pub, /stats")
      ->capture_default_str();
  app.add_option("--broadcast-address", opt.broadcastAddress, "address /lookup names (default: the TCP host)");
  app.add_option("--msg-timeout", msgTimeoutMs, "default in-flight timeout in milliseconds")->capture_default_str();
  app.add_option("--ports-file", portsFile, "write TCP=host:port and HTTP=host:port here once listening");
  CLI11_PARSE(app, argc, argv);
  opt.msgTimeout = std::chrono::milliseconds(msgTimeoutMs);

  // Stop signals are taken by sigwait below, not by the default handlers.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  // Must come before the daemon is created: new threads inherit the signal mask, and one left
  // unblocked could take the signal and end the process before sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  tools::nsqd::Daemon d(opt);
  try {
    d.Start();
  } catch (const std::exception& e) {
    std::cerr << "nsqd-local: " << e.what() << std::endl;
    return 1;
  }
  if (!portsFile.empty()) {
    // Written under a temporary name and then renamed, so a process polling for the ports file
    // does not find it half written.
    std::string tmp = portsFile + ".tmp";
    {
      // The inner scope closes and flushes the stream before the rename.
      std::ofstream f(tmp);
      f << "TCP=" << d.TcpAddr() << "\nHTTP=" << d.HttpAddr() << "\n";
    }
    std::rename(tmp.c_str(), portsFile.c_str());
  }
  std::cout << "nsqd-local: TCP " << d.TcpAddr() << " HTTP " << d.HttpAddr() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  d.Stop();
  std::cout << "nsqd-local: stopped" << std::endl;
  return 0;
}
