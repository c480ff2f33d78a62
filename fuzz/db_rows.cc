// Rows read back from the database, decoded the way a login does it: a role's row of role_in_db
// becomes a role with its components, it gets the login gift, its stored offline operations
// (rows of offline_op) are decoded into events and delivered, and the events it takes act on it.
// Finally the role is encoded as its next save writes it, and that row must load again.
//
// Input: rows, one after another. A row is a header byte (bits 0-2: the number of cells; bits
// 6-7: for an offline-operation row, what the session answers when its event is handed over:
// 0 or 1 takes it, 2 refuses it, 3 is gone) and its cells. A cell is a kind byte (its value
// modulo 4: 0 NULL, 1 signed integer, 2 unsigned integer, 3 bytes), then for an integer 8 bytes
// little-endian, for bytes a 2-byte little-endian length and that many bytes. The first row is the
// role's (guid, acc, name, level, data); the others are offline operations (uid, role, type, data).
// Input that ends early ends the row or cell short.
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "com/database/db/conn.h"
#include "com/log/log.h"
#include "com/util/owner.h"
#include "game/configs/configs.h"
#include "game/logic/handler/handler.h"
#include "game/logic/role/role_db.h"
#include "game/logic/role/role_lifecycle.h"
#include "game/logic/role/role_manager.h"
#include "game/offline_ops/offline_ops.h"
#include "game/online/events.h"
#include "game/online/role.h"
#include "pb/msg_config.pb.h"
#include "pb/msg_fight.pb.h"
#include "pb/msg_server.pb.h"

namespace {

namespace db = com::database::db;
namespace offline_ops = ::game::offline_ops;
using game::online::Event;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool empty() const { return in_.empty(); }
  uint8_t byte() {
    if (in_.empty()) return 0;
    auto b = static_cast<uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return b;
  }
  uint64_t u64() {
    uint64_t v = 0;
    size_t n = std::min<size_t>(8, in_.size());
    std::memcpy(&v, in_.data(), n);  // little-endian, like this machine
    in_.remove_prefix(n);
    return v;
  }
  std::string bytes() {
    size_t len = byte();
    len |= size_t{byte()} << 8;
    len = std::min(len, in_.size());
    std::string s(in_.substr(0, len));
    in_.remove_prefix(len);
    return s;
  }

 private:
  std::string_view in_;
};

struct InRow {
  uint8_t header = 0;
  db::Row row{{}};
};

InRow readRow(Reader& r) {
  InRow out;
  out.header = r.byte();
  std::vector<db::Cell> cells(out.header & 7);
  for (auto& c : cells) {
    switch (r.byte() % 4) {
      case 0:
        c.kind = db::Cell::Kind::Null;
        break;
      case 1:
        c.kind = db::Cell::Kind::Int;
        c.i = static_cast<int64_t>(r.u64());
        break;
      case 2:
        c.kind = db::Cell::Kind::Uint;
        c.u = r.u64();
        break;
      default:
        c.kind = db::Cell::Kind::Bytes;
        c.b = r.bytes();
        break;
    }
  }
  out.row = db::Row(std::move(cells));
  return out;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) {
      auto x = static_cast<unsigned char>(s[i + k]);
      if ((x & 0xC0) != 0x80) return false;
      c = (c << 6) | (x & 0x3F);
    }
    if ((len == 2 && c < 0x80) || (len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
        (len == 4 && (c < 0x10000 || c > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

// What the session answers to each handed-over event, in delivery order.
std::vector<offline_ops::Delivery> answers;
size_t answered = 0;
std::vector<Event> taken;

// The sample configuration of the source tree: hero, item and region tables the grants look up.
void loadSampleConfig() {
  pb::MsgOriginalCfgs cfgs;
  const std::filesystem::path dir = std::filesystem::path(GAME_SOURCE_DIR) / "config";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".txt" || e.path().stem() == "dbcfg") continue;
    std::ifstream in(e.path());
    auto* t = cfgs.add_tablecfgs();
    t->set_filename(e.path().stem().string());
    std::string line;
    for (bool first = true; std::getline(in, line); first = false) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      first ? t->set_title(line) : t->add_lines(line);
    }
  }
  check(game::configs::UpdateMainConfig(cfgs));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  com::log::SetLevel(1);
  // Text fields that are not UTF-8 are refused when parsed, and protobuf says so on stderr.
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  loadSampleConfig();
  // No bus and no database: what would leave the process goes nowhere.
  namespace handler = game::logic::handler;
  handler::testing::Ports hp;
  hp.sendToFightCenter = [](uint32_t, const google::protobuf::Message&) {};
  hp.sendToManage = [](uint32_t, const google::protobuf::Message&) {};
  hp.wasApplied = [](std::string_view) { return std::optional<bool>(false); };
  hp.grantsOpen = [] { return true; };
  hp.saveNow = [](game::online::Role& r) { (void)r.TakeUnsavedGrants(); };
  handler::testing::SetPorts(std::move(hp));
  namespace role = game::logic::role;
  role::testing::Ports rp;
  rp.save = [](game::online::Role&) {};
  rp.loadOfflineOps = [](uint32_t, uint32_t) {};
  rp.sendToCenter = [](uint32_t, const google::protobuf::Message&) {};
  role::testing::SetPorts(std::move(rp));
  offline_ops::SetDeliver([](uint32_t, Event evt) {
    offline_ops::Delivery d = answered < answers.size() ? answers[answered] : offline_ops::Delivery::NoSession;
    ++answered;
    if (d == offline_ops::Delivery::Accepted) taken.push_back(std::move(evt));
    return d;
  });
  return 0;
}

namespace {

namespace role = game::logic::role;
using RolePtr = std::shared_ptr<game::online::Role>;

// The role's row, read as the load reads it; nullptr when the row does not scan or decode.
std::shared_ptr<pb::MsgPlayerData> decodeRow(Reader& in, role::RoleInDb& row) {
  InRow first = readRow(in);
  if (first.row.Scan(row.Guid, row.Acc, row.Name, row.Level, row.Data)) return nullptr;
  std::shared_ptr<pb::MsgPlayerData> loaded = role::DecodeRoleRow(row);
  if (!loaded) return nullptr;
  check(loaded->guid() == row.Guid && loaded->account() == row.Acc && loaded->name() == row.Name);
  return loaded;
}

// A loaded row becomes a role. Role manager's task.
RolePtr buildRole(std::shared_ptr<pb::MsgPlayerData> loaded, const role::RoleInDb& row) {
  auto r = role::NewRole(std::move(loaded));
  check(r->Guid == row.Guid && r->Acc == row.Acc && r->Data != nullptr);
  (void)r->ClientView();
  return r;
}

// The login gift: at most one new hero besides gold and items, and every hero held stays.
void checkLoginGift(game::online::Role& r) {
  const auto herosBefore = r.Data->heros();
  role::GiveLoginGift(r);
  const size_t held = r.Data->heros().size();
  check(held == herosBefore.size() || held == herosBefore.size() + 1);
  for (const auto& [guid, hero] : herosBefore) {
    auto it = r.Data->heros().find(guid);
    check(it != r.Data->heros().end() && it->second.SerializeAsString() == hero.SerializeAsString());
  }
}

// The stored offline operations of the role (the rest of the input), delivered to its session;
// what the session took is left in `taken`.
void deliverStoredOps(Reader& in, uint32_t guid) {
  db::Rows rows;
  answers.clear();
  answered = 0;
  taken.clear();
  while (!in.empty()) {
    InRow op = readRow(in);
    switch (op.header >> 6) {
      case 2:
        answers.push_back(offline_ops::Delivery::Refused);
        break;
      case 3:
        answers.push_back(offline_ops::Delivery::NoSession);
        break;
      default:
        answers.push_back(offline_ops::Delivery::Accepted);
        break;
    }
    rows.push_back(std::move(op.row));
  }
  std::vector<std::string> delivered;
  offline_ops::DeliverRows(rows, guid, 1, delivered);
  size_t withoutGrant = 0;
  for (const Event& e : taken) {
    const bool changesRole = e.Type == game::online::GMOrder || e.Type == game::online::BattleFinish;
    check(changesRole == (e.grant != nullptr));
    if (!changesRole) ++withoutGrant;
  }
  check(delivered.size() == withoutGrant);
}

// The events taken act on the role, as the session's handlers run them.
void applyTakenEvents(game::online::Role& r) {
  namespace handler = game::logic::handler;
  for (const Event& e : taken) {
    if (handler::AlreadyApplied(e, r)) continue;
    if (auto order = std::dynamic_pointer_cast<const pb::MsgGMTask>(e.Data); order && e.Type == game::online::GMOrder) {
      handler::handleGMOrder(*order, r);
    } else if (auto fin = std::dynamic_pointer_cast<const pb::MsgBattleFinishData>(e.Data);
               fin && e.Type == game::online::BattleFinish) {
      pb::MsgBattleFinishData mine = *fin;
      handler::FinishBattle(r, mine);
    } else {
      continue;
    }
    handler::SettleGrant(e, r);
  }
  taken.clear();
}

// The next save's row loads again as the same role. Account and name come from the columns,
// which the database hands back as UTF-8 (the connection's character set); the encoding only
// keeps text fields that are.
void checkSaveLoadsAgain(game::online::Role& r, const role::RoleInDb& row) {
  auto saved = role::RowOf(r);
  check(saved.has_value());
  if (validUtf8(row.Acc) && validUtf8(row.Name)) {
    auto again = role::DecodeRoleRow(*saved);
    check(again != nullptr);
    check(again->SerializeAsString().size() == r.Data->SerializeAsString().size());
    check(again->heros_size() == r.Data->heros_size() && again->items_size() == r.Data->items_size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(std::string_view(reinterpret_cast<const char*>(data), size));
  role::RoleInDb row;
  std::shared_ptr<pb::MsgPlayerData> loaded = decodeRow(in, row);
  if (!loaded) return 0;
  com::util::TaskScope asManager(role::RoleManagerTask());  // a loaded row becomes a role there
  RolePtr r = buildRole(std::move(loaded), row);
  checkLoginGift(*r);
  deliverStoredOps(in, r->Guid);
  applyTakenEvents(*r);
  checkSaveLoadsAgain(*r, row);
  return 0;
}
