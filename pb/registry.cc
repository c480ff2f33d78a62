#include "pb/registry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/strutil.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>

#include "pb/msg.pb.h"
#include "pb/msg_base.pb.h"
#include "pb/msg_cfg_auto.pb.h"
#include "pb/msg_config.pb.h"
#include "pb/msg_fight.pb.h"
#include "pb/msg_id_cli2ser.pb.h"
#include "pb/msg_id_ser2cli.pb.h"
#include "pb/msg_id_ser2ser.pb.h"
#include "pb/msg_old.pb.h"
#include "pb/msg_player.pb.h"
#include "pb/msg_public.pb.h"
#include "pb/msg_server.pb.h"
#include "pb/service.pb.h"

namespace gp = google::protobuf;

// Consumers of the library carry an undefined reference to this symbol (see
// CMakeLists.txt), which pulls this object, and through SchemaFiles every
// schema file, out of the archive even when no code names a type directly.
extern "C" void pb_registry_link_anchor() {}

namespace pb {
namespace {

// One type from each file: naming it forces the file's object into the link.
const std::array<const gp::FileDescriptor*, 13>& files() {
  static const std::array<const gp::FileDescriptor*, 13> all = {
      SrvMsg::descriptor()->file(),     MsgKeyValue::descriptor()->file(),   MsgLogin::descriptor()->file(),
      MsgHero::descriptor()->file(),    MsgIDC2S_descriptor()->file(),       MsgIDS2C_descriptor()->file(),
      MsgIDS2S_descriptor()->file(),    MsgPlayerData::descriptor()->file(), MsgOriginalCfgs::descriptor()->file(),
      MsgFighter::descriptor()->file(), Buff_Enum_descriptor()->file(),      MsgGMTask::descriptor()->file(),
      MsgHeroCfg::descriptor()->file(),
  };
  return all;
}

// Full name -> descriptor for every message and enum of the schema, nested
// ones included. Built once; read-only afterwards. Keys view the descriptors'
// own names, which live as long as the generated pool.
struct Index {
  std::unordered_map<std::string_view, const gp::Descriptor*> messages;
  std::unordered_map<std::string_view, const gp::EnumDescriptor*> enums;

  Index() {
    for (const gp::FileDescriptor* f : files()) {
      for (int i = 0; i < f->message_type_count(); ++i) addMessage(f->message_type(i));
      for (int i = 0; i < f->enum_type_count(); ++i) addEnum(f->enum_type(i));
    }
  }

  void addMessage(const gp::Descriptor* d) {
    // Map entries are wire-format helpers, not messages of the schema.
    if (d->options().map_entry()) return;
    messages.emplace(d->full_name(), d);
    for (int i = 0; i < d->nested_type_count(); ++i) addMessage(d->nested_type(i));
    for (int i = 0; i < d->enum_type_count(); ++i) addEnum(d->enum_type(i));
  }

  void addEnum(const gp::EnumDescriptor* e) { enums.emplace(e->full_name(), e); }
};

const Index& index() {
  static const Index idx;
  return idx;
}

// Dense value -> name table of one identifier enum. Identifiers stay below
// 2^16, so a slot array indexed by value stays small (60 KB for MsgIDC2S).
class NameTable {
 public:
  explicit NameTable(const gp::EnumDescriptor* e) {
    int maxValue = 0;
    for (int i = 0; i < e->value_count(); ++i) maxValue = std::max(maxValue, e->value(i)->number());
    slots_.assign(static_cast<size_t>(maxValue) + 1, 0);
    names_.push_back({});  // slot 0: no enumerator
    for (int i = 0; i < e->value_count(); ++i) {
      const gp::EnumValueDescriptor* v = e->value(i);
      if (v->number() < 0) continue;
      uint16_t& slot = slots_[static_cast<size_t>(v->number())];
      if (slot != 0) continue;  // first name wins for an aliased value
      slot = static_cast<uint16_t>(names_.size());
      names_.push_back(v->name());
    }
  }

  std::string_view operator[](uint32_t id) const {
    return id < slots_.size() ? names_[slots_[id]] : std::string_view{};
  }

 private:
  std::vector<uint16_t> slots_;
  std::vector<std::string_view> names_;
};

const gp::TextFormat::Printer& printer() {
  static const gp::TextFormat::Printer p = [] {
    gp::TextFormat::Printer p;
    p.SetSingleLineMode(true);
    p.SetUseUtf8StringEscaping(true);
    return p;
  }();
  return p;
}

}  // namespace

std::span<const gp::FileDescriptor* const> SchemaFiles() { return files(); }

const gp::Descriptor* FindMessage(std::string_view fullName) {
  const auto& m = index().messages;
  auto it = m.find(fullName);
  return it == m.end() ? nullptr : it->second;
}

std::unique_ptr<gp::Message> NewMessage(std::string_view fullName) {
  const gp::Descriptor* d = FindMessage(fullName);
  if (d == nullptr) return nullptr;
  const gp::Message* proto = gp::MessageFactory::generated_factory()->GetPrototype(d);
  if (proto == nullptr) return nullptr;
  return std::unique_ptr<gp::Message>(proto->New());
}

const gp::EnumDescriptor* FindEnum(std::string_view fullName) {
  const auto& m = index().enums;
  auto it = m.find(fullName);
  return it == m.end() ? nullptr : it->second;
}

std::string_view C2SName(uint32_t id) {
  static const NameTable t(MsgIDC2S_descriptor());
  return t[id];
}

std::string_view S2CName(uint32_t id) {
  static const NameTable t(MsgIDS2C_descriptor());
  return t[id];
}

std::string_view S2SName(uint32_t id) {
  static const NameTable t(MsgIDS2S_descriptor());
  return t[id];
}

namespace {

template <class Int>
void appendInt(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// True when a text needs no escaping in a quoted value: printable ASCII other than quotes and
// the backslash (bytes from 0x80 up are kept as they are in UTF-8 text, escaped in bytes).
bool plainText(std::string_view s, bool keepHighBytes) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 ? !keepHighBytes : (c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '\'')) return false;
  }
  return true;
}

// An enum value by its name, or its number when it has none.
void appendEnum(std::string& out, const gp::FieldDescriptor& f, int v) {
  const gp::EnumValueDescriptor* e = f.enum_type()->FindValueByNumber(v);
  if (e != nullptr) {
    out.append(e->name());
  } else {
    appendInt(out, v);
  }
}

// A string or bytes value in double quotes, escaped as the library printer does.
void appendQuoted(std::string& out, const gp::FieldDescriptor& f, std::string_view v) {
  const bool text = f.type() == gp::FieldDescriptor::TYPE_STRING;
  out.push_back('"');
  if (plainText(v, text)) {
    out.append(v);
  } else {
    const std::string copy(v);
    out.append(text ? gp::strings::Utf8SafeCEscape(copy) : gp::CEscape(copy));
  }
  out.push_back('"');
}

void appendScalar(std::string& out, const gp::Message& msg, const gp::Reflection& r, const gp::FieldDescriptor& f,
                  int index) {
  const bool rep = f.is_repeated();
  switch (f.cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_INT32:
      appendInt(out, rep ? r.GetRepeatedInt32(msg, &f, index) : r.GetInt32(msg, &f));
      break;
    case gp::FieldDescriptor::CPPTYPE_INT64:
      appendInt(out, rep ? r.GetRepeatedInt64(msg, &f, index) : r.GetInt64(msg, &f));
      break;
    case gp::FieldDescriptor::CPPTYPE_UINT32:
      appendInt(out, rep ? r.GetRepeatedUInt32(msg, &f, index) : r.GetUInt32(msg, &f));
      break;
    case gp::FieldDescriptor::CPPTYPE_UINT64:
      appendInt(out, rep ? r.GetRepeatedUInt64(msg, &f, index) : r.GetUInt64(msg, &f));
      break;
    case gp::FieldDescriptor::CPPTYPE_FLOAT:
      out.append(gp::SimpleFtoa(rep ? r.GetRepeatedFloat(msg, &f, index) : r.GetFloat(msg, &f)));
      break;
    case gp::FieldDescriptor::CPPTYPE_DOUBLE:
      out.append(gp::SimpleDtoa(rep ? r.GetRepeatedDouble(msg, &f, index) : r.GetDouble(msg, &f)));
      break;
    case gp::FieldDescriptor::CPPTYPE_BOOL:
      out.append((rep ? r.GetRepeatedBool(msg, &f, index) : r.GetBool(msg, &f)) ? "true" : "false");
      break;
    case gp::FieldDescriptor::CPPTYPE_ENUM:
      appendEnum(out, f, rep ? r.GetRepeatedEnumValue(msg, &f, index) : r.GetEnumValue(msg, &f));
      break;
    case gp::FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& v =
          rep ? r.GetRepeatedStringReference(msg, &f, index, &scratch) : r.GetStringReference(msg, &f, &scratch);
      appendQuoted(out, f, v);
      break;
    }
    case gp::FieldDescriptor::CPPTYPE_MESSAGE:
      break;  // the caller's
  }
}

// Orders map entries by key, as the library printer does.
bool keyLess(const gp::FieldDescriptor* key, const gp::Message* a, const gp::Message* b) {
  const gp::Reflection& r = *a->GetReflection();
  switch (key->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_BOOL:
      return r.GetBool(*a, key) < r.GetBool(*b, key);
    case gp::FieldDescriptor::CPPTYPE_INT32:
      return r.GetInt32(*a, key) < r.GetInt32(*b, key);
    case gp::FieldDescriptor::CPPTYPE_INT64:
      return r.GetInt64(*a, key) < r.GetInt64(*b, key);
    case gp::FieldDescriptor::CPPTYPE_UINT32:
      return r.GetUInt32(*a, key) < r.GetUInt32(*b, key);
    case gp::FieldDescriptor::CPPTYPE_UINT64:
      return r.GetUInt64(*a, key) < r.GetUInt64(*b, key);
    case gp::FieldDescriptor::CPPTYPE_STRING: {
      std::string scratchA, scratchB;
      return r.GetStringReference(*a, key, &scratchA) < r.GetStringReference(*b, key, &scratchB);
    }
    default:
      return false;
  }
}

bool appendFields(std::string& out, const gp::Message& msg, size_t depth);

// The calling thread's list for nesting level `depth`, emptied. Kept for the thread's next message:
// traced messages are printed on the request path, and a list allocated per message showed in its
// profile. Levels may be skipped (a map's entries lie one level down); a deque keeps the lists of
// outer levels in place while deeper ones are added.
template <class T>
std::vector<T>& scratchAtDepth(size_t depth) {
  thread_local std::deque<std::vector<T>> byDepth;
  while (byDepth.size() <= depth) byDepth.emplace_back();
  std::vector<T>& list = byDepth[depth];
  list.clear();
  return list;
}

// One `name { ... } ` per element of a message field; a map's entries in key order. `depth`: that
// of `msg`.
bool appendMessages(std::string& out, const gp::Message& msg, const gp::Reflection& r, const gp::FieldDescriptor& f,
                    size_t depth) {
  auto one = [&](const gp::Message& m) {
    out.append(f.name());
    out.append(" { ");
    if (!appendFields(out, m, depth + 1)) return false;
    out.append("} ");
    return true;
  };
  if (!f.is_repeated()) return one(r.GetMessage(msg, &f));
  const int count = r.FieldSize(msg, &f);
  std::vector<const gp::Message*> elems;
  elems.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) elems.push_back(&r.GetRepeatedMessage(msg, &f, i));
  if (f.is_map()) {
    const gp::FieldDescriptor* key = f.message_type()->map_key();
    std::stable_sort(elems.begin(), elems.end(),
                     [key](const gp::Message* a, const gp::Message* b) { return keyLess(key, a, b); });
  }
  return std::all_of(elems.begin(), elems.end(), [&](const gp::Message* e) { return one(*e); });
}

// The library printer's single-line form written straight into `out`: fields in number order,
// `name: value ` for scalars and `name { ... } ` for messages and map entries (key and value
// always). False, with `out` partly written, when the message holds what only the library renders
// (unknown fields, extensions, groups); the caller then uses the library. `depth`: 0 for the
// message printed, one more for each message it is nested in.
bool appendFields(std::string& out, const gp::Message& msg, size_t depth) {
  const gp::Reflection& r = *msg.GetReflection();
  if (!r.GetUnknownFields(msg).empty()) return false;
  std::vector<const gp::FieldDescriptor*>& fields = scratchAtDepth<const gp::FieldDescriptor*>(depth);
  const gp::Descriptor& d = *msg.GetDescriptor();
  if (d.options().map_entry()) {
    fields = {d.map_key(), d.map_value()};  // a map entry shows both, set or not
  } else {
    r.ListFields(msg, &fields);
  }
  for (const gp::FieldDescriptor* f : fields) {
    if (f->is_extension() || f->type() == gp::FieldDescriptor::TYPE_GROUP) return false;
    if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (!appendMessages(out, msg, r, *f, depth)) return false;
      continue;
    }
    const int count = f->is_repeated() ? r.FieldSize(msg, f) : 1;
    for (int i = 0; i < count; ++i) {
      out.append(f->name());
      out.append(": ");
      appendScalar(out, msg, r, *f, i);
      out.push_back(' ');
    }
  }
  return true;
}

// ---- The same text from a message's encoding.
//
// A message just encoded is printed from its bytes without reflection: fields come in number order
// there, as the text shows them. Whatever the bytes hold that the parsed message would show
// differently (a field out of order or given twice, an unknown field, a group, bytes that do not
// parse) makes the walk give up, and the caller prints the message itself.

constexpr size_t kMaxEncodedDepth = 100;  // the library's own limit for parsing

// One value as it was encoded: the number of a varint or fixed-size field, or the bytes of a
// length-delimited one.
struct Encoded {
  uint64_t bits = 0;
  std::string_view bytes;
};

bool readVarint(const char*& p, const char* end, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return true;
  }
  return false;
}

bool readFixed(const char*& p, const char* end, size_t n, uint64_t& v) {
  if (static_cast<size_t>(end - p) < n) return false;
  v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  p += n;
  return true;
}

// The wire type a single value of `f` is encoded with.
int wireTypeOf(const gp::FieldDescriptor& f) {
  switch (f.type()) {
    case gp::FieldDescriptor::TYPE_FIXED64:
    case gp::FieldDescriptor::TYPE_SFIXED64:
    case gp::FieldDescriptor::TYPE_DOUBLE:
      return 1;
    case gp::FieldDescriptor::TYPE_STRING:
    case gp::FieldDescriptor::TYPE_BYTES:
    case gp::FieldDescriptor::TYPE_MESSAGE:
      return 2;
    case gp::FieldDescriptor::TYPE_GROUP:
      return 3;
    case gp::FieldDescriptor::TYPE_FIXED32:
    case gp::FieldDescriptor::TYPE_SFIXED32:
    case gp::FieldDescriptor::TYPE_FLOAT:
      return 5;
    default:
      return 0;
  }
}

// Reads one value encoded with wire type `wt` (0, 1, 2 or 5).
bool readValue(const char*& p, const char* end, int wt, Encoded& v) {
  switch (wt) {
    case 0:
      return readVarint(p, end, v.bits);
    case 1:
      return readFixed(p, end, 8, v.bits);
    case 5:
      return readFixed(p, end, 4, v.bits);
    case 2: {
      uint64_t len = 0;
      if (!readVarint(p, end, len) || len > static_cast<uint64_t>(end - p)) return false;
      v.bytes = std::string_view(p, static_cast<size_t>(len));
      p += len;
      return true;
    }
    default:
      return false;
  }
}

// The value's bits as the parsed field holds them (32-bit fields keep the low half), zero for the
// field's default: a field without presence that holds its default is not shown.
uint64_t fieldBits(const gp::FieldDescriptor& f, const Encoded& v) {
  switch (f.cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_INT32:
    case gp::FieldDescriptor::CPPTYPE_UINT32:
    case gp::FieldDescriptor::CPPTYPE_ENUM:
    case gp::FieldDescriptor::CPPTYPE_FLOAT:
      return v.bits & 0xffffffffu;
    case gp::FieldDescriptor::CPPTYPE_BOOL:
      return v.bits != 0 ? 1 : 0;
    case gp::FieldDescriptor::CPPTYPE_STRING:
      return v.bytes.empty() ? 0 : 1;
    default:
      return v.bits;
  }
}

int64_t signedValue(const gp::FieldDescriptor& f, uint64_t bits) {
  switch (f.type()) {
    case gp::FieldDescriptor::TYPE_SINT32:
      return static_cast<int32_t>(static_cast<uint32_t>(bits) >> 1) ^ -static_cast<int32_t>(bits & 1);
    case gp::FieldDescriptor::TYPE_SINT64:
      return static_cast<int64_t>(bits >> 1) ^ -static_cast<int64_t>(bits & 1);
    case gp::FieldDescriptor::TYPE_INT64:
    case gp::FieldDescriptor::TYPE_SFIXED64:
      return static_cast<int64_t>(bits);
    default:
      return static_cast<int32_t>(static_cast<uint32_t>(bits));
  }
}

// A scalar as appendScalar prints it. False for an enum number the schema does not name: that is
// left to the message itself.
bool appendEncodedScalar(std::string& out, const gp::FieldDescriptor& f, const Encoded& v) {
  switch (f.cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_INT32:
    case gp::FieldDescriptor::CPPTYPE_INT64:
      appendInt(out, signedValue(f, v.bits));
      return true;
    case gp::FieldDescriptor::CPPTYPE_UINT32:
      appendInt(out, static_cast<uint32_t>(v.bits));
      return true;
    case gp::FieldDescriptor::CPPTYPE_UINT64:
      appendInt(out, v.bits);
      return true;
    case gp::FieldDescriptor::CPPTYPE_FLOAT: {
      float x;
      const auto b = static_cast<uint32_t>(v.bits);
      std::memcpy(&x, &b, sizeof x);
      out.append(gp::SimpleFtoa(x));
      return true;
    }
    case gp::FieldDescriptor::CPPTYPE_DOUBLE: {
      double x;
      std::memcpy(&x, &v.bits, sizeof x);
      out.append(gp::SimpleDtoa(x));
      return true;
    }
    case gp::FieldDescriptor::CPPTYPE_BOOL:
      out.append(v.bits != 0 ? "true" : "false");
      return true;
    case gp::FieldDescriptor::CPPTYPE_ENUM: {
      const auto n = static_cast<int32_t>(static_cast<uint32_t>(v.bits));
      if (f.enum_type()->FindValueByNumber(n) == nullptr) return false;
      appendEnum(out, f, n);
      return true;
    }
    case gp::FieldDescriptor::CPPTYPE_STRING:
      appendQuoted(out, f, v.bytes);
      return true;
    case gp::FieldDescriptor::CPPTYPE_MESSAGE:
      return false;
  }
  return false;
}

bool appendEncodedFields(std::string& out, const gp::Descriptor& d, std::string_view bytes, size_t depth);

// `name { ... } ` for one message value.
bool appendEncodedMessage(std::string& out, const gp::FieldDescriptor& f, std::string_view bytes, size_t depth) {
  out.append(f.name());
  out.append(" { ");
  if (!appendEncodedFields(out, *f.message_type(), bytes, depth + 1)) return false;
  out.append("} ");
  return true;
}

// One map entry, decoded: its key for ordering, and the last key and value given.
struct MapEntry {
  Encoded key, value;
  bool hasValue = false;
};

bool keyBefore(const gp::FieldDescriptor& key, const MapEntry& a, const MapEntry& b) {
  switch (key.cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_INT32:
    case gp::FieldDescriptor::CPPTYPE_INT64:
      return signedValue(key, a.key.bits) < signedValue(key, b.key.bits);
    case gp::FieldDescriptor::CPPTYPE_UINT32:
    case gp::FieldDescriptor::CPPTYPE_UINT64:
    case gp::FieldDescriptor::CPPTYPE_BOOL:
      return fieldBits(key, a.key) < fieldBits(key, b.key);
    case gp::FieldDescriptor::CPPTYPE_STRING:
      return a.key.bytes < b.key.bytes;
    default:
      return false;
  }
}

// The entries of a map field, all given one after the other from `p` on (the first one's tag
// already read): as the parsed map holds them (the last value of a key) in key order.
bool appendEncodedMap(std::string& out, const gp::FieldDescriptor& f, uint64_t tag, const char*& p, const char* end,
                      size_t depth) {
  const gp::Descriptor& entryType = *f.message_type();
  const gp::FieldDescriptor& key = *entryType.map_key();
  const gp::FieldDescriptor& value = *entryType.map_value();
  std::vector<MapEntry>& entries = scratchAtDepth<MapEntry>(depth);
  for (;;) {
    Encoded whole;
    if (!readValue(p, end, 2, whole)) return false;
    MapEntry e;
    const char* q = whole.bytes.data();
    const char* qend = q + whole.bytes.size();
    while (q < qend) {
      uint64_t t = 0;
      if (!readVarint(q, qend, t)) return false;
      const uint64_t number = t >> 3;
      const int wt = static_cast<int>(t & 7);
      const gp::FieldDescriptor* which = number == 1 ? &key : number == 2 ? &value : nullptr;
      if (which == nullptr || wt != wireTypeOf(*which)) return false;
      if (which == &value && e.hasValue && value.cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) return false;
      if (!readValue(q, qend, wt, which == &key ? e.key : e.value)) return false;
      if (which == &value) e.hasValue = true;
    }
    entries.push_back(e);
    // The next entry, if the next field is this map again.
    const char* next = p;
    uint64_t t = 0;
    if (next >= end || !readVarint(next, end, t) || t != tag) break;
    p = next;
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const MapEntry& a, const MapEntry& b) { return keyBefore(key, a, b); });
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && !keyBefore(key, entries[i], entries[i + 1])) continue;  // a later one replaced it
    const MapEntry& e = entries[i];
    out.append(f.name());
    out.append(" { key: ");
    if (!appendEncodedScalar(out, key, e.key)) return false;
    out.push_back(' ');
    if (value.cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (!appendEncodedMessage(out, value, e.value.bytes, depth + 1)) return false;
    } else {
      out.append("value: ");
      if (!appendEncodedScalar(out, value, e.value)) return false;
      out.push_back(' ');
    }
    out.append("} ");
  }
  return true;
}

// The field numbered `number`: first the field found last and the one declared after it (fields
// come in number order, and messages mostly declare them so), else the descriptor's lookup.
const gp::FieldDescriptor* fieldNumbered(const gp::Descriptor& d, int number, int& last) {
  for (int k = last; k < d.field_count() && k <= last + 1; ++k) {
    if (d.field(k)->number() == number) {
      last = k;
      return d.field(k);
    }
  }
  const gp::FieldDescriptor* f = d.FindFieldByNumber(number);
  if (f != nullptr) last = f->index();
  return f;
}

bool appendEncodedFields(std::string& out, const gp::Descriptor& d, std::string_view bytes, size_t depth) {
  if (depth > kMaxEncodedDepth) return false;
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  uint64_t lastNumber = 0;
  int lastIndex = 0;
  while (p < end) {
    uint64_t tag = 0;
    if (!readVarint(p, end, tag)) return false;
    const uint64_t number = tag >> 3;
    const int wt = static_cast<int>(tag & 7);
    if (number < lastNumber || number > static_cast<uint64_t>(gp::FieldDescriptor::kMaxNumber)) return false;
    const gp::FieldDescriptor* f = fieldNumbered(d, static_cast<int>(number), lastIndex);
    if (f == nullptr) return false;                               // unknown to the schema
    if (number == lastNumber && !f->is_repeated()) return false;  // given twice: the last one, or both merged
    lastNumber = number;
    const int fieldWt = wireTypeOf(*f);
    if (fieldWt == 3) return false;
    if (f->is_map()) {
      if (wt != 2 || !appendEncodedMap(out, *f, tag, p, end, depth)) return false;
      continue;
    }
    if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      Encoded v;
      if (wt != 2 || !readValue(p, end, 2, v) || !appendEncodedMessage(out, *f, v.bytes, depth)) return false;
      continue;
    }
    if (wt == 2 && fieldWt != 2) {  // packed
      if (!f->is_repeated()) return false;
      Encoded packed;
      if (!readValue(p, end, 2, packed)) return false;
      const char* q = packed.bytes.data();
      const char* qend = q + packed.bytes.size();
      while (q < qend) {
        Encoded v;
        if (!readValue(q, qend, fieldWt, v)) return false;
        out.append(f->name());
        out.append(": ");
        if (!appendEncodedScalar(out, *f, v)) return false;
        out.push_back(' ');
      }
      continue;
    }
    Encoded v;
    if (wt != fieldWt || !readValue(p, end, wt, v)) return false;
    if (!f->is_repeated() && !f->has_presence() && fieldBits(*f, v) == 0) continue;  // the default: not shown
    out.append(f->name());
    out.append(": ");
    if (!appendEncodedScalar(out, *f, v)) return false;
    out.push_back(' ');
  }
  return true;
}

}  // namespace

void AppendTextOf(std::string& out, const gp::Message& msg) {
  const size_t start = out.size();
  if (!appendFields(out, msg, 0)) {
    out.resize(start);
    std::string whole;
    printer().PrintToString(msg, &whole);
    out.append(whole);
  }
  // Single-line mode ends every field with a space; drop the last one.
  if (out.size() > start && out.back() == ' ') out.pop_back();
}

bool AppendTextOfEncoded(std::string& out, const gp::Descriptor& type, std::string_view bytes) {
  const size_t start = out.size();
  if (!appendEncodedFields(out, type, bytes, 0)) {
    out.resize(start);
    return false;
  }
  if (out.size() > start && out.back() == ' ') out.pop_back();
  return true;
}

void AppendTextOf(std::string& out, const gp::Message& msg, std::string_view encoding) {
  if (!AppendTextOfEncoded(out, *msg.GetDescriptor(), encoding)) AppendTextOf(out, msg);
}

std::string TextOf(const gp::Message& msg) {
  std::string out;
  AppendTextOf(out, msg);
  return out;
}

}  // namespace pb
