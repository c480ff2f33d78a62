// Writes the seed inputs of the bus fuzz targets, made from the sample config/ folder and the
// messages of the handler, configuration and bus client tests:
//   fuzz_make_seeds bus_packet DIR    bus packets for this server's topics
//   fuzz_make_seeds nsq_frames DIR    daemon-to-client streams (with the 2-byte read-cut prefix)
// Existing files of the same names are overwritten; other files (found inputs) are left alone.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "com/mq/packet.h"
#include "pb/msg.pb.h"
#include "pb/msg_config.pb.h"
#include "pb/msg_fight.pb.h"
#include "pb/msg_id_ser2ser.pb.h"
#include "pb/msg_server.pb.h"
#include "tools/manage/folder.h"

namespace {

namespace fs = std::filesystem;

// One output file: main uses name as the file name under DIR and writes bytes unchanged. Names
// within one list must differ, or a later seed would overwrite an earlier one.
struct Seed {
  std::string name, bytes;
};

// Encodes into a fresh string at once, so a caller may go on changing the message without
// affecting packets already made. A null body is passed through for the seeds that carry no
// message.
std::string pkt(uint16_t id, const google::protobuf::Message* body, uint16_t ser = 1) {
  std::string out;
  com::mq::EncodePacket(id, body, ser, out);
  return out;
}

// Orders address player 900 unless guid says otherwise; the offline-role seed passes 901 instead.
pb::MsgGMTask order(pb::MsgGMTask::ETaskId type, const std::string& cmd, const std::string& params, int guid = 900) {
  pb::MsgGMTask o;
  o.set_mtype(type);
  o.set_mcmd(cmd);
  o.set_mplayerid(guid);
  o.set_params(params);
  return o;
}

std::vector<Seed> busPackets() {
  std::vector<Seed> out;
  pb::MsgOriginalCfgs cfg, act;
  // A folder that fails to load is only reported on stderr: the seed is still made from whatever
  // cfg then holds, and the exit code does not change.
  if (auto err = tools::manage::LoadFolder(SOURCE_ROOT "/config", cfg)) std::fprintf(stderr, "%s\n", err->c_str());
  if (auto err = tools::manage::LoadFolder(SOURCE_ROOT "/config/yyact", act))
    std::fprintf(stderr, "%s\n", err->c_str());
  out.push_back({"cfg-sample-folder", pkt(pb::MsgBroadcastCfgs, &cfg)});
  out.push_back({"yyact-sample-folder", pkt(pb::MsgBroadcastYYAct, &act)});
  pb::MsgOriginalCfgs bad;
  auto* t = bad.add_tablecfgs();
  t->set_filename("HeroLevel");
  t->set_title("^MsgHeroLevelCfg T:Type L:Level .key:0,x");
  t->add_lines("1 1");
  out.push_back({"cfg-bad-key-rejected", pkt(pb::MsgBroadcastCfgs, &bad)});
  pb::MsgOriginalCfgs ini;
  // Only the first pair needs its type spelled out, as the others take it from there. Entry "a"
  // refers to "b" before "b" has been sent, and its value goes into the packet unresolved.
  for (auto [k, v] : {std::pair{"a", "%(b)"}, {"b", "x"}, {"[chat]maxlen", "120"}}) {
    auto* kv = ini.add_inicfg();
    kv->set_key(k);
    kv->set_value(v);
  }
  out.push_back({"cfg-ini-only", pkt(pb::MsgBroadcastCfgs, &ini)});
  out.push_back({"cfg-empty", pkt(pb::MsgBroadcastCfgs, nullptr)});

  using T = pb::MsgGMTask;
  const struct {
    const char* name;
    pb::MsgGMTask o;
  } orders[] = {
      {"gm-setlevel-9", order(T::RoleCmd, "setlevel", "9")},
      {"gm-setlevel-256", order(T::RoleCmd, "setlevel", "256")},
      {"gm-setlevel-plus7", order(T::RoleCmd, "setlevel", "+7")},
      {"gm-additem-hero-3", order(T::RoleCmd, "additem", "mtype: Hero oriname: 101 count: 3")},
      {"gm-additem-good-10", order(T::RoleCmd, "additem", "mtype: 3 oriname: 4 count: 10")},
      {"gm-additem-good-after-error", order(T::RoleCmd, "additem", "mtype: Good oriname: 4 count: 6 bogus: 1")},
      {"gm-search-role", order(T::SearchCmd, "role", "")},
      {"gm-setlevel-offline-role", order(T::RoleCmd, "setlevel", "5", 901)},
      // The hero grant that once looped two billion times.
      {"crash-gm-additem-hero-count-2000000000",
       order(T::RoleCmd, "additem", "mtype: Hero oriname: 101 count: 2000000000")},
  };
  for (const auto& o : orders) out.push_back({o.name, pkt(pb::Ma2GmGMOrder, &o.o)});
  out.push_back({"gm-no-body", pkt(pb::Ma2GmGMOrder, nullptr)});

  pb::MsgBattleStartData start;
  start.set_battleid(2);
  // Two roles that differ only in session id and guid, each with one fighter.
  for (auto [ses, guid] : {std::pair{41u, 11u}, {999999u, 12u}}) {
    auto* r = start.add_roles();
    r->set_sesid(ses);
    r->set_guid(guid);
    r->set_acc("acc900");
    r->set_serverid(3);
    auto* f = r->add_fighters();
    f->set_id(5);
    f->set_guid(1);
    f->set_hp(100);
  }
  out.push_back({"battle-create-ack", pkt(pb::Fc2GmBattleCreateAck, &start)});

  pb::MsgBattleFinishData fin;
  fin.set_guid(900);
  fin.set_winner(1);
  auto* a = fin.add_items();
  a->set_mtype(pb::Good);
  a->set_oriname(4);
  a->set_count(5);
  auto* h = fin.add_items();
  h->set_mtype(pb::Hero);
  h->set_oriname(101);
  h->set_count(1);
  out.push_back({"battle-finish", pkt(pb::Fc2GmBattleFinish, &fin)});
  // Only the guid changes, so this packet carries the same winner and items as the one before.
  fin.set_guid(901);
  out.push_back({"battle-finish-offline-role", pkt(pb::Fc2GmBattleFinish, &fin)});

  // The explicit length keeps the trailing zero byte, which a plain C string would lose. The first
  // two bytes are 0x1a5e, or 6750, the same id that nsqFrames gives its order packet.
  out.push_back({"short-3-bytes", std::string("\x1a\x5e\x00", 3)});
  out.push_back({"unregistered-5003", pkt(pb::Fc2GmBattleReconnectAck, &fin)});
  out.push_back({"heartbeat-no-handler", pkt(pb::GmHeartBeat, nullptr)});
  // Every 0xff byte has the varint continuation bit set, so the body ends in the middle of its
  // first tag. The overload taking raw bytes is needed because a message object could not produce
  // this.
  out.push_back({"gm-body-not-protobuf", com::mq::EncodePacket(pb::Ma2GmGMOrder, "\xff\xff\xff", 1)});
  return out;
}

// Big-endian, as NSQ sends its integers: 6 becomes 00 00 00 06.
std::string u32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// The size field counts the 4-byte type and the data but not itself, so "OK" is announced as 6 and
// takes 10 bytes in all.
std::string frame(uint32_t type, const std::string& data) { return u32(uint32_t(data.size()) + 4) + u32(type) + data; }
// A message frame's data is an 8-byte timestamp, 2 bytes of attempts, a 16-byte id and the body.
// The id must be exactly 16 characters, because the reader takes everything after byte 26 as body.
// The timestamp is fixed, so repeated runs give identical seeds.
std::string message(uint16_t attempts, const std::string& id, const std::string& body) {
  std::string d = {0, 0, 0, 0, 0x65, 0x1f, 0x2a, 0x10, char(attempts >> 8), char(attempts & 0xff)};
  return frame(2, d + id + body);
}

// The second prefix byte indexes kMaxRead in fuzz/nsq_frames.cc: 0, 3, 7 and 9 allow reads of up
// to 1, 5, 512 and 65536 bytes. Reordering that table changes what these seeds exercise.
std::vector<Seed> nsqFrames() {
  // Prefix: read-size seed, then the index of the largest read.
  const std::string cut1 = {0, 0}, cut5 = {7, 3}, cutAny = {42, 7}, whole = {1, 9};
  const std::string negotiated =
      R"({"max_rdy_count":2500,"version":"1.2.1","max_msg_timeout":900000,"msg_timeout":60000,"tls_v1":false,)"
      R"("deflate":false,"deflate_level":6,"max_deflate_level":6,"snappy":false,"sample_rate":0,)"
      R"("auth_required":false,"output_buffer_size":16384,"output_buffer_timeout":250})";
  // A protobuf body written by hand: field 2 is the 8-byte text "setlevel", field 3 the varint 88
  // 0e (8 + 14 * 128 = 1800) and field 4 the text "9". The length 16 must follow any edit of the
  // literal.
  const std::string gm = com::mq::EncodePacket(6750, std::string("\x12\x08setlevel\x18\x88\x0e\x22\x01\x39", 16), 1);
  // The frame order matters: the negotiated JSON comes first because a connection takes the
  // opening response as its IDENTIFY answer.
  const std::string consumer = frame(0, negotiated) + frame(0, "OK") + frame(0, "_heartbeat_") +
                               message(1, "0a1b2c3d4e5f6789", gm) + message(2, "0a1b2c3d4e5f678a", "") +
                               frame(1, "E_FIN_FAILED FIN 0a1b2c3d4e5f6789 failed") + frame(0, "CLOSE_WAIT");
  // With reads of at most 5 bytes, this body alone is spread over at least 1000 of them.
  std::string big = std::string(5000, 'b');
  // Most streams open with "OK" in the place of the IDENTIFY answer, so the frame under test comes
  // after it. The malformed ones sit at the limits: 25 data bytes are one short of a message
  // header, size 0 cannot even cover the type, and the cut frame delivers 30 of its 48 bytes.
  return {
      {"consumer-session-cut-1", cut1 + consumer},
      {"consumer-session-cut-5", cut5 + consumer},
      {"consumer-session-whole", whole + consumer},
      {"producer-ok-answers", cutAny + frame(0, "OK") + frame(0, "OK") + frame(0, "OK") + frame(1, "E_BAD_TOPIC x")},
      {"identify-requires-snappy", cutAny + frame(0, R"({"snappy":true,"tls_v1":false})")},
      {"identify-json-not-object", cutAny + frame(0, "[1,2]")},
      {"identify-error", cutAny + frame(1, "E_BAD_BODY IDENTIFY bad")},
      {"heartbeat-before-identify", cutAny + frame(0, "_heartbeat_") + frame(0, "OK")},
      {"message-large-body", cut5 + frame(0, "OK") + message(1, "0000000000000001", big)},
      {"message-short-25", cutAny + frame(0, "OK") + frame(2, std::string(25, '\0'))},
      {"frame-type-unknown", cutAny + frame(0, "OK") + frame(3, "?")},
      {"frame-size-0", cutAny + frame(0, "OK") + u32(0)},
      {"frame-size-over-bound", cutAny + frame(0, "OK") + u32((64u << 20) + 1) + u32(0)},
      {"frame-cut-short", cut1 + frame(0, "OK") + frame(2, std::string(40, 'm')).substr(0, 30)},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s bus_packet|nsq_frames DIR\n", argv[0]);
    return 2;
  }
  const std::string what = argv[1];
  std::vector<Seed> seeds;
  if (what == "bus_packet") {
    seeds = busPackets();
  } else if (what == "nsq_frames") {
    seeds = nsqFrames();
  } else {
    std::fprintf(stderr, "unknown target %s\n", argv[1]);
    return 2;
  }
  // Reached only once the target is known, so a mistyped name creates no directory. An existing
  // directory is fine; a failure to create one throws.
  fs::create_directories(argv[2]);
  for (const auto& s : seeds) {
    std::ofstream f(fs::path(argv[2]) / s.name, std::ios::binary | std::ios::trunc);
    // Written by length, since the seeds contain zero bytes.
    f.write(s.bytes.data(), std::streamsize(s.bytes.size()));
    if (!f) {
      std::fprintf(stderr, "cannot write %s\n", s.name.c_str());
      return 1;
    }
  }
  std::printf("%zu seeds in %s\n", seeds.size(), argv[2]);
  return 0;
}
