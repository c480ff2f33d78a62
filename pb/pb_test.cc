/*
 * Checks the schema compiled into the program and the pb helpers that look up types, name message
 * ids and print messages. The sweeps take their types from allTypes, which walks the generated
 * descriptor pool; the encoding tests compare against wire bytes written out by hand. The printing
 * tests build on each other: TextOf is held against the protobuf library's own printer, and
 * AppendTextOfEncoded, which works from encoded bytes, is then held against TextOf. Both feed on
 * fillRandom, whose generators have fixed seeds, so a failing round can be repeated.
 */
#include "pb/registry.h"

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "pb/msg.pb.h"
#include "pb/msg_base.pb.h"
#include "pb/msg_cfg_auto.pb.h"
#include "pb/msg_config.pb.h"
#include "pb/msg_fight.pb.h"
#include "pb/msg_player.pb.h"
#include "pb/msg_public.pb.h"
#include "pb/service.pb.h"

namespace gp = google::protobuf;

namespace {

// The names must be spelled as the pool knows them, since allTypes looks files up by name. The
// list is also the expected content of pb::SchemaFiles(), so a schema file added there has to be
// added here.
const std::vector<std::string> kSchemaFiles = {
    "service.proto",        "msg_public.proto",     "msg_base.proto",    "msg.proto",        "msg_id_cli2ser.proto",
    "msg_id_ser2cli.proto", "msg_id_ser2ser.proto", "msg_player.proto",  "msg_config.proto", "msg_fight.proto",
    "msg_old.proto",        "msg_server.proto",     "msg_cfg_auto.proto"};

// Adds a message before the ones nested in it and recurses to any depth. Returning early for a map
// entry also keeps it out of the sweeps: a map field such as items has a generated entry type
// nested in its message, which the registry is expected not to know.
void collect(const gp::Descriptor* d, std::vector<const gp::Descriptor*>& msgs,
             std::vector<const gp::EnumDescriptor*>& enums) {
  if (d->options().map_entry()) return;  // synthetic, not part of the schema
  msgs.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i), msgs, enums);
  for (int i = 0; i < d->enum_type_count(); ++i) enums.push_back(d->enum_type(i));
}

// Every message and enum declared anywhere in the schema, nested ones included.
void allTypes(std::vector<const gp::Descriptor*>& msgs, std::vector<const gp::EnumDescriptor*>& enums) {
  for (const auto& name : kSchemaFiles) {
    const gp::FileDescriptor* f = gp::DescriptorPool::generated_pool()->FindFileByName(name);
    // A fatal assertion leaves only this function, which is also why it returns void and fills its
    // arguments. The caller carries on with whatever was collected up to then.
    ASSERT_NE(f, nullptr) << name << " is not linked in";
    for (int i = 0; i < f->message_type_count(); ++i) collect(f->message_type(i), msgs, enums);
    for (int i = 0; i < f->enum_type_count(); ++i) enums.push_back(f->enum_type(i));
  }
}

// Taking unsigned char lets values above 0x7f be written without a narrowing error, and building
// from a range keeps zero bytes that a C string would end at.
std::string bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(Registry, SchemaFilesAreTheThirteenProto3FilesOfPackagePb) {
  std::set<std::string> names;
  for (const gp::FileDescriptor* f : pb::SchemaFiles()) {
    names.insert(f->name());
    EXPECT_EQ(f->package(), "pb") << f->name();
    EXPECT_EQ(f->syntax(), gp::FileDescriptor::SYNTAX_PROTO3) << f->name();
    // The lite runtime has no descriptors or reflection, on which the lookups and printers tested
    // here depend.
    EXPECT_NE(f->options().optimize_for(), gp::FileOptions::LITE_RUNTIME) << f->name();
  }
  // Comparing as sets ignores the order in which the files are returned.
  EXPECT_EQ(names, std::set<std::string>(kSchemaFiles.begin(), kSchemaFiles.end()));
}

TEST(Registry, CoversEveryMessageAndEnumOfEveryFile) {
  std::vector<const gp::Descriptor*> msgs;
  std::vector<const gp::EnumDescriptor*> enums;
  allTypes(msgs, enums);
  ASSERT_FALSE(msgs.empty());
  ASSERT_FALSE(enums.empty());
  for (const gp::Descriptor* d : msgs) {
    // Pointers are compared, not names: the registry has to hand out the generated descriptors
    // themselves. The crossed lookups further down check that a message name is never answered as
    // an enum, nor the reverse.
    EXPECT_EQ(pb::FindMessage(d->full_name()), d) << d->full_name();
    auto m = pb::NewMessage(d->full_name());
    ASSERT_NE(m, nullptr) << d->full_name();
    EXPECT_EQ(m->GetDescriptor(), d);
    EXPECT_EQ(pb::FindEnum(d->full_name()), nullptr) << d->full_name();
  }
  for (const gp::EnumDescriptor* e : enums) {
    EXPECT_EQ(pb::FindEnum(e->full_name()), e) << e->full_name();
    EXPECT_EQ(pb::FindMessage(e->full_name()), nullptr) << e->full_name();
  }
}

TEST(Registry, NamesAndUnknowns) {
  EXPECT_EQ(pb::FindMessage("pb.MsgHeroCfg"), pb::MsgHeroCfg::descriptor());
  EXPECT_EQ(pb::FindMessage("pb.SrvMsg"), pb::SrvMsg::descriptor());
  EXPECT_EQ(pb::FindEnum("pb.MsgHeroProto.Operator")->FindValueByName("PinJieUp")->number(), 4);
  EXPECT_EQ(pb::FindEnum("pb.MsgGMTask.ETaskId")->FindValueByName("SearchCmd")->number(), 4);
  EXPECT_EQ(pb::FindEnum("pb.MsgHeroPinJieUpReq.PinJieUpType")->FindValueByName("ZhiShengKa")->number(), 2);

  auto cfg = pb::NewMessage("pb.MsgDBCfg");
  ASSERT_NE(cfg, nullptr);
  EXPECT_NE(dynamic_cast<pb::MsgDBCfg*>(cfg.get()), nullptr);

  // These are near misses: no package, a trailing dot, wrong case, a nested name that does not
  // exist, a generated map entry. The last one is a real type linked into this program but outside
  // package pb, so a lookup that simply asked the whole pool would wrongly find it.
  for (const char* unknown :
       {"", "MsgHeroCfg", "pb.", "pb.MsgNope", "pb.MsgHeroCfg.", "pb.msgherocfg", "pb.MsgHeroProto.Nope",
        "pb.MsgFBData.HistroyEntry", "google.protobuf.FileDescriptorProto"}) {
    EXPECT_EQ(pb::FindMessage(unknown), nullptr) << unknown;
    EXPECT_EQ(pb::NewMessage(unknown), nullptr) << unknown;
    EXPECT_EQ(pb::FindEnum(unknown), nullptr) << unknown;
  }
}

TEST(Registry, LongEnumsKeepTheirNumbering) {
  // Number and count are checked separately because they catch different changes. With numbering
  // from 0 and no gaps the last number is the count less one, as with 29 of 30 and 94 of 95;
  // pb.eFormationJob has just two values, yet one of them is 6.
  struct Case {
    const char* enumName;
    const char* value;
    int number;
    int count;
  };
  for (const Case& c : std::vector<Case>{
           {"pb.STRINGTABLE_LANGUAGE", "LanguageNum", 29, 30},
           {"pb.STRINGTABLE_LANGUAGE", "ESL_AUTO", 28, 30},
           {"pb.STRINGTABLE_LANGUAGE", "Slovenia", 24, 30},
           {"pb.Buff_Enum", "SkillCDSpeedModify", 94, 95},
           {"pb.Buff_Enum", "Random", 36, 95},
           {"pb.Buff_Enum", "ModifyFightAttr", 71, 95},
           {"pb.eFormationJob", "MaxPos", 6, 2},
       }) {
    const gp::EnumDescriptor* e = pb::FindEnum(c.enumName);
    ASSERT_NE(e, nullptr) << c.enumName;
    EXPECT_EQ(e->value_count(), c.count) << c.enumName;
    ASSERT_NE(e->FindValueByName(c.value), nullptr) << c.value;
    EXPECT_EQ(e->FindValueByName(c.value)->number(), c.number) << c.value;
  }
}

TEST(IdNames, KnownMarkersAndUnknown) {
  // The three id spaces are independent, so a number may be named in several: 100 is C2SGateMax in
  // one and S2STraceEnd in another. An empty name means unknown, in gaps as well as past the end.
  // The id 65536 + 10 guards against a 16-bit cut, which would turn it into 10 and answer
  // C2SLogin.
  struct Case {
    std::string_view (*fn)(uint32_t);
    uint32_t id;
    std::string_view name;
  };
  const uint32_t kMax = 0xffffffffu;
  for (const Case& c : std::vector<Case>{
           {pb::C2SName, 0, "C2SNone"},
           {pb::C2SName, 10, "C2SLogin"},
           {pb::C2SName, 100, "C2SGateMax"},
           {pb::C2SName, 201, "C2SHero"},
           {pb::C2SName, 603, "BattleEnterReqToGs"},
           {pb::C2SName, 20001, "C2SFightBegin"},
           {pb::C2SName, 30000, "C2SFightMax"},
           {pb::C2SName, 3, ""},
           {pb::C2SName, 150, ""},
           {pb::C2SName, 30001, ""},
           {pb::C2SName, 65536 + 10, ""},
           {pb::C2SName, kMax, ""},
           {pb::S2CName, 1, "Gm2GtKickRole"},
           {pb::S2CName, 200, "S2CWaitMsgRetBegin"},
           {pb::S2CName, 511, "S2CItem"},
           {pb::S2CName, 608, "BattleMonsterCreate"},
           {pb::S2CName, 609, ""},
           {pb::S2CName, kMax, ""},
           {pb::S2SName, 0, "MsgIDS2SNone"},
           {pb::S2SName, 99, "MsgBroadcastCfgs"},
           {pb::S2SName, 100, "S2STraceEnd"},
           {pb::S2SName, 5000, "Fc2GmBegin"},
           {pb::S2SName, 6750, "Ma2GmGMOrder"},
           {pb::S2SName, 7500, "Ft2MaConfigReq"},
           {pb::S2SName, 101, ""},
           {pb::S2SName, 7501, ""},
           {pb::S2SName, kMax, ""},
       }) {
    EXPECT_EQ(c.fn(c.id), c.name) << c.id;
  }
}

TEST(IdNames, TablesAgreeWithTheEnums) {
  struct Space {
    const char* enumName;
    std::string_view (*fn)(uint32_t);
  };
  for (const Space& s :
       {Space{"pb.MsgIDC2S", pb::C2SName}, Space{"pb.MsgIDS2C", pb::S2CName}, Space{"pb.MsgIDS2S", pb::S2SName}}) {
    const gp::EnumDescriptor* e = pb::FindEnum(s.enumName);
    ASSERT_NE(e, nullptr);
    int named = 0;
    // The sweep compares names and gaps alike for each 16-bit id. The counter is wider than 16
    // bits so that the loop can end after 0xffff.
    for (uint32_t id = 0; id <= 0xffff; ++id) {
      const gp::EnumValueDescriptor* v = e->FindValueByNumber(static_cast<int>(id));
      EXPECT_EQ(s.fn(id), v ? std::string_view(v->name()) : std::string_view{}) << s.enumName << " " << id;
      named += v != nullptr;
    }
    // Equal counts show that the sweep met each enumerator: one numbered above 0xffff, or two
    // sharing a number, would make value_count larger.
    EXPECT_EQ(named, e->value_count()) << s.enumName;
  }
}

TEST(Encoding, EnvelopeUsesFieldNumbersTwoAndThree) {
  pb::SrvMsg env;
  env.set_id(10);
  env.set_msg("ab");
  // A tag is the field number times 8 plus the wire type: 0x10 is field 2 as a varint, 0x1a is
  // field 3 with a length. So this reads id 10, then two bytes of text.
  EXPECT_EQ(env.SerializeAsString(), bytes({0x10, 0x0a, 0x1a, 0x02, 'a', 'b'}));

  pb::SrvMsg back;
  // Varints store seven bits per byte, lowest first: 0xf5 0x04 is 117 + 4 × 128 = 629.
  ASSERT_TRUE(back.ParseFromString(bytes({0x10, 0xf5, 0x04, 0x1a, 0x01, 'x'})));
  EXPECT_EQ(back.id(), 629u);
  EXPECT_EQ(back.msg(), "x");

  // An envelope without a body carries only the identifier.
  pb::SrvMsg kick;
  kick.set_id(1);
  EXPECT_EQ(kick.SerializeAsString(), bytes({0x10, 0x01}));
}

TEST(Encoding, ZigzagAndPlainVarints) {
  pb::MsgKeyValue kv;
  // Zigzag maps small negatives to small numbers: -1 becomes 1, 1 becomes 2 and -2 becomes 3, so
  // each fits in one byte.
  kv.set_key(-1);
  EXPECT_EQ(kv.SerializeAsString(), bytes({0x08, 0x01}));
  kv.set_key(1);
  kv.set_value(-2);
  EXPECT_EQ(kv.SerializeAsString(), bytes({0x08, 0x02, 0x10, 0x03}));

  pb::MsgBoolKeyValue bkv;
  // This key is a plain int32. A negative value is extended to 64 bits before it is written, which
  // takes nine bytes of seven bits and a tenth for the last bit.
  bkv.set_key(-1);
  const std::string wire = bkv.SerializeAsString();
  EXPECT_EQ(wire, bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
  pb::MsgBoolKeyValue back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.key(), -1);

  // Fighter positions are plain int32 as well.
  pb::MsgFighter f;
  f.set_posx(-3);
  EXPECT_EQ(f.SerializeAsString().size(), 1u + 10u);
}

TEST(Encoding, PackedRepeatedReadsBothForms) {
  pb::MsgBattleEnterAck ack;
  // In packed form the tag and length appear once for the run: 0x12 is field 2 with a length, 3
  // bytes follow, and 150 takes two of them as 0x96 0x01 (22 + 128).
  ack.add_roles(1);
  ack.add_roles(150);
  EXPECT_EQ(ack.SerializeAsString(), bytes({0x12, 0x03, 0x01, 0x96, 0x01}));

  // A peer that writes one element per field occurrence (and then a packed run).
  pb::MsgBattleEnterAck back;
  // 0x10 is the same field 2 as single varints. Parsing appends in wire order whichever form an
  // element came in, giving 1, 150, 7, 8.
  ASSERT_TRUE(back.ParseFromString(bytes({0x10, 0x01, 0x10, 0x96, 0x01, 0x12, 0x02, 0x07, 0x08})));
  ASSERT_EQ(back.roles_size(), 4);
  EXPECT_EQ(back.roles(0), 1u);
  EXPECT_EQ(back.roles(1), 150u);
  EXPECT_EQ(back.roles(2), 7u);
  EXPECT_EQ(back.roles(3), 8u);

  // Zigzag repeated, unpacked: -1 and 1.
  pb::MsgIntArrary ints;
  ASSERT_TRUE(ints.ParseFromString(bytes({0x08, 0x01, 0x08, 0x02})));
  ASSERT_EQ(ints.value_size(), 2);
  EXPECT_EQ(ints.value(0), -1);
  EXPECT_EQ(ints.value(1), 1);
}

TEST(Encoding, DuplicateMapKeysKeepTheLastValue) {
  // Items (11): {7: 1} then {7: 2}; Heros (10): {1: Star 3} then {1: Star 5}.
  const std::string wire = bytes({0x5a, 0x04, 0x08, 0x07, 0x10, 0x01,              //
                                  0x52, 0x06, 0x08, 0x01, 0x12, 0x02, 0x18, 0x03,  //
                                  0x5a, 0x04, 0x08, 0x07, 0x10, 0x02,              //
                                  0x52, 0x06, 0x08, 0x01, 0x12, 0x02, 0x18, 0x05});
  // The two maps are interleaved so that the repeated key does not directly follow its first
  // entry. Tags 0x5a and 0x52 are fields 11 and 10 with a length, and inside an entry field 1 is
  // the key and field 2 the value.
  pb::MsgPlayerData data;
  ASSERT_TRUE(data.ParseFromString(wire));
  ASSERT_EQ(data.items_size(), 1);
  EXPECT_EQ(data.items().at(7), 2u);
  ASSERT_EQ(data.heros_size(), 1);
  EXPECT_EQ(data.heros().at(1).star(), 5u);
}

TEST(Encoding, EmptyBodyYieldsDefaultsForEveryMessage) {
  std::vector<const gp::Descriptor*> msgs;
  std::vector<const gp::EnumDescriptor*> enums;
  allTypes(msgs, enums);
  for (const gp::Descriptor* d : msgs) {
    auto m = pb::NewMessage(d->full_name());
    ASSERT_NE(m, nullptr);
    // Parsing an empty body must succeed, since a message with nothing but default values encodes
    // to no bytes at all.
    ASSERT_TRUE(m->ParseFromString("")) << d->full_name();
    EXPECT_EQ(m->ByteSizeLong(), 0u) << d->full_name();
    EXPECT_EQ(pb::TextOf(*m), "") << d->full_name();
  }

  // Fields set to their zero values are not written.
  pb::MsgLogin login;
  login.set_acc("");
  login.set_gtid(0);
  EXPECT_EQ(login.SerializeAsString(), "");
  pb::MsgBattleFinishData fin;
  ASSERT_TRUE(fin.ParseFromString(""));
  EXPECT_EQ(fin.winner(), 0u);
  EXPECT_EQ(fin.items_size(), 0);
}

TEST(Text, OneLineUtf8AsIs) {
  pb::MsgKeyValueU kv;
  kv.set_key(1);
  kv.set_value(2);
  // The space that separates fields is not left at the end of the line.
  EXPECT_EQ(pb::TextOf(kv), "Key: 1 Value: 2");

  pb::MsgStrKeyValue s;
  s.set_key("名字");
  s.set_value("a\nb\"");
  // A newline and a quote inside a value are escaped, which keeps the text on one line, while
  // multi-byte characters are left readable.
  EXPECT_EQ(pb::TextOf(s), "Key: \"名字\" Value: \"a\\nb\\\"\"");

  pb::MsgHeroProto hp;
  hp.set_op(pb::MsgHeroProto::StarUp);
  hp.mutable_starreq()->set_guid(9);
  hp.mutable_starreq()->add_costhero(4);
  hp.mutable_starreq()->add_costhero(5);
  EXPECT_EQ(pb::TextOf(hp), "Op: StarUp StarReq { Guid: 9 CostHero: 4 CostHero: 5 }");
}

// Appending keeps what the buffer held: an empty message adds nothing (the prefix's own last space
// stays), and a message the library must print (unknown fields) replaces only what was appended.
TEST(Text, AppendKeepsThePrefix) {
  pb::MsgKeyValueU kv;
  kv.set_key(1);
  pb::MsgKeyValueU unknown;
  // Adds field number 99 with value 5, which MsgKeyValueU does not declare, as if a peer with a
  // newer schema had sent it.
  unknown.GetReflection()->MutableUnknownFields(&unknown)->AddVarint(99, 5);
  unknown.set_key(3);
  struct Case {
    const char* name;
    const gp::Message* msg;
  };
  const pb::MsgKeyValueU empty;
  for (const Case& c : {Case{"empty", &empty}, Case{"fields", &kv}, Case{"unknown fields", &unknown}}) {
    SCOPED_TRACE(c.name);
    std::string line = "data: ";
    pb::AppendTextOf(line, *c.msg);
    EXPECT_EQ(line, "data: " + pb::TextOf(*c.msg));
  }
  // The loop would also pass if both functions lost the unknown field, so its presence is checked
  // separately.
  EXPECT_NE(pb::TextOf(unknown).find("99: 5"), std::string::npos) << pb::TextOf(unknown);
}

TEST(Text, RoundTripsThroughTheTextParser) {
  pb::MsgPlayerData d;
  d.set_guid(42);
  d.set_account("账号\t1");
  d.set_exp(-7);
  (*d.mutable_heros())[3].set_cfgid(1001);
  (*d.mutable_items())[5] = 99;
  d.mutable_fb()->set_cur(2);
  (*d.mutable_fb()->mutable_histroy())[2].set_star(3);

  const std::string text = pb::TextOf(d);
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_NE(text.find("账号"), std::string::npos) << text;
  pb::MsgPlayerData back;
  ASSERT_TRUE(gp::TextFormat::ParseFromString(text, &back)) << text;
  // Comparing encodings is sound here because each map holds a single entry; with more, the order
  // in which a map is written is not fixed.
  EXPECT_EQ(back.SerializeAsString(), d.SerializeAsString());

  pb::MsgBytesCfg b;
  // The length is given explicitly because the text starts with a zero byte. Together with 0xff,
  // which is not valid UTF-8, and a newline it needs escapes that the parser can undo exactly.
  b.set_filebody(std::string("\x00\xff\n", 3));
  b.set_fileext("txt");
  const std::string btext = pb::TextOf(b);
  EXPECT_EQ(btext.find('\n'), std::string::npos) << btext;
  pb::MsgBytesCfg bback;
  ASSERT_TRUE(gp::TextFormat::ParseFromString(btext, &bback)) << btext;
  EXPECT_EQ(bback.filebody(), b.filebody());

  pb::CPriceItem item;
  ASSERT_TRUE(gp::TextFormat::ParseFromString("mtype: Hero oriname: 1001 count: -2", &item));
  EXPECT_EQ(item.mtype(), pb::Hero);
  EXPECT_EQ(item.count(), -2);
  EXPECT_EQ(pb::TextOf(item), "mtype: Hero oriname: 1001 count: -2");
}

namespace {

// Fills `m` with random values: every kind of scalar at its edges, texts with quotes, controls,
// multi-byte and broken UTF-8, enums outside their enumerators, nested and repeated messages, maps.
void fillRandom(gp::Message& m, std::mt19937& rng, int depth) {
  // The broken texts fail in different ways: bytes that cannot start a character, a three-byte
  // character missing its last byte, and a whole character followed by a lone lead byte. The last
  // entry needs its length because it begins with a zero byte.
  static const std::vector<std::string> kTexts = {"",
                                                  "a",
                                                  "plain text",
                                                  "名字",
                                                  "quote\"q",
                                                  "apos'a",
                                                  "back\\slash",
                                                  "tab\tnl\ncr\r",
                                                  "\x01\x7f",
                                                  "\xff\xfe",
                                                  "\xe5\x90",
                                                  "é\xc3",
                                                  "0123456789",
                                                  std::string("\0x", 2)};
  const gp::Descriptor* d = m.GetDescriptor();
  const gp::Reflection* r = m.GetReflection();
  // Gives a number from 0 to n - 1; n must be positive.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    // About a third of the fields stay unset, so the printers also meet gaps. A repeated field
    // that is not skipped gets up to three elements.
    if (pick(3) == 0) continue;
    const int count = f->is_repeated() ? pick(4) : 1;
    for (int k = 0; k < count; ++k) {
      const bool rep = f->is_repeated();
      switch (f->cpp_type()) {
        case gp::FieldDescriptor::CPPTYPE_INT32: {
          // XOR with a small number stays near the chosen edge: INT32_MAX ^ 5 is 2147483642. Half
          // the time the number is 0 and the edge itself is used.
          int32_t v = std::array<int32_t, 5>{0, 1, -1, INT32_MIN, INT32_MAX}[pick(5)] ^ (pick(2) ? 0 : pick(1000));
          rep ? r->AddInt32(&m, f, v) : r->SetInt32(&m, f, v);
          break;
        }
        case gp::FieldDescriptor::CPPTYPE_INT64: {
          int64_t v = std::array<int64_t, 4>{0, -1, INT64_MIN, INT64_MAX}[pick(4)] ^ pick(1000);
          rep ? r->AddInt64(&m, f, v) : r->SetInt64(&m, f, v);
          break;
        }
        case gp::FieldDescriptor::CPPTYPE_UINT32: {
          uint32_t v = std::array<uint32_t, 3>{0, 7, UINT32_MAX}[pick(3)] ^ static_cast<uint32_t>(pick(1000));
          rep ? r->AddUInt32(&m, f, v) : r->SetUInt32(&m, f, v);
          break;
        }
        case gp::FieldDescriptor::CPPTYPE_UINT64: {
          uint64_t v = std::array<uint64_t, 3>{0, 7, UINT64_MAX}[pick(3)] ^ static_cast<uint64_t>(pick(1000));
          rep ? r->AddUInt64(&m, f, v) : r->SetUInt64(&m, f, v);
          break;
        }
        case gp::FieldDescriptor::CPPTYPE_FLOAT:
        case gp::FieldDescriptor::CPPTYPE_DOUBLE: {
          constexpr double kInf = std::numeric_limits<double>::infinity();
          // The values strain number formatting: a negative zero, fractions without an exact
          // binary form, a subnormal, infinities and NaN. 16777217 is 2^24 + 1, which a double
          // holds but a float rounds to 16777216, so the two types must print differently.
          const double kValues[] = {0.0,   -0.0,      0.1,           1.0 / 3,
                                    1e300, -2.5e-310, 123456789.125, 16777217.0,
                                    1e-7,  kInf,      -kInf,         std::numeric_limits<double>::quiet_NaN()};
          double v = kValues[pick(std::size(kValues))];
          if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_FLOAT) {
            rep ? r->AddFloat(&m, f, static_cast<float>(v)) : r->SetFloat(&m, f, static_cast<float>(v));
          } else {
            rep ? r->AddDouble(&m, f, v) : r->SetDouble(&m, f, v);
          }
          break;
        }
        case gp::FieldDescriptor::CPPTYPE_BOOL:
          rep ? r->AddBool(&m, f, pick(2) == 1) : r->SetBool(&m, f, pick(2) == 1);
          break;
        case gp::FieldDescriptor::CPPTYPE_ENUM: {
          const gp::EnumDescriptor* e = f->enum_type();
          // Open enums keep numbers that name no enumerator.
          int v = (pick(4) == 0 && f->file()->syntax() == gp::FileDescriptor::SYNTAX_PROTO3)
                      ? 1000 + pick(5)
                      : e->value(pick(e->value_count()))->number();
          // The variants taking a number are needed because a value without an enumerator has no
          // descriptor to pass.
          rep ? r->AddEnumValue(&m, f, v) : r->SetEnumValue(&m, f, v);
          break;
        }
        case gp::FieldDescriptor::CPPTYPE_STRING: {
          // Bytes fields arrive here too, since they share this C++ type with strings.
          std::string v = kTexts[pick(kTexts.size())];
          rep ? r->AddString(&m, f, v) : r->SetString(&m, f, v);
          break;
        }
        case gp::FieldDescriptor::CPPTYPE_MESSAGE:
          // The depth limit ends the recursion for types that contain themselves. At depth 3 the
          // submessage is not even created, so it stays absent rather than empty. A map entry is a
          // message as well and uses up one level.
          if (depth < 3) fillRandom(rep ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), rng, depth + 1);
          break;
      }
    }
  }
}

}  // namespace

// The log lines' text form is written by our own printer; it must match the library's
// single-line printer byte for byte, whatever the message holds.
TEST(Text, SameAsTheLibraryPrinterForEveryMessageType) {
  std::vector<const gp::Descriptor*> msgs;
  std::vector<const gp::EnumDescriptor*> enums;
  allTypes(msgs, enums);
  gp::TextFormat::Printer lib;
  lib.SetSingleLineMode(true);
  lib.SetUseUtf8StringEscaping(true);
  auto libText = [&](const gp::Message& m) {
    std::string out;
    lib.PrintToString(m, &out);
    // In single-line mode the library ends its output with a space, which TextOf does not, so it
    // is removed before comparing.
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  };
  std::mt19937 rng(20261216);
  for (const gp::Descriptor* d : msgs) {
    // Several rounds per type are needed because a single one leaves fields out and draws only one
    // value for each singular field.
    for (int round = 0; round < 40; ++round) {
      auto m = pb::NewMessage(d->full_name());
      ASSERT_NE(m, nullptr);
      fillRandom(*m, rng, 0);
      ASSERT_EQ(pb::TextOf(*m), libText(*m)) << d->full_name() << " round " << round;
    }
  }

  // Maps filled through their own interface, not as entries: the library prints them in key order.
  pb::MsgPlayerData d;
  // The keys go in unsorted and must come out as 0, 2, 7, 300. Key 0 with value 0 also shows that
  // an entry prints both parts even when they are defaults, unlike an ordinary field.
  for (uint32_t k : {7u, 0u, 300u, 2u}) {
    (*d.mutable_items())[k] = k * 3;
    (*d.mutable_heros())[k].set_cfgid(1000 + k);
  }
  (*d.mutable_fb()->mutable_histroy())[9];
  EXPECT_EQ(pb::TextOf(d), libText(d));
  EXPECT_NE(pb::TextOf(d).find("Items { key: 0 value: 0 } Items { key: 2 value: 6 } Items { key: 7"), std::string::npos)
      << pb::TextOf(d);

  // Unknown fields, here a varint and a nested group of bytes under numbers no schema uses.
  pb::MsgKeyValueU kv;
  // After key 1 come two undeclared fields: 0xa0 0x06 is 32 + 6 × 128 = 800, field 100 as a
  // varint, and 0xaa 0x06 is 810, field 101 with a length. Its two bytes parse as a message
  // themselves, which the library shows as a nested group.
  ASSERT_TRUE(kv.ParseFromString(std::string("\x08\x01\xa0\x06\x05\xaa\x06\x02\x08\x07", 10)));
  EXPECT_EQ(pb::TextOf(kv), libText(kv));
  EXPECT_NE(pb::TextOf(kv).find("100: 5"), std::string::npos) << pb::TextOf(kv);
}

namespace {

// True when every enum field of `m`, nested ones included, holds a number its enum names.
bool namesEveryEnum(const gp::Message& m) {
  const gp::Reflection* r = m.GetReflection();
  std::vector<const gp::FieldDescriptor*> fields;
  // ListFields returns the fields that are present, so an unset enum is passed over. Maps appear
  // as repeated entry messages, which takes enum values inside them through the same recursion.
  r->ListFields(m, &fields);
  for (const gp::FieldDescriptor* f : fields) {
    const int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
    for (int i = 0; i < n; ++i) {
      if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_ENUM) {
        const int v = f->is_repeated() ? r->GetRepeatedEnumValue(m, f, i) : r->GetEnumValue(m, f);
        if (f->enum_type()->FindValueByNumber(v) == nullptr) return false;
      } else if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
        if (!namesEveryEnum(f->is_repeated() ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f))) return false;
      }
    }
  }
  return true;
}

// Filled through reflection, a map may hold a key twice, which no map the server fills does and no
// decoded map can: keeps the last entry of each key, in `m` and the messages in it.
void keepLastOfEachMapKey(gp::Message& m) {
  const gp::Reflection* r = m.GetReflection();
  std::vector<const gp::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const gp::FieldDescriptor* f : fields) {
    if (f->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (!f->is_repeated()) {
      keepLastOfEachMapKey(*r->MutableMessage(&m, f));
      continue;
    }
    // The entries' own contents are cleaned first, so the copies made below are already free of
    // repeated keys in nested maps.
    for (int i = 0; i < r->FieldSize(m, f); ++i) keepLastOfEachMapKey(*r->MutableRepeatedMessage(&m, f, i));
    if (!f->is_map()) continue;
    std::vector<std::unique_ptr<gp::Message>> kept;
    std::set<std::string> seen;
    // Walking backwards meets the last entry of a key first and skips the earlier ones. From 5→1,
    // 2→9, 5→7 it keeps 5→7 and 2→9, which are then added back in reverse as 2→9, 5→7.
    for (int i = r->FieldSize(m, f) - 1; i >= 0; --i) {
      const gp::Message& e = r->GetRepeatedMessage(m, f, i);
      std::string key;
      // The printed key serves as a comparison key for whatever type the map uses. An entry whose
      // key was never set prints the default, so it counts as equal to one set to that default.
      // The index -1 is what the library expects for a field that is not repeated.
      gp::TextFormat::PrintFieldValueToString(e, f->message_type()->map_key(), -1, &key);
      if (!seen.insert(key).second) continue;
      kept.emplace_back(e.New());
      kept.back()->CopyFrom(e);
    }
    // Clearing destroys the entries, which is why they were copied into messages of their own
    // before.
    r->ClearField(&m, f);
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) r->AddMessage(&m, f)->CopyFrom(**it);
  }
}

}  // namespace

// What a message just encoded prints from its bytes is what the message prints; only enum numbers
// without a name are left to the message.
TEST(EncodedText, SameAsTheMessageForEveryMessageType) {
  std::vector<const gp::Descriptor*> msgs;
  std::vector<const gp::EnumDescriptor*> enums;
  allTypes(msgs, enums);
  std::mt19937 rng(1216);
  for (const gp::Descriptor* d : msgs) {
    if (d->options().map_entry()) continue;
    for (int round = 0; round < 40; ++round) {
      auto m = pb::NewMessage(d->full_name());
      ASSERT_NE(m, nullptr);
      fillRandom(*m, rng, 0);
      // Without this step a repeated key would be printed twice from the message but once from its
      // bytes, where the last entry wins.
      keepLastOfEachMapKey(*m);
      std::string line = "data:";
      if (pb::AppendTextOfEncoded(line, *d, m->SerializeAsString())) {
        ASSERT_EQ(line, "data:" + pb::TextOf(*m)) << d->full_name() << " round " << round;
      } else {
        // A refusal must leave the buffer as it was, so that the caller can append the message's
        // own text instead. It is accepted here only if the message really holds an unnamed enum
        // number; any other refusal fails the test.
        ASSERT_EQ(line, "data:");
        ASSERT_FALSE(namesEveryEnum(*m)) << d->full_name() << " round " << round << ": " << pb::TextOf(*m);
      }
    }
  }
}

// Encodings the server's own encoder never writes but a parser accepts: where the walk cannot give
// the parsed message's text it says so, and where it goes on it gives that text.
TEST(EncodedText, EncodingsOtherThanTheEncodersOwn) {
  struct Case {
    const char* name;
    const gp::Descriptor* type;
    std::string bytes;
    bool printed;  // false: left to the message
  };
  // Some of the accepted cases change what is printed. A key given as 0 is left out, as an unset
  // one is. The five-byte key is 16 × 2^28 = 2^32, whose low 32 bits are 0, so it vanishes too.
  // The sint32 byte 13 is -7 in zigzag. The map ends as 2→9, 5→7. An empty nested message is still
  // present and must be printed.
  const Case cases[] = {
      {"fields out of number order", pb::MsgKeyValueU::descriptor(), bytes({0x10, 0x02, 0x08, 0x01}), false},
      {"a singular field twice", pb::MsgKeyValueU::descriptor(), bytes({0x08, 0x01, 0x08, 0x02}), false},
      {"a field no schema has", pb::MsgKeyValueU::descriptor(), bytes({0x08, 0x01, 0x18, 0x05}), false},
      {"a wire type the field does not have", pb::MsgKeyValueU::descriptor(), bytes({0x0d, 1, 0, 0, 0}), false},
      {"cut short", pb::MsgKeyValueU::descriptor(), bytes({0x08, 0x81}), false},
      {"a length past the end", pb::MsgHeroUpReq::descriptor(), bytes({0x12, 0x05, 0x08}), false},
      {"a repeated field in two runs", pb::MsgHeroStarUpReq::descriptor(), bytes({0x10, 1, 0x1a, 0, 0x10, 2}), false},
      {"a zero given explicitly", pb::MsgKeyValueU::descriptor(), bytes({0x08, 0x00, 0x10, 0x05}), true},
      {"a 32-bit field with high bits", pb::MsgKeyValueU::descriptor(),
       bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x10, 0x10, 0x01}), true},
      {"packed and unpacked together", pb::MsgHeroStarUpReq::descriptor(), bytes({0x12, 0x02, 0x04, 0x05, 0x10, 0x06}),
       true},
      {"an empty nested message", pb::MsgHeroStarUpReq::descriptor(), bytes({0x1a, 0x00}), true},
      {"a negative sint32", pb::MsgPlayerData::descriptor(), bytes({0x20, 0x0d}), true},
      // Items: key 5 twice (the last wins), out of key order, one entry with its value first.
      {"a map's keys repeated and unordered", pb::MsgPlayerData::descriptor(),
       bytes({0x5a, 0x04, 0x08, 0x05, 0x10, 0x01, 0x5a, 0x04, 0x10, 0x09, 0x08, 0x02, 0x5a, 0x04, 0x08, 0x05, 0x10,
              0x07}),
       true},
      {"a map entry without its key or value", pb::MsgPlayerData::descriptor(), bytes({0x5a, 0x00, 0x52, 0x00}),
       false},  // Heros after Items: out of order
      {"map entries with nothing in them", pb::MsgPlayerData::descriptor(), bytes({0x52, 0x00, 0x5a, 0x00}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = pb::NewMessage(c.type->full_name());
    std::string line = "x ";
    const bool printed = pb::AppendTextOfEncoded(line, *c.type, c.bytes);
    EXPECT_EQ(printed, c.printed) << line;
    if (printed) {
      // The parsed message is the reference, so this checks that the walk treats repeats, defaults
      // and cut values as the library's parser does.
      ASSERT_TRUE(m->ParseFromString(c.bytes));
      EXPECT_EQ(line, "x " + pb::TextOf(*m));
    } else {
      EXPECT_EQ(line, "x ");
    }
  }
}

// A thread's first map may lie deep in the message (here a login answer's role data and the maps
// in it): the walk's per-depth scratch must reach that depth.
TEST(EncodedText, MapsNestedDeepInAThreadsFirstMessage) {
  pb::MsgLoginForCli login;
  pb::MsgPlayerData& d = *login.mutable_player();
  d.set_guid(7);
  (*d.mutable_heros())[3].set_cfgid(1001);
  (*d.mutable_heros())[1].set_level(2);
  (*d.mutable_items())[5] = 99;
  (*d.mutable_fb()->mutable_histroy())[2].set_star(3);
  const std::string bytes = login.SerializeAsString();
  std::string line;
  bool printed = false;
  // A fresh thread starts with no scratch left over from earlier tests. Joining before the checks
  // is what makes it valid to read line and printed, which the thread writes by reference.
  std::thread([&] { printed = pb::AppendTextOfEncoded(line, *login.GetDescriptor(), bytes); }).join();
  ASSERT_TRUE(printed);
  EXPECT_EQ(line, pb::TextOf(login));
}
