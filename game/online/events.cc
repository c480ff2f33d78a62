#include "game/online/events.h"

#include <utility>

#include "com/log/log.h"
#include "game/online/registry.h"
#include "game/online/session.h"

namespace game::online {

namespace {

OfflineEventPoster& offlinePoster() {
  static auto* p = new OfflineEventPoster;
  return *p;
}

// Posts when the session is registered; `evt` is left untouched otherwise.
bool postToSession(uint32_t sessionId, Event& evt) {
  auto ses = FindSession(sessionId);
  if (!ses) return false;
  ses->PostEvent(std::move(evt));
  return true;
}

}  // namespace

bool PostToSession(uint32_t sessionId, Event evt) { return postToSession(sessionId, evt); }

void PostToRole(uint32_t roleGuid, Event evt) {
  // A GM grant or a battle reward must not be lost to a busy session: when its queue cannot take
  // the event, the event is stored like one for a role that is not online.
  if (auto sessionId = SessionIdOfGuid(roleGuid)) {
    if (auto ses = FindSession(*sessionId); ses && ses->PostEvent(evt)) return;
  }
  PostOfflineEvent(std::move(evt), roleGuid);
}

void PostOfflineEvent(Event evt, uint32_t roleGuid) {
  if (const auto& poster = offlinePoster()) {
    poster(std::move(evt), roleGuid);
    return;
  }
  com::log::Warnf("no offline store for events: event {} for role {} dropped", static_cast<int>(evt.Type), roleGuid);
}

void PostToAllSessions(const Event& evt) {
  forEachSession([&](const std::shared_ptr<Session>& s) { s->PostEvent(evt); });
}

void SetOfflineEventPoster(OfflineEventPoster poster) { offlinePoster() = std::move(poster); }

}  // namespace game::online
