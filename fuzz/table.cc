// Text tables as the manage server sends them, loaded through the whole configuration sequence
// and then read back the ways the rest of the server reads them.
// Input: tables separated by 0x01 bytes. In each, lines end at '\n': the first line is the table's
// name, the second its title (record type and column definitions), the others its rows.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "com/cfgs/registry.h"
#include "com/cfgs/store.h"
#include "com/log/log.h"
#include "pb/msg_cfg_auto.pb.h"
#include "pb/msg_config.pb.h"

namespace {

std::string_view cut(std::string_view& in, char sep) {
  size_t at = in.find(sep);
  std::string_view head = in.substr(0, at);
  in = at == std::string_view::npos ? std::string_view() : in.substr(at + 1);
  return head;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  com::log::SetLevel(1);  // the parser's errors are expected here; keep the run quiet
  // The server registers no record creators, but the parser has a path for columns that have
  // one: make it reachable (an untyped table's "Cell:..." column, a typed table's ".rec:...").
  com::cfgs::RegisterRecordCreator("", "Cell", [] { return std::make_unique<pb::MsgAwardCell>(); });
  com::cfgs::RegisterRecordCreator("", ".rec", [] { return std::make_unique<pb::MsgAwardCell>(); });
  com::cfgs::RegisterRecordCreator("Trip", "Trip", [] { return std::make_unique<pb::MsgTripAward>(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  pb::MsgOriginalCfgs msg;
  while (!in.empty()) {
    std::string_view text = cut(in, '\x01');
    auto* t = msg.add_tablecfgs();
    t->set_filename(std::string(cut(text, '\n')));
    t->set_title(std::string(cut(text, '\n')));
    while (!text.empty()) t->add_lines(std::string(cut(text, '\n')));
  }

  auto store = com::cfgs::NewCfgStore();
  if (com::cfgs::Reload(msg, *store)) return 0;  // refused: the store is thrown away

  for (const auto& [name, table] : store->conf_tables) {
    check(store->GetLength(name) == table.rows.size());
    size_t keys = 0;
    for (const auto& [key, row] : table.rows) {
      // Every row is found again under its own key.
      check(store->FindKey(name, key) == &row);
      ++keys;
      for (const auto& [column, value] : row) {
        check(row.Get(column) != nullptr);
        if (auto* rec = std::get_if<const google::protobuf::Message*>(&value)) {
          // A record must stay encodable: it is what a lookup hands out and may be sent on.
          if (*rec != nullptr) (void)(*rec)->SerializeAsString();
        }
      }
    }
    check(keys == table.rows.size());
    check(store->Keys(name).size() == keys);
    (void)store->KeysInt(name);
    (void)store->KeysFloat64(name);
    store->MapTable(name, "", [](const com::cfgs::Value&) { return true; });
  }
  return 0;
}
