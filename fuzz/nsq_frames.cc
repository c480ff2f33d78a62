// The bus client's side of NSQ protocol V2: what a daemon sends, reassembled into frames and
// interpreted the way a connection does (the IDENTIFY answer first, then responses, errors and
// messages), until the stream breaks or a frame closes the connection.
// Input: two bytes that choose how the stream is cut into reads (the first seeds the read sizes,
// the second picks the largest read from kMaxRead), then the bytes as the daemon sends them.
//
// Checked per input, besides the sanitizers: the same stream read in one piece gives the same
// frames and meanings, and a message keeps every byte of its frame.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "com/log/log.h"
#include "com/mq/frames.h"

namespace {

using com::mq::Frame;
using com::mq::FrameReader;
using com::mq::Incoming;

constexpr size_t kMaxRead[] = {1, 2, 3, 5, 8, 13, 64, 512, 4096, 65536};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "nsq_frames: %s\n", what);
  std::abort();
}

// What a connection does with the stream, one line per frame.
struct Client {
  FrameReader reader;
  bool identified = false;
  bool closed = false;
  std::vector<std::string> seen;

  void read(std::string_view bytes) {
    reader.Feed(bytes);
    Frame f;
    std::string why;
    while (!closed) {
      switch (reader.Next(&f, &why)) {
        case FrameReader::Status::More:
          return;
        case FrameReader::Status::Broken:
          seen.push_back("broken " + why);
          closed = true;
          return;
        case FrameReader::Status::Frame:
          take(f);
          break;
      }
    }
  }

  void take(const Frame& f) {
    Incoming in = com::mq::Interpret(f, identified);
    switch (in.kind) {
      case Incoming::Kind::Heartbeat:
        seen.push_back("heartbeat");
        return;
      case Incoming::Kind::Identified:
        identified = true;
        seen.push_back("identified");
        return;
      case Incoming::Kind::Response:
        seen.push_back("response " + std::string(in.data));
        return;
      case Incoming::Kind::Error:
        seen.push_back("error " + std::string(in.data));
        return;
      case Incoming::Kind::Message:
        if (in.msg.id.size() != 16 || in.msg.body.size() + 26 != f.data.size() || f.data.substr(26) != in.msg.body) {
          fail("a message does not hold its frame's bytes");
        }
        seen.push_back("message " + in.msg.id + " " + std::to_string(in.msg.timestamp) + " " +
                       std::to_string(in.msg.attempts) + " " + in.msg.body);
        return;
      case Incoming::Kind::Close:
        seen.push_back("close " + in.why);
        closed = true;
        return;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  com::log::SetLevel(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint32_t rnd = (uint32_t(data[0]) << 8 | 1u) * 2654435761u;
  const size_t maxRead = kMaxRead[data[1] % std::size(kMaxRead)];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  Client cut;
  for (size_t at = 0; at < stream.size() && !cut.closed;) {
    rnd ^= rnd << 13;
    rnd ^= rnd >> 17;
    rnd ^= rnd << 5;
    const size_t n = 1 + rnd % maxRead;
    cut.read(stream.substr(at, n));
    at += n;
  }
  Client whole;
  whole.read(stream);
  if (cut.seen != whole.seen) fail("reads of other sizes give other frames");
  return 0;
}
