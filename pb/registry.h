#pragma once

// By-name access to the protocol: message and enum registry, identifier
// names for log lines, and the one-line text form of a message.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace pb {

// The thirteen schema files, in a fixed order. Any task; never waits.
std::span<const google::protobuf::FileDescriptor* const> SchemaFiles();

// Message type by full name ("pb.MsgHeroCfg"; nested types as "pb.Outer.Inner");
// nullptr if the schema has no such message (map entries are not messages). Any task; never waits.
const google::protobuf::Descriptor* FindMessage(std::string_view fullName);

// A new empty message of that type, or nullptr if unknown. Any task; never waits.
std::unique_ptr<google::protobuf::Message> NewMessage(std::string_view fullName);

// Enum by full name ("pb.LoginCode", nested "pb.MsgHeroProto.Operator");
// nullptr if unknown. Any task; never waits.
const google::protobuf::EnumDescriptor* FindEnum(std::string_view fullName);

// Enumerator name of an identifier in MsgIDC2S / MsgIDS2C / MsgIDS2S; empty
// when the value names no enumerator. Constant time. Any task; never waits.
std::string_view C2SName(uint32_t id);
std::string_view S2CName(uint32_t id);
std::string_view S2SName(uint32_t id);

// Compact text form for log lines: one line, fields separated by single
// spaces (`Key: 1 Value: "名字" FB { Cur: 2 }`), UTF-8 text kept as is,
// bytes escaped; empty for a message with every field at its default.
// Any task; never waits.
std::string TextOf(const google::protobuf::Message& msg);

// TextOf(msg) appended to `out`, for a log line built in one buffer. Any task; never waits.
void AppendTextOf(std::string& out, const google::protobuf::Message& msg);

// The same text for a message of `type` given as its encoding, appended to `out` without decoding
// it: for a message just encoded, or just received and decoded, cheaper than printing the message.
// False, with `out` as it was, when the encoding holds anything whose text only the decoded message
// gives (fields out of number order, a singular field given twice, unknown fields, enum numbers
// the schema does not name) or is cut short; print the message itself then. What it appends for
// bytes that do not decode at all means nothing. Any task; never waits.
bool AppendTextOfEncoded(std::string& out, const google::protobuf::Descriptor& type, std::string_view bytes);

// TextOf(msg) appended to `out`, read from `encoding` (msg's own, or the bytes it was decoded from)
// whenever AppendTextOfEncoded can, from msg otherwise. Any task; never waits.
void AppendTextOf(std::string& out, const google::protobuf::Message& msg, std::string_view encoding);

}  // namespace pb
