/*
 * Keeps three process-wide registries: file handlers, record creators and after-load callbacks.
 * The Register functions fill them, and ParseOtherFiles, getRecordCreator and afterLoad consult
 * them while a store is being built. Nothing here locks, so registration has to be finished before
 * the first read.
 */
#include "com/cfgs/registry.h"

#include <map>

#include "com/cfgs/store.h"
#include "pb/msg_config.pb.h"

namespace com::cfgs {

namespace {
// Filled at start-up, read-only afterwards (see the header).
std::vector<FileHandlerEntry>& fileHandleFns() {
  // Created on first call, so registering from another source file's static initialiser works
  // whatever the initialisation order.
  static std::vector<FileHandlerEntry> v;
  return v;
}
// Ordered, so a search that several entries satisfy always gives the same one.
std::map<std::string, RecordCreatorEntry, std::less<>>& structFuncHandle() {
  static std::map<std::string, RecordCreatorEntry, std::less<>> m;
  return m;
}
std::vector<AfterFunc>& afterFunc() {
  static std::vector<AfterFunc> v;
  return v;
}
}  // namespace

void RegisterFileHandler(std::string namePrefix, FileHandler fn) {
  fileHandleFns().push_back({std::move(namePrefix), std::move(fn)});
}

void RegisterRecordCreator(std::string path, std::string field, RecordCreatorFunc fn) {
  // Built before path and field are moved into the entry: "item" and "cost" give "[item]cost".
  std::string key = path.empty() ? field : "[" + path + "]" + field;
  structFuncHandle()[std::move(key)] = RecordCreatorEntry{std::move(path), std::move(field), std::move(fn)};
}

void RegisterAfterLoad(AfterFunc fn) { afterFunc().push_back(std::move(fn)); }

void ParseOtherFiles(const pb::MsgOriginalCfgs& source, ConfigStore& out) {
  const auto& handlers = fileHandleFns();
  if (handlers.empty()) return;
  for (const auto& file : source.othercfgs()) {
    std::string key = file.fileext().empty() ? file.filename() : "[" + file.fileext() + "]" + file.filename();
    for (const auto& h : handlers) {
      if (std::string_view(key).starts_with(h.namePrefix) ||
          std::string_view(file.filename()).starts_with(h.namePrefix)) {
        h.fn(file, out);
        // The first match in registration order takes the file, so a handler with an empty prefix
        // hides those registered after it.
        break;
      }
    }
  }
}

// The result points into the registry: it survives registrations under other keys, but not
// ResetRegistries.
const RecordCreatorFunc* getRecordCreator(std::string_view space, std::string_view fnname) {
  const auto& m = structFuncHandle();
  if (m.empty()) return nullptr;
  std::string exact = space.empty() ? std::string(fnname) : "[" + std::string(space) + "]" + std::string(fnname);
  if (auto it = m.find(exact); it != m.end()) return &it->second.Fn;
  for (const auto& [key, reg] : m) {
    if (!space.empty() && !std::string_view(reg.Path).starts_with(space)) continue;
    if (reg.Field == fnname) return &reg.Fn;
  }
  return nullptr;
}

bool HasRecordCreator() { return !structFuncHandle().empty(); }

void afterLoad(ConfigStore& store) {
  // Callbacks share one store, so a later one sees what earlier ones added.
  for (const auto& fn : afterFunc()) fn(store);
}

namespace testing {
// The registries outlive a single test, so entries would otherwise carry over into the next one in
// the process.
void ResetRegistries() {
  fileHandleFns().clear();
  structFuncHandle().clear();
  afterFunc().clear();
}
}  // namespace testing

}  // namespace com::cfgs
