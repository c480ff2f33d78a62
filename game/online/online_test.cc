/*
 * Exercises sessions, roles, the registry and event posting without a network. Sessions are built
 * on a FakeStream that only counts wakes, and the test's own thread plays the session's loop: it
 * enters a TaskScope for the session, takes items with Next() and checks their kind, order and
 * content. The registry, the ID counter, the disconnect list and the offline poster are shared by
 * the whole process, so tests compare counts with a value taken beforehand, and TearDown() resets
 * the hooks and closes the sessions that open() made.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "com/log/log.h"
#include "com/util/owner.h"
#include "game/online/events.h"
#include "game/online/registry.h"
#include "game/online/role.h"
#include "game/online/session.h"
#include "pb/msg.pb.h"
#include "pb/msg_public.pb.h"
#include "testsupport/log_capture.h"

namespace game::online {
namespace {

using testsupport::LogCapture;

// The rest of the first line of `text` containing `needle`, after it.
std::string after(const std::string& text, const std::string& needle) {
  // When the needle is absent the result is a marker text, so a comparison fails visibly instead
  // of passing as an empty rest.
  size_t pos = text.find(needle);
  if (pos == std::string::npos) return "<missing>";
  size_t from = pos + needle.size();
  // Without a newline the count becomes very large, and substr then stops at the end of the text.
  return text.substr(from, text.find('\n', from) - from);
}

// Stands in for the stream server: counts wakes and lets the test drive the loop.
class FakeStream : public SessionStream {
 public:
  void Wake() override { wakes.fetch_add(1); }
  std::atomic<int> wakes{0};
};

// The disconnect list holds one operation for the whole binary; each test says what it does.
std::function<void(const std::shared_ptr<Role>&)>& onOffline() {
  // Living inside the function, it is created at its first use, whichever test comes first.
  static std::function<void(const std::shared_ptr<Role>&)> f;
  return f;
}

// The helpers below wrap each call that belongs to a session's loop in a TaskScope, so that tests
// pass the ownership checks of checked builds.
class OnlineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Once, also when the suite runs again (--gtest_repeat).
    static std::once_flag added;
    std::call_once(added, [] {
      // Looks up onOffline() at each call instead of capturing a function, so the single entry in
      // the list follows whatever the running test has set. Empty means do nothing.
      AddToDisconnectList([](const std::shared_ptr<Role>& r) {
        if (onOffline()) onOffline()(r);
      });
    });
  }
  // The hooks go first: closing a session with a bound role runs the disconnect list, and the
  // test's lambdas refer to locals that no longer exist by now.
  void TearDown() override {
    onOffline() = nullptr;
    SetOfflineEventPoster(nullptr);
    for (auto& s : sessions_) closeSession(s);
  }

  // A registered session whose loop queues exist.
  std::shared_ptr<Session> open() {
    // One receive slot means that a single envelope already fills the queue. The 100 places for
    // sends and for events are what the overflow tests count on.
    auto s = NewSession(&stream_);
    s->MakeRecvQueue(1);
    EXPECT_FALSE(s->MakeLoopQueues(100, 100));
    sessions_.push_back(s);
    return s;
  }
  // May be called on a session the test has already closed. A disconnect operation may throw out
  // of OnClose(), so the exception is swallowed to let the queues be closed in any case.
  static void closeSession(const std::shared_ptr<Session>& s) {
    try {
      onClose(*s);
    } catch (...) {
    }
    closeLoopQueues(*s);
  }
  // The loop's own steps, run as the session's loop runs them.
  static Session::Item next(Session& s, pb::SrvMsg& buf) {
    // Makes the calling thread count as this session's loop until the function returns.
    com::util::TaskScope loop(&s);
    return s.Next(&buf);
  }
  static void onClose(Session& s) {
    com::util::TaskScope loop(&s);
    s.OnClose();
  }
  // True when a reader was waiting for room in the receive queue, so that closing the queue has to
  // end it.
  static bool closeLoopQueues(Session& s) {
    com::util::TaskScope loop(&s);
    return s.CloseLoopQueues();
  }
  static void bindOnLoop(const std::shared_ptr<Role>& r, const std::shared_ptr<Session>& s) {
    com::util::TaskScope loop(s.get());
    BindRole(r, s);
  }
  static void unbindOnLoop(const std::shared_ptr<Role>& r, const std::shared_ptr<Session>& s) {
    com::util::TaskScope loop(s.get());
    UnbindRole(r, s);
  }
  // Takes items until the queues are empty, which also leaves the loop parked: the next put wakes
  // it again.
  static std::vector<Session::Item> drain(Session& s) {
    std::vector<Session::Item> items;
    pb::SrvMsg buf;
    for (;;) {
      auto it = next(s, buf);
      if (it.kind == Session::Item::None) return items;
      // Next() places an outgoing envelope in the buffer, which the following call reuses, so it
      // is copied into the item before that happens.
      if (it.kind == Session::Item::Send) it.msg = buf;
      items.push_back(std::move(it));
    }
  }
  // The guid goes both into the role and into its player data, which must agree.
  static std::shared_ptr<Role> makeRole(uint32_t guid) {
    auto r = std::make_shared<Role>();
    r->Acc = "acc" + std::to_string(guid);
    r->Guid = guid;
    r->Data = std::make_shared<pb::MsgPlayerData>();
    r->Data->set_guid(guid);
    return r;
  }
  // The key marks the event so that tests can check order. No handler runs here, so the data need
  // not be of the type the event's handler expects.
  static Event evtOf(GameEvent type, uint32_t key) {
    auto data = std::make_shared<pb::MsgKeyValueU>();
    data->set_key(key);
    return Event{type, data, nullptr};
  }

  FakeStream stream_;
  std::vector<std::shared_ptr<Session>> sessions_;
};

// Holds because nothing else creates sessions between these calls. The counts are relative, as
// other sessions may be open in the process.
TEST_F(OnlineTest, SessionIDsAreSequentialAndNeverReused) {
  int32_t before = OpenSessionCount();
  auto a = NewSession(&stream_);
  auto b = NewSession(&stream_);
  EXPECT_EQ(b->ID, a->ID + 1);
  EXPECT_EQ(OpenSessionCount(), before + 2);
  EXPECT_EQ(FindSession(a->ID), a);
  EXPECT_EQ(a->Desc(), std::to_string(a->ID));
  closeSession(a);
  closeSession(b);
  // The test still holds the session object; only its entry in the registry is gone.
  EXPECT_EQ(FindSession(a->ID), nullptr);
  EXPECT_EQ(OpenSessionCount(), before);
  auto c = NewSession(&stream_);
  // The ID freed by the first session is not taken again: the new one follows the highest ID given
  // out.
  EXPECT_EQ(c->ID, b->ID + 1);
  closeSession(c);
}

TEST_F(OnlineTest, ConcurrentNewSessionsGetDistinctIDs) {
  constexpr int kThreads = 8, kEach = 250;
  int32_t before = OpenSessionCount();
  // Sized before the threads start, so each thread appends only to its own inner vector and the
  // outer one never moves.
  std::vector<std::vector<std::shared_ptr<Session>>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(NewSession(&stream_));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(OpenSessionCount(), before + kThreads * kEach);
  // A set drops duplicates, so the 8 * 250 = 2000 sessions yield 2000 entries only if no two
  // threads got the same ID.
  std::set<uint32_t> ids;
  for (auto& v : made) {
    for (auto& s : v) ids.insert(s->ID);
  }
  EXPECT_EQ(ids.size(), size_t(kThreads * kEach));
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    // Closing from several threads at once checks that the open count loses no decrement either.
    threads.emplace_back([&, t] {
      for (auto& s : made[t]) closeSession(s);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(OpenSessionCount(), before);
}

TEST_F(OnlineTest, SendQueueHoldsHundredAndDropsTheNextWithWarning) {
  LogCapture log(com::log::Level::Trace);
  auto s = open();
  // One more than the queue holds. Item IDs run from 1 to 101, and the last one finds the queue
  // full.
  for (uint32_t i = 0; i < 101; ++i) {
    pb::MsgItem item;
    item.set_id(i + 1);
    s->Send(511, item);
  }
  const std::string id = std::to_string(s->ID);
  EXPECT_EQ(log.Count("Send chan is full " + id), 1u);
  // The dropped envelope is traced like the others.
  EXPECT_EQ(log.Count("send [511]S2CItem to " + id + " data:"), 101u);
  auto items = drain(*s);
  ASSERT_EQ(items.size(), 100u);
  // IDs 1 to 100 are left in order, so overflow discards the newest envelope and not the oldest.
  for (uint32_t i = 0; i < 100; ++i) {
    ASSERT_EQ(items[i].kind, Session::Item::Send);
    EXPECT_EQ(items[i].msg.id(), 511u);
    pb::MsgItem got;
    ASSERT_TRUE(got.ParseFromString(items[i].msg.msg()));
    EXPECT_EQ(got.id(), i + 1);
  }
}

TEST_F(OnlineTest, SendWithoutBodyAndAskGatewayToKick) {
  LogCapture log(com::log::Level::Trace);
  auto s = open();
  s->Send(102);
  // The kick request is an ordinary envelope in the send queue, so it comes out after what was
  // sent before it.
  s->AskGatewayToKick();
  const std::string id = std::to_string(s->ID);
  // Nothing after "data:" but the console's padding.
  EXPECT_EQ(after(log.Text(), "send [102]S2CHeartBeat to " + id + " data:").find_first_not_of(' '), std::string::npos);
  auto items = drain(*s);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].msg.id(), 102u);
  EXPECT_TRUE(items[0].msg.msg().empty());
  EXPECT_EQ(items[1].msg.id(), 1u);  // Gm2GtKickRole
  EXPECT_TRUE(items[1].msg.msg().empty());
  EXPECT_EQ(FindSession(s->ID), s);  // Close does not end the session by itself
}

// A session is registered (and reached by the one-second tick) a moment before its loop makes its
// queues: what comes in between is dropped without claiming a full queue.
TEST_F(OnlineTest, PutsBeforeTheLoopQueuesExistAreDroppedWithoutAFullQueueWarning) {
  LogCapture log(com::log::Level::Trace);
  // Made without open(), which would create the queues; it is added to the list by hand so that
  // TearDown() still closes it.
  auto s = NewSession(&stream_);
  sessions_.push_back(s);
  s->Send(102);
  EXPECT_FALSE(s->PostEvent(Event{SecondTick, nullptr, nullptr}));
  EXPECT_EQ(log.Count("chan is full"), 0u) << log.Text();
  EXPECT_EQ(log.Count("WARN"), 0u) << log.Text();
  // There is no loop to wake yet, so dropped puts must not touch the stream.
  EXPECT_EQ(stream_.wakes.load(), 0);
  // Once the loop's queues exist the same puts are taken.
  ASSERT_FALSE(s->MakeLoopQueues(100, 100));
  s->Send(102);
  EXPECT_TRUE(s->PostEvent(Event{SecondTick, nullptr, nullptr}));
  EXPECT_EQ(drain(*s).size(), 2u);
}

TEST_F(OnlineTest, EventQueueHoldsHundredAndDropsTheNextWithWarning) {
  LogCapture log(com::log::Level::Trace);
  auto s = open();
  // True even for the 101st event: PostToSession() reports only that the session is registered,
  // and the drop shows in the warning alone.
  for (uint32_t i = 0; i < 101; ++i) EXPECT_TRUE(PostToSession(s->ID, evtOf(GMOrder, i)));
  EXPECT_EQ(log.Count("post evt to " + std::to_string(s->ID) + " fail evt chan is full"), 1u);
  auto items = drain(*s);
  ASSERT_EQ(items.size(), 100u);
  for (uint32_t i = 0; i < 100; ++i) {
    ASSERT_EQ(items[i].kind, Session::Item::Event);
    EXPECT_EQ(static_cast<const pb::MsgKeyValueU&>(*items[i].evt.Data).key(), i);
  }
}

TEST_F(OnlineTest, ParkedLoopIsWokenOnceAndEndedSessionDropsSilently) {
  LogCapture log(com::log::Level::Trace);
  auto s = open();
  // A new session counts as parked, so the first put already wakes it.
  s->Send(102);
  s->PostEvent(Event{SecondTick, nullptr, nullptr});
  EXPECT_EQ(stream_.wakes.load(), 1);  // the second put finds the loop already woken
  EXPECT_EQ(drain(*s).size(), 2u);     // ...and the drain ends parked
  s->PostEvent(Event{SecondTick, nullptr, nullptr});
  EXPECT_EQ(stream_.wakes.load(), 2);
  // While this flag is set, Next() answers Closing. It is cleared again below so that the later
  // None can only come from the closed queues.
  s->EndLoopAfterItem = true;
  pb::SrvMsg buf;
  EXPECT_EQ(next(*s, buf).kind, Session::Item::Closing);
  s->EndLoopAfterItem = false;

  // False because no reader was waiting in this test.
  EXPECT_FALSE(closeLoopQueues(*s));
  s->Send(102);
  s->PostEvent(Event{SecondTick, nullptr, nullptr});
  // Puts after the close neither wake the stream nor log a full queue, since a session that is
  // ending is no overload.
  EXPECT_EQ(stream_.wakes.load(), 2);
  EXPECT_EQ(next(*s, buf).kind, Session::Item::None);
  EXPECT_EQ(log.Count("chan is full"), 0u);
}

TEST_F(OnlineTest, ReceiveSideWaitsForRoomAndEndsAfterItsEnvelopes) {
  auto s = open();
  pb::SrvMsg m;
  m.set_id(10);
  EXPECT_FALSE(s->PutRecv(pb::SrvMsg(m)));  // the one slot is taken: the reader waits
  // Closing the receive side does not discard what is queued: the envelope comes out first, and
  // only then does the loop learn of the end.
  s->CloseRecv();
  pb::SrvMsg buf;
  auto first = next(*s, buf);
  ASSERT_EQ(first.kind, Session::Item::Recv);
  EXPECT_EQ(first.msg.id(), 10u);
  EXPECT_FALSE(first.resumeRead);  // the reader has ended meanwhile
  EXPECT_EQ(next(*s, buf).kind, Session::Item::RecvClosed);

  // Same start, but with the reader still there: taking the envelope frees the slot, and
  // resumeRead tells the loop to let the reader go on.
  auto t = open();
  EXPECT_FALSE(t->PutRecv(pb::SrvMsg(m)));
  auto again = next(*t, buf);
  EXPECT_TRUE(again.resumeRead);
  // Fills the slot again, so that the close below meets a waiting reader.
  EXPECT_FALSE(t->PutRecv(pb::SrvMsg(m)));
  EXPECT_TRUE(closeLoopQueues(*t));  // the reader was waiting: it ends with the loop
  // After the close the answer is false again, so a late reader does not read on.
  EXPECT_FALSE(t->PutRecv(pb::SrvMsg(m)));
}

TEST_F(OnlineTest, LoopTakesFromEveryReadyQueueInQueueOrder) {
  auto s = open();
  // Both queues are filled evenly before the loop takes anything, so all 100 items are ready at
  // the first choice.
  for (uint32_t i = 0; i < 50; ++i) {
    pb::MsgItem item;
    item.set_id(i);
    s->Send(511, item);
    s->PostEvent(evtOf(GMOrder, i));
  }
  auto items = drain(*s);
  ASSERT_EQ(items.size(), 100u);
  uint32_t nextSend = 0, nextEvent = 0, sendsInFirstHalf = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind == Session::Item::Send) {
      pb::MsgItem got;
      ASSERT_TRUE(got.ParseFromString(items[i].msg.msg()));
      EXPECT_EQ(got.id(), nextSend++);
      // Emptying one queue before the other would give 50 or 0 here.
      if (i < 50) ++sendsInFirstHalf;
    } else {
      EXPECT_EQ(static_cast<const pb::MsgKeyValueU&>(*items[i].evt.Data).key(), nextEvent++);
    }
  }
  // Random choice: neither queue waits for the other to empty.
  EXPECT_GT(sendsInFirstHalf, 10u);
  // A fair random choice gives about 25 with a standard deviation of at most about 3.5, so both
  // limits lie more than four deviations away and a chance failure is very unlikely.
  EXPECT_LT(sendsInFirstHalf, 40u);
}

TEST_F(OnlineTest, OnCloseWithoutRoleLeavesRegistry) {
  LogCapture log(com::log::Level::Trace);
  int ran = 0;
  onOffline() = [&](const std::shared_ptr<Role>&) { ++ran; };
  auto s = open();
  // Taken after open(), so it includes this session and must drop by exactly one, even though
  // OnClose() runs twice.
  int32_t before = OpenSessionCount();
  onClose(*s);
  onClose(*s);  // once only
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(FindSession(s->ID), nullptr);
  EXPECT_EQ(OpenSessionCount(), before - 1);
  EXPECT_EQ(log.Count(std::to_string(s->ID) + " closed"), 1u);
}

TEST_F(OnlineTest, OnCloseRunsDisconnectListWhileStillRegistered) {
  auto s = open();
  auto role = makeRole(4001);
  bindOnLoop(role, s);
  EXPECT_EQ(SessionIdOfGuid(4001), s->ID);
  EXPECT_EQ(role->BoundSession.lock(), s);
  bool registeredDuring = false;
  // A plain pointer, because a second shared_ptr would keep the role alive and defeat the point of
  // the reset below.
  Role* const expected = role.get();
  onOffline() = [&](const std::shared_ptr<Role>& r) {
    EXPECT_EQ(r.get(), expected);
    registeredDuring = FindSession(s->ID) != nullptr;
    // Unbinding gives up the session's reference in the middle of the operation, so the role lasts
    // through it only if OnClose() holds one of its own.
    unbindOnLoop(r, r->BoundSession.lock());
  };
  role.reset();  // the session holds the only reference while its operations unbind it
  onClose(*s);
  // Disconnect operations can still find the session by its ID; it leaves the registry after they
  // have run.
  EXPECT_TRUE(registeredDuring);
  EXPECT_EQ(s->Role, nullptr);
  EXPECT_FALSE(SessionIdOfGuid(4001).has_value());
  EXPECT_EQ(FindSession(s->ID), nullptr);
}

TEST_F(OnlineTest, OnCloseLeavesRegistryEvenWhenADisconnectOperationThrows) {
  auto s = open();
  bindOnLoop(makeRole(4002), s);
  // Stands for a save that fails during the disconnect. The role is never unbound here, as it
  // would be by a normal operation.
  onOffline() = [](const std::shared_ptr<Role>&) { throw std::runtime_error("save failed"); };
  int32_t before = OpenSessionCount();
  // The exception reaches the caller, yet the session must have left the registry first, or events
  // would go on being posted to a dead session.
  EXPECT_THROW(onClose(*s), std::runtime_error);
  EXPECT_EQ(FindSession(s->ID), nullptr);
  EXPECT_EQ(OpenSessionCount(), before - 1);
}

TEST_F(OnlineTest, PostToSesFindsOnlyRegisteredSessions) {
  EXPECT_FALSE(PostToSession(0xfffffff0u, evtOf(GMOrder, 1)));  // never used
  auto s = open();
  EXPECT_TRUE(PostToSession(s->ID, evtOf(GMOrder, 7)));
  auto items = drain(*s);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].evt.Type, GMOrder);
  onClose(*s);
  // The session object and its queues still exist; being registered is what decides.
  EXPECT_FALSE(PostToSession(s->ID, evtOf(GMOrder, 8)));
}

TEST_F(OnlineTest, PostEvtDeliversOrHandsOverToTheOfflineManager) {
  LogCapture log(com::log::Level::Trace);
  struct Handed {
    Event evt;
    uint32_t guid;
  };
  std::vector<Handed> handed;
  // PostToRole() calls the poster directly on the calling thread, so the vector needs no lock.
  SetOfflineEventPoster([&](Event e, uint32_t guid) { handed.push_back({std::move(e), guid}); });

  // No binding: the whole event goes offline.
  Event first = evtOf(BattleFinish, 1);
  // Kept to compare pointers later: the data is handed over as it is, not copied.
  auto data = first.Data;
  PostToRole(5001, first);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].guid, 5001u);
  EXPECT_EQ(handed[0].evt.Type, BattleFinish);
  EXPECT_EQ(handed[0].evt.Data, data);

  // Bound to a live session: delivered there.
  auto s = open();
  auto role = makeRole(5002);
  bindOnLoop(role, s);
  PostToRole(5002, evtOf(GMOrder, 2));
  EXPECT_EQ(handed.size(), 1u);
  // Emptying the queue matters for the next step, where exactly 100 posts must fill it.
  EXPECT_EQ(drain(*s).size(), 1u);

  // Bound session with a full queue: stored offline whole, not lost.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(s->PostEvent(evtOf(GMOrder, 3)));
  // The 101st event is refused with the first warning. The attempt inside PostToRole() below logs
  // the second, which makes the 2 checked at the end of this step.
  EXPECT_FALSE(s->PostEvent(evtOf(GMOrder, 3)));
  Event busy = evtOf(GMOrder, 4);
  PostToRole(5002, busy);
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[1].guid, 5002u);
  EXPECT_EQ(handed[1].evt.Type, GMOrder);
  // The refused attempt must leave the event intact, because the same event is then passed on to
  // the offline store.
  EXPECT_EQ(handed[1].evt.Data, busy.Data);
  EXPECT_EQ(log.Count("post evt to " + std::to_string(s->ID) + " fail evt chan is full"), 2u);

  // The binding names a session that has just gone: stored offline.
  onClose(*s);
  // No disconnect operation is set, so the role stays bound after the close. The binding still
  // gives an ID, but no session is found under it, and the event goes to the store.
  PostToRole(5002, evtOf(GMOrder, 5));
  ASSERT_EQ(handed.size(), 3u);
  EXPECT_EQ(handed[2].guid, 5002u);
}

TEST_F(OnlineTest, PostEvtToAllOnlineReachesEverySession) {
  auto a = open();
  auto b = open();
  PostToAllSessions(Event{SecondTick, nullptr, nullptr});
  for (auto& s : {a, b}) {
    auto items = drain(*s);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].evt.Type, SecondTick);
  }
}

// What the send and event queues hold, summed over the registered sessions: a session that has
// left the registry no longer counts, and what the loop takes is gone from the sum.
TEST_F(OnlineTest, QueueLengthsAreSummedOverRegisteredSessions) {
  LogCapture log(com::log::Level::Trace);
  // Sessions from elsewhere may be registered, so only differences from this value are checked.
  const QueueDepths base = SumSessionQueues();
  auto a = open();
  auto b = open();
  auto gone = open();
  for (int i = 0; i < 3; ++i) a->Send(102);
  b->Send(102);
  a->PostEvent(Event{SecondTick, nullptr, nullptr});
  a->PostEvent(Event{SecondTick, nullptr, nullptr});
  gone->Send(102);
  gone->PostEvent(Event{SecondTick, nullptr, nullptr});
  // The session leaves the registry with one envelope and one event still queued; they must not
  // appear in the sums.
  onClose(*gone);
  EXPECT_EQ(a->QueueLengths().send, 3u);
  EXPECT_EQ(a->QueueLengths().evt, 2u);
  // Sends are 3 + 1 = 4 and events 2 + 0 = 2, from the two sessions still registered.
  QueueDepths sum = SumSessionQueues();
  EXPECT_EQ(sum.send - base.send, 4u);
  EXPECT_EQ(sum.evt - base.evt, 2u);
  drain(*a);
  sum = SumSessionQueues();
  // Only the one envelope of the second session is left once the first is drained.
  EXPECT_EQ(sum.send - base.send, 1u);
  EXPECT_EQ(sum.evt - base.evt, 0u);
}

// Takes part in both optional steps of a role: it changes the client view and counts its ticks.
struct ViewComp : IComp, ICompClientView, ICompSecondTick {
  void AdjustClientView(pb::MsgPlayerData& msg, Role&) override { msg.set_name("view"); }
  void SecondTick(Role&) override { ++ticks; }
  int ticks = 0;
};
// Implements neither optional interface, so the role has to pass over it when building the view or
// ticking.
struct PlainComp : IComp {};

TEST_F(OnlineTest, RoleClientViewIsACopyAdjustedByComponents) {
  auto role = makeRole(6001);
  role->Data->set_level(3);
  (*role->Data->mutable_heros())[1].set_cfgid(11);
  (*role->Data->mutable_items())[2] = 5;
  auto plain = makeRole(6002);
  // The second role gets the same data but no component that adjusts it, so its view must equal
  // the data byte for byte.
  plain->Data->CopyFrom(*role->Data);
  plain->Comps[ComponentKind::Item] = std::make_shared<PlainComp>();

  pb::MsgPlayerData view = plain->ClientView();
  EXPECT_EQ(view.SerializeAsString(), plain->Data->SerializeAsString());
  // Changes to the view, including its map entries, must not reach the role's own data.
  view.set_level(9);
  (*view.mutable_items())[2] = 6;
  EXPECT_EQ(plain->Data->level(), 3u);
  EXPECT_EQ(plain->Data->items().at(2), 5u);

  auto comp = std::make_shared<ViewComp>();
  role->Comps[ComponentKind::Hero] = comp;
  role->Comps[ComponentKind::Item] = std::make_shared<PlainComp>();
  EXPECT_EQ(role->ClientView().name(), "view");
  // The component wrote the name into the copy only; otherwise a display change would end up in
  // the data the role keeps.
  EXPECT_EQ(role->Data->name(), "");
  role->SecondTick();
  plain->SecondTick();  // no component ticks: nothing happens
  EXPECT_EQ(comp->ticks, 1);

  EXPECT_EQ(role->GetComp(ComponentKind::Hero), comp.get());
  EXPECT_EQ(role->GetComp<ViewComp>(ComponentKind::Hero), comp.get());
  // There is a component of this kind but of another class, so the typed lookup gives nullptr
  // instead of a wrongly cast pointer.
  EXPECT_EQ(role->GetComp<ViewComp>(ComponentKind::Item), nullptr);
  EXPECT_EQ(role->GetComp(ComponentKind::Region), nullptr);
}

TEST_F(OnlineTest, RoleSendReachesOnlyABoundSession) {
  LogCapture log(com::log::Level::Trace);
  auto role = makeRole(7001);
  pb::MsgItem item;
  role->Send(511, item);
  EXPECT_EQ(log.Text(), "");  // unbound: dropped without a line
  auto s = open();
  bindOnLoop(role, s);
  {
    // Once bound, the role may be used only on its session's loop. The unbound send above needed
    // no scope.
    com::util::TaskScope loop(s.get());
    role->Send(511, item);
  }
  auto items = drain(*s);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].msg.id(), 511u);
  unbindOnLoop(role, s);
}

// A bound role belongs to its session's loop: any other task (here the test's thread, or the loop
// of another session) that reaches into it is stopped in checked builds.
TEST_F(OnlineTest, BoundRoleUsedOffItsSessionsLoopAbortsInCheckedBuilds) {
  if (!com::util::kOwnerChecks) GTEST_SKIP() << "ownership checks are built in debug and sanitizer builds only";
  // This style starts the test binary anew for each death check instead of only forking, which is
  // the sounder choice in a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto role = makeRole(7002);
  auto s = open();
  auto other = open();
  bindOnLoop(role, s);
  pb::MsgItem item;
  // The statement runs in a child process, so the abort leaves the role and the binding here as
  // they were, and the test can go on to unbind them.
  EXPECT_DEATH(role->Send(511, item), "must run on the loop of the role's session");
  // Being on some session's loop is not enough: it has to be the loop of the session the role is
  // bound to.
  EXPECT_DEATH(
      {
        com::util::TaskScope loop(other.get());
        role->MarkChanged();
      },
      "must run on the loop of the role's session");
  pb::SrvMsg buf;
  EXPECT_DEATH(s->Next(&buf), "must run on the session's loop");
  unbindOnLoop(role, s);
}

}  // namespace
}  // namespace game::online
