// Helpers for the component tests: configurations built with the real table parser and published
// as the main store, and roles on an unregistered session whose envelopes the test reads back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "com/cfgs/testing.h"
#include "com/util/owner.h"
#include "game/configs/configs.h"
#include "game/online/role.h"
#include "game/online/session.h"
#include "pb/msg_config.pb.h"
#include "pb/service.pb.h"
#include "testsupport/process.h"

namespace game::logic::components::testing {

using com::cfgs::test::Table;

// Publishes a main configuration made of these tables.
inline void LoadTables(std::initializer_list<pb::MsgTableCfg> tables) {
  pb::MsgOriginalCfgs cfgs;
  for (const auto& t : tables) *cfgs.add_tablecfgs() = t;
  ASSERT_TRUE(configs::UpdateMainConfig(cfgs));
}

// A table of the sample configuration in config/: its first line is the title, the others the rows.
inline pb::MsgTableCfg SampleTable(const std::string& name) {
  const std::filesystem::path dir = testsupport::SourceDir();
  std::ifstream in(dir / "config" / (name + ".txt"));
  pb::MsgTableCfg t;
  EXPECT_TRUE(com::cfgs::test::ReadTableFile(name, in, t)) << "no sample table " << name << " under " << dir;
  return t;
}

// Items 1 to 4 and the gold item 2 (each unit of item 1 gives 10 exp, of item 3 gives 1).
inline pb::MsgTableCfg GoodsList() {
  return Table("GoodsList", "^MsgItemCfg ID:ID Name:Name Price:Price Param1:Param1",
               {"1 exp10 0 10", "2 gold 0 0", "3 exp1 0 1", "4 stone 0 0"});
}
inline pb::MsgTableCfg SpecialItem() { return Table("SpecialItem", "^MsgSpecialItemCfg Key ID:ID", {"JinBi 2"}); }

// A session whose loop never runs: what is sent to it stays queued until Sent() takes it. The
// thread that makes it acts as its loop (com/util/owner.h) until it is destroyed.
class TestSession {
  struct NoWake : online::SessionStream {
    void Wake() override {}
  };
  NoWake stream_;  // before ses: the session points at it

 public:
  explicit TestSession(uint32_t id = 1) : ses(std::make_shared<online::Session>(id, &stream_)) {
    ses->MakeLoopQueues(100, 100);
  }
  // Every envelope queued since the last call, in order.
  std::vector<pb::SrvMsg> Sent() {
    std::vector<pb::SrvMsg> out;
    pb::SrvMsg buf;
    com::util::TaskScope loop(ses.get());  // also when another test session was made after this one
    for (;;) {
      auto it = ses->Next(&buf);
      if (it.kind == online::Session::Item::None) break;
      if (it.kind == online::Session::Item::Send) out.push_back(buf);
    }
    return out;
  }

  std::shared_ptr<online::Session> ses;

 private:
  com::util::TaskScope loop_{ses.get()};
};

template <class M>
M Body(const pb::SrvMsg& env) {
  M m;
  EXPECT_TRUE(m.ParseFromString(env.msg()));
  return m;
}

// The first log line containing `needle` (with its level tag), or "".
inline std::string LineWith(const std::string& text, const std::string& needle) {
  size_t at = text.find(needle);
  if (at == std::string::npos) return {};
  size_t begin = text.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(begin, text.find('\n', at) - begin);
}

// Identifiers of a list of envelopes, for comparing message order.
inline std::vector<uint32_t> Ids(const std::vector<pb::SrvMsg>& envs) {
  std::vector<uint32_t> ids;
  for (const auto& e : envs) ids.push_back(e.id());
  return ids;
}

}  // namespace game::logic::components::testing
