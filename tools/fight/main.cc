// fight-local: the stand-in fight center (see README.md beside this file).
#include <signal.h>
#include <CLI/CLI.hpp>

#include <iostream>

#include "com/log/log.h"
#include "tools/fight/fight.h"

// Exits with 2 for a delay or item list that does not read, 1 when the bus session panics and 0
// after a stop signal.
int main(int argc, char** argv) {
  tools::fight::Options opt;
  // Kept as text until the command line is read. It is parsed even when the option is absent, so
  // this default replaces the one in Options.
  std::string finishAfter = "1s";
  std::string items;
  uint32_t winner = 0;
  CLI::App app{"Stand-in fight center: acknowledges battle creations and reports their results a moment later"};
  app.add_option("--nsqd", opt.nsqd, "bus daemon to publish to (host:port)")->capture_default_str();
  app.add_option("--lookupd", opt.lookupds, "lookup daemon(s) (host:port)")->capture_default_str();
  app.add_option("--id", opt.id, "server ID in the packets it sends")->capture_default_str();
  app.add_option("--channel", opt.channel, "channel on the \"fcenter\" topic")->capture_default_str();
  app.add_option("--finish-after", finishAfter, "delay from a battle's acknowledgement to its results (1s, 250ms, 0.5)")
      ->capture_default_str();
  auto* winnerOpt = app.add_option("--winner", winner, "Winner in every result (default: the guid of the role told)");
  app.add_option("--items", items, "items listed in every result, TYPE:ID:COUNT,... e.g. Good:12:5,Hero:101:1");
  CLI11_PARSE(app, argc, argv);
  if (auto err = tools::fight::ParseDelay(finishAfter, opt.finishAfter))
    return std::cerr << "fight-local: --finish-after " << *err << std::endl, 2;
  if (auto err = tools::fight::ParseItems(items, opt.items))
    return std::cerr << "fight-local: --items " << *err << std::endl, 2;
  // The count tells an absent option from a zero: "--winner 0" puts 0 in every result, while no
  // option leaves each role its own guid.
  if (winnerOpt->count() > 0) opt.winner = winner;

  // Stop signals are taken by sigwait below, on this thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  // This must come before the Fight is made, because its threads inherit the mask. A thread with
  // these signals unblocked could take one and end the process before sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a closed connection then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  com::log::SetLevel(static_cast<int>(com::log::Level::Info));

  try {
    // Lives only inside the try block, so its destructor has run, and logged, before the Flush
    // below.
    tools::fight::Fight f(opt);
    f.Start();
    com::log::Infof(
        "fight-local: answering battle creations on \"fcenter\" (channel {}); results after {}ms with {} items",
        opt.channel, opt.finishAfter.count(), opt.items.size());
    int sig = 0;
    sigwait(&set, &sig);
    com::log::Infof("fight-local: stopping after {} battles ({} finished)", f.Created(), f.Finished());
  } catch (const com::log::PanicError& e) {
    std::cerr << "fight-local: " << e.what() << std::endl;
    return 1;
  }
  com::log::Flush();
  return 0;
}
