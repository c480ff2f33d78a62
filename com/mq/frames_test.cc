/*
 * Checks the reader and the interpreter on hand-built bytes, with no socket. Small helpers put
 * together wire frames and message data, and drain empties a reader into strings, so a test
 * compares the whole outcome as one list. The reader tests vary how bytes arrive, how much room is
 * offered and which sizes are claimed. The last test skips the reader and hands ready frames to
 * Interpret, before and after IDENTIFY was answered.
 */
#include "com/mq/frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace com::mq {
namespace {

// Each cast keeps the low 8 bits of its shift, so the highest byte comes first: 6 gives the bytes
// 0, 0, 0, 6. The braces make a list of four characters, so zero bytes stay in the string.
std::string u32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// The size counts the 4 type bytes but not itself: "OK" is sent with size 6 and takes 10 bytes.
std::string frame(uint32_t type, const std::string& data) { return u32(uint32_t(data.size()) + 4) + u32(type) + data; }

// The header comes to 26 bytes only with a 16-character `id`; the helper does not check that.
std::string messageData(uint64_t ts, uint16_t attempts, const std::string& id, const std::string& body) {
  std::string d;
  for (int i = 7; i >= 0; --i) d.push_back(char(ts >> (8 * i)));
  d.push_back(char(attempts >> 8));
  d.push_back(char(attempts & 0xff));
  return d + id + body;
}

// "<type>:<data>" per frame taken, then "broken:<why>" when the stream broke.
std::vector<std::string> drain(FrameReader& r) {
  std::vector<std::string> out;
  Frame f;
  std::string why;
  for (;;) {
    auto st = r.Next(&f, &why);
    // A partly received frame adds nothing to the list, so the caller can feed more and drain the
    // same reader again.
    if (st == FrameReader::Status::More) return out;
    if (st == FrameReader::Status::Broken) {
      out.push_back("broken:" + why);
      return out;
    }
    // Copied, because f.data points into the reader's buffer and the next Feed may move it.
    out.push_back(std::to_string(f.type) + ":" + std::string(f.data));
  }
}

TEST(FrameReader, FramesComeOutWholeWhateverTheReadSizes) {
  const std::string big(200000, 'x');  // larger than one read's default room
  const std::string stream = frame(0, "OK") + frame(1, "E_INVALID bad") + frame(2, big) + frame(0, "") + frame(7, "?");
  const std::vector<std::string> want = {"0:OK", "1:E_INVALID bad", "2:" + big, "0:", "7:?"};
  // Reads of 1 and 3 cut the first frame's size field, 4 ends right behind it, 5 reaches into its
  // type, and the last takes all frames at once.
  for (size_t chunk : {size_t(1), size_t(3), size_t(4), size_t(5), size_t(4096), stream.size()}) {
    FrameReader r;
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      // substr stops at the end of the stream, so the last chunk may be shorter.
      r.Feed(std::string_view(stream).substr(at, chunk));
      for (auto& s : drain(r)) got.push_back(std::move(s));
    }
    EXPECT_EQ(got, want) << "reads of " << chunk;
    // Catches bytes left behind, for example the header of a frame without data.
    EXPECT_EQ(r.Buffered(), 0u);
  }
}

// A header alone does not reserve the size it claims: room grows with what arrives of the frame,
// and the frame still comes out whole when reads fill the room offered each time.
TEST(FrameReader, RoomGrowsWithWhatArrivesNotWithTheClaimedSize) {
  FrameReader r;
  EXPECT_GE(r.Space().size(), 64u * 1024);
  // Claims 64 MiB but delivers just the 8 header bytes.
  r.Feed(u32(kMaxFrame) + u32(2));
  EXPECT_LE(r.Space().size(), 128u * 1024) << "not 64 MiB for a header";

  const std::string data(3000000, 'y');
  const std::string stream = frame(2, data);
  FrameReader big;
  size_t at = 0;
  // No frame is taken inside the loop, so Buffered() climbs to the full 3000008 bytes and the
  // limit below is tried at each stage.
  while (at < stream.size()) {
    std::span<char> room = big.Space();
    ASSERT_FALSE(room.empty());
    // With 100000 bytes buffered the limit is 200000 + 1024; near the start it is 65536 + 1024.
    EXPECT_LE(room.size(), std::max<size_t>(64 * 1024, 2 * big.Buffered()) + 1024) << "at " << at;
    const size_t n = std::min(room.size(), stream.size() - at);
    std::copy_n(stream.data() + at, n, room.data());
    big.Filled(n);
    at += n;
  }
  EXPECT_EQ(drain(big), std::vector<std::string>{"2:" + data});
}

TEST(FrameReader, ABadSizeBreaksTheStreamForGood) {
  const struct {
    uint32_t size;
    const char* why;
  } cases[] = {{0, "bad frame size 0"},
               {3, "bad frame size 3"},
               {kMaxFrame + 1, "bad frame size 67108865"},
               {0xffffffffu, "bad frame size 4294967295"}};
  for (const auto& c : cases) {
    FrameReader r;
    // The good frame ahead of the bad size must still come out, the one behind it must not.
    r.Feed(frame(0, "OK") + u32(c.size) + frame(0, "OK"));
    EXPECT_EQ(drain(r), (std::vector<std::string>{"0:OK", std::string("broken:") + c.why}));
    r.Feed(frame(0, "OK"));
    EXPECT_EQ(drain(r), std::vector<std::string>{std::string("broken:") + c.why}) << "stays broken";
    EXPECT_LT(r.Space().size(), size_t(kMaxFrame)) << "no room is made for the bad size";
  }
  // The bound itself is a size that is waited for.
  FrameReader r;
  r.Feed(u32(kMaxFrame) + u32(2));
  EXPECT_EQ(drain(r), std::vector<std::string>{});
}

TEST(Interpret, WhatEachFrameMeansToAClient) {
  using K = Incoming::Kind;
  const std::string msg = messageData(0x0102030405060708ull, 0x0203, "0123456789abcdef", "body");
  struct Case {
    uint32_t type;
    std::string data;
    bool identified;
    K kind;
    std::string detail;  // data, or why
  };
  // `detail` is compared for Close, Response and Error only. {"deflate":"yes"} passes because a
  // string is not taken as a request for deflate, and the message cut to 25 bytes is one short of
  // its header.
  const Case cases[] = {
      {0, "_heartbeat_", false, K::Heartbeat, ""},
      {0, "_heartbeat_", true, K::Heartbeat, ""},
      {0, "OK", false, K::Identified, ""},
      {0, R"({"max_rdy_count":2500,"tls_v1":false,"auth_required":false})", false, K::Identified, ""},
      {0, R"({"snappy":true})", false, K::Close, "daemon requires snappy, which this client does not speak"},
      {0, R"({"auth_required":true})", false, K::Close,
       "daemon requires auth_required, which this client does not speak"},
      {0, R"({"deflate":"yes"})", false, K::Identified, ""},
      {0, "[1,2]", false, K::Close, "bad IDENTIFY answer: [1,2]"},
      {0, "{not json", false, K::Close, "bad IDENTIFY answer"},
      {0, "CLOSE_WAIT", false, K::Close, "bad IDENTIFY answer: CLOSE_WAIT"},
      {0, "", false, K::Close, "bad IDENTIFY answer: "},
      {0, "OK", true, K::Response, "OK"},
      {0, "CLOSE_WAIT", true, K::Response, "CLOSE_WAIT"},
      {1, "E_BAD_BODY x", false, K::Close, "IDENTIFY failed: E_BAD_BODY x"},
      {1, "E_INVALID y", true, K::Error, "E_INVALID y"},
      {2, msg, false, K::Message, ""},
      {2, msg.substr(0, 25), true, K::Close, "bad message frame of 25 bytes"},
      {3, "", true, K::Close, "unknown frame type 3"},
  };
  for (const auto& c : cases) {
    Incoming in = Interpret(Frame{c.type, c.data}, c.identified);
    SCOPED_TRACE(std::to_string(c.type) + " " + c.data);
    EXPECT_EQ(in.kind, c.kind);
    if (c.kind == K::Close) {
      EXPECT_EQ(in.why, c.detail);
    }
    if (c.kind == K::Response || c.kind == K::Error) {
      EXPECT_EQ(in.data, c.detail);
    }
  }
  // Every header byte differs from its neighbours, so a wrong byte order or offset shows up in the
  // values.
  Incoming in = Interpret(Frame{2, msg}, true);
  EXPECT_EQ(in.msg.timestamp, 0x0102030405060708ll);
  EXPECT_EQ(in.msg.attempts, 0x0203);
  EXPECT_EQ(in.msg.id, "0123456789abcdef");
  EXPECT_EQ(in.msg.body, "body");
  EXPECT_EQ(Interpret(Frame{2, msg.substr(0, 26)}, true).msg.body, "") << "a header alone is an empty message";
}

}  // namespace
}  // namespace com::mq
