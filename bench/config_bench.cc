// Configuration benchmark: how fast a text table becomes records, against decoding the same
// records from their protobuf encoding in the same run, and how fast lookups by key are with two
// threads reading the published store.
//
//   config_bench [--rows N] [--rounds R] [--lookups L]
//
// Parse and decode rates are measured in the thread's CPU time (best of R rounds), so other work
// on a shared machine does not tilt the ratio; both build their records on a fresh arena of the
// same settings. The last line is "config: ratio R": HeroAttri rows parsed per second / HeroAttri
// records decoded per second.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "com/cfgs/store.h"
#include "com/log/log.h"
#include "com/util/host.h"
#include "game/configs/configs.h"
#include "pb/msg_cfg_auto.pb.h"
#include "pb/msg_config.pb.h"

namespace {

// HeroAttri with every field of MsgHeroCfg: 21 columns (Skill three times), 11 of them floats.
pb::MsgTableCfg heroAttri(int rows) {
  pb::MsgTableCfg t;
  t.set_filename("HeroAttri");
  t.set_title(
      "^MsgHeroCfg ID:ID Type:Type ZhengY:ZhengY Job:Job Atk:Atk AtkGrow:AtkGrow Def:Def DefGrow:DefGrow HP:HP "
      "HPGrow:HPGrow AtkSpeed:AtkSpeed Speed:Speed HPHuiFu:HPHuiFu MPHuiFu:MPHuiFu WuQi:WuQi FangJu:FangJu "
      "SouSi:SouSi Xie:Xie S1:Skill S2:Skill S3:Skill");
  std::mt19937 rng(7);
  auto dec = [&](int base, int spread, double scale) { return base + static_cast<double>(rng() % spread) / scale; };
  for (int i = 1; i <= rows; ++i) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "%d %d %d %d %.1f %.2f %.1f %.2f %.1f %.2f %.2f %.1f %.1f %.1f %d %d %d %d %d %d %d", 100000 + i,
                  i % 7 + 1, i % 3, i % 5 + 1, dec(100, 900, 10), dec(1, 100, 100), dec(50, 500, 10), dec(0, 100, 100),
                  dec(1000, 9000, 10), dec(10, 100, 100), dec(1, 100, 100), dec(300, 100, 10), dec(0, 50, 10),
                  dec(0, 50, 10), 2000 + i % 50, 3000 + i % 50, 4000 + i % 50, 5000 + i % 50, 9000 + i % 97,
                  9100 + i % 89, 9200 + i % 83);
    t.add_lines(line);
  }
  return t;
}

// HeroStar: nine numbers a row, keyed by type and star (".key").
pb::MsgTableCfg heroStar(int rows) {
  pb::MsgTableCfg t;
  t.set_filename("HeroStar");
  t.set_title(
      "^MsgHeroStarCfg T:Type S:Star L:LevelLimit C:HeroCnt H:HeroStar J:JinBi B:BeiDongLevel K:SkillCnt A:Attr "
      ".key:0,1");
  for (int i = 0; i < rows; ++i) {
    char line[256];
    std::snprintf(line, sizeof line, "%d %d %d %d %d %d %d %d %.2f", 1 + i / 10, 1 + i % 10, 10 * (1 + i % 10),
                  1 + i % 3, i % 10, 1000 * (1 + i % 10), i % 5, 1 + i % 4, 1 + (i % 10) / 10.0);
    t.add_lines(line);
  }
  return t;
}

google::protobuf::ArenaOptions arenaOptions() {
  google::protobuf::ArenaOptions o;  // the store's settings
  o.start_block_size = 4 * 1024;
  o.max_block_size = 1024 * 1024;
  return o;
}

struct Rates {
  double parse = 0;
  double decode = 0;
};

template <class M>
Rates measure(const pb::MsgTableCfg& table, int rounds, std::shared_ptr<com::cfgs::ConfigStore>& keep) {
  const int rows = table.lines_size();
  Rates best;
  std::vector<std::string> encoded;
  for (int r = 0; r < rounds; ++r) {
    auto store = com::cfgs::NewCfgStore();
    double t0 = com::util::ThreadCpuSeconds();
    if (auto err = com::cfgs::ParseTable(table, *store)) {
      std::fprintf(stderr, "parse error: %s\n", err->c_str());
      std::exit(1);
    }
    best.parse = std::max(best.parse, rows / (com::util::ThreadCpuSeconds() - t0));
    if (encoded.empty()) {
      for (const auto& [key, row] : store->conf_tables.at(table.filename()).rows) {
        encoded.push_back(row.template Record<M>()->SerializeAsString());
      }
    }
    keep = std::move(store);  // the previous store is freed here, outside the timing
  }
  for (int r = 0; r < rounds; ++r) {
    google::protobuf::Arena arena(arenaOptions());
    std::vector<M*> out;
    out.reserve(encoded.size());
    double t0 = com::util::ThreadCpuSeconds();
    for (const auto& bytes : encoded) {
      M* m = google::protobuf::Arena::CreateMessage<M>(&arena);
      if (!m->ParseFromString(bytes)) std::exit(1);
      out.push_back(m);
    }
    best.decode = std::max(best.decode, static_cast<double>(encoded.size()) / (com::util::ThreadCpuSeconds() - t0));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 10000;
  int rounds = 9;
  int lookupCount = 2'000'000;  // per thread
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--lookups") == 0) lookupCount = std::max(1, std::atoi(argv[i + 1]));
  }
  com::log::SetLevel(static_cast<int>(com::log::Level::Warning));

  std::shared_ptr<com::cfgs::ConfigStore> keep;
  const pb::MsgTableCfg attri = heroAttri(rows);
  Rates a = measure<pb::MsgHeroCfg>(attri, rounds, keep);
  Rates s = measure<pb::MsgHeroStarCfg>(heroStar(rows), rounds, keep);

  // Lookups: two threads, random keys, through MainConfig() as every game rule does.
  pb::MsgOriginalCfgs cfgs;
  *cfgs.add_tablecfgs() = attri;
  game::configs::UpdateMainConfig(cfgs);
  auto lookups = [&](bool viaHolder) {
    std::atomic<uint64_t> found{0};
    auto work = [&](unsigned seed) {
      std::mt19937 rng(seed);
      uint64_t n = 0;
      auto store = game::configs::MainConfig();
      for (int i = 0; i < lookupCount; ++i) {
        uint32_t id = 100001 + rng() % static_cast<uint32_t>(rows);
        if (viaHolder) {
          n += game::configs::CfgRecord<pb::MsgHeroCfg>("HeroAttri", id) != nullptr;
        } else {
          n += store->GetRecord<pb::MsgHeroCfg>("HeroAttri", id) != nullptr;
        }
      }
      found += n;
    };
    auto t0 = std::chrono::steady_clock::now();
    std::thread t1(work, 1), t2(work, 2);
    t1.join();
    t2.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (found.load() != 2ull * static_cast<uint64_t>(lookupCount)) std::exit(1);
    return 2.0 * lookupCount / secs;
  };
  double holderRate = lookups(true);
  double storeRate = lookups(false);

  std::printf("%-30s %16s %16s %8s\n", "table (rows/s, CPU time)", "text parsed", "protobuf decoded", "ratio");
  std::printf("%-30s %16.0f %16.0f %8.2f\n", "HeroAttri, 21 columns", a.parse, a.decode, a.parse / a.decode);
  std::printf("%-30s %16.0f %16.0f %8.2f\n", "HeroStar, 9 columns, .key", s.parse, s.decode, s.parse / s.decode);
  std::printf("\n%-44s %14s\n", "lookups by key, 2 threads (wall time)", "per second");
  std::printf("%-44s %14.0f\n", "CfgRecord: MainConfig() then the record", holderRate);
  std::printf("%-44s %14.0f\n", "GetRecord on a store already held", storeRate);
  std::printf("(%d rows, best of %d rounds)\n", rows, rounds);
  std::printf("\nconfig: ratio %.2f\n", a.parse / a.decode);
  return 0;
}
