// A bots run against one game server: the players, the live line, the summary; and the
// benchmark mode that measures logins and mixed requests against a bare echo server.
#pragma once

#include <string>

#include "tools/bots/checker.h"

namespace tools::bots {

struct Options {
  std::string target = "127.0.0.1:9001";
  int players = 100;
  double ramp = 5;       // seconds over which the players log in
  double duration = 30;  // seconds of play after the ramp
  std::string mix = "levelup=3,star=1,rank=1,battle=3,fcbattle=0,reconnect=1,relogin=1";
  std::string prefix;  // account names "<prefix><n>"; empty: "bot-<time>-<pid>-"
  bool quiet = false;  // no live line
  int timeoutMs = 10000;
  int thinkMs = 0;  // pause between a bot's actions
  int conns = 4;    // connections the streams are spread over, as a few gateways would
  // Benchmark mode.
  std::string echoTarget;  // a bare echo server of the same service
  double window = 5;       // seconds each rate is measured over
  int serverPid = 0;       // the game server's process, whose CPU time is read from /proc (0: not measured)
  int echoPid = 0;         // the echo server's process, likewise
};

// The default account prefix: unique to this run.
std::string DefaultPrefix();

// Ends a Run early (the bots finish what they are waiting for, then the summary). Safe in a
// signal handler.
void RequestStop();

// Plays until the duration is over (or RequestStop); prints the summary on standard output. Exit code: 0 when no
// violation and no stream error was seen, 1 otherwise.
int Run(const Options& o, const Rules& rules);

// Measures against the server at o.target, side by side with the echo server at o.echoTarget:
// logins of new accounts, logins of the same accounts again (cached roles), and mixed hero and
// battle requests with o.players bots; then echo round trips with as many streams. Prints a table
// of rates and of CPU time per operation (each server's, from /proc when its pid is given, and
// this client's), then "game: cpu ratio R" (echo server CPU per round trip / game server CPU per
// mixed request) and last "game: ratio R" (mixed requests per second / echo round trips per second).
int RunBench(const Options& o, const Rules& rules);

}  // namespace tools::bots
