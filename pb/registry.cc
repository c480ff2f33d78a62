#include "pb/registry.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>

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

std::string TextOf(const gp::Message& msg) {
  std::string out;
  printer().PrintToString(msg, &out);
  // Single-line mode ends every field with a space; drop the last one.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace pb
