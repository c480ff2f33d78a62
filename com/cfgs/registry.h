// Extension points of configuration loading: handlers for other files, record creators for
// text-table columns, and callbacks run on a new store before it is published.
//
// Register at start-up only, before the first configuration message is handled: the registries
// are read without locks by every task that builds a store.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

namespace pb {
class MsgBytesCfg;
class MsgOriginalCfgs;
}  // namespace pb

namespace com::cfgs {

class SConfigStore;

// Handles one other file; may keep what it makes in the store's XmlMap.
using FileHandler = std::function<void(const pb::MsgBytesCfg& file, SConfigStore& out)>;
// A new, empty record whose fields are set through field paths.
using SCreateFunc = std::function<std::unique_ptr<google::protobuf::Message>()>;
// Runs on a complete new store before it is published; may add to it.
using AfterFunc = std::function<void(SConfigStore& store)>;

struct fileHandleReg {
  std::string flag;  // name prefix; empty takes every file
  FileHandler fn;
};

struct SCreateReg {
  std::string Path;   // table-name prefix
  std::string Field;  // column name
  SCreateFunc Fn;
};

// Appends a handler for other files whose key ("[ext]name", or the bare name) or bare name begins
// with `flag`. Start-up only.
void RegisterFileHandler(std::string flag, FileHandler fn);

// Registers a record creator under "[" path "]" field (just `field` when `path` is empty); a
// later registration under the same key replaces the earlier one. Start-up only.
void RegisterSCreate(std::string path, std::string field, SCreateFunc fn);

// Appends a callback run after every load. Start-up only.
void RegisterAfterLoad(AfterFunc fn);

// Hands each other file of `source` to the first handler that takes it. Building task.
void ParserOther(const pb::MsgOriginalCfgs& source, SConfigStore& out);

// The creator for column `fnname` of table `space`: the exact key first, else the first entry (in
// key order) whose Path begins with `space` (any Path when `space` is empty) and whose Field is
// `fnname`. nullptr when none. Building task; never waits.
const SCreateFunc* getSCreate(std::string_view space, std::string_view fnname);

// True when any record creator is registered. Any task.
bool HasSCreate();

// Runs the after-load callbacks in registration order. Building task.
void afterLoad(SConfigStore& store);

namespace testing {
// Empties the three registries. Only while no store is being built.
void ResetRegistries();
}  // namespace testing

}  // namespace com::cfgs
