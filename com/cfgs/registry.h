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

class ConfigStore;

// Handles one other file; may keep what it makes in the store's OtherFiles.
using FileHandler = std::function<void(const pb::MsgBytesCfg& file, ConfigStore& out)>;
// A new, empty record whose fields are set through field paths.
using RecordCreatorFunc = std::function<std::unique_ptr<google::protobuf::Message>()>;
// Runs on a complete new store before it is published; may add to it.
using AfterFunc = std::function<void(ConfigStore& store)>;

struct FileHandlerEntry {
  std::string namePrefix;  // empty takes every file
  FileHandler fn;
};

struct RecordCreatorEntry {
  std::string Path;   // table-name prefix
  std::string Field;  // column name
  RecordCreatorFunc Fn;
};

// Appends a handler for other files whose key ("[ext]name", or the bare name) or bare name begins
// with `namePrefix`. Start-up only.
void RegisterFileHandler(std::string namePrefix, FileHandler fn);

// Registers a record creator under "[" path "]" field (just `field` when `path` is empty); a
// later registration under the same key replaces the earlier one. Start-up only.
void RegisterRecordCreator(std::string path, std::string field, RecordCreatorFunc fn);

// Appends a callback run after every load. Start-up only.
void RegisterAfterLoad(AfterFunc fn);

// Hands each other file of `source` to the first handler that takes it. Building task.
void ParseOtherFiles(const pb::MsgOriginalCfgs& source, ConfigStore& out);

// The creator for column `fnname` of table `space`: the exact key first, else the first entry (in
// key order) whose Path begins with `space` (any Path when `space` is empty) and whose Field is
// `fnname`. nullptr when none. Building task; never waits.
const RecordCreatorFunc* getRecordCreator(std::string_view space, std::string_view fnname);

// True when any record creator is registered. Any task.
bool HasRecordCreator();

// Runs the after-load callbacks in registration order. Building task.
void afterLoad(ConfigStore& store);

namespace testing {
// Empties the three registries. Only while no store is being built.
void ResetRegistries();
}  // namespace testing

}  // namespace com::cfgs
