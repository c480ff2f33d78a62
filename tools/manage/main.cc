// manage-local: the stand-in manage server (see README.md beside this file).
#include <google/protobuf/text_format.h>
#include <signal.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "com/cfgs/store.h"
#include "com/log/log.h"
#include "com/util/signal.h"
#include "tools/manage/folder.h"
#include "tools/manage/manage.h"

namespace {

// Blocks the stop and re-push signals, which sigwait then takes on this thread; ignores SIGPIPE.
sigset_t blockSignals() {
  sigset_t set = com::util::StopSignals();
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return set;
}

// --check: loads and parses both folders and prints what would be sent. The exit code.
int checkFolders(const tools::manage::Options& opt) {
  pb::MsgOriginalCfgs cfg, act;
  if (auto err = tools::manage::LoadFolder(opt.cfgDir, cfg))
    return std::cerr << "manage-local: " << *err << std::endl, 1;
  if (!opt.yyactDir.empty()) {
    if (auto err = tools::manage::LoadFolder(opt.yyactDir, act)) {
      return std::cerr << "manage-local: " << *err << std::endl, 1;
    }
  }
  // Parse both the way a game server would, so a broken table shows here and not at a server.
  for (const auto* c : {&cfg, &act}) {
    auto store = com::cfgs::NewCfgStore();
    if (auto err = com::cfgs::Reload(*c, *store)) return std::cerr << "manage-local: " << *err << std::endl, 1;
  }
  for (const auto& t : cfg.tablecfgs()) std::cout << t.filename() << ": " << t.lines_size() << " lines\n";
  std::cout << "ini values: " << cfg.inicfg_size() << ", word lists: " << cfg.dirtywords_size()
            << ", other files: " << cfg.othercfgs_size() << ", activity tables: " << act.tablecfgs_size() << "\n";
  return 0;
}

// --gm: sends one GM order, given in text form, to game server `to`. The exit code.
int sendGmOrder(tools::manage::Manage& m, const std::string& gm, uint32_t to) {
  pb::MsgGMTask order;
  if (!google::protobuf::TextFormat::ParseFromString(gm, &order)) {
    std::cerr << "manage-local: --gm is not a MsgGMTask in text form" << std::endl;
    return 2;
  }
  if (auto err = m.SendGM(to, order)) return std::cerr << "manage-local: " << *err << std::endl, 1;
  return 0;
}

// Answers configuration requests until a stop signal; SIGHUP pushes again to every server that asked.
void serve(tools::manage::Manage& m, const tools::manage::Options& opt, const sigset_t& signals) {
  m.Start();
  com::log::Infof("manage-local: serving {} (activity: {}); SIGHUP re-pushes to every server that asked", opt.cfgDir,
                  opt.yyactDir.empty() ? "empty" : opt.yyactDir);
  for (;;) {
    int sig = 0;
    sigwait(&signals, &sig);
    if (sig != SIGHUP) break;
    size_t n = m.PushAll();
    com::log::Infof("re-pushed to {} servers", n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  tools::manage::Options opt;
  std::string gm;
  uint32_t to = 0;
  bool check = false;
  int64_t pushTo = -1;
  CLI::App app{"Stand-in manage server: answers configuration requests from a folder of tables, sends GM orders"};
  app.add_option("--nsqd", opt.nsqd, "bus daemon to publish to (host:port)")->capture_default_str();
  app.add_option("--lookupd", opt.lookupds, "lookup daemon(s) (host:port)")->capture_default_str();
  app.add_option("--config", opt.cfgDir, "folder of the main configuration")->capture_default_str();
  app.add_option("--yyact", opt.yyactDir, "folder of the activity configuration (default: <config>/yyact if present)");
  app.add_option("--id", opt.id, "server ID in the packets it sends")->capture_default_str();
  app.add_option("--channel", opt.channel, "channel on the \"manage\" topic")->capture_default_str();
  app.add_option("--gm", gm,
                 "send this GM order (MsgGMTask in text form) to --to and exit, e.g. "
                 "'mType: RoleCmd mCmd: \"additem\" mPlayerId: 16777216 params: \"mtype: Good oriname: 4 count: 10\"'");
  app.add_option("--to", to, "game server ID for --gm and --push");
  app.add_option("--push", pushTo, "push both configurations to this game server ID and exit");
  app.add_flag("--check", check, "load and parse the folders, print what would be sent, and exit");
  CLI11_PARSE(app, argc, argv);
  if (opt.yyactDir.empty() && std::filesystem::is_directory(opt.cfgDir + "/yyact"))
    opt.yyactDir = opt.cfgDir + "/yyact";

  const sigset_t signals = blockSignals();
  com::log::SetLevel(static_cast<int>(com::log::Level::Info));
  if (check) return checkFolders(opt);

  try {
    tools::manage::Manage m(opt);
    if (!gm.empty()) return sendGmOrder(m, gm, to);
    if (pushTo >= 0) {
      if (auto err = m.Push(static_cast<uint32_t>(pushTo)))
        return std::cerr << "manage-local: " << *err << std::endl, 1;
      return 0;
    }
    serve(m, opt, signals);
  } catch (const com::log::PanicError& e) {
    std::cerr << "manage-local: " << e.what() << std::endl;
    return 1;
  }
  com::log::Flush();
  return 0;
}
