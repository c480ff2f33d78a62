// Text tables: the title names the record type and the columns; each line becomes a row of
// scalars and records. Record columns are field paths into the record, set through reflection.
//
// The per-line work is kept small because whole configurations are parsed on every push: column
// definitions, record creators and field paths are resolved once per table, and a line is split
// into views of the sent text.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "com/cfgs/convert.h"
#include "com/cfgs/field_separator.h"
#include "com/cfgs/registry.h"
#include "com/cfgs/store.h"
#include "com/log/log.h"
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
  if (b == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (b == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (b == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends s, 0 if none.
size_t spaceAtBack(std::string_view s) {
  if (s.empty()) return 0;
  auto last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return last == ' ' || (last >= '\t' && last <= '\r') ? 1 : 0;  // many-byte ones end >= 0x80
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

// Bit i set when s[i] separates fields (IsFieldSeparator: a space or a tab), for the 16 bytes
// at s.
uint64_t separators16(const char* s) {
#if defined(__SSE2__)
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
  return static_cast<uint16_t>(_mm_movemask_epi8(hit));
#else
  uint64_t mask = 0;
  for (int k = 0; k < 16; ++k) {
    if (IsFieldSeparator(static_cast<unsigned char>(s[k]))) mask |= uint64_t{1} << k;
  }
  return mask;
#endif
}

// The separator mask of the k <= 64 bytes at s + at, where s holds len bytes; bits from k on are
// set, as if separators followed. Reads only within s.
uint64_t separators(const char* s, size_t len, size_t at, size_t k) {
  uint64_t mask = k < 64 ? ~uint64_t{0} << k : 0;
  size_t off = 0;
  for (; off + 16 <= k; off += 16) mask |= separators16(s + at + off) << off;
  if (size_t rest = k - off) {
    uint64_t tail;
    if (len >= 16) {
      tail = separators16(s + at + k - 16) >> (16 - rest);  // the last 16 bytes of the text
    } else {
      char buf[16];
      std::memcpy(buf, s + at + off, rest);
      tail = separators16(buf) & ((uint64_t{1} << rest) - 1);
    }
    mask |= tail << off;
  }
  return mask;
}

// The fields of one line: the first n entries of buf, which only grows.
struct Fields {
  std::vector<std::string_view> buf;
  size_t n = 0;

  size_t size() const { return n; }
  bool empty() const { return n == 0; }
  std::string_view operator[](size_t i) const { return buf[i]; }
};

// Fields of a trimmed line, split at runs of spaces and tabs. The line is read 64 bytes at a time
// as a mask of separators; fields begin and end where the mask changes.
void splitFields(std::string_view line, Fields& out) {
  line = trimSpace(line);
  const char* const s = line.data();
  const size_t len = line.size();
  if (out.buf.size() < len / 2 + 1) out.buf.resize(len / 2 + 1);  // fields are one byte apart at least
  std::string_view* w = out.buf.data();
  bool inField = false;
  size_t start = 0;
  for (size_t at = 0; at < len; at += 64) {
    uint64_t sep = separators(s, len, at, std::min<size_t>(64, len - at));
    uint64_t before = (sep << 1) | (inField ? 0 : 1);  // whether the byte before each one separates
    for (uint64_t change = sep ^ before; change != 0; change &= change - 1) {
      size_t b = at + static_cast<size_t>(__builtin_ctzll(change));
      if (inField) {
        *w++ = std::string_view(s + start, b - start);
      } else {
        start = b;
      }
      inField = !inField;
    }
  }
  if (inField) *w++ = std::string_view(s + start, len - start);
  out.n = static_cast<size_t>(w - out.buf.data());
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

// How a cell is read and written as one wire-format field, fixed by the field's type and number.
struct WireField {
  enum class Op : uint8_t {
    Bool,
    Int32,
    SInt32,
    SFixed32,
    Int64,
    SInt64,
    SFixed64,
    UInt32,
    Fixed32,
    UInt64,
    Fixed64,
    Float,
    Double
  };
  Op op = Op::Bool;
  uint8_t tagLen = 0;  // 0: nothing is written
  char tag[8] = {};    // up to 5 bytes used; written as one 8-byte word
};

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
  WireField enc;  // when `wire`
};

// The most one wire-format field of a cell takes: a tag of up to 5 bytes and a 10-byte varint.
constexpr size_t kMaxWireCell = 16;

// How the number or bool field `f` is written in the wire format: its operation and its tag. False
// for the types that stay with reflection.
bool wireFieldFor(const gp::FieldDescriptor* f, WireField& enc) {
  uint32_t wireType = 0;  // varint
  switch (f->type()) {
    case gp::FieldDescriptor::TYPE_BOOL:
      enc.op = WireField::Op::Bool;
      break;
    case gp::FieldDescriptor::TYPE_INT32:
    case gp::FieldDescriptor::TYPE_ENUM:
      enc.op = WireField::Op::Int32;
      break;
    case gp::FieldDescriptor::TYPE_SINT32:
      enc.op = WireField::Op::SInt32;
      break;
    case gp::FieldDescriptor::TYPE_SFIXED32:
      enc.op = WireField::Op::SFixed32;
      wireType = 5;
      break;
    case gp::FieldDescriptor::TYPE_INT64:
      enc.op = WireField::Op::Int64;
      break;
    case gp::FieldDescriptor::TYPE_SINT64:
      enc.op = WireField::Op::SInt64;
      break;
    case gp::FieldDescriptor::TYPE_SFIXED64:
      enc.op = WireField::Op::SFixed64;
      wireType = 1;
      break;
    case gp::FieldDescriptor::TYPE_UINT32:
      enc.op = WireField::Op::UInt32;
      break;
    case gp::FieldDescriptor::TYPE_FIXED32:
      enc.op = WireField::Op::Fixed32;
      wireType = 5;
      break;
    case gp::FieldDescriptor::TYPE_UINT64:
      enc.op = WireField::Op::UInt64;
      break;
    case gp::FieldDescriptor::TYPE_FIXED64:
      enc.op = WireField::Op::Fixed64;
      wireType = 1;
      break;
    case gp::FieldDescriptor::TYPE_FLOAT:
      enc.op = WireField::Op::Float;
      wireType = 5;
      break;
    case gp::FieldDescriptor::TYPE_DOUBLE:
      enc.op = WireField::Op::Double;
      wireType = 1;
      break;
    default:
      return false;  // no other scalar type is left once strings are out
  }
  uint32_t t = (static_cast<uint32_t>(f->number()) << 3) | wireType;
  while (t >= 0x80) {
    enc.tag[enc.tagLen++] = static_cast<char>(t | 0x80);
    t >>= 7;
  }
  enc.tag[enc.tagLen++] = static_cast<char>(t);
  return true;
}

// The field path `parts` (names, and list indexes after a list) resolved against the record type d.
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
    p.wire = wireFieldFor(p.target, p.enc);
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

char* putVarint(char* out, uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<char>(v);
  return out;
}

template <class T>
char* putFixed(char* out, T v) {
  std::memcpy(out, &v, sizeof(T));  // the wire format is little-endian, like this machine
  return out + sizeof(T);
}

// The most bytes the value of a wire-format field of this kind takes.
size_t wireBytes(WireField::Op op) {
  switch (op) {
    case WireField::Op::Bool:
      return 1;
    case WireField::Op::SFixed32:
    case WireField::Op::Fixed32:
    case WireField::Op::Float:
      return 4;
    case WireField::Op::SFixed64:
    case WireField::Op::Fixed64:
    case WireField::Op::Double:
      return 8;
    case WireField::Op::SInt32:
    case WireField::Op::UInt32:
      return 5;
    default:
      return 10;  // 64-bit varints, and int32 values written sign-extended
  }
}

// Writes the cell as the wire-format field `p` at `out` (room for kMaxWireCell bytes) and
// returns the end; returns `out` itself when the cell does not convert.
[[gnu::always_inline]] inline char* wireCell(const WireField& p, std::string_view text, char* out) {
  char* const at = out;
  std::memcpy(at, p.tag, sizeof p.tag);  // the bytes past the tag are overwritten or left past the end
  char* v = out + p.tagLen;
  // 32-bit signed fields keep the low 32 bits of the number.
  auto low32 = [](int64_t x) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(x))); };
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  switch (p.op) {
    case WireField::Op::Bool: {
      auto b = ParseBool(text);
      if (!b) return at;
      *v++ = *b ? 1 : 0;
      break;
    }
    case WireField::Op::Int32:
      if (ParseInt64(text, i) != NumResult::Ok) return at;
      v = putVarint(v, static_cast<uint64_t>(static_cast<int64_t>(low32(i))));
      break;
    case WireField::Op::SInt32: {
      if (ParseInt64(text, i) != NumResult::Ok) return at;
      int32_t x = low32(i);
      v = putVarint(v, (static_cast<uint32_t>(x) << 1) ^ static_cast<uint32_t>(x >> 31));
      break;
    }
    case WireField::Op::SFixed32:
      if (ParseInt64(text, i) != NumResult::Ok) return at;
      v = putFixed(v, low32(i));
      break;
    case WireField::Op::Int64:
      if (ParseInt64(text, i) != NumResult::Ok) return at;
      v = putVarint(v, static_cast<uint64_t>(i));
      break;
    case WireField::Op::SInt64:
      if (ParseInt64(text, i) != NumResult::Ok) return at;
      v = putVarint(v, (static_cast<uint64_t>(i) << 1) ^ static_cast<uint64_t>(i >> 63));
      break;
    case WireField::Op::SFixed64:
      if (ParseInt64(text, i) != NumResult::Ok) return at;
      v = putFixed(v, i);
      break;
    case WireField::Op::UInt32:
      if (ParseUint64(text, u, UINT32_MAX) != NumResult::Ok) return at;
      v = putVarint(v, u);
      break;
    case WireField::Op::Fixed32:
      if (ParseUint64(text, u, UINT32_MAX) != NumResult::Ok) return at;
      v = putFixed(v, static_cast<uint32_t>(u));
      break;
    case WireField::Op::UInt64:
      if (ParseUint64(text, u) != NumResult::Ok) return at;
      v = putVarint(v, u);
      break;
    case WireField::Op::Fixed64:
      if (ParseUint64(text, u) != NumResult::Ok) return at;
      v = putFixed(v, u);
      break;
    case WireField::Op::Float:
      if (ParseFloat64(text, d) != NumResult::Ok) return at;
      v = putFixed(v, NarrowFloat(d));
      break;
    case WireField::Op::Double:
      if (ParseFloat64(text, d) != NumResult::Ok) return at;
      v = putFixed(v, d);
      break;
  }
  return v;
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
  size_t slot = 0;  // the first column of the same name: columns of one name share a row's cell

  // Record columns.
  std::vector<std::string> parts;
  const RecordCreatorFunc* creator = nullptr;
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
    bool list =
        f != nullptr && f->is_repeated() && !f->is_map() && f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE;
    c.multiField = list ? f : nullptr;
  }
  return c.multiField;
}

}  // namespace

namespace {

// A list index in a column's path makes every line fill its list up to that index. A table whose
// indexes would build far more list elements than its lines hold values is refused: a few bytes of
// title must not turn into millions of records. The slack for small tables is the table's, not each
// line's: per line it would let every two-byte line build a thousand elements.
Err checkListIndexes(const std::string& tableName, const std::vector<Column>& cols, int lineCount) {
  uint64_t perLine = 0;
  uint64_t largest = 0;
  const Column* worst = nullptr;
  for (const Column& c : cols) {
    uint64_t most = 0;
    bool any = false;
    for (const std::string& part : c.parts) {
      uint64_t n = 0;
      if (ParseUint64(part, n, kMaxListIndex) == NumResult::Ok) {
        most = std::max(most, n);
        any = true;
      }
    }
    if (!any) continue;
    perLine += most + 1;
    if (worst == nullptr || most > largest) {
      largest = most;
      worst = &c;
    }
  }
  constexpr uint64_t kElementsPerValue = 64;
  constexpr uint64_t kSlack = 1024;
  const uint64_t lines = static_cast<uint64_t>(std::max(lineCount, 1));
  const uint64_t allowed = kElementsPerValue * cols.size() * lines + kSlack;
  if (perLine * lines <= allowed) return std::nullopt;
  std::string msg = fmt::format(
      "table {} column {}: list index {} would build {} list elements in {} lines from {} values a line (at most {}); "
      "configuration rejected, the current one stays",
      tableName, worst->title, largest, perLine * lines, lines, cols.size(), allowed);
  com::log::Errorf("{}", msg);
  return msg;
}

// The record type a table's title names in its first field ("Name" or "^Name"; "^" alone names
// none). `prototype` is null when the title names none or the schema does not have it.
struct RecordType {
  bool named = false;
  const gp::Message* prototype = nullptr;
  const gp::Descriptor* desc = nullptr;
  const gp::Reflection* refl = nullptr;
};

RecordType readRecordType(const std::string& tableName, const Fields& title) {
  RecordType type;
  if (title.empty()) {
    com::log::Warnf("table {} has an empty title: its rows have no columns", tableName);
    return type;
  }
  if (title[0] == "^") return type;
  type.named = true;
  std::string_view head = title[0];
  if (head.starts_with('^')) head.remove_prefix(1);
  std::string fullName = fmt::format("pb.{}", head);
  if (const gp::Descriptor* d = pb::FindMessage(fullName)) {
    type.prototype = gp::MessageFactory::generated_factory()->GetPrototype(d);
    type.desc = d;
    type.refl = type.prototype->GetReflection();
  } else {
    com::log::Errorf("table {} names the record type {}, which the schema does not have: its records are left out",
                     tableName, fullName);
  }
  return type;
}

// The column definitions ("name:type") that follow the record type in the title. In a table that
// names a record type, only names starting with '.' are kept as row names; the others are cleared.
std::vector<Column> readColumns(const std::string& tableName, const Fields& title, bool typed) {
  std::vector<Column> cols;
  for (size_t i = 1; i < title.size(); ++i) {
    Column c;
    c.title = std::string(title[i]);
    auto parts = splitAt(title[i], ':');
    if (parts.size() == 2) {
      c.name = std::string(parts[0]);
      c.vtype = std::string(parts[1]);
    }
    if (typed && !c.name.starts_with('.')) c.name.clear();
    c.kind = kindOf(c.vtype);
    if (c.kind == Kind::Record) {
      for (std::string_view part : splitAt(c.vtype, '.')) c.parts.emplace_back(part);
      if (HasRecordCreator()) c.creator = getRecordCreator(tableName, c.name);
    }
    c.slot = cols.size();
    for (const Column& before : cols) {
      if (before.name == c.name) {
        c.slot = before.slot;
        break;
      }
    }
    cols.push_back(std::move(c));
  }
  return cols;
}

// The short way: in a table with a record type and no record creators, a line that reaches only
// columns that are skipped or set a number or bool field of the record itself (and is not
// merged by ".multi") makes a row of one new record, and all its cells go in the wire format.
struct WirePlan {
  std::vector<WireField> cols;  // cols[i]: column i's field for such lines, no tag for a skipped column
  size_t firstField = 0;        // the first column that sets a field; the column count when none does
  size_t maxBytes = 8;          // the most a line writes: each cell's most, and one 8-byte tag word past the last
};

WirePlan planWireColumns(std::vector<Column>& cols, const RecordType& type) {
  WirePlan plan;
  plan.firstField = cols.size();
  if (type.prototype != nullptr) {
    for (Column& c : cols) {
      if (c.kind == Kind::Record && c.creator == nullptr && c.name.empty()) {
        if (c.pathFor != type.desc) {
          c.pathFor = type.desc;
          c.path = compilePath(type.desc, c.parts);
        }
        if (!c.path.wire) break;
        if (plan.firstField == cols.size()) plan.firstField = plan.cols.size();
        plan.cols.push_back(c.path.enc);
      } else if (c.kind == Kind::Skip) {
        plan.cols.emplace_back();
      } else {
        break;
      }
    }
  }
  for (const WireField& w : plan.cols) plan.maxBytes += w.tagLen + wireBytes(w.op);
  return plan;
}

// Merges the wire-format fields written into buf up to `end` into `rec`, then gives buf back its
// full size `cap` for the next writes (shrinking and growing again keeps its memory).
void mergeWritten(gp::Message* rec, std::string& buf, const char* end, size_t cap) {
  buf.resize(static_cast<size_t>(end - buf.data()));
  rec->MergeFromString(buf);
  buf.resize(cap);
}

// Wire-format fields waiting to be merged into one record, written in place: cells of one record
// that follow each other are merged in one call.
class PendingFields {
 public:
  explicit PendingFields(size_t cap) : cap_(cap), buf_(cap, '\0'), end_(buf_.data()) {}

  void Add(gp::Message* rec, const WireField& field, std::string_view cell) {
    if (rec_ != rec) {
      Flush();
      rec_ = rec;
    }
    end_ = wireCell(field, cell, end_);
  }

  void Flush() {
    if (rec_ != nullptr && end_ != buf_.data()) mergeWritten(rec_, buf_, end_, cap_);
    end_ = buf_.data();
    rec_ = nullptr;
  }

 private:
  const size_t cap_;
  std::string buf_;
  char* end_;
  gp::Message* rec_ = nullptr;
};

// The key of a line is most often its first field: its index slot is asked for a few lines ahead,
// so that memory is on its way while these lines are parsed.
class KeyPrefetch {
 public:
  // A line's first field and its hash.
  struct Guess {
    std::string_view key;
    size_t hash = 0;
  };

  KeyPrefetch(const pb::MsgTableCfg& cfg, const RowMap& rows) : cfg_(cfg), rows_(rows) {
    for (int k = 0; k < kAhead; ++k) ahead_[k] = guessAt(k);
  }

  // The guess for line `li`, and the slot of line li + kAhead asked for. Lines are taken in order.
  Guess Take(int li) {
    const Guess guess = ahead_[li % kAhead];
    ahead_[li % kAhead] = guessAt(li + kAhead);
    return guess;
  }

  // The hash of `key`: the guess's when the key is the very text guessed, the line's first field.
  static size_t HashOf(std::string_view key, const Guess& guess) {
    return key.data() == guess.key.data() && key.size() == guess.key.size() ? guess.hash : RowMap::Hash(key);
  }

 private:
  static constexpr int kAhead = 4;  // lines; a power of two

  Guess guessAt(int at) const {
    Guess g;
    if (at >= cfg_.lines_size()) return g;
    // Only a guess: a line that starts with other white space is guessed wrong and hashed again.
    std::string_view next = cfg_.lines(at);
    if (next.starts_with('#')) next.remove_prefix(1);
    while (!next.empty() && IsFieldSeparator(static_cast<unsigned char>(next[0]))) next.remove_prefix(1);
    size_t end = 0;
    if (uint64_t sep = next.size() >= 16 ? separators16(next.data()) : 0) {
      end = static_cast<size_t>(__builtin_ctzll(sep));
    } else {
      while (end < next.size() && !IsFieldSeparator(static_cast<unsigned char>(next[end]))) ++end;
    }
    g.key = next.substr(0, end);
    g.hash = RowMap::Hash(g.key);
    rows_.prefetch(g.hash);
    return g;
  }

  const pb::MsgTableCfg& cfg_;
  const RowMap& rows_;
  Guess ahead_[kAhead];
};

// A record in hand with its type and reflection: asking a message for its type costs more than
// setting a field, so it is asked once per record.
struct KnownRecord {
  gp::Message* rec = nullptr;
  const gp::Descriptor* desc = nullptr;
  const gp::Reflection* refl = nullptr;
};

// Parses one table's lines into rows, after its title has been read into columns.
class TableParser {
 public:
  TableParser(const pb::MsgTableCfg& cfg, ConfigStore& out, const RecordType& type, std::vector<Column> cols)
      : cfg_(cfg),
        tableName_(cfg.filename()),
        table_{tableName_, RowMap(out.pool())},
        type_(type),
        cols_(std::move(cols)),
        wire_(planWireColumns(cols_, type_)),
        wireBuf_(wire_.maxBytes, '\0'),
        slotRec_(cols_.size(), nullptr),
        slotLine_(cols_.size(), -1),
        pending_(cols_.size() * kMaxWireCell),
        arena_(out.arena()) {}

  // Parses every line into the table (Take); returns the first line's error.
  Err ParseLines(Fields& fields) {
    table_.rows.reserve(static_cast<size_t>(cfg_.lines_size()));
    KeyPrefetch prefetch(cfg_, table_.rows);
    for (int li = 0; li < cfg_.lines_size(); ++li) {
      const KeyPrefetch::Guess guess = prefetch.Take(li);
      std::string_view line = cfg_.lines(li);
      if (line.starts_with('#')) line.remove_prefix(1);
      splitFields(line, fields);
      if (fields.empty()) continue;  // a blank line has no key
      std::string_view key = fields[0];
      Column* multi = nullptr;
      if (auto err = readLineKey(fields, li, key, multi)) return err;
      const size_t keyHash = KeyPrefetch::HashOf(key, guess);
      const size_t m = std::min(fields.size(), cols_.size());
      if (multi == nullptr && m <= wire_.cols.size()) {
        putWireRow(key, keyHash, fields, m);
      } else {
        putRow(key, keyHash, fields, m, li, multi);
      }
    }
    return std::nullopt;
  }

  ConfTable Take() { return std::move(table_); }

 private:
  // The definition just past the line's last field may say how to key or merge the line: ".key"
  // keys it by the fields at its positions joined with ',', ".multi" merges it into the row the
  // key already has (`multi` is then that column).
  Err readLineKey(const Fields& fields, int li, std::string_view& key, Column*& multi) {
    const size_t n = fields.size();
    if (cols_.size() <= n) return std::nullopt;
    Column& special = cols_[n];
    if (special.name == ".key") {
      checkKey(special);
      if (!special.keyErr.empty()) {
        return fmt::format("Parser Configs Key Error: table {} column \"{}\": {}", tableName_, special.title,
                           special.keyErr);
      }
      keyBuf_.clear();
      for (size_t k = 0; k < special.keyPos.size(); ++k) {
        size_t pos = special.keyPos[k];
        if (pos >= n) {
          return fmt::format(
              "Parser Configs Key Error: table {} column \"{}\": position {} is past the {} fields of data line {}",
              tableName_, special.title, pos, n, li + 1);
        }
        if (k > 0) keyBuf_.push_back(',');
        keyBuf_.append(fields[pos]);
      }
      key = keyBuf_;
    } else if (special.name == ".multi" && !special.vtype.empty()) {
      multi = &special;
    }
    return std::nullopt;
  }

  // The short way (see WirePlan) for a line of its first m fields.
  void putWireRow(std::string_view key, size_t keyHash, const Fields& fields, size_t m) {
    Row& row = *table_.rows.try_emplace(key, keyHash).first;
    row.Clear();  // a later line replaces the row
    if (m <= wire_.firstField) return;
    gp::Message* rec = type_.prototype->New(arena_);
    row.Put({}) = static_cast<const gp::Message*>(rec);
    char* const begin = wireBuf_.data();
    char* end = begin;
    for (size_t i = wire_.firstField; i < m; ++i) {
      if (wire_.cols[i].tagLen != 0) end = wireCell(wire_.cols[i], fields[i], end);
    }
    if (end != begin) mergeWritten(rec, wireBuf_, end, wire_.maxBytes);
  }

  // Any other line: each of its first m fields goes into the row by its column's kind.
  void putRow(std::string_view key, size_t keyHash, const Fields& fields, size_t m, int li, Column* multi) {
    auto [rowAt, fresh] = table_.rows.try_emplace(key, keyHash);
    Row& row = *rowAt;
    if (!fresh && multi == nullptr) row.Clear();  // a later line replaces the row

    bool firstRecord = true;
    KnownRecord known;
    for (size_t i = 0; i < m; ++i) {
      Column& c = cols_[i];
      std::string_view cell = fields[i];
      switch (c.kind) {
        case Kind::Skip:
          break;
        case Kind::Int: {
          int64_t v = 0;
          ParseInt64(cell, v);  // not a number: 0; too large: the nearest limit
          row.Put(c.name) = v;
          slotLine_[c.slot] = -1;
          break;
        }
        case Kind::Bool:
          row.Put(c.name) = ParseBool(cell).value_or(false);
          slotLine_[c.slot] = -1;
          break;
        case Kind::Float: {
          float v = 0;
          ParseFloat32(cell, v);
          row.Put(c.name) = v;
          slotLine_[c.slot] = -1;
          break;
        }
        case Kind::String:
          row.Put(c.name) = std::string(cell);
          slotLine_[c.slot] = -1;
          break;
        case Kind::Record: {
          gp::Message* rec = recordFor(row, c, li, known);
          if (rec == nullptr) break;  // no record type for this column: skipped
          if (known.rec != rec) known = {rec, rec->GetDescriptor(), rec->GetReflection()};
          if (multi != nullptr && firstRecord) {
            if (const gp::FieldDescriptor* list = multiList(*multi, known.desc)) known.refl->AddMessage(rec, list);
          }
          firstRecord = false;
          setRecordCell(c, known, cell);
          break;
        }
      }
    }
    pending_.Flush();
  }

  // The record that column c's name holds in line li's row: the one already used in this line, the
  // one the row has, or a new one put into the row. nullptr when the column has no record type.
  gp::Message* recordFor(Row& row, Column& c, int li, KnownRecord& known) {
    // The record each name holds in the current line's row, once looked up; a scalar written under
    // the name forgets it.
    if (slotLine_[c.slot] == li) return slotRec_[c.slot];
    gp::Message* rec = nullptr;
    if (Value* v = row.Mutable(c.name)) {
      if (auto* p = std::get_if<const gp::Message*>(v)) rec = const_cast<gp::Message*>(*p);  // ours, unpublished
    }
    if (rec == nullptr) {
      if (c.creator != nullptr) {
        if (auto made = (*c.creator)()) {
          rec = made.release();
          arena_->Own(rec);
        }
      } else if (type_.prototype != nullptr) {
        rec = type_.prototype->New(arena_);
        known = {rec, type_.desc, type_.refl};
      }
      if (rec == nullptr) return nullptr;
      row.Put(c.name) = static_cast<const gp::Message*>(rec);
    }
    slotRec_[c.slot] = rec;
    slotLine_[c.slot] = li;
    return rec;
  }

  // Sets the field that column c's path reaches in the known record from `cell`.
  void setRecordCell(Column& c, const KnownRecord& known, std::string_view cell) {
    if (c.pathFor != known.desc) {
      c.pathFor = known.desc;
      c.path = compilePath(c.pathFor, c.parts);
    }
    if (c.path.target == nullptr && !c.warned) {
      c.warned = true;
      com::log::Warnf("table {} column \"{}\": {} has no field {} that a cell can set", tableName_, c.title,
                      c.pathFor->full_name(), c.vtype);
    }
    if (c.path.wire) {
      pending_.Add(known.rec, c.path.enc, cell);
    } else if (c.path.target != nullptr) {
      applyPath(known.rec, known.refl, c.path, cell);
    }
  }

  const pb::MsgTableCfg& cfg_;
  const std::string& tableName_;
  ConfTable table_;
  const RecordType type_;
  std::vector<Column> cols_;
  const WirePlan wire_;
  std::string wireBuf_;  // the short way's fields, written in place
  // slotRec_[s]: the record slot s holds in the row of line slotLine_[s].
  std::vector<gp::Message*> slotRec_;
  std::vector<int> slotLine_;
  PendingFields pending_;
  gp::Arena* const arena_;
  std::string keyBuf_;  // a key joined from several fields
};

}  // namespace

Err ParseTable(const pb::MsgTableCfg& cfg, ConfigStore& out) {
  const std::string& tableName = cfg.filename();
  Fields fields;
  splitFields(cfg.title(), fields);
  const RecordType type = readRecordType(tableName, fields);
  std::vector<Column> cols = readColumns(tableName, fields, type.named);
  if (auto err = checkListIndexes(tableName, cols, cfg.lines_size())) return err;

  TableParser parser(cfg, out, type, std::move(cols));
  if (auto err = parser.ParseLines(fields)) return err;
  out.conf_tables.insert_or_assign(tableName, parser.Take());
  return std::nullopt;
}

Err ParseTables(const pb::MsgOriginalCfgs& source, ConfigStore& out) {
  for (const auto& t : source.tablecfgs()) {
    if (auto err = ParseTable(t, out)) return err;
  }
  return std::nullopt;
}

}  // namespace com::cfgs
