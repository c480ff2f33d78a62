// Text tables: the title names the record type and the columns; each line becomes a row of
// scalars and records. Record columns are field paths into the record, set through reflection.
//
// The per-line work is kept small because whole configurations are parsed on every push: column
// definitions, record creators and field paths are resolved once per table, and a line is split
// into views of the sent text.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "com/cfgs/convert.h"
#include "com/cfgs/registry.h"
#include "com/cfgs/store.h"
#include "com/log/log.h"
#include "com/util/tool.h"
#include "pb/msg_config.pb.h"
#include "pb/registry.h"

namespace com::cfgs {

namespace {

namespace gp = google::protobuf;

// Appending list elements for a numeric path part stops here: a larger index is a typing error in
// the table, not a list anyone means to fill.
constexpr uint64_t kMaxListIndex = 1 << 16;

// Length of the white-space character that starts at s[0] (Unicode's white space), 0 if none.
size_t spaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s[0]);
  if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
  if (b < 0xC2) return 0;
  auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  if (b == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (b == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (b == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (b == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (b == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends s, 0 if none.
size_t spaceAtBack(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (spaceAtFront(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
}

// Fields of a trimmed line, split at runs of spaces and tabs.
void splitFields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  line = trimSpace(line);
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && com::util::SplitRule(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !com::util::SplitRule(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
}

std::vector<std::string_view> splitAt(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    size_t at = s.find(sep, from);
    parts.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

// A field's name as tables write it: first letter capital, "_x" becomes "X" (inner_param is
// InnerParam); the catalogue's configuration records are written this way already.
std::string upperCamel(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool up = true;
  for (char c : name) {
    if (c == '_') {
      up = true;
      continue;
    }
    if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
    up = false;
  }
  return out;
}

const gp::FieldDescriptor* fieldByName(const gp::Descriptor* d, std::string_view name) {
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    if (upperCamel(f->name()) == name) return f;
  }
  return nullptr;
}

// A field path resolved against one record type: the moves from the record to the message that
// holds the target field, then the target (a scalar field, set, or a list of scalars, appended).
struct Path {
  enum class Op : uint8_t { Sub, Index, Last };
  struct Step {
    Op op;
    const gp::FieldDescriptor* field;
    int index;
  };
  std::vector<Step> steps;
  const gp::FieldDescriptor* target = nullptr;  // nullptr: the path reaches nothing a cell can set
  // A number or bool field of the record itself is written in the wire format and merged into the
  // record once per line: much cheaper than a reflection call per cell, with the same result
  // (a later value of a field wins, list values append in order).
  bool wire = false;
  char tag[5];
  uint8_t tagLen = 0;
};

Path compilePath(const gp::Descriptor* d, const std::vector<std::string>& parts) {
  Path p;
  enum class At { Message, List, Scalar } at = At::Message;
  const gp::Descriptor* msg = d;
  const gp::FieldDescriptor* field = nullptr;  // the list or scalar reached
  for (const std::string& part : parts) {
    if (at == At::Scalar) return {};
    if (at == At::List) {
      if (field->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE || field->is_map()) return {};
      uint64_t n = 0;
      if (ParseUint64(part, n, kMaxListIndex) == NumResult::Ok) {
        p.steps.push_back({Path::Op::Index, field, static_cast<int>(n)});
        msg = field->message_type();
        at = At::Message;
        continue;
      }
      // A name after a list: that field of the list's last element.
      p.steps.push_back({Path::Op::Last, field, 0});
      msg = field->message_type();
      at = At::Message;
    }
    const gp::FieldDescriptor* f = fieldByName(msg, part);
    if (f == nullptr || f->is_map()) return {};
    field = f;
    if (f->is_repeated()) {
      at = At::List;
    } else if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      p.steps.push_back({Path::Op::Sub, f, 0});
      msg = f->message_type();
      at = At::Message;
    } else {
      at = At::Scalar;
    }
  }
  bool scalar = field != nullptr && field->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE &&
                field->type() != gp::FieldDescriptor::TYPE_BYTES;
  if ((at == At::Scalar || at == At::List) && scalar) p.target = field;
  if (p.target != nullptr && p.steps.empty() && p.target->cpp_type() != gp::FieldDescriptor::CPPTYPE_STRING) {
    // Strings stay with reflection: the wire parser would check their UTF-8, the table does not.
    uint32_t wt = 0;  // varint
    switch (p.target->type()) {
      case gp::FieldDescriptor::TYPE_FIXED32:
      case gp::FieldDescriptor::TYPE_SFIXED32:
      case gp::FieldDescriptor::TYPE_FLOAT:
        wt = 5;
        break;
      case gp::FieldDescriptor::TYPE_FIXED64:
      case gp::FieldDescriptor::TYPE_SFIXED64:
      case gp::FieldDescriptor::TYPE_DOUBLE:
        wt = 1;
        break;
      default:
        break;
    }
    uint32_t t = (static_cast<uint32_t>(p.target->number()) << 3) | wt;
    while (t >= 0x80) {
      p.tag[p.tagLen++] = static_cast<char>(t | 0x80);
      t >>= 7;
    }
    p.tag[p.tagLen++] = static_cast<char>(t);
    p.wire = true;
  }
  return p;
}

// A cell converted for its target field, before anything in the record is touched.
struct Cell {
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string_view s;
};

bool convertCell(const gp::FieldDescriptor* f, std::string_view text, Cell& c) {
  switch (f->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_BOOL: {
      auto v = ParseBool(text);
      if (!v) return false;
      c.b = *v;
      return true;
    }
    case gp::FieldDescriptor::CPPTYPE_INT32:
    case gp::FieldDescriptor::CPPTYPE_ENUM:
    case gp::FieldDescriptor::CPPTYPE_INT64:
      return ParseInt64(text, c.i) == NumResult::Ok;
    case gp::FieldDescriptor::CPPTYPE_UINT32:
      return ParseUint64(text, c.u, UINT32_MAX) == NumResult::Ok;
    case gp::FieldDescriptor::CPPTYPE_UINT64:
      return ParseUint64(text, c.u) == NumResult::Ok;
    case gp::FieldDescriptor::CPPTYPE_FLOAT:
    case gp::FieldDescriptor::CPPTYPE_DOUBLE:
      return ParseFloat64(text, c.d) == NumResult::Ok;
    case gp::FieldDescriptor::CPPTYPE_STRING:
      c.s = text;
      return true;
    default:
      return false;
  }
}

void setCell(gp::Message* m, const gp::Reflection* r, const gp::FieldDescriptor* f, const Cell& c) {
  bool add = f->is_repeated();
  // 32-bit signed fields keep the low 32 bits of the number.
  auto low32 = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); };
  switch (f->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_BOOL:
      add ? r->AddBool(m, f, c.b) : r->SetBool(m, f, c.b);
      break;
    case gp::FieldDescriptor::CPPTYPE_INT32:
      add ? r->AddInt32(m, f, low32(c.i)) : r->SetInt32(m, f, low32(c.i));
      break;
    case gp::FieldDescriptor::CPPTYPE_ENUM:
      add ? r->AddEnumValue(m, f, low32(c.i)) : r->SetEnumValue(m, f, low32(c.i));
      break;
    case gp::FieldDescriptor::CPPTYPE_INT64:
      add ? r->AddInt64(m, f, c.i) : r->SetInt64(m, f, c.i);
      break;
    case gp::FieldDescriptor::CPPTYPE_UINT32:
      add ? r->AddUInt32(m, f, static_cast<uint32_t>(c.u)) : r->SetUInt32(m, f, static_cast<uint32_t>(c.u));
      break;
    case gp::FieldDescriptor::CPPTYPE_UINT64:
      add ? r->AddUInt64(m, f, c.u) : r->SetUInt64(m, f, c.u);
      break;
    case gp::FieldDescriptor::CPPTYPE_FLOAT:
      add ? r->AddFloat(m, f, NarrowFloat(c.d)) : r->SetFloat(m, f, NarrowFloat(c.d));
      break;
    case gp::FieldDescriptor::CPPTYPE_DOUBLE:
      add ? r->AddDouble(m, f, c.d) : r->SetDouble(m, f, c.d);
      break;
    case gp::FieldDescriptor::CPPTYPE_STRING:
      add ? r->AddString(m, f, std::string(c.s)) : r->SetString(m, f, std::string(c.s));
      break;
    default:
      break;
  }
}

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

template <class T>
void putFixed(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));  // the wire format is little-endian, like this machine
  out.append(b, sizeof(T));
}

// Appends the cell as one wire-format field of p.target; false when it does not convert.
bool wireCell(const Path& p, std::string_view text, std::string& out) {
  Cell c;
  if (!convertCell(p.target, text, c)) return false;
  out.append(p.tag, p.tagLen);
  auto low32 = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); };
  switch (p.target->type()) {
    case gp::FieldDescriptor::TYPE_BOOL:
      out.push_back(c.b ? 1 : 0);
      break;
    case gp::FieldDescriptor::TYPE_INT32:
    case gp::FieldDescriptor::TYPE_ENUM:
      putVarint(out, static_cast<uint64_t>(static_cast<int64_t>(low32(c.i))));
      break;
    case gp::FieldDescriptor::TYPE_SINT32: {
      int32_t v = low32(c.i);
      putVarint(out, (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
      break;
    }
    case gp::FieldDescriptor::TYPE_SFIXED32:
      putFixed(out, low32(c.i));
      break;
    case gp::FieldDescriptor::TYPE_INT64:
      putVarint(out, static_cast<uint64_t>(c.i));
      break;
    case gp::FieldDescriptor::TYPE_SINT64:
      putVarint(out, (static_cast<uint64_t>(c.i) << 1) ^ static_cast<uint64_t>(c.i >> 63));
      break;
    case gp::FieldDescriptor::TYPE_SFIXED64:
      putFixed(out, c.i);
      break;
    case gp::FieldDescriptor::TYPE_UINT32:
    case gp::FieldDescriptor::TYPE_UINT64:
      putVarint(out, c.u);
      break;
    case gp::FieldDescriptor::TYPE_FIXED32:
      putFixed(out, static_cast<uint32_t>(c.u));
      break;
    case gp::FieldDescriptor::TYPE_FIXED64:
      putFixed(out, c.u);
      break;
    case gp::FieldDescriptor::TYPE_FLOAT:
      putFixed(out, NarrowFloat(c.d));
      break;
    case gp::FieldDescriptor::TYPE_DOUBLE:
      putFixed(out, c.d);
      break;
    default:
      break;
  }
  return true;
}

// `r` is rec's reflection; sub-messages on the way ask their own.
void applyPath(gp::Message* rec, const gp::Reflection* r, const Path& p, std::string_view text) {
  Cell c;
  if (!convertCell(p.target, text, c)) return;  // the field keeps its value
  gp::Message* m = rec;
  for (const Path::Step& s : p.steps) {
    if (m != rec) r = m->GetReflection();
    switch (s.op) {
      case Path::Op::Sub:
        m = r->MutableMessage(m, s.field);
        break;
      case Path::Op::Index:
        while (r->FieldSize(*m, s.field) <= s.index) r->AddMessage(m, s.field);
        m = r->MutableRepeatedMessage(m, s.field, s.index);
        break;
      case Path::Op::Last:
        if (r->FieldSize(*m, s.field) == 0) r->AddMessage(m, s.field);
        m = r->MutableRepeatedMessage(m, s.field, r->FieldSize(*m, s.field) - 1);
        break;
    }
  }
  if (m != rec) r = m->GetReflection();
  setCell(m, r, p.target, c);
}

enum class Kind : uint8_t { Skip, Int, Bool, Float, String, Record };

struct Column {
  std::string title;  // the definition as written, for messages
  std::string name;
  std::string vtype;
  Kind kind = Kind::Skip;

  // Record columns.
  std::vector<std::string> parts;
  const SCreateFunc* creator = nullptr;
  const gp::Descriptor* pathFor = nullptr;  // the record type `path` was resolved for
  Path path;
  bool warned = false;

  // ".key" here: the field positions, or why there are none.
  bool keyChecked = false;
  std::vector<size_t> keyPos;
  std::string keyErr;

  // ".multi" here: the list field, resolved per record type.
  const gp::Descriptor* multiFor = nullptr;
  const gp::FieldDescriptor* multiField = nullptr;
};

Kind kindOf(std::string_view vtype) {
  if (vtype.empty()) return Kind::Skip;
  if (vtype == "int") return Kind::Int;
  if (vtype == "bool") return Kind::Bool;
  if (vtype == "float") return Kind::Float;
  if (vtype == "string") return Kind::String;
  return Kind::Record;
}

// Reads the ".key" positions once; an element that is not a decimal number is kept as the error.
void checkKey(Column& c) {
  if (c.keyChecked) return;
  c.keyChecked = true;
  for (std::string_view e : splitAt(c.vtype, ',')) {
    int64_t pos = 0;
    if (ParseInt64(e, pos) != NumResult::Ok) {
      c.keyErr = fmt::format("element \"{}\" is not a decimal field position", e);
      c.keyPos.clear();
      return;
    }
    if (pos < 0) {
      c.keyErr = fmt::format("position {} is negative", pos);
      c.keyPos.clear();
      return;
    }
    c.keyPos.push_back(static_cast<size_t>(pos));
  }
}

const gp::FieldDescriptor* multiList(Column& c, const gp::Descriptor* d) {
  if (c.multiFor != d) {
    c.multiFor = d;
    const gp::FieldDescriptor* f = fieldByName(d, c.vtype);
    bool list = f != nullptr && f->is_repeated() && !f->is_map() &&
                f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE;
    c.multiField = list ? f : nullptr;
  }
  return c.multiField;
}

}  // namespace

Err ParseTable(const pb::MsgTableCfg& cfg, SConfigStore& out) {
  const std::string& tableName = cfg.filename();
  ConfTable table{tableName, RowMap(out.pool())};

  std::vector<std::string_view> fields;
  splitFields(cfg.title(), fields);
  const gp::Message* prototype = nullptr;
  const gp::Descriptor* protoDesc = nullptr;
  const gp::Reflection* protoRefl = nullptr;
  bool typed = false;
  if (fields.empty()) {
    com::log::Warnf("table {} has an empty title: its rows have no columns", tableName);
  } else if (fields[0] != "^") {
    typed = true;
    std::string_view head = fields[0];
    if (head.starts_with('^')) head.remove_prefix(1);
    std::string fullName = fmt::format("pb.{}", head);
    if (const gp::Descriptor* d = pb::FindMessage(fullName)) {
      prototype = gp::MessageFactory::generated_factory()->GetPrototype(d);
      protoDesc = d;
      protoRefl = prototype->GetReflection();
    } else {
      com::log::Errorf("table {} names the record type {}, which the schema does not have: its records are left out",
                       tableName, fullName);
    }
  }

  std::vector<Column> cols;
  for (size_t i = 1; i < fields.size(); ++i) {
    Column c;
    c.title = std::string(fields[i]);
    auto parts = splitAt(fields[i], ':');
    if (parts.size() == 2) {
      c.name = std::string(parts[0]);
      c.vtype = std::string(parts[1]);
    }
    if (typed && !c.name.starts_with('.')) c.name.clear();
    c.kind = kindOf(c.vtype);
    if (c.kind == Kind::Record) {
      for (std::string_view part : splitAt(c.vtype, '.')) c.parts.emplace_back(part);
      if (HasSCreate()) c.creator = getSCreate(tableName, c.name);
    }
    cols.push_back(std::move(c));
  }

  gp::Arena* arena = out.arena();
  std::string pending;
  table.rows.reserve(static_cast<size_t>(cfg.lines_size()));
  for (int li = 0; li < cfg.lines_size(); ++li) {
    std::string_view line = cfg.lines(li);
    if (line.starts_with('#')) line.remove_prefix(1);
    splitFields(line, fields);
    if (fields.empty()) continue;  // a blank line has no key
    const size_t n = fields.size();

    std::pmr::string key(out.pool());
    bool keyed = false;
    Column* multi = nullptr;
    if (cols.size() > n) {
      // The definition just past the line's last field may say how to key or merge the line.
      Column& special = cols[n];
      if (special.name == ".key") {
        checkKey(special);
        if (!special.keyErr.empty()) {
          return fmt::format("Parser Configs Key Error: table {} column \"{}\": {}", tableName, special.title,
                             special.keyErr);
        }
        for (size_t k = 0; k < special.keyPos.size(); ++k) {
          size_t pos = special.keyPos[k];
          if (pos >= n) {
            return fmt::format(
                "Parser Configs Key Error: table {} column \"{}\": position {} is past the {} fields of data line {}",
                tableName, special.title, pos, n, li + 1);
          }
          if (k > 0) key.push_back(',');
          key.append(fields[pos]);
        }
        keyed = true;
      } else if (special.name == ".multi" && !special.vtype.empty()) {
        multi = &special;
      }
    }
    if (!keyed) key.assign(fields[0]);

    auto [it, fresh] = table.rows.try_emplace(std::move(key));
    Row& row = it->second;
    if (!fresh && multi == nullptr) row.Clear();  // a later line replaces the row

    bool firstRecord = true;
    struct {
      gp::Message* rec;
      const gp::Descriptor* desc;
      const gp::Reflection* refl;
    } known{nullptr, nullptr, nullptr};
    gp::Message* pendingRec = nullptr;  // the record `pending` holds wire-format fields for
    pending.clear();
    auto flush = [&] {
      if (pendingRec != nullptr && !pending.empty()) pendingRec->MergeFromString(pending);
      pending.clear();
      pendingRec = nullptr;
    };
    const size_t m = std::min(n, cols.size());
    for (size_t i = 0; i < m; ++i) {
      Column& c = cols[i];
      std::string_view cell = fields[i];
      switch (c.kind) {
        case Kind::Skip:
          break;
        case Kind::Int: {
          int64_t v = 0;
          ParseInt64(cell, v);  // not a number: 0; too large: the nearest limit
          row.Put(c.name) = v;
          break;
        }
        case Kind::Bool:
          row.Put(c.name) = ParseBool(cell).value_or(false);
          break;
        case Kind::Float: {
          float v = 0;
          ParseFloat32(cell, v);
          row.Put(c.name) = v;
          break;
        }
        case Kind::String:
          row.Put(c.name) = std::string(cell);
          break;
        case Kind::Record: {
          gp::Message* rec = nullptr;
          if (Value* v = row.Mutable(c.name)) {
            if (auto* p = std::get_if<const gp::Message*>(v)) rec = const_cast<gp::Message*>(*p);  // ours, unpublished
          }
          if (rec == nullptr) {
            if (c.creator != nullptr) {
              if (auto made = (*c.creator)()) {
                rec = made.release();
                arena->Own(rec);
              }
            } else if (prototype != nullptr) {
              rec = prototype->New(arena);
              known = {rec, protoDesc, protoRefl};
            }
            if (rec == nullptr) break;  // no record type for this column: skipped
            row.Put(c.name) = static_cast<const gp::Message*>(rec);
          }
          // Asking a message for its type costs more than setting a field, so once per record.
          if (known.rec != rec) known = {rec, rec->GetDescriptor(), rec->GetReflection()};
          if (multi != nullptr && firstRecord) {
            if (const gp::FieldDescriptor* list = multiList(*multi, known.desc)) known.refl->AddMessage(rec, list);
          }
          firstRecord = false;
          if (c.pathFor != known.desc) {
            c.pathFor = known.desc;
            c.path = compilePath(c.pathFor, c.parts);
            if (c.path.target == nullptr && !c.warned) {
              c.warned = true;
              com::log::Warnf("table {} column \"{}\": {} has no field {} that a cell can set", tableName, c.title,
                              c.pathFor->full_name(), c.vtype);
            }
          }
          if (c.path.wire) {
            if (pendingRec != rec) {
              flush();
              pendingRec = rec;
            }
            wireCell(c.path, cell, pending);
          } else if (c.path.target != nullptr) {
            applyPath(rec, known.refl, c.path, cell);
          }
          break;
        }
      }
    }
    flush();
  }
  out.conf_tables.insert_or_assign(tableName, std::move(table));
  return std::nullopt;
}

Err ParserTxt(const pb::MsgOriginalCfgs& source, SConfigStore& out) {
  for (const auto& t : source.tablecfgs()) {
    if (auto err = ParseTable(t, out)) return err;
  }
  return std::nullopt;
}

}  // namespace com::cfgs
