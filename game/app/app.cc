#include "game/app/app.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include "com/database/db/db.h"
#include "com/log/log.h"
#include "com/util/json.h"
#include "com/util/signal.h"
#include "game/app/diagnostics.h"
#include "game/app/health.h"
#include "game/app/heartbeat.h"
#include "game/bus/bus.h"
#include "game/logic/role/role_saver.h"
#include "game/network/stream_server.h"
#include "game/online/registry.h"
#include "game/setup/setup.h"
#include "game/startup/steps.h"

namespace game::app {

namespace {

constexpr const char* kName = "game";
constexpr const char* kVersion = "1.0";
constexpr const char* kUsage = "A new cli application";

std::string helpText() {
  return fmt::format(
      "NAME:\n"
      "   {0} - {1}\n"
      "\n"
      "USAGE:\n"
      "   {0} [global options] command [command options] [arguments...]\n"
      "\n"
      "VERSION:\n"
      "   {2}\n"
      "\n"
      "COMMANDS:\n"
      "   help, h  Shows a list of commands or help for one command\n"
      "\n"
      "GLOBAL OPTIONS:\n"
      "   --help, -h     show help\n"
      "   --version, -v  print the version\n",
      kName, kUsage, kVersion);
}

void printHelp() {
  std::fputs(helpText().c_str(), stdout);
  std::fflush(stdout);
}

// Runs Start and then `body`; LogShutdown runs whatever happened. Returns the exit code.
template <class Body>
int withHooks(Body body) {
  int code = 0;
  try {
    if (auto err = Start()) {
      com::log::Errorf("read setup.json error: {}", *err);
      printHelp();
      code = kExitSetupError;
    } else {
      code = body();
    }
  } catch (const com::log::PanicError&) {
    // The entry is already written and flushed; nothing catches a start-up panic.
    LogShutdown();
    Exit(kExitPanic);
  }
  LogShutdown();
  return code;
}

}  // namespace

int Run(int argc, const char* const* argv) {
  CLI::App cli{kUsage, kName};
  cli.set_help_flag("-h,--help", "show help");
  cli.set_version_flag("-v,--version", fmt::format("{} version {}", kName, kVersion), "print the version");
  cli.allow_extras();  // arguments that are not a command start the server normally
  auto* help = cli.add_subcommand("help", "Shows a list of commands or help for one command");
  help->alias("h");
  help->allow_extras();

  try {
    cli.parse(argc, argv);
    for (const auto& extra : cli.remaining()) {
      if (extra.size() > 1 && extra[0] == '-') throw CLI::ExtrasError({extra});
    }
  } catch (const CLI::CallForHelp&) {
    printHelp();
    return 0;
  } catch (const CLI::CallForVersion& v) {
    std::printf("%s\n", v.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    std::printf("Incorrect Usage. %s\n\n", e.what());
    printHelp();
    return kExitUsage;
  }

  if (help->parsed()) {
    return withHooks([] {
      printHelp();
      return 0;
    });
  }
  return withHooks([] { return Serve(); });
}

void startSignalWatch();

com::util::Err Start() {
  if (auto err = com::util::ReadJson(setup::Setup, "setup.json")) return err;
  com::log::SetLevel(setup::Setup.LogLevel);
  com::log::SetMaxBytes(static_cast<uint64_t>(setup::Setup.LogMaxMiB) << 20);
  // Watched from here on: the start can wait for the manage server without a time limit, and an
  // operator must still be able to stop the process meanwhile.
  startSignalWatch();
  // Open while the start waits, so /healthz and /readyz (and the metrics) answer meanwhile.
  StartDiagnosticsHttp();
  startup::RunStartSteps();
  MarkStartStepsDone();
  return std::nullopt;
}

namespace {

// How long a stop waits for the streams to end (and their roles to go offline) at most, within
// the stop's whole bound (StopTimeoutSec).
constexpr std::chrono::seconds kStopStreamsWait{10};

std::atomic<bool> stopping{false};

// Runs `f` on a helper task; true when it finished by `deadline` (otherwise it is left running).
bool runBounded(std::function<void()> f, std::chrono::steady_clock::time_point deadline) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([f = std::move(f), done] {
    f();
    done->set_value();
  }).detach();
  return fut.wait_until(deadline) == std::future_status::ready;
}

// A stop signal: the roles online are saved, what waits is written, then the process ends with 0.
void saveOnlineAndExit() {
  stopping = true;
  NotifyStopping();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(setup::Setup.StopTimeoutSec);
  StopGracefully([] { network::StopServe(); }, deadline);
  Exit(0);
}

}  // namespace

// Main task, once.
void startSignalWatch() {
  std::thread([] { com::util::WaitForStopSignal(saveOnlineAndExit); }).detach();
}

bool StopGracefully(const std::function<void()>& stopStreams, std::chrono::steady_clock::time_point deadline) {
  com::log::Infof("closing {} sessions and saving their roles", online::OpenSessionCount());
  logic::role::SetStopping();
  const auto streamsDeadline = std::min(deadline, std::chrono::steady_clock::now() + kStopStreamsWait);
  const bool closed = runBounded(
      [stopStreams] {
        stopStreams();
        // The sessions' end steps (and so the saves) may still be finishing after the streams.
        while (online::OpenSessionCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      },
      streamsDeadline);
  if (!closed) {
    com::log::Warnf("{} sessions still open after {}s; their roles may not be saved", online::OpenSessionCount(),
                    kStopStreamsWait.count());
  }
  // The bus messages being handled get their writes; no new one is taken.
  if (bus::session != nullptr) {
    if (!runBounded([deadline] { bus::session->StopConsumers(deadline); }, deadline)) {
      com::log::Warnf("bus consumers not stopped in time; their messages come again");
    }
  }
  bool written = com::database::db::Mgr().Ready();
  if (written && !logic::role::Saver().Flush(deadline)) {
    com::log::Warnf("{} role saves not written by the stop's deadline; exiting anyway", logic::role::Saver().Pending());
    written = false;
  }
  if (written && !runBounded([] { com::database::db::Mgr().Close(); }, deadline)) {
    com::log::Warnf("write queue not drained by the stop's deadline; exiting anyway");
    written = false;
  }
  if (written) com::log::Info("role saves written");
  // The offline notices of the sessions just closed, and whatever else waits in the outbox. A bus
  // that does not answer gets a few seconds at most: it must not hold the stop for its whole bound.
  constexpr std::chrono::milliseconds kMostForSends{5000};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (bus::session != nullptr && !bus::FlushSends(std::clamp(left, std::chrono::milliseconds(0), kMostForSends))) {
    com::log::Warnf("bus sends not all confirmed at the stop: some were dropped, or the deadline passed");
  }
  return closed && written;
}

int Serve() {
  std::thread([] {
    try {
      RunHeartbeatAndTick();
    } catch (const com::log::PanicError&) {
      Exit(kExitPanic);
    }
  }).detach();
  // Serves for the life of the process; a port that cannot be opened ends it at once with
  // kExitPortError, like the diagnostics port: no shutdown hook runs.
  if (auto err = network::StartServe()) {
    com::log::Errorf("{}", *err);
    Exit(kExitPortError);
  }
  // Serving ends on a stop signal; the signal task ends the process once the saves are written.
  while (stopping) std::this_thread::sleep_for(std::chrono::seconds(1));
  return 0;
}

void LogShutdown() { com::log::Info("server shutdown"); }

void Exit(int code) {
  com::log::Flush();
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace game::app
