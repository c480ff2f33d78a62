// game-bots: a gateway stand-in and load generator (see README.md beside this file).
#include <absl/synchronization/mutex.h>
#include <signal.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>

#include "com/log/log.h"
#include "tools/bots/run.h"

// Turns the command line into one set of options, loads the configuration tables, and hands both
// to either the benchmark or the ordinary run, whose result becomes the exit status. The signal
// handlers are installed before the tables load, so a stop request during loading already goes
// through RequestStop. A benchmark without an echo target, or tables that fail to load, ends the
// program with status 2 before a run begins.
int main(int argc, char** argv) {
  // As in the game server: no lock-order graph for gRPC's mutexes (a debug check of the
  // distribution's build).
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  tools::bots::Options o;
  std::string config;
  // An empty variable counts as unset, since it would otherwise yield "/config" at the filesystem
  // root. The default is settled before parsing so that --config can override it.
  if (const char* src = std::getenv("GAME_SOURCE_DIR"); src != nullptr && *src != '\0') {
    config = std::string(src) + "/config";
  } else {
    config = BOTS_SOURCE_DIR "/config";
  }
  bool bench = false;
  CLI::App app{"Gateway stand-in and load generator: players on gRPC streams, every answer checked"};
  // Must precede the add_option calls, because CLI11 copies these defaults into an option when it
  // is created. With it, "--players 10 --players 50" means 50 instead of a parse error.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // scripts add to defaults
  app.add_option("--target", o.target, "game server stream port (host:port)")->capture_default_str();
  app.add_option("--players", o.players, "number of players")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--ramp", o.ramp, "seconds over which the players log in")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--duration", o.duration, "seconds of play after the ramp")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  // Taken as plain text, with no check here. In the format Mix::Parse reads, a name left out
  // weighs 0, so "battle=1" switches the other actions off.
  app.add_option("--mix", o.mix, "relative weights of the actions (fcbattle needs the fight center stand-in)")
      ->capture_default_str();
  app.add_option("--prefix", o.prefix, "account name prefix; accounts must be new (default: bot-<time>-<pid>-)");
  app.add_flag("--quiet", o.quiet, "no live line on standard error");
  app.add_option("--timeout", o.timeoutMs, "milliseconds an answer may take before it counts as missing")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--think", o.thinkMs, "milliseconds a player pauses between actions")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--conns", o.conns, "connections the streams are spread over")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--config", config, "folder of the configuration tables the server was given")->capture_default_str();
  app.add_flag("--bench", bench, "measure logins and mixed requests against --echo (last line: game: ratio R)");
  app.add_option("--echo", o.echoTarget, "bare echo server of the same service, the yardstick of --bench");
  app.add_option("--window", o.window, "seconds each --bench rate is measured over")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--server-pid", o.serverPid, "with --bench: the game server's process, to measure its CPU time");
  app.add_option("--echo-pid", o.echoPid, "with --bench: the echo server's process, to measure its CPU time");
  // The macro returns from main on a parse error or --help, so nothing below runs then.
  CLI11_PARSE(app, argc, argv);
  if (bench && o.echoTarget.empty()) {
    std::fprintf(stderr, "game-bots: --bench needs --echo host:port\n");
    return 2;
  }
  // By default, writing to a connection the peer has closed could kill the process; ignored, the
  // write fails with an error instead.
  signal(SIGPIPE, SIG_IGN);
  // Ctrl-C or a stop from scripts/run ends the run early, with its summary.
  signal(SIGINT, [](int) { tools::bots::RequestStop(); });
  signal(SIGTERM, [](int) { tools::bots::RequestStop(); });
  com::log::SetLevel(static_cast<int>(com::log::Level::Error));  // table loading is quiet

  std::string err;
  auto rules = tools::bots::Rules::FromFolder(config, &err);
  if (!rules) {
    std::fprintf(stderr, "game-bots: configuration %s: %s\n", config.c_str(), err.c_str());
    return 2;
  }
  return bench ? tools::bots::RunBench(o, *rules) : tools::bots::Run(o, *rules);
}
