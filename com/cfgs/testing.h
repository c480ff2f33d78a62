// Helpers for the configuration tests: building messages and rendering tables.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "com/cfgs/store.h"
#include "pb/msg_config.pb.h"
#include "pb/registry.h"

namespace com::cfgs::test {

inline pb::MsgTableCfg Table(std::string name, std::string title, std::initializer_list<std::string> lines) {
  pb::MsgTableCfg t;
  t.set_filename(std::move(name));
  t.set_title(std::move(title));
  for (const auto& l : lines) t.add_lines(l);
  return t;
}

// A table as the manage server sends it, read from a file of the sample config/ layout: the first
// line is the title, every further line a row (a trailing CR dropped). False when the file cannot
// be read.
inline bool ReadTableFile(const std::string& name, std::istream& in, pb::MsgTableCfg& t) {
  if (!in.good()) return false;
  t.set_filename(name);
  std::string line;
  for (bool first = true; std::getline(in, line); first = false) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      t.set_title(line);
    } else {
      t.add_lines(line);
    }
  }
  return true;
}

inline std::string Render(const Value& v) {
  struct {
    std::string operator()(int64_t x) const { return std::to_string(x); }
    std::string operator()(bool x) const { return x ? "true" : "false"; }
    std::string operator()(float x) const { return com::util::ToString(x); }
    std::string operator()(const std::string& x) const { return x; }
    std::string operator()(const google::protobuf::Message* m) const { return "{" + pb::TextOf(*m) + "}"; }
  } r;
  return std::visit(r, v);
}

// "key: name=value name=value | key: ..." with keys in byte order and cells in the order they
// were first set; the empty column name shows as nothing before "=".
inline std::string Render(const ConfTable& t) {
  std::vector<std::string> keys;
  for (const auto& [k, row] : t.rows) keys.emplace_back(k);
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += " | ";
    out += k + ":";
    for (const auto& [name, v] : t.rows.find(k)->second) out += " " + std::string(name) + "=" + Render(v);
  }
  return out;
}

// Parses the table "T" with title `head` and rows `lines` into a fresh store: the table's Render()
// text, or "error: " and what the parser said.
inline std::string ParseToText(const std::string& head, const std::vector<std::string>& lines) {
  pb::MsgTableCfg t;
  t.set_filename("T");
  t.set_title(head);
  for (const auto& l : lines) t.add_lines(l);
  auto store = NewCfgStore();
  if (auto err = ParseTable(t, *store)) return "error: " + *err;
  return Render(store->conf_tables.at("T"));
}

}  // namespace com::cfgs::test
