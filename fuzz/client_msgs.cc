// Client messages as gateway streams hand them to sessions: each body decoded and handled by the
// handler registered for its identifier, on roles built for the run, with logins, reconnections
// and hand-overs going through a role manager whose database loads and ownership checks this
// target answers itself. No database, no bus, no network: loads, saves and bus sends stop at the
// seams the unit tests use.
//
// Input: a sequence of steps, each
//   [action u8][stream u8][length u16 little-endian][payload: length bytes]
// (a length past the end takes what is left). action % (registered identifiers + controls) picks a
// registered client message, in identifier order, whose body is the payload, or a control:
//   raw envelope  payload = identifier u16 little-endian, then the body (any identifier)
//   answer load   the oldest load the manager asked for is answered with the account's row;
//                 payload[0] bit 0: loaded under an ownership claim, bit 1: the load fails instead
//   answer check  the oldest ownership check is answered; payload[0] bit 0: the role is still ours
//   clock         the manager's clock moves on by payload u16 seconds (6 without payload), then
//                 an eviction pass
//   second        the once-a-second tick, to every session
//   close         the gateway ends the stream
// stream % 3 picks one of three gateway streams; a message for a stream that has ended opens a
// new one. With bit 7 of stream set, only that stream's loop runs after the step, and what the
// others were sent waits in their queues (the loops of a real server interleave).
//
// Every input starts from the same state: stream 0 has logged in account "fuzz", whose role holds
// heroes, items and a region history; the manager's clock reads 1000.
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "com/cfgs/testing.h"
#include "com/log/log.h"
#include "com/util/owner.h"
#include "game/configs/configs.h"
#include "game/logic/handler/handler.h"
#include "game/logic/role/role_lifecycle.h"
#include "game/logic/role/role_manager.h"
#include "game/network/client_message_table.h"
#include "game/network/event_table.h"
#include "game/network/stream_server.h"
#include "game/online/events.h"
#include "game/online/registry.h"
#include "game/online/role.h"
#include "game/online/session.h"
#include "game/setup/setup.h"
#include "pb/msg_base.pb.h"
#include "pb/msg_config.pb.h"
#include "pb/msg_id_cli2ser.pb.h"
#include "pb/msg_id_ser2cli.pb.h"
#include "pb/msg_player.pb.h"
#include "pb/service.pb.h"

namespace {

using game::logic::role::RoleMgr;
namespace online = game::online;
namespace network = game::network;

constexpr const char* kTestAcc = "fuzz";
constexpr uint32_t kTestGuid = 900;
constexpr size_t kStreams = 3;
// Items a settle may handle before the target calls it a livelock.
constexpr int kMaxItemsPerSettle = 100000;

enum Control : int { CRaw, CAnswerLoad, CAnswerCheck, CClock, CSecond, CClose, CCount };

// Registered client identifiers, in ascending order; filled once.
std::vector<uint16_t>& cliIds() {
  static std::vector<uint16_t> ids;
  return ids;
}

// Exceptions that escaped a handler (the session ended, as on a real stream), by text; printed at
// exit so a run shows them without stopping on them.
std::map<std::string, uint64_t>& handlerExceptions() {
  static auto* m = new std::map<std::string, uint64_t>;
  return *m;
}

void printExceptions() {
  const auto& m = handlerExceptions();
  if (m.empty()) return;
  std::fprintf(stderr, "client_msgs: exceptions that ended a session:\n");
  for (const auto& [what, n] : m)
    std::fprintf(stderr, "  %llu x %s\n", static_cast<unsigned long long>(n), what.c_str());
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "client_msgs: %s\n", why.c_str());
  std::fflush(stderr);
  std::abort();
}

// ---- The configuration: the sample tables of config/.

std::filesystem::path sourceDir() {
  if (const char* root = std::getenv("GAME_SOURCE_DIR")) return root;
  return GAME_SOURCE_DIR;
}

pb::MsgTableCfg sampleTable(const std::string& name) {
  const auto path = sourceDir() / "config" / (name + ".txt");
  std::ifstream in(path);
  pb::MsgTableCfg t;
  if (!com::cfgs::test::ReadTableFile(name, in, t)) fail("no sample table " + path.string());
  return t;
}

void loadConfiguration() {
  pb::MsgOriginalCfgs cfgs;
  for (const char* name :
       {"GoodsList", "SpecialItem", "HeroAttri", "HeroLevel", "HeroStar", "HeroPinJie", "RegionList"}) {
    *cfgs.add_tablecfgs() = sampleTable(name);
  }
  if (!game::configs::UpdateMainConfig(cfgs)) fail("the sample configuration was rejected");
}

// ---- The stored row of an account, as the database would load it.

std::shared_ptr<pb::MsgPlayerData> testRow() {
  auto d = std::make_shared<pb::MsgPlayerData>();
  d->set_guid(kTestGuid);
  d->set_account(kTestAcc);
  d->set_level(10);
  d->set_name("fuzzer");
  struct H {
    uint32_t guid, cfg, star, pinjie, level, exp;
  };
  // Heroes of both types and jobs, one at a level past its star's limit, one whose configuration
  // is gone.
  for (const H& h : {H{1, 101, 1, 1, 1, 0}, H{2, 101, 1, 1, 5, 40}, H{3, 102, 2, 1, 12, 0}, H{4, 103, 1, 1, 1, 0},
                     H{5, 104, 3, 2, 25, 10}, H{6, 101, 1, 1, 30, 0}, H{7, 999, 1, 1, 1, 0}}) {
    auto& hero = (*d->mutable_heros())[h.guid];
    hero.set_guid(h.guid);
    hero.set_cfgid(h.cfg);
    hero.set_star(h.star);
    hero.set_pinjie(h.pinjie);
    hero.set_level(h.level);
    hero.set_exp(h.exp);
  }
  // Gold (1), exp books (4), rank stones (5), chests (12), and an item no longer configured.
  for (auto [id, cnt] : {std::pair{1u, 100000u}, {4u, 500u}, {5u, 50u}, {12u, 2u}, {77u, 3u}}) {
    (*d->mutable_items())[id] = cnt;
  }
  auto* fb = d->mutable_fb();
  fb->set_cur(1);
  (*fb->mutable_histroy())[1].set_star(3);
  (*fb->mutable_histroy())[1].set_cnt(4);
  return d;
}

// ---- One input's world.

struct NullStream final : online::SessionStream {
  void Wake() override {}
};

struct Stream {
  NullStream wake;  // before ses: the session points at it
  std::shared_ptr<online::Session> ses;
};

// The manager is stepped: it runs on this task, inside mgr->Sync(), so every input runs the same
// way.
struct World {
  int64_t now = 1000;
  std::deque<std::pair<std::string, uint32_t>> loads;  // account, session
  struct Check {
    std::string acc;
    uint32_t ses;
  };
  std::deque<Check> checks;
  std::map<std::string, uint32_t> guids;             // account -> guid of its row
  std::vector<std::shared_ptr<online::Role>> roles;  // every role built, for the final unbinding
  std::unique_ptr<Stream> streams[kStreams];
  uint32_t nextSessionId = 1;
  std::unique_ptr<RoleMgr> mgr;

  RoleMgr::Ports ports() {
    RoleMgr::Ports p;
    p.loadRole = [this](const std::string& acc, uint32_t ses) {
      loads.emplace_back(acc, ses);
      return true;
    };
    p.saveRole = [](online::Role& r) { r.TakeUnsavedGrants(); };
    p.checkOwner = [this](const std::string& acc, uint32_t, int64_t, uint32_t ses) {
      checks.push_back({acc, ses});
      return true;
    };
    p.postToSession = [](uint32_t ses, online::Event e) { return online::PostToSession(ses, std::move(e)); };
    p.sessionExists = [](uint32_t ses) { return online::FindSession(ses) != nullptr; };
    p.sendToAccount = [](uint32_t, const google::protobuf::Message&) {};
    p.now = [this] { return now; };
    p.newRole = [this](std::shared_ptr<pb::MsgPlayerData> d) {
      auto r = game::logic::role::NewRole(std::move(d));
      roles.push_back(r);
      return r;
    };
    return p;
  }

  std::shared_ptr<pb::MsgPlayerData> rowOf(const std::string& acc) {
    if (acc == kTestAcc) return testRow();
    auto [it, fresh] = guids.try_emplace(acc, 0);
    if (fresh) it->second = kTestGuid + 100 + static_cast<uint32_t>(guids.size());
    auto d = std::make_shared<pb::MsgPlayerData>();
    d->set_guid(it->second);
    d->set_account(acc);
    d->set_level(1);
    return d;
  }

  Stream& open(size_t slot) {
    if (!streams[slot]) {
      auto s = std::make_unique<Stream>();
      s->ses = std::make_shared<online::Session>(nextSessionId++, &s->wake);
      s->ses->MakeRecvQueue(1);
      s->ses->MakeLoopQueues(network::SendQueueSize, network::EventQueueSize);
      online::registerSession(s->ses->ID, s->ses);
      online::countSessionOpened();
      streams[slot] = std::move(s);
    }
    return *streams[slot];
  }

  // The end-of-loop steps of a stream, as the stream server takes them.
  void end(size_t slot) {
    auto& ses = streams[slot]->ses;
    com::util::TaskScope loop(ses.get());
    try {
      ses->OnClose();
    } catch (const std::exception& e) {
      ++handlerExceptions()[std::string("disconnect: ") + e.what()];
    }
    ses->CloseLoopQueues();
    streams[slot].reset();
  }

  // Runs one handler the way the stream server does: an error or an exception ends the session.
  template <class F>
  bool dispatch(size_t slot, F&& f) {
    try {
      if (f()) {
        end(slot);
        return false;
      }
    } catch (const std::exception& e) {
      ++handlerExceptions()[e.what()];
      end(slot);
      return false;
    } catch (...) {
      ++handlerExceptions()["unknown exception"];
      end(slot);
      return false;
    }
    return true;
  }

  // Runs the stream's loop until it parks or ends; true when it handled anything.
  bool runLoop(size_t slot, int& budget) {
    bool did = false;
    pb::SrvMsg buf;
    while (streams[slot]) {
      if (--budget < 0) fail("the loops never settle (an item keeps making another)");
      auto ses = streams[slot]->ses;
      com::util::TaskScope loop(ses.get());
      auto it = ses->Next(&buf);
      switch (it.kind) {
        case online::Session::Item::None:
          return did;
        case online::Session::Item::Send:
          // The gateway drops the player it is told to kick: the stream ends from its side.
          if (buf.id() == pb::Gm2GtKickRole) ses->CloseRecv();
          break;
        case online::Session::Item::Recv: {
          const auto id = static_cast<uint16_t>(it.msg.id() & 0xffff);
          dispatch(slot, [&] { return network::clientMessageTable.handle(id, it.msg.msg(), ses); });
          break;
        }
        case online::Session::Item::Event:
          dispatch(slot, [&] { return network::eventTable.handle(it.evt, ses); });
          break;
        case online::Session::Item::Closing:
        case online::Session::Item::RecvClosed:
          end(slot);
          break;
      }
      did = true;
      // The manager takes what the item asked of it before anything else runs.
      mgr->Sync();
    }
    return did;
  }

  // Runs the loops (all of them, or only `only`) until none has anything left.
  void settle(int only = -1) {
    int budget = kMaxItemsPerSettle;
    for (bool any = true; any;) {
      any = false;
      for (size_t i = 0; i < kStreams; ++i) {
        if (only >= 0 && static_cast<size_t>(only) != i) continue;
        if (streams[i] && runLoop(i, budget)) any = true;
      }
    }
    checkBindings();
  }

  // A role is bound to at most one session, a session's role points back at it and its guid
  // names the session; no other role points at a session or is named by a guid bound to it (what
  // is posted to that guid would reach the session's role).
  void checkBindings() {
    std::map<const online::Role*, uint32_t> holder;
    for (const auto& s : streams) {
      if (!s || !s->ses->Role) continue;
      const auto& r = s->ses->Role;
      if (r->BoundSession.lock() != s->ses) {
        auto other = r->BoundSession.lock();
        fail("session " + std::to_string(s->ses->ID) + " holds role " + std::to_string(r->Guid) + " whose session is " +
             (other ? std::to_string(other->ID) : std::string("none")));
      }
      auto [it, fresh] = holder.try_emplace(r.get(), s->ses->ID);
      if (!fresh) {
        fail("role " + std::to_string(r->Guid) + " is bound to sessions " + std::to_string(it->second) + " and " +
             std::to_string(s->ses->ID));
      }
      if (online::SessionIdOfGuid(r->Guid) != s->ses->ID) {
        fail("role " + std::to_string(r->Guid) + " on session " + std::to_string(s->ses->ID) +
             " has no binding of its guid");
      }
    }
    for (const auto& r : roles) {
      auto pointed = r->BoundSession.lock();
      if (pointed && online::FindSession(pointed->ID) == pointed && pointed->Role != r) {
        fail("role " + std::to_string(r->Guid) + " of " + r->Acc + " points at session " + std::to_string(pointed->ID) +
             ", which holds another");
      }
      auto sid = online::SessionIdOfGuid(r->Guid);
      if (!sid) continue;
      auto named = online::FindSession(*sid);
      if (named && (!named->Role || named->Role->Guid != r->Guid)) {
        fail("guid " + std::to_string(r->Guid) + " of " + r->Acc + " is bound to session " + std::to_string(*sid) +
             ", which holds " + (named->Role ? std::to_string(named->Role->Guid) : std::string("no role")));
      }
    }
  }

  void deliver(size_t slot, uint32_t id, std::string_view body) {
    pb::SrvMsg env;
    env.set_id(id);
    env.set_msg(std::string(body));
    open(slot).ses->PutRecv(std::move(env));
  }

  void answerLoad(uint8_t flags) {
    if (loads.empty()) return;
    auto load = std::move(loads.front());
    loads.pop_front();
    if (flags & 2) return;  // the read failed: the manager never hears back
    mgr->OnLoadRoleData(rowOf(load.first), load.second, (flags & 1) ? 7 : 0);
    mgr->Sync();
  }

  void answerCheck(bool fresh) {
    if (checks.empty()) return;
    auto c = std::move(checks.front());
    checks.pop_front();
    mgr->OnOwnerChecked(c.acc, c.ses, fresh);
    mgr->Sync();
  }

  void clock(int64_t secs) {
    now += secs;
    mgr->Tick();
    mgr->Sync();
  }

  // Every stream ends, the manager stops; the registries hold nothing of this input afterwards.
  void teardown() {
    settle();
    for (size_t i = 0; i < kStreams; ++i) {
      if (streams[i]) {
        end(i);
        mgr->Sync();
      }
    }
    mgr.reset();
    for (const auto& r : roles) online::UnbindRole(r, nullptr);
    roles.clear();
  }
};

World* current = nullptr;  // the world of the input being run

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The handlers' warnings are expected here: the run stays quiet unless a reproduction asks for
  // the log (CLIENT_MSGS_LOG=6 for everything).
  const char* level = std::getenv("CLIENT_MSGS_LOG");
  com::log::SetLevel(level != nullptr ? std::atoi(level) : 1);
  // The protobuf library's own complaints (text fields that are not UTF-8) go with them.
  if (level == nullptr) google::protobuf::SetLogHandler(nullptr);
  game::setup::Setup.ID = 3;
  game::setup::Setup.SaveIntervalSec = 0;  // saves go through the ports below, never by the clock
  loadConfiguration();

  game::logic::handler::RegisterEventHandlers();
  game::logic::handler::RegisterClientHandlers();
  for (size_t id = 0; id < network::clientMessageTable.handlers.size(); ++id) {
    if (network::clientMessageTable.getHandler(static_cast<uint16_t>(id)) != nullptr) {
      cliIds().push_back(static_cast<uint16_t>(id));
    }
  }
  if (cliIds().empty()) fail("no client message is registered");
  game::logic::role::AddOfflineHook();
  game::logic::role::SetOnRoleOffline(
      [](const std::string& acc, uint32_t ses) { current->mgr->RoleOffline(acc, ses); });
  online::SetOfflineEventPoster([](online::Event, uint32_t) {});  // the offline store is not part of this run

  game::logic::handler::testing::Ports hp;
  hp.sendToFightCenter = [](uint32_t, const google::protobuf::Message&) {};
  hp.sendToManage = [](uint32_t, const google::protobuf::Message&) {};
  hp.wasApplied = [](std::string_view) { return std::optional<bool>(false); };
  hp.grantsOpen = [] { return true; };
  hp.saveNow = [](online::Role& r) { r.TakeUnsavedGrants(); };
  hp.roles = []() -> RoleMgr& { return *current->mgr; };
  game::logic::handler::testing::SetPorts(std::move(hp));

  game::logic::role::testing::Ports rp;
  rp.save = [](online::Role& r) { r.TakeUnsavedGrants(); };
  rp.loadOfflineOps = [](uint32_t, uint32_t) {};
  rp.sendToCenter = [](uint32_t, const google::protobuf::Message&) {};
  game::logic::role::testing::SetPorts(std::move(rp));

  std::atexit(printExceptions);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World w;
  w.mgr = std::make_unique<RoleMgr>(w.ports(), RoleMgr::Stepped{});
  current = &w;

  // Stream 0 logs the test account in.
  pb::MsgLogin login;
  login.set_acc(kTestAcc);
  w.deliver(0, pb::C2SLogin, login.SerializeAsString());
  w.settle();
  w.answerLoad(0);
  w.settle();
  if (!w.streams[0] || !w.streams[0]->ses->Role) fail("the test account did not log in");

  const size_t nIds = cliIds().size();
  const size_t nActions = nIds + CCount;
  while (size >= 4) {
    const size_t action = data[0] % nActions;
    const size_t slot = (data[1] & 0x7f) % kStreams;
    const bool hold = (data[1] & 0x80) != 0;
    size_t len = u16(data + 2);
    data += 4;
    size -= 4;
    len = std::min(len, size);
    const uint8_t* payload = data;
    data += len;
    size -= len;
    std::string_view body(reinterpret_cast<const char*>(payload), len);

    if (action < nIds) {
      w.deliver(slot, cliIds()[action], body);
    } else {
      switch (static_cast<Control>(action - nIds)) {
        case CRaw:
          if (len >= 2) w.deliver(slot, u16(payload), body.substr(2));
          break;
        case CAnswerLoad:
          w.answerLoad(len > 0 ? payload[0] : 0);
          break;
        case CAnswerCheck:
          w.answerCheck(len > 0 && (payload[0] & 1));
          break;
        case CClock:
          w.clock(len >= 2 ? u16(payload) : 6);
          break;
        case CSecond:
          online::PostToAllSessions(online::Event{online::SecondTick, nullptr});
          break;
        case CClose:
          if (w.streams[slot]) w.streams[slot]->ses->CloseRecv();
          break;
        case CCount:
          break;
      }
    }
    w.settle(hold ? static_cast<int>(slot) : -1);
  }
  w.teardown();
  current = nullptr;
  return 0;
}
