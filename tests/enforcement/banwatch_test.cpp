/*
 * Tests a ban watcher that scans server events, meaning status-poll player lists and log lines,
 * against a ban list and asks a kicker to remove the players who match. Most tests call Scan
 * directly with a recording kicker that only notes requests and keeps each client pending, so a
 * second kick of the same client is refused. One test wires the watcher to a real kick-thread list
 * and the simulated server through the event bus. The fixture sets an immunity pattern and the ban
 * kick figures before any test, and ClearBans resets list and kicker between table cases.
 */
#include "enforcement/banwatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/commands.h"
#include "core/stream.h"
#include "domain/events.h"
#include "domain/settings.h"
#include "enforcement/pattern.h"
#include "tests/enforcement/kick_fixture.h"
#include "tests/support/event_recorder.h"
#include "tests/support/wait.h"

namespace kv {
namespace {

using testing::TEventRecorder;
using testing::WaitFor;

// Records the kicks it is asked for; a recorded kick stays pending.
class TRecordingKicker : public TKicker {
 public:
  // One AddKickThread request, with its arguments as they were given; the replace array is not
  // kept.
  struct TCall {
    int32_t client, repetitions, delay;
    std::string message;
  };
  bool AddKickThread(int32_t client, int32_t repetitions, int32_t delay, const TReplaceArray&,
                     const std::string& message) override {
    std::lock_guard lock(mutex_);
    // A client that is already pending is refused with false and not recorded. Only Clear empties
    // pending_, so between clears each client gets at most one recorded call.
    if (!pending_.insert(client).second) return false;
    calls_.push_back({client, repetitions, delay, message});
    return true;
  }
  bool IsKickPending(int32_t client) const override {
    std::lock_guard lock(mutex_);
    return pending_.count(client) > 0;
  }
  std::vector<TCall> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    pending_.clear();
  }

 private:
  // Mutable so that the const readers IsKickPending and Calls can lock it as well.
  mutable std::mutex mutex_;
  std::vector<TCall> calls_;
  std::set<int32_t> pending_;
};

// Sets only name, address and client number; every other field of the row keeps its default.
TUserListEntry Player(const std::string& name, const std::string& address, int32_t num) {
  TUserListEntry r;
  r.name = name;
  r.address = address;
  r.client_number = num;
  return r;
}

// A status poll's event listing these players, at the clock's time.
std::shared_ptr<TMohaaEvent> ListEvent(const std::vector<TUserListEntry>& rows) {
  auto event = std::make_shared<TMohaaEvent>(ekNewUserList);
  event->player_list = std::make_unique<TUserList>();
  for (const auto& r : rows) event->player_list->Add(r);
  return event;
}

// A log-line event that names two players; the second defaults to an empty entry.
std::shared_ptr<TMohaaEvent> LogEvent(uint8_t kind, const TUserListEntry& first,
                                      const TUserListEntry& second = {}) {
  auto event = std::make_shared<TMohaaEvent>(kind);
  event->log_entry = std::make_unique<TLogEntry>();
  event->log_entry->first_player = first;
  event->log_entry->second_player = second;
  return event;
}

class BanWatchTest : public testing::KickRig {
 protected:
  // The immunity nick pattern matches a literal "[Z.A.Q]" tag. The empty second argument, 2 and -1
  // follow it, and 2 and -1 are the repetitions and delay that every struck case in WhoIsStruck
  // expects.
  BanWatchTest() { watch_.SetSettings(TBanWatch::MakeSettings("\\[Z\\.A\\.Q\\]", "", 2, -1)); }
  void ClearBans() {
    // RemoveAt(0) returns false once the list is empty, so the loop drops entries from the front
    // until none remain. The kicker is then cleared so a client left pending by the previous case
    // cannot block the next.
    while (watch_.List().RemoveAt(0)) {
    }
    kicker_.Clear();
  }

  TRecordingKicker kicker_;
  // Declared after kicker_, so the kicker it refers to is constructed before it and destroyed
  // after it.
  TBanWatch watch_{runtime_, kicker_};
};

TEST_F(BanWatchTest, WhoIsStruck) {
  const struct {
    const char* what;
    std::string nick_filter, address_filter, ac_id;
    TUserListEntry player;
    bool struck;
  } cases[] = {
      {"plain word anywhere", "cat", "", "", Player("bobcat99", "1.2.3.4", 3), true},
      {"letter case counts", "cat", "", "", Player("BobCat", "1.2.3.4", 3), false},
      {"unless the pattern says", "(?i)cat", "", "", Player("BOBCAT", "1.2.3.4", 3), true},
      {"invalid nick pattern: plain text", "[Z.A", "", "", Player("x[Z.Ay", "1.2.3.4", 3), true},
      {"invalid nick pattern, text absent", "[Z.A", "", "", Player("ZA", "1.2.3.4", 3), false},
      {"quoted nick: literally", QuotePattern("a.b[1]"), "", "", Player("<a.b[1]>", "1.2.3.4", 3), true},
      {"quoted nick: no wildcard", QuotePattern("a.b[1]"), "", "", Player("axb1", "1.2.3.4", 3), false},
      {"address", "", "^10\\.0\\.", "", Player("Anyone", "10.0.3.4", 3), true},
      {"address elsewhere", "", "^10\\.0\\.", "", Player("Anyone", "110.0.0.1", 3), false},
      {"immune nick", "Boss", "", "", Player("[Z.A.Q]Boss", "1.2.3.4", 3), false},
      {"anti-cheat id ban", "", "", "Boss", Player("Boss", "1.2.3.4", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearBans();
    if (c.ac_id.empty())
      watch_.List().AddBan(c.nick_filter, c.address_filter, "%playernick% is out", 0);
    else
      watch_.List().AddIdBan(c.ac_id, 0, "");
    // Scan runs on the test thread, so the kicker's calls can be read at once without waiting.
    watch_.Scan(*ListEvent({c.player}));
    const auto calls = kicker_.Calls();
    // ASSERT ends the case before calls[0] is read when the count is wrong.
    ASSERT_EQ(calls.size(), c.struck ? 1u : 0u);
    if (c.struck) {
      EXPECT_EQ(calls[0].client, 3);
      EXPECT_EQ(calls[0].repetitions, 2);  // BKickRepeat
      EXPECT_EQ(calls[0].delay, -1);       // BKickDelay
      // The ban's message reaches the kicker unexpanded; its placeholder is left for the kick to
      // fill.
      EXPECT_EQ(calls[0].message, "%playernick% is out");
    }
  }
}

// Expiry is judged at the event's own time; a player named by a kill line
// and listed by a poll in the same second is kicked once, announced once.
TEST_F(BanWatchTest, ExpiryAtTheEventsTimeAndOneKickPerPlayer) {
  TEventRecorder banned({ekUserBanned, ekUseripBanned});
  TEventRecorder over({ekBanOver});
  const TUserListEntry cheater = Player("Cheater", "10.9.9.9", 5);
  List(cheater);
  // The last argument, 10, sets the ban's length. The advance of 11*60*1000 = 660000 ms puts the
  // clock past its end, yet both events below were made before that advance.
  watch_.List().AddBan("Cheat", "^10\\.9\\.", "", 10);
  auto early = ListEvent({cheater});  // made while the ban holds...
  auto kill = LogEvent(ekKill, Player("Victim", "1.1.1.1", 2), cheater);
  clock_.Advance(11 * 60 * 1000);  // ...scanned after its end
  watch_.Scan(*early);
  watch_.Scan(*kill);
  // Both events name client 5, but only one kick is recorded.
  ASSERT_EQ(kicker_.Calls().size(), 1u);
  EXPECT_EQ(kicker_.Calls()[0].client, 5);
  // The announcement is published on its own path, so the test waits for it and flushes before
  // counting.
  ASSERT_TRUE(banned.WaitCount(1));
  ASSERT_TRUE(banned.Flush());
  ASSERT_EQ(banned.Count(), 1u);
  // This ban has both a nick and an address filter, and the kind published for it is
  // ekUseripBanned.
  EXPECT_EQ(banned.At(0)->kind, ekUseripBanned);
  // The ban was added with an empty message, and the default "%playernick% is banned" is used, as
  // the ban-over text below also shows.
  EXPECT_EQ(banned.At(0)->text, "Cheater is banned");
  ASSERT_TRUE(banned.At(0)->log_entry);
  EXPECT_EQ(banned.At(0)->log_entry->first_player.name, "Cheater");
  // The ban survives the scans, because both events were made before its end.
  EXPECT_EQ(watch_.List().Count(), 1u);

  // Any event made after the end removes it, one naming nobody too.
  watch_.Scan(TMohaaEvent(ekNewLogFileEntry));
  EXPECT_EQ(watch_.List().Count(), 0u);
  ASSERT_TRUE(over.WaitCount(1));
  // The text carries the ban's nick filter, address filter and stored message.
  EXPECT_EQ(over.At(0)->text, "User: [Cheat] Ip: [^10\\.9\\.] Message: %playernick% is banned");
}

// Reports of enforcement itself and players without a client number strike
// nobody; a bad address pattern spoils only its own filter and is reported
// once; a bad immunity pattern strikes nobody until it is mended.
TEST_F(BanWatchTest, NoStrikeWithoutAPlayerAndBadPatterns) {
  watch_.List().AddBan("Cheat", "", "", 0);
  // Events that report a kick or a ban themselves must not strike the player they name.
  watch_.Scan(*LogEvent(ekUserKicked, Player("Cheater", "1.1.1.1", 5)));
  watch_.Scan(*LogEvent(ekUserBanned, Player("Cheater", "1.1.1.1", 5)));
  // Neither placeholder client number may reach the kicker.
  watch_.Scan(*LogEvent(ekKill, Player("Cheater", "1.1.1.1", kClientNotSet)));
  watch_.Scan(*LogEvent(ekKill, Player("Cheater", "1.1.1.1", kNoPlayer)));
  EXPECT_TRUE(kicker_.Calls().empty());

  ClearBans();
  // "(" does not compile as an expression. This ban has no nick filter, so it can strike nobody,
  // and it must not stop the "Cheat" ban that follows.
  watch_.List().AddBan("", "(", "", 0);
  watch_.List().AddBan("Cheat", "", "", 0);
  watch_.Scan(*ListEvent({Player("Cheater", "1.1.1.1", 5)}));
  watch_.Scan(*ListEvent({Player("Cheater2", "1.1.1.1", 6)}));
  // Both players are struck by the valid ban across two scans.
  EXPECT_EQ(kicker_.Calls().size(), 2u);
  const std::string prefix = "TBanWatch failed with: address filter [(] is no valid expression: ";
  ASSERT_TRUE(global_.Flush());
  size_t reported = 0;
  // rfind(prefix, 0) == 0 tests that the text starts with prefix. Two scans met the bad filter,
  // yet only one critical report is expected.
  for (const auto& m : global_.Messages()) reported += m.text.rfind(prefix, 0) == 0 && m.level == mlCritical;
  EXPECT_EQ(reported, 1u);

  ClearBans();
  // An immunity pattern that does not compile makes the watcher strike nobody, rather than being
  // matched as plain text like a nick filter.
  config_.SetString("BanimmuneNicks", "[Z.A.Q");
  TSettings settings(config_, home_.Path());
  watch_.ApplySettings(settings);
  // The report is posted to the global channel on its own path, so the test waits for it.
  ASSERT_TRUE(global_.WaitFor([](const testing::TRecordedMessage& m) {
    return m.text.rfind("TBanWatch failed with: BanimmuneNicks [[Z.A.Q] is no valid expression: ", 0) == 0;
  }));
  watch_.List().AddBan("Cheat", "", "", 0);
  watch_.Scan(*ListEvent({Player("Cheater", "1.1.1.1", 5)}));
  EXPECT_TRUE(kicker_.Calls().empty());
}

// The whole road: events on the bus, the watch's own thread, a real kick
// against the simulated server, the announcement after it.
TEST_F(BanWatchTest, BannedPlayerIsKickedThroughTheBus) {
  // A real kick list is opened before the watch and closed after it, so the watch always has a
  // running kicker.
  TKickThreadList kicks(runtime_);
  TBanWatch watch(runtime_, kicks);
  kicks.Open();
  watch.Open();
  TEventRecorder banned({ekUserBanned, ekUseripBanned});
  TEventRecorder kicked({ekUserKicked});
  // Join puts a player on the simulated server; its number is the one the clientkick below must
  // carry.
  const int32_t num = Join("Cheater");
  watch.List().AddBan("Cheat", "", "", 0);
  PostEvent(ListEvent({Player("Cheater", "127.0.0.1", num)}));
  // The kill line names the same player again; one kick and one announcement are still expected.
  PostEvent(LogEvent(ekKill, Player("Cheater", "127.0.0.1", num), Player("Victim", "127.0.0.1", 9)));
  ASSERT_TRUE(kicked.WaitCount(1));
  // Waits for the watch's own thread to work through the posted events before anything is counted.
  ASSERT_TRUE(watch.Flush(5000));
  ASSERT_TRUE(banned.Flush());
  EXPECT_EQ(banned.Count(), 1u);
  // Exactly one clientkick and one Say reach the server.
  EXPECT_EQ(Received("clientkick "), std::vector<std::string>{"clientkick " + std::to_string(num)});
  EXPECT_EQ(Received("Say "), std::vector<std::string>{"Say \"Cheater is banned\""});
  watch.Close();
  kicks.Close();
}

TEST_F(BanWatchTest, CommandsAndDataFile) {
  watch_.RegisterCommands(commands_);
  watch_.RegisterDataFiles(registry_);
  const TCommandContext terminal;
  // The number 30 is the ban's length and the rest of the line becomes its message.
  EXPECT_TRUE(commands_.Run(terminal, "ban", "add nick \"Bad Guy\" 30 %playernick% go").ok);
  EXPECT_TRUE(commands_.Run(terminal, "ban", "add ip ^10\\.1\\.").ok);
  // An address pattern that does not compile is refused when it is added, with a readable reason.
  const auto bad = commands_.Run(terminal, "ban", "add ip (");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.text.find("not a valid address pattern"), std::string::npos);
  // "who" is neither nick nor ip, so the command fails.
  EXPECT_FALSE(commands_.Run(terminal, "ban", "add who x").ok);
  const auto list = commands_.Run(terminal, "ban", "list");
  ASSERT_TRUE(list.ok);
  // Only the two valid bans were stored.
  ASSERT_EQ(list.data["bans"].size(), 2u);
  EXPECT_EQ(list.data["bans"][0]["nick_filter"], "Bad Guy");
  EXPECT_EQ(list.data["bans"][0]["message"], "%playernick% go");
  EXPECT_EQ(list.data["bans"][1]["address_filter"], "^10\\.1\\.");
  // A ban added without a length shows its end as "never".
  EXPECT_EQ(list.data["bans"][1]["end_text"], "never");

  // Saved byte for byte as the file form of the list.
  TDataFileRegistry::EnsureDataDir(home_.Path());
  // The saved file must equal what WriteBanListFile produces for the current entries.
  registry_.Save(TDataFileId::BanList, home_.Path());
  TMemoryStream expected;
  WriteBanListFile(expected, watch_.List().Entries());
  const auto path = (TDataFileRegistry::DataDir(home_.Path()) / "BanList.dat").string();
  EXPECT_EQ(LoadFileBytes(path), expected.Bytes());

  // After one removal only one ban is left, so the second del finds nothing to delete.
  EXPECT_TRUE(commands_.Run(terminal, "ban", "del 1").ok);
  EXPECT_FALSE(commands_.Run(terminal, "ban", "del 2").ok);
  EXPECT_EQ(watch_.List().Count(), 1u);
  // Loading replaces the list with the two bans still in the file.
  registry_.Load(TDataFileId::BanList, home_.Path());  // the file still holds two
  EXPECT_EQ(watch_.List().Count(), 2u);
  // A damaged file: the loader's error, the bans before the damage kept.
  const auto bytes = LoadFileBytes(path);
  // Cutting the last 2 bytes damages the final record.
  SaveFileAtomic(path, bytes.data(), bytes.size() - 2);
  try {
    registry_.Load(TDataFileId::BanList, home_.Path());
    // Reaching this line means the damaged file loaded without an error.
    ADD_FAILURE() << "loaded";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), "Stream-Lesefehler");
  }
  // The ban read before the damage is kept.
  EXPECT_EQ(watch_.List().Count(), 1u);
}

}  // namespace
}  // namespace kv
