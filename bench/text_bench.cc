// Log text benchmark: what a traced message costs before it reaches the log writer and after.
//
//   text_bench [--rounds R]
//
// Two parts, each against a yardstick in the same run, timed in the thread's CPU time (best of R
// rounds, so other work on a shared machine does not tilt the ratios):
//   - the one-line text form of messages the server traces (pb::TextOf) against the protobuf
//     library's single-line printer, which gives the same bytes; beside them, the same text read
//     from the message's encoding (pb::AppendTextOfEncoded), as the server prints what it has just
//     encoded or received;
//   - the console and file lines of a traced message (what the writer thread formats) against
//     copying the same bytes into the same buffers.
// The last line is "text: ratio R": library printer time / TextOf time over the request messages.
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "com/log/format.h"
#include "com/util/host.h"
#include "pb/msg.pb.h"
#include "pb/msg_fight.pb.h"
#include "pb/msg_player.pb.h"
#include "pb/registry.h"

namespace {

namespace gp = google::protobuf;

// Seconds per call of `fn`: the best of `rounds` rounds of `n` calls.
double perCall(int rounds, int n, const std::function<size_t()>& fn) {
  double best = 1e9;
  size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = com::util::ThreadCpuSeconds();
    for (int i = 0; i < n; ++i) sink += fn();
    best = std::min(best, (com::util::ThreadCpuSeconds() - t0) / n);
  }
  if (sink == 1) std::puts("");  // keeps the work
  return best;
}

struct Sample {
  const char* name;
  std::unique_ptr<gp::Message> msg;
  int calls;
  bool request = true;  // sent for mixed requests (counted in the ratio), not for a login
};

// What the mixed requests send most: an item count, a battle's end, a hero after a level-up; and
// the role a login sends (maps of heroes and items).
std::vector<Sample> samples() {
  std::vector<Sample> out;
  auto item = std::make_unique<pb::MsgItem>();
  item->set_id(4);
  item->set_cnt(3950);
  out.push_back({"item count", std::move(item), 400000});

  auto finish = std::make_unique<pb::MsgBattleFinish>();
  finish->mutable_btfinish()->set_winner(16900283);
  auto* got = finish->mutable_btfinish()->add_items();
  got->set_mtype(pb::Good);
  got->set_oriname(4);
  got->set_count(100);
  out.push_back({"battle finish", std::move(finish), 200000});

  auto hero = std::make_unique<pb::MsgHeroProto>();
  hero->set_op(pb::MsgHeroProto::LevelUp);
  hero->mutable_hero()->set_guid(12);
  hero->mutable_hero()->set_cfgid(1001);
  hero->mutable_hero()->set_level(30);
  hero->mutable_hero()->set_exp(150);
  out.push_back({"hero level-up", std::move(hero), 200000});

  auto role = std::make_unique<pb::MsgPlayerData>();
  role->set_guid(16900283);
  role->set_account("bot-1797437831-32542-899");
  for (uint32_t k = 1; k <= 12; ++k) {
    pb::MsgHero& h = (*role->mutable_heros())[k];
    h.set_guid(k);
    h.set_cfgid(1000 + k);
    h.set_level(k);
  }
  for (uint32_t k = 1; k <= 20; ++k) (*role->mutable_items())[k] = k * 7;
  out.push_back({"role (12 heroes, 20 items)", std::move(role), 20000, false});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: text_bench [--rounds R]\n");
      return 2;
    }
  }

  gp::TextFormat::Printer library;
  library.SetSingleLineMode(true);
  library.SetUseUtf8StringEscaping(true);

  std::printf("text form of a message, µs per call (thread CPU, best of %d)\n", rounds);
  std::printf("%-28s %10s %10s %8s %12s\n", "message", "TextOf", "library", "ratio", "from bytes");
  double oursRequests = 0, libraryRequests = 0;
  for (const Sample& s : samples()) {
    const double ours = perCall(rounds, s.calls, [&] { return pb::TextOf(*s.msg).size(); });
    const double lib = perCall(rounds, s.calls, [&] {
      std::string out;
      library.PrintToString(*s.msg, &out);
      return out.size();
    });
    // What the server does for a message it has just encoded: the text from the encoding.
    const std::string bytes = s.msg->SerializeAsString();
    std::string line;
    const double fromBytes = perCall(rounds, s.calls, [&] {
      line.clear();
      if (!pb::AppendTextOfEncoded(line, *s.msg->GetDescriptor(), bytes)) std::abort();
      return line.size();
    });
    std::printf("%-28s %10.3f %10.3f %8.2f %12.3f\n", s.name, ours * 1e6, lib * 1e6, lib / ours, fromBytes * 1e6);
    if (s.request) {
      oursRequests += ours;
      libraryRequests += lib;
    }
  }

  // The writer's part: both lines of one traced send.
  using namespace com::log;
  detail::Stamp stamp;
  detail::MakeStamp(1797437869, stamp);
  const std::string msg =
      "send [607]BattleFinish to 1194 data:BtFinish { Winner: 16900283 Items { mtype: Good oriname: 4 count: 100 } }";
  std::string console, file;
  console.reserve(4096);
  file.reserve(4096);
  const int lines = 2000000;
  const double format = perCall(rounds, lines, [&] {
    console.clear();
    file.clear();
    detail::AppendConsoleLine(console, stamp, Level::Trace, msg);
    detail::AppendFileLine(file, stamp, Level::Trace, msg);
    return console.size() + file.size();
  });
  const double copy = perCall(rounds, lines, [&] {
    console.clear();
    file.clear();
    console.append(msg);
    file.append(msg);
    return console.size() + file.size();
  });
  std::printf("\nlog lines of one traced send, ns (console + file)\n");
  std::printf("%-28s %10.1f\n%-28s %10.1f\n", "formatted", format * 1e9, "copied (yardstick)", copy * 1e9);
  std::printf("\ntext: ratio %.2f\n", libraryRequests / oursRequests);
  return 0;
}
