#include "game/app/app.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "com/log/log.h"
#include "com/util/signal.h"
#include "game/logic/init.h"
#include "game/network/network.h"
#include "game/setup/setup.h"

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

// Runs Init and then `body`; UnInit runs whatever happened. Returns the exit code.
template <class Body>
int withHooks(Body body) {
  int code = 0;
  try {
    if (auto err = Init()) {
      com::log::Errorf("read setup.json error: {}", *err);
      printHelp();
      code = kExitSetupError;
    } else {
      code = body();
    }
  } catch (const com::log::PanicError&) {
    // The entry is already written and flushed; nothing catches a start-up panic.
    UnInit();
    Exit(kExitPanic);
  }
  UnInit();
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
  return withHooks([] { return Action(); });
}

com::util::Err Init() {
  if (auto err = com::util::ReadJson(setup::Setup, "setup.json")) return err;
  logic::Init();
  return std::nullopt;
}

int Action() {
  startHTTPServe();
  std::thread([] {
    try {
      run();
    } catch (const com::log::PanicError&) {
      Exit(kExitPanic);
    }
  }).detach();
  std::thread([] {
    com::util::ExitWait([] { Exit(0); });
  }).detach();

  // Serves for the life of the process; a port that cannot be opened ends it with kExitPortError.
  if (auto err = network::StartServe()) {
    com::log::Errorf("{}", *err);
    return kExitPortError;
  }
  return 0;
}

void UnInit() { com::log::Info("server shutdown"); }

void Exit(int code) {
  com::log::Flush();
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace game::app
