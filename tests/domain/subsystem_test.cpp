/*
 * Tests for the subsystem list. Registering parts must put their setting rows into the
 * process-wide catalogue at their named place, exactly once, even when registered twice. A table
 * with a key already in the catalogue must be refused and leave the catalogue unchanged. Opening
 * and starting must run in insertion order, and stopping and closing in reverse. TRecorded writes
 * each lifecycle call into a shared log and can throw on Open, while TRowOwner hands out two fixed
 * row tables.
 */
#include "domain/subsystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/commands.h"
#include "core/mainloop.h"

namespace kv {
namespace {

// Appends "<verb> <name>" to the caller's vector on each call; log_ is a reference, so that vector
// must outlive the part.
class TRecorded : public TSubsystem {
 public:
  TRecorded(std::string name, std::vector<std::string>& log, bool fail_open = false)
      : name_(std::move(name)), log_(log), fail_open_(fail_open) {}
  std::string_view Name() const override { return name_; }
  void Open() override {
    // Throws before logging, so a failed part never shows an "open" entry.
    if (fail_open_) throw std::runtime_error(name_ + " cannot open");
    log_.push_back("open " + name_);
  }
  void Start() override { log_.push_back("start " + name_); }
  void Stop() override { log_.push_back("stop " + name_); }
  void Close() override { log_.push_back("close " + name_); }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  bool fail_open_;
};

// A part with rows at two places of the INI: the game server's (before
// every row without an owner) and the last one.
constexpr TSettingDef kEarlyRows[] = {{"TestPartEarly", TSettingType::Int, "7", kOnUse}};
constexpr TSettingDef kLateRows[] = {{"TestPartLate", TSettingType::Bool, "1", kOnUse}};
constexpr TSettingRows kPartTables[] = {{TSettingPlace::GameServer, kEarlyRows},
                                        {TSettingPlace::Update, kLateRows}};

// Every instance returns the same static tables, so a second registration offers identical rows.
class TRowOwner : public TSubsystem {
 public:
  std::string_view Name() const override { return "rows"; }
  std::span<const TSettingRows> SettingRows() const override { return kPartTables; }
};

// Keys come back in catalogue order, so position checks below compare indexes.
std::vector<std::string> CatalogueKeys() {
  std::vector<std::string> keys;
  for (const TSettingDef& d : SettingsCatalogue()) keys.emplace_back(d.key);
  return keys;
}

TEST(SubsystemList, RegisteringPutsEachPartsRowsAtTheirPlaceOnce) {
  // The catalogue is shared across the process; this shows the row was not there before this test.
  ASSERT_EQ(FindSetting("TestPartEarly"), nullptr);
  TDataFileRegistry registry;
  TMainLoop loop;
  TCommandTable commands(loop);
  {
    TSubsystemList list;
    list.Add(std::make_unique<TRowOwner>());
    list.RegisterAll(registry, commands);
  }
  // A second service of the process registers the same tables again.
  TSubsystemList again;
  again.Add(std::make_unique<TRowOwner>());
  again.RegisterAll(registry, commands);

  // Key lookup ignores case: the lowercase spelling finds the row.
  ASSERT_NE(FindSetting("testpartearly"), nullptr);
  EXPECT_EQ(FindSetting("TestPartEarly")->def, "7");
  const std::vector<std::string> keys = CatalogueKeys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "TestPartEarly"), 1);
  // A key that is absent yields keys.size(), the index past the end.
  const auto at = [&](const char* key) { return std::find(keys.begin(), keys.end(), key) - keys.begin(); };
  EXPECT_LT(at("TestPartEarly"), at("ServerPort"));  // the first row without an owner
  // Rows placed at Update land after every other row.
  EXPECT_EQ(keys.back(), "TestPartLate");
}

TEST(SubsystemList, AKeyInTwoTablesIsRefusedAndChangesNothing) {
  // "savetimer" is in the catalogue already (as "SaveTimer").
  static constexpr TSettingDef kClash[] = {{"TestClashFree", TSettingType::Int, "1", kOnUse},
                                           {"savetimer", TSettingType::Int, "5", kOnUse}};
  static constexpr TSettingRows kTables[] = {{TSettingPlace::AutoSave, kClash}};
  const size_t before = SettingsCatalogue().size();
  EXPECT_THROW(RegisterSettingRows(kTables), std::logic_error);
  // The row before the clash is refused too, so the table is taken whole or not at all.
  EXPECT_EQ(FindSetting("TestClashFree"), nullptr);
  EXPECT_EQ(SettingsCatalogue().size(), before);
}

TEST(SubsystemList, OpensInOrderAndClosesInReverseOnceOnly) {
  std::vector<std::string> log;
  {
    TSubsystemList list;
    list.Add(std::make_unique<TRecorded>("a", log));
    list.Add(std::make_unique<TRecorded>("b", log));
    list.OpenAll();
    list.StartAll();
    list.StopAll();
    list.CloseAll();
    // The second CloseAll logs nothing, and neither does the list's destructor.
    list.CloseAll();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"open a", "open b", "start a", "start b", "stop b", "stop a",
                                           "close b", "close a"}));
}

TEST(SubsystemList, AFailedOpenClosesWhatOpenedBeforeItAndNothingAfter) {
  std::vector<std::string> log;
  TSubsystemList list;
  list.Add(std::make_unique<TRecorded>("a", log));
  list.Add(std::make_unique<TRecorded>("b", log, true));
  list.Add(std::make_unique<TRecorded>("c", log));
  // Opening stops at "b", so "c" never opens and CloseAll closes only "a".
  EXPECT_THROW(list.OpenAll(), std::runtime_error);
  list.CloseAll();
  EXPECT_EQ(log, (std::vector<std::string>{"open a", "close a"}));
}

}  // namespace
}  // namespace kv
