#include "com/mq/frames.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

namespace com::mq {

namespace {

// Bytes asked of the socket per read; frames larger than this grow the buffer.
constexpr size_t kReadChunk = 64 * 1024;

uint32_t getU32(const char* p) {
  return (uint32_t(uint8_t(p[0])) << 24) | (uint32_t(uint8_t(p[1])) << 16) | (uint32_t(uint8_t(p[2])) << 8) |
         uint32_t(uint8_t(p[3]));
}

}  // namespace

std::span<char> FrameReader::Space() {
  // Keep the unparsed tail at the front, and room for at least a whole frame header and more.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  size_t want = kReadChunk;
  if (end_ >= 4) {
    // Room for a large frame grows with what has arrived of it, at most doubling per read: a
    // header alone (perhaps a corrupt one) does not reserve all the size it claims. A size beyond
    // the bound breaks the stream at the next Next: no room is made for it.
    const uint32_t size = getU32(buf_.data());
    if (size <= kMaxFrame) want = std::max(want, std::min(size_t(size) + 4, 2 * end_));
  }
  if (buf_.size() < want) buf_.resize(want);
  if (buf_.size() - end_ < 1024 && buf_.size() < 2 * want) buf_.resize(2 * want);
  // Whole frames not yet taken (bytes fed without Next between) may fill even that.
  if (buf_.size() - end_ < 1024) buf_.resize(end_ + want);
  return {buf_.data() + end_, buf_.size() - end_};
}

void FrameReader::Filled(size_t n) { end_ += std::min(n, buf_.size() - end_); }

void FrameReader::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    std::span<char> room = Space();
    const size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    Filled(n);
    bytes.remove_prefix(n);
  }
}

FrameReader::Status FrameReader::Next(Frame* f, std::string* why) {
  if (!broken_.empty()) {
    *why = broken_;
    return Status::Broken;
  }
  if (end_ - start_ < 4) return Status::More;
  const uint32_t size = getU32(buf_.data() + start_);
  if (size < 4 || size > kMaxFrame) {
    broken_ = "bad frame size " + std::to_string(size);
    *why = broken_;
    return Status::Broken;
  }
  if (end_ - start_ < size_t(size) + 4) return Status::More;
  const char* p = buf_.data() + start_ + 4;
  start_ += size_t(size) + 4;
  f->type = getU32(p);
  f->data = std::string_view(p + 4, size - 4);
  return Status::Frame;
}

bool DecodeMessage(std::string_view data, Message& out) {
  if (data.size() < 26) return false;
  uint64_t ts = 0;
  for (int i = 0; i < 8; ++i) ts = (ts << 8) | uint8_t(data[i]);
  out.timestamp = int64_t(ts);
  out.attempts = uint16_t((uint8_t(data[8]) << 8) | uint8_t(data[9]));
  out.id.assign(data.substr(10, 16));
  out.body.assign(data.substr(26));
  return true;
}

namespace {

Incoming closing(std::string why) {
  Incoming in;
  in.kind = Incoming::Kind::Close;
  in.why = std::move(why);
  return in;
}

// The answer to IDENTIFY: "OK", or the negotiated settings when feature negotiation was asked.
Incoming identifyAnswer(std::string_view data) {
  if (!data.empty() && data.front() == '{') {
    auto j = nlohmann::json::parse(data, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return closing("bad IDENTIFY answer");
    for (const char* f : {"tls_v1", "snappy", "deflate", "auth_required"}) {
      if (j.contains(f) && j[f].is_boolean() && j[f].get<bool>()) {
        return closing(std::string("daemon requires ") + f + ", which this client does not speak");
      }
    }
  } else if (data != "OK") {
    return closing("bad IDENTIFY answer: " + std::string(data));
  }
  Incoming in;
  in.kind = Incoming::Kind::Identified;
  return in;
}

}  // namespace

Incoming Interpret(const Frame& f, bool identified) {
  Incoming in;
  switch (f.type) {
    case kFrameResponse:
      if (f.data == "_heartbeat_") {
        in.kind = Incoming::Kind::Heartbeat;
        return in;
      }
      if (!identified) return identifyAnswer(f.data);
      in.kind = Incoming::Kind::Response;
      in.data = f.data;
      return in;
    case kFrameError:
      if (!identified) return closing("IDENTIFY failed: " + std::string(f.data));
      in.kind = Incoming::Kind::Error;
      in.data = f.data;
      return in;
    case kFrameMessage:
      if (!DecodeMessage(f.data, in.msg)) {
        return closing("bad message frame of " + std::to_string(f.data.size()) + " bytes");
      }
      in.kind = Incoming::Kind::Message;
      return in;
    default:
      return closing("unknown frame type " + std::to_string(f.type));
  }
}

}  // namespace com::mq
