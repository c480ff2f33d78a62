/*
 * Looks for a consumer already on this server's own topic and channel. It must run before
 * Subscribe, or it would find this process's own consumer. A hit ends the start through Panicf; a
 * failure to ask only warns, so an unreachable bus does not block start-up.
 */
#include "game/bus/duplicate_id.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "com/log/log.h"
#include "com/mq/lookup.h"
#include "game/bus/bus.h"
#include "game/setup/setup.h"

namespace game::bus {

namespace {
constexpr std::chrono::milliseconds kDial{1000};
constexpr std::chrono::milliseconds kRead{3000};
}  // namespace

void RefuseDuplicateID() {
  const auto own = Subscriptions(setup::Setup.ID).front();  // ("game<ID>", "gm"): this server's alone
  auto found = com::mq::FindConsumers(setup::Setup.NSQLookup, own.first, own.second, kDial, kRead);
  if (!found.clients.empty()) {
    const auto& c = found.clients.front();
    // Either part may be empty: a missing address is replaced by a phrase, and the host is added
    // only when known.
    std::string who = c.remoteAddress.empty() ? "an unknown address" : c.remoteAddress;
    if (!c.hostname.empty()) who += fmt::format(" (host {})", c.hostname);
    com::log::Panicf(
        "server ID {} is already running: {}/{} has a consumer at {}, listed by the bus daemon {}; two servers "
        "with one ID would split that topic's messages and hand out the same guids. Give this server another ID, "
        "or stop the other one first",
        setup::Setup.ID, own.first, own.second, who, c.daemon);
  }
  for (const auto& e : found.errs) {
    com::log::Warnf("check for another server with ID {}: {}", setup::Setup.ID, e);
  }
  // An empty client list shows the ID to be free only if every daemon answered.
  if (!found.complete) {
    com::log::Warnf("could not ask every bus daemon whether server ID {} already runs; starting anyway",
                    setup::Setup.ID);
  }
}

}  // namespace game::bus
