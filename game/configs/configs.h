// The server's two configurations from the manage server: the main one, which every configuration
// lookup reads, and the activity one. At start-up the server asks for both and waits for them;
// afterwards the manage server may push either again at any time, and each push replaces the
// whole store.
//
// A holder keeps a shared pointer to an immutable store. Readers copy the pointer under a spin lock
// held for that copy only (never while a store is built) and keep what they copied for as long as
// they hold it; a replaced store is freed when its last reader lets go. Every lookup calls
// MainConfig() afresh.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "com/cfgs/store.h"

namespace pb {
class MsgOriginalCfgs;
}

namespace game::configs {

using StorePtr = std::shared_ptr<const com::cfgs::ConfigStore>;

// The current main configuration; nullptr before its first load. Any task; never waits.
StorePtr MainConfig();
// The current activity configuration; nullptr before its first load. Any task; never waits.
StorePtr ActivityConfig();

// Sends Gm2MaConfigReq (6500) and Gm2MaConfigYYAct (6501) to the manage server, logs
// "Config all load begin...", and returns once both configurations have been loaded, without a
// time limit. Start-up task, once, after the bus handlers and subscriptions are running.
void Init();

// Registers onMainConfigPush for MsgBroadcastCfgs (99) and onActivityConfigPush for
// MsgBroadcastYYAct (98) on the bus session, each with a factory of an empty MsgOriginalCfgs.
// Start-up task, before the subscriptions start.
void RegisterConfigPushHandlers();

// Bus handlers: apply the pushed MsgOriginalCfgs on a task of its own and return at once (see
// testing::ApplyPushesOnCaller); an absent body is ignored. The sender is not used. Bus
// consumer's task; never waits.
void onMainConfigPush(std::shared_ptr<google::protobuf::Message> msg, uint16_t serverID);
void onActivityConfigPush(std::shared_ptr<google::protobuf::Message> msg, uint16_t serverID);

// Builds a store from `in` (com::cfgs::Reload) on the calling task and publishes it in the main
// (UpdateMainConfig) or activity (UpdateActivityConfig) holder, logging "Config all load finish..."
// or "yyact config all load finish...". Returns false, logs an error and keeps the current store
// when the configuration is rejected, or when a push that arrived later was published first
// (pushes are ordered by arrival). Any task.
bool UpdateMainConfig(const pb::MsgOriginalCfgs& in);
bool UpdateActivityConfig(const pb::MsgOriginalCfgs& in);

// The record of `table` under the key text of `index` and the empty column name, from the
// current main store, when it is an M. nullptr before the first load or when there is no such
// record. The pointer keeps its store alive: it stays valid after a replacement. Any task; never
// waits.
template <class M, class K>
std::shared_ptr<const M> CfgRecord(std::string_view table, const K& index) {
  return com::cfgs::GetRecord<M>(MainConfig(), table, index);
}

// The same, calling onMissing() when a store is loaded but holds no such record, so the caller
// can log its own warning (nothing is called before the first load).
template <class M, class K, class F>
std::shared_ptr<const M> CfgRecord(std::string_view table, const K& index, F&& onMissing) {
  StorePtr store = MainConfig();
  if (store == nullptr) return nullptr;
  auto rec = com::cfgs::GetRecord<M>(std::move(store), table, index);
  if (rec == nullptr) std::forward<F>(onMissing)();
  return rec;
}

namespace testing {
// Empties both holders and forgets the push order. Only while no update runs.
void Reset();
// Waits until every push task started by onMainConfigPush/onActivityConfigPush has finished.
void WaitUpdates();
// On: onMainConfigPush and onActivityConfigPush apply the push on the calling task and return once it is
// applied or refused, so a test's work ends with its call. Off (the default): a task of its own.
// Only while no push is handled.
void ApplyPushesOnCaller(bool on);
}  // namespace testing

}  // namespace game::configs
