/*
 * Checks the history store subsystem as it runs inside a runtime built on a temporary home. It
 * registers its data files, applies settings read from an INI file, and is then driven through the
 * registry's load, save and export hooks and through its own Close. The INI's UserCacheTimeOut of
 * 10 seconds is why an 11-second step on the clock lets a purge empty the cache.
 */
#include "players/history_subsystem.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/bus_scope.h"
#include "core/commands.h"
#include "tests/support/temp_home.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Builds a bare history entry for a nick. The default kNoPlayer gives an entry with no client
// slot, and any other number binds the entry to that slot.
std::shared_ptr<THistoryUserEntry> Player(const std::string& nick, int client = kNoPlayer) {
  auto h = std::make_shared<THistoryUserEntry>();
  h->player.name = nick;
  h->player.client_number = client;
  return h;
}

// The store as the service runs it: its data-file hooks, its setting and
// its flush at close.
TEST(HistoryStoreSubsystem, LoadsSavesExportsAndFlushesThroughTheService) {
  testing::TTempHome home;
  // The file is written in binary mode so that the CRLF line endings reach it unchanged.
  std::ofstream(home / "kelvandrome.ini", std::ios::binary) << "[Global]\r\nUserCacheTimeOut=10\r\n";
  TConfigFile file((home / "kelvandrome.ini").string());
  TDynamicConfigData config(&file);
  TManualClock clock;
  TMainLoop loop;
  TDataFileRegistry registry;
  TMohaaServerInfo server;
  TCommandTable commands(loop);
  TRuntime runtime{home.Path(), clock, loop, config, registry, server, commands};
  TBusScope bus;

  const fs::path dir = home / "Data" / "History";
  {
    THistoryStoreSubsystem sub(runtime);
    sub.RegisterDataFiles(registry);
    TSettings settings(config, home.Path());
    sub.ApplySettings(settings);
    // Applying the settings is what creates the Data/History directory.
    EXPECT_TRUE(fs::is_directory(dir));
    registry.Load(TDataFileId::History, home.Path());  // the start-up load

    sub.Store().AddUser(Player("Short"));
    clock.Advance(11'000);  // UserCacheTimeOut=10 from the INI
    sub.Store().PurgeCache();
    EXPECT_EQ(sub.Store().CachedCount(), 0);

    sub.Store().AddUser(Player("Online", 2));
    registry.Save(TDataFileId::History, home.Path());  // the periodic save
    EXPECT_TRUE(fs::exists(dir / FileNameOfNick("Online")));
    // Short was purged from the cache but is still known, so the index lists both nicks, each
    // ended by CRLF and in this case in alphabetical order.
    EXPECT_EQ(testing::ReadFileText(dir / "index.lst"), "Online\r\nShort\r\n");
    // After the save, only Online, who holds client slot 2, is still cached.
    EXPECT_EQ(sub.Store().CachedCount(), 1);

    // The setup export carries the export stream.
    TMemoryStream section;
    ASSERT_TRUE(registry.ExportSection(5, section));
    section.Seek(0);
    // The stream is read back from its start and yields 2, matching the two known nicks.
    EXPECT_EQ(ReadExportStream(section, {}), 2);

    fs::remove(dir / "index.lst");
    // With index.lst removed, the load still finds both users, so the known set is rebuilt from
    // the per-nick files.
    registry.Load(TDataFileId::History, home.Path());
    EXPECT_EQ(sub.Store().KnownCount(), 2u);

    sub.Store().AddUser(Player("Late"));
    sub.Close();
    // Close empties the cache and writes Late's unsaved history to its file.
    EXPECT_EQ(sub.Store().CachedCount(), 0);
    EXPECT_TRUE(fs::exists(dir / FileNameOfNick("Late")));
  }
  // Destroying the subsystem at the end of the scope unregisters its data file.
  EXPECT_FALSE(registry.IsRegistered(TDataFileId::History));
}

}  // namespace
}  // namespace kv
