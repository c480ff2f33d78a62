// The bus packet: 2-byte message identifier, 2-byte sender server ID (both big-endian), then the
// serialised body. No length field, no padding; an empty body and no body are the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "com/util/error.h"

namespace google::protobuf {
class Message;
}

namespace com::mq {

using Err = com::util::Err;

struct Packet {
  uint16_t msgId = 0;
  uint16_t senderId = 0;
  std::string_view body;  // points into the parsed data
};

// Builds a packet from the low 16 bits of msgId and senderId and the serialised msg (none: no body).
// On a serialisation error returns it and leaves `out` empty. Any task; never waits.
Err EncodePacket(uint32_t msgId, const google::protobuf::Message* msg, uint32_t senderId, std::string& out);

// The same with an already serialised body. Any task; never waits.
std::string EncodePacket(uint16_t msgId, std::string_view body, uint16_t senderId);

// Splits a packet. Throws std::length_error when `data` is shorter than the 4-byte header.
// Any task; never waits.
Packet ParsePacket(std::string_view data);

}  // namespace com::mq
