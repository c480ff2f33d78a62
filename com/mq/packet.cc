/*
 * Packs and unpacks the header with explicit shifts, so the bytes do not depend on the host's byte
 * order; the Message overload serialises first, then passes the bytes to the string_view one.
 */
#include "com/mq/packet.h"

#include <google/protobuf/message.h>

#include <stdexcept>

namespace com::mq {

namespace {
void putU16(std::string& out, size_t at, uint16_t v) {
  out[at] = static_cast<char>(v >> 8);
  out[at + 1] = static_cast<char>(v & 0xff);
}
uint16_t getU16(std::string_view in, size_t at) {
  // Without the uint8_t casts a low byte such as 0xC4 would sign-extend where char is signed and
  // overwrite the high byte.
  return static_cast<uint16_t>((static_cast<uint8_t>(in[at]) << 8) | static_cast<uint8_t>(in[at + 1]));
}
}  // namespace

Err EncodePacket(uint32_t msgId, const google::protobuf::Message* msg, uint32_t senderId, std::string& out) {
  out.clear();
  std::string body;
  if (msg != nullptr && !msg->SerializeToString(&body)) {
    return "serialize " + msg->GetTypeName() + " error";
  }
  out = EncodePacket(static_cast<uint16_t>(msgId), body, static_cast<uint16_t>(senderId));
  return std::nullopt;
}

std::string EncodePacket(uint16_t msgId, std::string_view body, uint16_t senderId) {
  std::string out(body.size() + 4, '\0');
  putU16(out, 0, msgId);
  putU16(out, 2, senderId);
  if (!body.empty()) out.replace(4, body.size(), body);
  return out;
}

Packet ParsePacket(std::string_view data) {
  // Must come first: getU16 indexes without a bounds check.
  if (data.size() < 4) {
    throw std::length_error("bus packet of " + std::to_string(data.size()) +
                            " bytes is shorter than its 4-byte header");
  }
  // The caller must keep the bytes behind `data` alive while it uses the body.
  return Packet{getU16(data, 0), getU16(data, 2), data.substr(4)};
}

}  // namespace com::mq
