/*
 * Tests the player tracker against the simulated game server and against lists posted directly to
 * it. The tests cover visits, departures, returns, renames, identity kicks, address filters, the
 * statistics pattern, game-type queries, the bounded event queue and the operator commands. Most
 * tests open the tracker through the fixture, feed it polls or events, and wait with Settle until
 * its queue has drained. They then read history variables through Var and History, or the recorded
 * kicks through Kicks. A manual clock drives every time value, so expected dates are exact offsets
 * from a recorded start. TGate holds the tracker's worker in the middle of an event, to test
 * timing and back-pressure.
 */
#include "players/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/players/tracker_fixture.h"
#include "tests/support/bus_recorder.h"
#include "tests/support/wait.h"

namespace kv::testing {
namespace {

// Collects the player name of each recorded event of one kind, in recorded order. It uses the log
// entry's first player if there is one, else the history entry's player, else the event text, so a
// map change without a player yields its map name.
std::vector<std::string> Names(const TEventRecorder::TEvents& events, uint8_t kind) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e->kind == kind)
      out.push_back(e->log_entry       ? e->log_entry->first_player.name
                    : e->history_entry ? e->history_entry->player.name
                                       : e->text);
  return out;
}

// A missing date becomes -1, so it shows up plainly in a failed expectation instead of reading as
// a real time.
double Date(const TVariant& v) { return v.IsEmptyOrNull() ? -1 : v.AsDouble(); }

// Holds a thread until opened; opens at the end of the test at the latest,
// so a failed check never leaves the tracker stuck.
class TGate {
 public:
  // Opening the gate in the destructor releases a thread still waiting in Pass when an assertion
  // has ended the test early.
  ~TGate() { Open(); }
  void Open() {
    {
      std::lock_guard lock(m_);
      // The flag is set under the mutex before the notify, so a waiter cannot check it and then
      // sleep through the notification.
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(m_);
    // The predicate form copes with spurious wakeups and returns at once if the gate is already
    // open.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// An offline history stays cached for the cache time-out (120 s) after its
// player left, however long he played before; then a purge drops it.
TEST_F(TrackerTest, AHistoryStaysCachedForTheTimeOutAfterItsPlayerLeft) {
  OpenTracker();
  const auto cached = [&](const std::string& nick) {
    // Scans the cache by index, skipping null entries, for an entry with this nick.
    for (int i = 0, n = store_->CachedCount(); i < n; ++i)
      if (auto h = store_->CachedAt(i); h && h->player.name == nick) return true;
    return false;
  };
  const auto purge = [&] {
    // A map change event makes the tracker purge its cache, and Settle waits until that event has
    // been handled.
    PostEvent(std::make_shared<TMohaaEvent>(ekMapChange, "dm/mohdm2"));
    ASSERT_TRUE(tracker_->Settle(10000));
  };
  sim_.Join("Bob", "10.0.0.2", 40);
  // Bob plays ten one-minute polls, well beyond the time-out, to show that his stay in the cache
  // does not depend on how long he played.
  for (int minute = 0; minute < 10; ++minute) {
    Poll();
    AdvanceMinutes(1);
  }
  sim_.Leave("Bob");
  Poll();
  AdvanceMinutes(1);
  purge();
  // One minute after he left, inside the 120 s time-out, he is still cached.
  EXPECT_TRUE(cached("Bob"));
  AdvanceMinutes(2);
  purge();
  // Three minutes after he left, past the time-out, the purge drops him.
  EXPECT_FALSE(cached("Bob"));
}

TEST_F(TrackerTest, JoinsDeparturesAndReturnsBookVisitsMapsAndPlayTime) {
  OpenTracker();
  TEventRecorder events({ekNewUser, ekUserBack, ekWentOffline, ekMapChange, ekUserHistChanged});
  const double t0 = clock_.Now();
  sim_.Join("Bob", "10.0.0.2", 40);
  sim_.Join("Alice", "10.0.0.3", 60);
  Poll();
  ASSERT_TRUE(events.Flush());
  auto all = events.Events();
  EXPECT_EQ(Names(all, ekNewUser), (std::vector<std::string>{"Alice", "Bob"}));  // longest name first
  // The poll's own map change, then one per new player.
  EXPECT_EQ(Names(all, ekMapChange), (std::vector<std::string>{"dm/mohdm6", "Alice", "Bob"}));
  // The clock has not moved since t0, so the first poll books FIRSTSEEN at exactly t0.
  EXPECT_EQ(Date(Var("Bob", "FIRSTSEEN")), t0);
  EXPECT_EQ(Var("Bob", "MapsPlayed").AsInteger(), 1);
  EXPECT_EQ(Var("Bob", "MapsPlayed [dm/mohdm6]").AsInteger(), 1);
  EXPECT_EQ(Var("Bob", "WEAPON").AsString(), "unknown");
  EXPECT_EQ(History("Bob")->visit.GetValue("TeamName").AsString(), "unkown");
  // Bob joined first and holds slot 0.
  EXPECT_EQ(History("Bob")->player.client_number, 0);

  // 90 minutes later Bob has left with 12 points.
  sim_.SetScore("Bob", 12);
  Poll();
  AdvanceMinutes(90);
  sim_.Leave("Bob");
  Poll();
  ASSERT_TRUE(events.Flush());
  EXPECT_EQ(Names(events.Events(), ekWentOffline), (std::vector<std::string>{"Bob"}));
  auto bob = History("Bob");
  EXPECT_EQ(bob->player.client_number, kNoPlayer);
  // Leaving sets the slot to kNoPlayer and empties the per-visit variables.
  EXPECT_EQ(bob->visit.Count(), 0);
  // The join poll ran at t0 and the leave poll at t0 plus 90 minutes, which gives exactly 90
  // minutes played.
  EXPECT_NEAR(Date(Var("Bob", "Timeplayed")), Minutes(90), 1e-9);
  EXPECT_EQ(Var("Bob", "TimeplayedStr").AsString(), "1 Hours 30 Min");
  EXPECT_EQ(Var("Bob", "LastScore").AsInteger(), 12);
  // The last score is also kept as the saved score.
  EXPECT_EQ(Var("Bob", "SAVEDSCORE").AsInteger(), 12);
  EXPECT_EQ(Date(Var("Bob", "LastQuit")), t0 + Minutes(90));

  // He comes back on the next map: a return, not a new player.
  sim_.SetMap("dm/mohdm1");
  AdvanceMinutes(1);
  sim_.Join("Bob", "10.0.0.2", 40);
  Poll();
  ASSERT_TRUE(events.Flush());
  EXPECT_EQ(Names(events.Events(), ekUserBack), (std::vector<std::string>{"Bob"}));
  // There are still only the two new-user events from the first poll.
  EXPECT_EQ(Names(events.Events(), ekNewUser).size(), 2u);
  // The map change, then one more minute: the return is booked at t0 + 90 + 1 minutes.
  EXPECT_EQ(Date(Var("Bob", "LASTENTER")), t0 + Minutes(91));
  // Bob's maps played are now dm/mohdm6 and dm/mohdm1.
  EXPECT_EQ(Var("Bob", "MapsPlayed").AsInteger(), 2);
  EXPECT_EQ(Var("Bob", "MapsPlayed [dm/mohdm1]").AsInteger(), 1);
  // Alice stayed: the global map change counted for her.
  EXPECT_EQ(Var("Alice", "MapsPlayed [dm/mohdm1]").AsInteger(), 1);
  EXPECT_NEAR(Date(Var("Bob", "Timeplayed")), Minutes(90), 1e-9);  // nothing added by the return
  EXPECT_TRUE(Kicks().empty());
}

TEST_F(TrackerTest, TimesAreTheEventsOwnEvenWhenTheTrackerFallsBehind) {
  // The tracker is held up in the middle of an event while the clock runs
  // on: what it books for the next poll is that poll's time.
  TGate gate;
  std::atomic<int> blocked{0};
  OpenTracker();
  tracker_->Close();
  TTrackerHooks hooks;
  // Only the first call blocks, on the empty list posted below, while later lists pass straight
  // through.
  hooks.before_rows = [&](const std::vector<TUserListEntry>&, double) {
    if (blocked++ == 0) gate.Pass();
  };
  // The hooks are installed between Close and Open.
  tracker_->AddHooks(hooks);
  tracker_->Open();
  ASSERT_TRUE(GetNewUserList(info_));  // empty list; the tracker stops in it
  // Waits until the worker sits inside the hook, so the next two lists queue up behind it.
  ASSERT_TRUE(WaitFor([&] { return blocked.load() == 1; }));
  const double t_join = clock_.Now();
  sim_.Join("Bob", "10.0.0.2");
  ASSERT_TRUE(GetNewUserList(info_));
  AdvanceMinutes(30);
  const double t_leave = clock_.Now();
  sim_.Leave("Bob");
  ASSERT_TRUE(GetNewUserList(info_));
  AdvanceMinutes(600);  // the tracker gets to them ten hours later
  gate.Open();
  ASSERT_TRUE(tracker_->Settle(10000));
  // The booked dates are the times of the polls themselves, not the moment 600 minutes later when
  // the worker handled them.
  EXPECT_EQ(Date(Var("Bob", "FIRSTSEEN")), t_join);
  EXPECT_EQ(Date(Var("Bob", "LastQuit")), t_leave);
  EXPECT_NEAR(Date(Var("Bob", "Timeplayed")), Minutes(30), 1e-9);
}

TEST_F(TrackerTest, NickChangesCountTheNickLeftAndAKnownNickIsKicked) {
  OpenTracker();
  TEventRecorder events({ekNickChanged, ekWentOffline});
  sim_.Join("Alice", "10.0.0.3");
  Poll();
  sim_.Leave("Alice");  // Alice is known from now on
  sim_.Join("Bob", "10.0.0.2");
  Poll();
  const struct {
    const char* to;
    const char* last_nicks;
  } steps[] = {{"Robert", "Bob=1"}, {"Bob", "Bob=1,Robert=1"}, {"Robert", "Bob=2,Robert=1"}};
  std::string from = "Bob";
  int changes = 0;
  for (const auto& step : steps) {
    ASSERT_TRUE(sim_.Rename(from, step.to));
    Poll();
    ++changes;
    // The nick left is forgotten, because the history moves to the new nick.
    EXPECT_FALSE(store_->IsKnown(from)) << step.to;
    // NickChanges counts every rename carried along the same history.
    EXPECT_EQ(Var(step.to, "NickChanges").AsInteger(), changes);
    EXPECT_EQ(Var(step.to, "LastNicks").AsString(), step.last_nicks);
    EXPECT_EQ(History(step.to)->player.client_number, 0);  // Alice's slot before
    from = step.to;
  }
  ASSERT_TRUE(events.Flush());
  ASSERT_EQ(Names(events.Events(), ekNickChanged), (std::vector<std::string>{"Robert", "Bob", "Robert"}));
  const auto last = events.At(events.Count() - 1);
  EXPECT_EQ(last->text, "Bob");  // the nick left
  // The last rename event carries the nick left as its text and the running total in its
  // variables.
  EXPECT_EQ(last->variables.GetValue("NickChanges").AsInteger(), 3);

  // To a nick somebody else owns: the renamer is kicked at once, with both
  // nicks written out, and his history goes offline.
  ASSERT_TRUE(sim_.Rename("Robert", "Alice"));
  Poll();
  ASSERT_EQ(Kicks().size(), 1u);
  EXPECT_EQ(Kicks()[0].client_number, 0);
  EXPECT_EQ(Kicks()[0].delay_seconds, 0);
  // The message names the renamer by his old nick and the taken nick in brackets, and delay 0
  // means the kick is immediate.
  EXPECT_EQ(Kicks()[0].message, "Robert get kicked - Player changed nick to allready know User [Alice]");
  EXPECT_EQ(History("Robert")->player.client_number, kNoPlayer);
  ASSERT_TRUE(events.Flush());
  // Alice went offline in the second poll, and Robert went offline on his kick.
  EXPECT_EQ(Names(events.Events(), ekWentOffline), (std::vector<std::string>{"Alice", "Robert"}));
}

TEST_F(TrackerTest, AnotherPlayerInTheSlotIsADepartureAndAJoin) {
  OpenTracker();
  TEventRecorder events({ekNewUser, ekWentOffline, ekNickChanged});
  sim_.Join("Bob", "10.0.0.2");
  Poll();
  // Between two polls Bob leaves and Carl takes slot 0 from another address.
  sim_.Leave("Bob");
  ASSERT_EQ(sim_.Join("Carl", "10.0.0.9"), 0);
  // The same slot with a new nick and a new address counts as Bob's departure plus Carl's arrival,
  // not as a rename.
  Poll();
  ASSERT_TRUE(events.Flush());
  EXPECT_EQ(Names(events.Events(), ekWentOffline), (std::vector<std::string>{"Bob"}));
  // Bob's new-user event comes from the first poll.
  EXPECT_EQ(Names(events.Events(), ekNewUser), (std::vector<std::string>{"Bob", "Carl"}));
  EXPECT_EQ(Names(events.Events(), ekNickChanged).size(), 0u);
  EXPECT_EQ(History("Carl")->player.client_number, 0);
}

TEST_F(TrackerTest, IdentityRulesKickWithTheirTextsAndDelays) {
  // Each case posts an optional first list and then a second one. It expects exactly the listed
  // (client, delay) kicks, each with the case's message and one repetition.
  struct TCase {
    const char* what;
    TTrackerSettings settings;
    std::vector<TUserListEntry> first, second;
    std::vector<std::pair<int32_t, int32_t>> kicks;  // client, delay
    const char* message;
  };
  // Two settings variants: one with the same-address rule off, and one for the expansion, which
  // also rejects blanks in nicks.
  TTrackerSettings no_ip_rule;
  no_ip_rule.only_one_player_per_ip = false;
  TTrackerSettings spearhead;
  spearhead.spearhead = true;
  // Duplicate addresses and duplicate nicks are kicked with delay 0, while bad nicks get a 120 s
  // delay.
  const TCase cases[] = {
      {"second client from an online address",
       {},
       {Row(0, "Bob", "10.0.0.2", 1)},
       {Row(0, "Bob", "10.0.0.2", 1), Row(1, "Carl", "10.0.0.2", 2)},
       {{1, 0}},
       kKickSameIp},
      {"the same without the rule",
       no_ip_rule,
       {Row(0, "Bob", "10.0.0.2", 1)},
       {Row(0, "Bob", "10.0.0.2", 1), Row(1, "Carl", "10.0.0.2", 2)},
       {},
       ""},
      {"a second client with an online nick",
       {},
       {Row(0, "Bob", "10.0.0.2", 1)},
       {Row(0, "Bob", "10.0.0.2", 1), Row(1, "Bob", "10.0.0.7", 2)},
       {{1, 0}},
       kKickSameNick},
      {"a control byte in a nick", {}, {}, {Row(0, "\x01Odd", "10.0.0.2")}, {{0, 120}}, kKickBadNickNew},
      {"a byte above 126", {}, {}, {Row(0, "J\xF6rg", "10.0.0.2")}, {{0, 120}}, kKickBadNickNew},
      {"an empty nick", {}, {}, {Row(0, "", "10.0.0.2")}, {{0, 120}}, kKickBadNickNew},
      {"a blank is fine on the game", {}, {}, {Row(0, "Big Joe", "10.0.0.2")}, {}, ""},
      {"but not on the expansion",
       spearhead,
       {},
       {Row(0, "Big Jim", "10.0.0.2")},
       {{0, 120}},
       kKickBadNickNew},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // OpenTracker is called once per case with that case's settings.
    OpenTracker(c.settings);
    {
      // The kicks are cleared under the fixture's mutex, since they are recorded under that same
      // lock.
      std::lock_guard lock(kicks_mutex_);
      kicks_.clear();
    }
    if (!c.first.empty()) PostList(c.first);
    PostList(c.second);
    ASSERT_TRUE(tracker_->Settle(10000));
    std::vector<std::pair<int32_t, int32_t>> got;
    for (const auto& k : Kicks()) {
      got.emplace_back(k.client_number, k.delay_seconds);
      EXPECT_EQ(k.message, c.message);
      EXPECT_EQ(k.repetitions, 1);
    }
    EXPECT_EQ(got, c.kicks);
    PostList({});  // everybody leaves, for the next case
    ASSERT_TRUE(tracker_->Settle(10000));
  }
  // A second client with an online nick counts for that nick's history in
  // this poll: its ping is that history's latest sample.
  OpenTracker();
  PostList({Row(0, "Eve", "10.0.0.2", 1, 40)});
  // Eve's second client has the same nick but another address. Its ping of 333 still goes into
  // Eve's samples.
  PostList({Row(0, "Eve", "10.0.0.2", 1, 40), Row(1, "Eve", "10.0.0.8", 2, 333)});
  ASSERT_TRUE(tracker_->Settle(10000));
  // (The window fills its free slots front to back.)
  const auto& pings = History("Eve")->ping_samples;
  // The first poll adds 40, the second adds 40 and 333, and the fourth slot is still unfilled at
  // 0.
  EXPECT_EQ((std::vector<int32_t>(pings.begin(), pings.begin() + 4)), (std::vector<int32_t>{40, 40, 333, 0}));
  // The history stays bound to the first client's slot 0.
  EXPECT_EQ(History("Eve")->player.client_number, 0);
}

TEST_F(TrackerTest, ReturnsAreCheckedAgainstTheirAddressFilterAndAddress) {
  OpenTracker();
  PostList({Row(0, "Bob", "10.1.2.3"), Row(1, "Dora", "10.0.0.5")});
  PostList({});
  // Both play once and leave, so they are known and offline when their filters are set.
  ASSERT_TRUE(tracker_->Settle(10000));
  // The filter is a regular expression on the address, so only addresses starting with 10. pass
  // it.
  History("Bob")->persistent.SetValue("User_IPFilter", "^10\\.");
  History("Dora")->persistent.SetValue("User_IPFilter", "^10\\.");
  // Bob returns from another net; Dora from the allowed one, but from the
  // address of Carl, who is online.
  PostList({Row(2, "Carl", "10.0.0.5", 9)});
  PostList({Row(2, "Carl", "10.0.0.5", 9), Row(0, "Bob", "192.168.0.4"), Row(1, "Dora", "10.0.0.5", 10)});
  ASSERT_TRUE(tracker_->Settle(10000));
  const auto kicks = Kicks();
  ASSERT_EQ(kicks.size(), 2u);
  EXPECT_EQ(std::make_tuple(kicks[0].client_number, kicks[0].delay_seconds, kicks[0].message),
            std::make_tuple(0, 60, std::string(kKickIpFilter)));
  // Dora passes her filter but shares Carl's online address, so she is kicked at once with the
  // same-address text.
  EXPECT_EQ(std::make_tuple(kicks[1].client_number, kicks[1].delay_seconds, kicks[1].message),
            std::make_tuple(1, 0, std::string(kKickSameIp)));
}

TEST_F(TrackerTest, OnlyTheNicksOfTheStatisticsPatternKeepTheirHistory) {
  for (const char* pattern : {"^\\[KV\\]", ""}) {
    SCOPED_TRACE(pattern);
    TTrackerSettings s;
    s.stats_only_for_nick = pattern;
    OpenTracker(s);
    PostList({Row(0, "[KV]Otto", "10.0.0.2"), Row(1, "Bob", "10.0.0.3")});
    PostList({});
    ASSERT_TRUE(tracker_->Settle(10000));
    EXPECT_TRUE(History("[KV]Otto"));
    // Bob keeps a history only when the pattern is empty, while the KV-prefixed nick matches both
    // patterns.
    EXPECT_EQ(static_cast<bool>(History("Bob")), std::string(pattern).empty());
  }
}

TEST_F(TrackerTest, AVisitWhoseEndWasNotSeenCountsUntilThePlayerWasLastSeen) {
  OpenTracker();
  const double t0 = clock_.Now();
  PostList({Row(0, "Bob", "10.0.0.2")});
  ASSERT_TRUE(tracker_->Settle(10000));
  AdvanceMinutes(10);
  PostList({Row(0, "Bob", "10.0.0.2")});
  // This second poll, ten minutes after the first, is the last time Bob is seen before the stop.
  ASSERT_TRUE(tracker_->Settle(10000));
  // The service stops while Bob plays and starts again five hours later.
  tracker_->Close();
  // Close and flush write Bob's history, and on reopening it reads back with no slot.
  store_->FlushUsers();
  AdvanceMinutes(300);
  OpenTracker();
  EXPECT_EQ(History("Bob")->player.client_number, kNoPlayer);  // stored offline
  PostList({Row(3, "Bob", "10.0.0.2")});
  ASSERT_TRUE(tracker_->Settle(10000));
  // Time played runs only up to the last poll that saw him, which is 10 minutes, not the 300
  // minutes of downtime.
  EXPECT_NEAR(Date(Var("Bob", "Timeplayed")), Minutes(10), 1e-9);
  // The return at t0 plus 310 minutes starts a new visit.
  EXPECT_EQ(Date(Var("Bob", "LASTENTER")), t0 + Minutes(310));
}

TEST_F(TrackerTest, GameTypeAndServerNameComeFromTheServerAndGoIntoTheLists) {
  OpenTracker();
  sim_.SetCvar("sv_hostname", "Fritz's Server");
  sim_.Join("Bob");
  Poll();  // map change: g_gametype; a list: sv_hostname
  // The two answers arrive asynchronously, so the loop settles and checks again until both values
  // are in.
  ASSERT_TRUE(WaitFor([&] {
    tracker_->Settle(1000);
    return tracker_->GameType() == 2 && tracker_->ServerName() == "Fritz's Server";
  }));
  // Game type 2 counts as a team game.
  EXPECT_TRUE(tracker_->TeamGame());
  TEventRecorder lists({ekNewUserList});
  Poll();
  ASSERT_TRUE(lists.WaitCount(1));
  // The next list event carries both values.
  EXPECT_EQ(lists.At(0)->player_list->game_type, 2);
  EXPECT_EQ(lists.At(0)->player_list->server_name, "Fritz's Server");
}

TEST_F(TrackerTest, ASilentOrSlowServerDoesNotHoldTheEventsUp) {
  // g_gametype goes unanswered and sv_hostname hangs until released.
  TGate gate;
  // The fake console holds the hostname query at the gate and answers every other query with a
  // timeout text.
  OpenTracker({}, [&](const std::string& command) -> std::string {
    if (command == "sv_hostname") {
      gate.Pass();
      return "\"sv_hostname\" is:\"Slow\", the default\n";
    }
    return "Timeout - check your setup and connection";
  });
  TBusRecorder global({"GLOBAL"});
  PostEvent(std::make_shared<TMohaaEvent>(ekMapChange, "dm/mohdm6"));
  // Ten tries half a second apart on the clock, while lists keep coming.
  for (uint64_t tries = 1; tries <= 10; ++tries) {
    // The pause before each further try ends when the clock has moved on.
    ASSERT_TRUE(WaitFor([&] {
      // The clock moves one pause per step until the query count reaches this try, so the retries
      // follow the manual clock.
      if (tracker_->GameTypeQueries() >= tries) return true;
      clock_.Advance(THistoryUserList::kGameTypePauseMs);
      return false;
    })) << tries;
    EXPECT_EQ(tracker_->GameTypeQueries(), tries);
    // A list posted between tries is still handled, showing that the pending game-type query does
    // not hold up the events.
    PostList({Row(0, "P" + std::to_string(tries), "10.0.0." + std::to_string(tries))});
    ASSERT_TRUE(tracker_->Settle(10000));
    EXPECT_TRUE(History("P" + std::to_string(tries)));
  }
  ASSERT_TRUE(
      global.WaitForText("THistoryUserList: the game server did not tell its game type (g_gametype) in 10 "
                         "tries; keeping game type -1"));
  // Ten more seconds bring no eleventh try.
  clock_.Advance(10'000);
  ASSERT_TRUE(tracker_->Settle(5000));
  EXPECT_EQ(tracker_->GameTypeQueries(), 10u);
  EXPECT_EQ(tracker_->GameType(), -1);
  // Releasing the gate lets the hostname answer through, and its quoted value becomes the server
  // name.
  gate.Open();
  ASSERT_TRUE(WaitFor([&] {
    tracker_->Settle(1000);
    return tracker_->ServerName() == "Slow";
  }));
}

TEST_F(TrackerTest, BadInputIsReportedAndNothingIsLost) {
  OpenTracker();
  TBusRecorder global({"GLOBAL"});
  TEventRecorder joins({ekNewUser});
  // 200 clients in one poll.
  std::vector<TUserListEntry> many;
  // 200 distinct nicks and addresses in a single list.
  for (int i = 0; i < 200; ++i)
    many.push_back(Row(i, "Soldier" + std::to_string(i), "10.1.0." + std::to_string(i)));
  PostList(many);
  ASSERT_TRUE(tracker_->Settle(20000));
  ASSERT_TRUE(joins.WaitCount(200));
  EXPECT_EQ(store_->KnownCount(), 200u);
  // A poll that flips between two lists: departures and returns, the cache
  // does not grow.
  const std::vector<TUserListEntry> a = {Row(0, "Anna", "10.2.0.1"), Row(1, "Ben", "10.2.0.2")};
  const std::vector<TUserListEntry> b = {Row(0, "Cleo", "10.2.0.3"), Row(1, "Dan", "10.2.0.4")};
  // List a goes out at each even i and list b at each odd i, so a is posted 25 times and each
  // posting counts a map for Anna.
  for (int i = 0; i < 50; ++i) PostList(i % 2 ? b : a);
  ASSERT_TRUE(tracker_->Settle(20000));
  EXPECT_EQ(Var("Anna", "MapsPlayed").AsInteger(), 25);
  // Ten minutes is past the cache time-out, so at most the two players now online stay cached.
  AdvanceMinutes(10);
  PostEvent(std::make_shared<TMohaaEvent>(ekMapChange, "dm/mohdm2"));  // purges the cache
  ASSERT_TRUE(tracker_->Settle(10000));
  EXPECT_LE(store_->CachedCount(), 2);
  // Events about players nobody tracks.
  auto ghost = std::make_shared<TMohaaEvent>(ekDelUserHistory);
  // A delete for a nick that has no history in use is logged and ignored.
  ghost->history_entry = std::make_unique<THistoryUserEntry>();
  ghost->history_entry->player.name = "Ghost";
  PostEvent(ghost);
  auto kill = std::make_shared<TMohaaEvent>(ekKill);
  PostEvent(kill);
  ASSERT_TRUE(tracker_->Settle(10000));
  EXPECT_TRUE(global.WaitForText("THistoryUserList: no history of [Ghost] in use to delete - left alone"));
  // The 200 soldiers plus Anna, Ben, Cleo and Dan; Ghost was never added.
  EXPECT_EQ(store_->KnownCount(), 204u);
}

TEST_F(TrackerTest, TheQueueStaysBoundedWhileTheTrackerIsHeldUp) {
  TGate gate;
  OpenTracker();
  tracker_->Close();
  std::atomic<int> calls{0};
  // The first call blocks on the gate and holds the worker while the producer fills the queue.
  tracker_->AddEventHandler(ekNewRound, [&](const TMohaaEvent&) {
    if (calls++ == 0) gate.Pass();
  });
  // A second rule's handler of the same kind runs after the first.
  std::atomic<int> second{0};
  tracker_->AddEventHandler(ekNewRound, [&](const TMohaaEvent&) {
    // The second handler must always see fewer of its own runs than of the first handler's, or it
    // poisons its count; so for each event it runs after the first.
    if (second.fetch_add(1) >= calls.load()) second = -1000000;
  });
  tracker_->Open();
  // Twice the bound, so the producer has to be held back.
  constexpr int kEvents = static_cast<int>(THistoryUserList::kMaxQueued) * 2;
  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i) PostEvent(std::make_shared<TMohaaEvent>(ekNewRound));
  });
  ASSERT_TRUE(WaitFor([&] { return tracker_->Pending() >= THistoryUserList::kMaxQueued; }));
  producer.join();
  // Pending never rises more than one above kMaxQueued, so the producer was blocked instead of the
  // queue growing.
  EXPECT_LE(tracker_->Pending(), THistoryUserList::kMaxQueued + 1);
  gate.Open();
  ASSERT_TRUE(tracker_->Settle(20000));
  EXPECT_EQ(calls.load(), kEvents);  // nothing dropped
  // The second handler ran once per event and always after the first.
  EXPECT_EQ(second.load(), kEvents);
}

TEST_F(TrackerTest, DeletingAHistoryForgetsTheNick) {
  OpenTracker();
  PostList({Row(0, "Bob", "10.0.0.2")});
  ASSERT_TRUE(tracker_->Settle(10000));
  auto del = std::make_shared<TMohaaEvent>(ekDelUserHistory);
  // The delete event carries an entry made by ClonePlayer from Bob's history.
  del->history_entry = ClonePlayer(History("Bob").get());
  PostEvent(del);
  ASSERT_TRUE(tracker_->Settle(10000));
  EXPECT_FALSE(store_->IsKnown("Bob"));
}

TEST_F(TrackerTest, OperatorCommandsListPlayersAndShowAHistory) {
  OpenTracker();
  tracker_->RegisterCommands(commands_);
  sim_.Join("Bob", "10.0.0.2", 40);
  // 0xF6 is the Latin-1 byte for ö.
  sim_.Join("J\xF6rg", "10.0.0.3", 70);
  sim_.SetScore("Bob", 5);
  Poll();
  AdvanceMinutes(61);
  const auto players = commands_.RunLine({}, "players");
  ASSERT_TRUE(players.ok) << players.text;
  ASSERT_EQ(players.data["players"].size(), 2u);
  EXPECT_EQ(players.data["players"][1]["name"], "J\xC3\xB6rg");  // UTF-8 at the terminal
  EXPECT_EQ(players.data["players"][0]["score"], 5);
  // Players are listed by slot, and Bob's time on the server is the 61 minutes since the poll.
  EXPECT_EQ(players.data["players"][0]["seconds_on_server"], 61 * 60);
  // The text row shows slot, nick, address, ping, score, team and time played.
  EXPECT_NE(players.text.find("  0 Bob             10.0.0.2           40     5 unkown     1:01:00"),
            std::string::npos)
      << players.text;

  // The lookup takes the nick in UTF-8 and matches it regardless of case.
  const auto history = commands_.RunLine({}, "history j\xC3\xB6rg");
  ASSERT_TRUE(history.ok) << history.text;
  EXPECT_EQ(history.data["nick"], "J\xC3\xB6rg");
  EXPECT_EQ(history.data["variables"]["WEAPON"], "unknown");
  EXPECT_NE(history.text.find("MapsPlayed = 1"), std::string::npos) << history.text;
  const auto missing = commands_.RunLine({}, "history Nobody");
  EXPECT_FALSE(missing.ok);
  // An unknown nick makes the command fail with this text.
  EXPECT_EQ(missing.text, "no history for Nobody\n");
}

}  // namespace
}  // namespace kv::testing
