#include "pb/registry.h"

#include <algorithm>
#include <array>
#include <charconv>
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
bool plainText(const std::string& s, bool keepHighBytes) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 ? !keepHighBytes : (c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '\'')) return false;
  }
  return true;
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
    case gp::FieldDescriptor::CPPTYPE_ENUM: {
      int v = rep ? r.GetRepeatedEnumValue(msg, &f, index) : r.GetEnumValue(msg, &f);
      const gp::EnumValueDescriptor* e = f.enum_type()->FindValueByNumber(v);
      if (e != nullptr) {
        out.append(e->name());
      } else {
        appendInt(out, v);
      }
      break;
    }
    case gp::FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& v =
          rep ? r.GetRepeatedStringReference(msg, &f, index, &scratch) : r.GetStringReference(msg, &f, &scratch);
      const bool text = f.type() == gp::FieldDescriptor::TYPE_STRING;
      out.push_back('"');
      if (plainText(v, text)) {
        out.append(v);
      } else {
        out.append(text ? gp::strings::Utf8SafeCEscape(v) : gp::CEscape(v));
      }
      out.push_back('"');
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
  // The field list of each nesting level is kept for the thread's next message: traced messages
  // are printed on the request path, and a list allocated per message showed in its profile.
  thread_local std::deque<std::vector<const gp::FieldDescriptor*>> listsByDepth;
  if (listsByDepth.size() <= depth) listsByDepth.emplace_back();  // a deque keeps outer lists in place
  std::vector<const gp::FieldDescriptor*>& fields = listsByDepth[depth];
  fields.clear();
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

std::string TextOf(const gp::Message& msg) {
  std::string out;
  AppendTextOf(out, msg);
  return out;
}

}  // namespace pb
