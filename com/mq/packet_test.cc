/*
 * Checks the bus packet layout, the topic and channel name rules, and the parsing of lookup
 * addresses, lookup answers and daemon stats. The tests mostly walk tables of inputs with expected
 * results and print the input or its size on a mismatch, which identifies the row. The parsers get
 * literal text, so no daemon or connection is needed. EXPECT checks let the remaining rows run,
 * while ASSERT checks end a test where later lines rely on the result.
 */
#include "com/mq/packet.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <optional>

#include "com/mq/lookup.h"
#include "com/mq/session.h"
#include "com/mq/topic_names.h"

namespace com::mq {
namespace {

// Takes ints so that hex bytes and characters mix in one list; appending one by one keeps zero
// bytes, which a C string literal would cut at.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(char(v));
  return s;
}

TEST(Packet, HeaderIsIdentifierThenSenderBigEndian) {
  google::protobuf::StringValue body;
  body.set_value("ab");
  struct Case {
    uint32_t id, ser;
    const google::protobuf::Message* msg;
    std::string want;
  };
  // 2500 is 0x09C4, so 09 goes out first. The StringValue body is tag 0x0a (field 1,
  // length-delimited), length 2, then the text. Both numbers are cut to 16 bits: 70000 - 65536 =
  // 4464 = 0x1170, and 65536 + 5002 leaves 5002 = 0x138A.
  std::vector<Case> cases = {
      {2500, 7, &body, bytes({0x09, 0xC4, 0x00, 0x07, 0x0a, 0x02, 'a', 'b'})},
      {2500, 7, nullptr, bytes({0x09, 0xC4, 0x00, 0x07})},
      {1, 70000, nullptr, bytes({0x00, 0x01, 0x11, 0x70})},         // sender 70000 travels as 4464
      {65536 + 5002, 0, nullptr, bytes({0x13, 0x8A, 0x00, 0x00})},  // identifier's low 16 bits
  };
  for (const auto& c : cases) {
    std::string out;
    // An Err without a value means success.
    ASSERT_FALSE(EncodePacket(c.id, c.msg, c.ser, out));
    EXPECT_EQ(out, c.want) << c.id;
    Packet p = ParsePacket(out);
    EXPECT_EQ(p.msgId, uint16_t(c.id));
    EXPECT_EQ(p.senderId, uint16_t(c.ser));
    // p.body is a view into `out`, so `out` has to live until this comparison is done.
    EXPECT_EQ(p.body, std::string_view(out).substr(4));
  }
  // An empty message and no message are the same bytes.
  google::protobuf::StringValue empty;
  std::string a, b;
  EncodePacket(9, &empty, 1, a);
  EncodePacket(9, nullptr, 1, b);
  EXPECT_EQ(a, b);
}

TEST(Packet, ShorterThanHeaderThrows) {
  // Lengths 0, 1 and 3 are all below the 4-byte header.
  for (std::string s : {std::string(), std::string("\x01"), std::string("\x01\x02\x03")}) {
    EXPECT_THROW(ParsePacket(s), std::length_error) << s.size();
  }
  // Exactly four bytes is the shortest valid packet, a header with an empty body. The count
  // constructor is needed because a literal of zero bytes would give an empty string.
  EXPECT_NO_THROW(ParsePacket(std::string(4, '\0')));
}

TEST(Names, TopicAndChannelRules) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The length limit of 64 includes the suffix: "#ephemeral" is 10 characters, so 54 + 10 passes
  // and 55 + 10 does not. The suffix alone is refused, as a name must come before it.
  std::vector<Case> cases = {
      {"game7", true},
      {"a.b_c-d", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"", false},
      {"sp ace", false},
      {"new\nline", false},
      {"x#ephemeral", true},
      {"#ephemeral", false},
      {"a/b", false},
      {std::string(54, 'x') + "#ephemeral", true},
      {std::string(55, 'x') + "#ephemeral", false},
  };
  // One table serves both functions, so a rule changed for only one of them fails here.
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidTopicName(c.name), c.ok) << c.name;
    EXPECT_EQ(IsValidChannelName(c.name), c.ok) << c.name;
  }
}

TEST(Lookup, AddressForms) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    int port;
    const char* path;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:4161", true, "127.0.0.1", 4161, "/lookup"},
      {"http://10.0.0.2:4161", true, "10.0.0.2", 4161, "/lookup"},
      {"http://h:1/custom", true, "h", 1, "/custom"},
      {"[::1]:4161", true, "::1", 4161, "/lookup"},
      {"localhost", false, "", 0, ""},
      {"h:0", false, "", 0, ""},
      {"h:99999", false, "", 0, ""},
      {"https://h:1", false, "", 0, ""},
      {"h:1/x", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto a = ParseLookupAddr(c.in);
    ASSERT_EQ(a.has_value(), c.ok) << c.in;
    // Refused rows have no address to look at; their host, port and path are placeholders.
    if (!a) continue;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->path, c.path);
  }
}

TEST(Lookup, BothAnswerShapesAndGarbage) {
  struct Case {
    const char* body;
    bool ok;
    std::vector<std::string> daemons;
  };
  // The producer list may sit at the top level or under "data". The broadcast address wins over
  // the hostname, which is the fallback, and an IPv6 address gets brackets. Unusable entries (no
  // address, a port given as text, port 70000, a bare number) are skipped without failing the
  // answer. An empty list is a good answer, but a missing or non-array one is not.
  std::vector<Case> cases = {
      {R"({"channels":[],"producers":[{"broadcast_address":"10.1.1.1","hostname":"h","tcp_port":4150}]})",
       true,
       {"10.1.1.1:4150"}},
      {R"({"status_code":200,"status_txt":"OK","data":{"producers":[{"hostname":"h","tcp_port":4152}]}})",
       true,
       {"h:4152"}},
      {R"({"producers":[{"broadcast_address":"::1","tcp_port":1},{"tcp_port":2},{"broadcast_address":"x","tcp_port":"3"},
          {"broadcast_address":"y","tcp_port":70000}, 5]})",
       true,
       {"[::1]:1"}},
      {R"({"producers":[]})", true, {}},
      {"", false, {}},
      {"<html>oops</html>", false, {}},
      {"[1,2]", false, {}},
      {R"({"producers":{"a":1}})", false, {}},
      {R"({"data":"x"})", false, {}},
      {R"({"message":"TOPIC_NOT_FOUND"})", false, {}},
  };
  for (const auto& c : cases) {
    auto r = ParseLookupAnswer(c.body);
    EXPECT_EQ(r.ok, c.ok) << c.body;
    // Also compared for failed answers, which must leave the list empty.
    EXPECT_EQ(r.daemons, c.daemons) << c.body;
  }
}

TEST(Lookup, StatsClientsOfOneChannelInBothShapes) {
  const std::string plain = R"({"version":"1.2.1","health":"OK","topics":[
      {"topic_name":"game7","channels":[
          {"channel_name":"gm","clients":[{"client_id":"a","hostname":"h1","remote_address":"10.0.0.1:5000"},
                                          {"client_id":"b","hostname":"h2","remote_address":"10.0.0.2:5001"}]},
          {"channel_name":"gm7","clients":[{"client_id":"c","hostname":"h3","remote_address":"10.0.0.3:5002"}]}]},
      {"topic_name":"game70","channels":[{"channel_name":"gm","clients":[{"remote_address":"10.0.0.4:1"}]}]}]})";
  struct Case {
    std::string body;
    std::optional<std::vector<std::string>> remotes;  // nullopt: unreadable
  };
  // Null topics mean no clients, whereas absent topics or an object in their place make the answer
  // unreadable. In the row with the clients 5 and {"remote_address":7}, the bare number is skipped
  // and the object yields one client with an empty address.
  const Case cases[] = {
      {plain, std::vector<std::string>{"10.0.0.1:5000", "10.0.0.2:5001"}},
      {R"({"status_code":200,"status_txt":"OK","data":)" + plain + "}",
       std::vector<std::string>{"10.0.0.1:5000", "10.0.0.2:5001"}},
      {R"({"topics":[{"topic_name":"game7","channels":[{"channel_name":"gm","clients":[]}]}]})",
       std::vector<std::string>{}},
      {R"({"topics":null})", std::vector<std::string>{}},  // a daemon with no topic at all
      {R"({"topics":[{"topic_name":"game7","channels":[{"channel_name":"gm","clients":[5, {"remote_address":7}]}]}]})",
       std::vector<std::string>{""}},  // an unreadable address still counts as a consumer
      {"", std::nullopt},
      {"[]", std::nullopt},
      {R"({"health":"OK"})", std::nullopt},
      {R"({"topics":{"game7":1}})", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string err;
    auto got = ParseStatsClients(c.body, "game7", "gm", &err);
    ASSERT_EQ(got.has_value(), c.remotes.has_value()) << c.body << " " << err;
    if (!got) {
      // A failed parse has to explain itself through `err`.
      EXPECT_FALSE(err.empty());
      continue;
    }
    std::vector<std::string> remotes;
    for (const auto& cl : *got) remotes.push_back(cl.remoteAddress);
    EXPECT_EQ(remotes, *c.remotes) << c.body;
  }
}

}  // namespace
}  // namespace com::mq
