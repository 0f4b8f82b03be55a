/*
 * Tests the Kelvandrome service end to end, either in-process through TKelvandromeService or as a
 * separate binary through TServiceProcess. In-process tests open the service on a temporary home,
 * drive it with TerminalCommand and close it, and only then inspect the terminal stream, the INI
 * and the journals. Commands that must run on the main loop use TRunningService, which runs Run on
 * a thread of its own and stops that thread before Close. TSimHome starts a mohsim game server on
 * loopback that records every command it receives, so a test can check what actually reached the
 * game.
 */
#include "app/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/bus_hub.h"
#include "core/clock.h"
#include "core/commands.h"
#include "core/mainloop.h"
#include "core/regional.h"
#include "formats/cipher.h"
#include "formats/config.h"
#include "tests/app/service_process.h"
#include "tests/support/sim_home.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

using testing::ReadFileText;
using testing::TSimHome;
using testing::TTempHome;

TEST(Service, OpenCreatesTheHomeAndPrintsGlobalMessages) {
  // kMissing leaves the home absent, so Open itself must create it and its four subdirectories,
  // and the INI must exist once the service is closed.
  const TTempHome home("open", TTempHome::kMissing);
  std::ostringstream terminal;
  {
    TKelvandromeService service({home.string(), &terminal});
    service.Open();
    for (const char* sub : {"Data", "Logs", "Temp", "Stats"})
      EXPECT_TRUE(fs::is_directory(home / sub)) << sub;
    EXPECT_EQ(service.ConfigData().GetIntegerDef("SaveTimer", 10), 10);
    service.Close();
  }
  EXPECT_TRUE(fs::exists(home / "kelvandrome.ini"));
  // The stream is read only after the block has closed and destroyed the service, so the stop line
  // is already in it.
  const std::string out = terminal.str();
  // The spaces around "Information" match the level word that follows the time stamp of a terminal
  // line, in the format tested by TerminalLineFormat.
  EXPECT_NE(out.find(" Information Kelvandrome 0.8.10 BETA started in " + home.string() + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" Information Kelvandrome stopped\n"), std::string::npos) << out;
}

// Waits until the file holds the needle, at most timeout_ms.
bool WaitForFile(const fs::path& p, const std::string& needle, int timeout_ms = 10000) {
  // Rereads the whole file on every poll of testing::WaitFor and returns false if the needle has
  // not appeared within timeout_ms.
  return testing::WaitFor([&] { return ReadFileText(p).find(needle) != std::string::npos; }, timeout_ms);
}

TEST(Service, TerminalCommandsSayAndRcon) {
  TSimHome server("pw", "say");
  ASSERT_TRUE(server.Started()) << server.Error();
  const fs::path& home = server.Home();
  mohsim::TMohSim& sim = server.Sim();
  sim.Join("Alice");
  // This switch makes the service journal what it sends in Logs/MessagesSend.txt, the file waited
  // on below.
  server.WriteIni("LogMessagesSendToServer=1\r\n");
  std::ostringstream terminal;
  {
    TKelvandromeService service({home.string(), &terminal});
    service.Open();
    // The operator's words go as typed, from the background.
    EXPECT_EQ(service.TerminalCommand("say meet at B; bring \"smoke\""),
              "saying: meet at B; bring \"smoke\"");
    EXPECT_TRUE(WaitForFile(home / "Logs" / "MessagesSend.txt", "meet at B; bring \"smoke\""));
    // The sim's status answer lists the joined players, so Alice must appear in the text returned
    // to the terminal.
    const std::string status = service.TerminalCommand("rcon status");
    EXPECT_NE(status.find("Alice"), std::string::npos) << status;
    // The broadcast's colour byte does not reach the terminal.
    const std::string said = service.TerminalCommand("rcon say hi");
    EXPECT_NE(said.find("broadcast: print \"console: hi"), std::string::npos) << said;
    // The length 3 builds the search set from exactly these three bytes, so the check holds for
    // each of them.
    EXPECT_EQ(said.find_first_of(std::string("\x01\x02\xFF", 3)), std::string::npos) << said;
    EXPECT_EQ(service.TerminalCommand("say"), "usage: say TEXT");
    EXPECT_NE(service.TerminalCommand("frobnicate").find("unknown command 'frobnicate'"), std::string::npos);
    // A line of blanks gives an empty reply, neither usage text nor an unknown-command error.
    EXPECT_EQ(service.TerminalCommand("   "), "");
    service.Close();
  }
  EXPECT_NE(terminal.str().find("Information Operator message said: meet at B; bring \"smoke\"\n"),
            std::string::npos)
      << terminal.str();
  // at(0) shows that the Say reached the sim before the two rcon commands that were sent after it.
  EXPECT_EQ(sim.Commands().at(0), "Say \"meet at B; bring \"smoke\"\"");
}

TEST(Service, FailingStatusPollIsReportedOnceOnTheTerminalAndInTheJournal) {
  TSimHome server("secret", "pollfail");
  ASSERT_TRUE(server.Started()) << server.Error();
  const fs::path& home = server.Home();
  mohsim::TMohSim& sim = server.Sim();
  // The second argument gives a password other than the sim's "secret", so every status poll is
  // refused; StartOnStartup starts polling without a command, and UserRefrestTimer=1 makes the
  // polls follow one another quickly.
  server.WriteIni("LocalLogFile=" + server.Log().string() +
                      "\r\nStartOnStartup=1\r\nUserRefrestTimer=1\r\nLogGlobalMessages=1\r\n",
                  "wrong");
  testing::TServiceProcess service;
  ASSERT_TRUE(service.Start(home.string()));
  EXPECT_TRUE(service.ReadUntil("Status poll failed: Bad rconpassword.", 15000)) << service.Output();
  // Later polls fail the same way without another line.
  EXPECT_TRUE(testing::WaitFor([&] { return sim.RequestCount() >= 4; }, 15000)) << sim.RequestCount();
  // SIGINT asks the binary to stop, and exit code 0 shows that it stopped cleanly.
  service.Signal(SIGINT);
  EXPECT_EQ(service.WaitExit(10000), 0);
  const auto count = [](const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Searching again from pos + 1 also counts overlapping matches.
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(service.Output(), "Status poll failed"), 1u) << service.Output();
  EXPECT_EQ(
      count(ReadFileText(home / "Logs" / "GlobalMessages.txt"), "Status poll failed: Bad rconpassword."), 1u);
}

// A service with its main loop on a thread of its own, as the commands
// that run on the loop need it.
struct TRunningService {
  // Open comes before the thread starts, because Run works on an opened service; the destructor
  // reverses this: RequestStop, join so that Run has returned, and only then Close.
  explicit TRunningService(const fs::path& home, std::ostream* terminal = nullptr)
      : service({home.string(), terminal}) {
    service.Open();
    loop = std::thread([this] { service.Run(); });
  }
  ~TRunningService() {
    service.RequestStop();
    loop.join();
    service.Close();
  }
  TKelvandromeService service;
  std::thread loop;
};

// The field case: a disk that takes nothing more. The start says that the
// settings could not be written, and reading settings that are not in the
// file yet (as saying a text does) still works.
TEST(Service, SayWorksWhenTheIniCannotBeWritten) {
  TSimHome server("pw", "fulldisk");
  ASSERT_TRUE(server.Started()) << server.Error();
  const fs::path& home = server.Home();
  mohsim::TMohSim& sim = server.Sim();
  sim.Join("Alice");
  server.WriteIni();
  const std::string before = ReadFileText(home / "kelvandrome.ini");
  // Writing the INI goes through this temporary name, as the expected message shows; with a link
  // to /dev/full there, the save during Open fails with "No space left on device".
  fs::create_symlink("/dev/full", home / "kelvandrome.ini.tmp~");
  std::ostringstream terminal;
  {
    TRunningService running(home, &terminal);
    fs::remove(home / "kelvandrome.ini.tmp~");
    // Once Open is done, a directory with the same name replaces the link, so no later save can
    // open the temporary file either.
    fs::create_directories(home / "kelvandrome.ini.tmp~");  // and every later write fails too
    EXPECT_EQ(running.service.TerminalCommand("say hello"), "saying: hello");
    // Delivered from the background although no setting could be written.
    const auto said = [&] {
      const auto commands = sim.Commands();
      return std::find(commands.begin(), commands.end(), "Say \"hello\"") != commands.end();
    };
    EXPECT_TRUE(testing::WaitFor(said, 10000));
    // Nothing has started the service yet; StartService on the next line begins the status poll
    // whose reply time is checked.
    EXPECT_EQ(running.service.TerminalCommand("status"), "Kelvandrome stopped");
    // The hook of the status poll: an answering server is seen as alive.
    running.service.StartService();
    // The result of the wait is ignored and the default timeout is used; the EXPECT_GT that
    // follows checks the outcome.
    testing::WaitFor([&] { return running.service.ServerInfo().last_status_reply.load() != 0; });
    EXPECT_GT(running.service.ServerInfo().last_status_reply.load(), 0);
  }
  EXPECT_NE(
      terminal.str().find("Kritisch Settings file not written - Kelvandrome goes on with the settings read "
                          "and the defaults: Cannot write file \"" +
                          (home / "kelvandrome.ini.tmp~").string() + "\". No space left on device"),
      std::string::npos)
      << terminal.str();
  // The file is byte for byte as before, so none of the failed writes replaced it.
  EXPECT_EQ(ReadFileText(home / "kelvandrome.ini"), before);
}

// LogAddTimeStamp and LogDelFilesOnRestart hold from the journals' first
// line: the start banner.
TEST(Service, JournalsHonourTheirSwitchesFromTheFirstLine) {
  const TTempHome home("journal");
  fs::create_directories(home / "Logs");
  // The switches are in place before the first start, so they already apply to the start banner.
  std::ofstream(home / "kelvandrome.ini", std::ios::binary)
      << "[Global]\r\nLogGlobalMessages=1\r\nLogAddTimeStamp=1\r\nLogDelFilesOnRestart=1\r\n";
  // A line from an earlier run that LogDelFilesOnRestart must remove.
  std::ofstream(home / "Logs" / "GlobalMessages.txt", std::ios::binary) << "a line of the last run\r\n";
  {
    TKelvandromeService service({home.string(), nullptr});
    service.Open();
    service.Close();
  }
  const std::string journal = ReadFileText(home / "Logs" / "GlobalMessages.txt");
  EXPECT_EQ(journal.find("last run"), std::string::npos) << journal;
  ASSERT_NE(journal.find("Kelvandrome Started"), std::string::npos) << journal;
  std::istringstream lines(journal);
  // rfind("[", 0) == 0 means that every line, the banner included, begins with the time stamp that
  // LogAddTimeStamp adds.
  for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("[", 0), 0u) << line;
}

// A start that fails half-way (here: a settings file that cannot be read)
// undoes what it created, so the process can end cleanly.
TEST(Service, FailedOpenLeavesNothingBehind) {
  const TTempHome home("unreadable");
  // A directory where the INI should be makes reading the settings fail during Open.
  fs::create_directories(home / "kelvandrome.ini");
  {
    TKelvandromeService service({home.string(), nullptr});
    try {
      service.Open();
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("cannot read the settings: ", 0), 0u) << e.what();
    }
    // After the failed Open the global monitor interface and the main loop are unset again.
    EXPECT_EQ(GetMonitorInterface(), nullptr);
    EXPECT_EQ(MainLoop(), nullptr);
  }
  // A second service in a fresh home must open and close normally, which shows that the failure
  // left no global state behind.
  const TTempHome other("after-failure", TTempHome::kMissing);
  {
    TKelvandromeService service({other.string(), nullptr});
    service.Open();
    service.Close();
  }
  EXPECT_TRUE(fs::exists(other / "kelvandrome.ini"));
}

TEST(Service, SetupExportAndImportCommands) {
  const TTempHome home("setup", TTempHome::kMissing);
  TRunningService running(home);
  TKelvandromeService& service = running.service;
  // Changed straight in ConfigData; the export writes these values to the home, with ".KVSetup"
  // added to the name.
  service.ConfigData().SetString("RCONPORT", "12345");
  service.ConfigData().SetString("Servername", "Alpha");
  EXPECT_EQ(service.TerminalCommand("setup export my setup"),
            "Setup saved to " + (home / "my setup.KVSetup").string());
  ASSERT_TRUE(fs::exists(home / "my setup.KVSetup"));

  service.ConfigData().SetString("RCONPORT", "1");
  service.ConfigData().SetString("Servername", "Beta");
  // LoadConfig brings the changed settings into ServerInfo, so the port reads "1" and the import
  // has a visible effect.
  ASSERT_TRUE(service.LoadConfig());
  EXPECT_EQ(service.ServerInfo().rcon.Get()->port, "1");
  // "SETUP" in capitals shows that the command word is matched regardless of letter case; here the
  // file is given by its full path.
  EXPECT_EQ(service.TerminalCommand("SETUP import " + (home / "my setup.KVSetup").string()),
            "Setup loaded from " + (home / "my setup.KVSetup").string());
  // In use at once, and kept in the INI.
  EXPECT_EQ(service.ServerInfo().rcon.Get()->port, "12345");
  EXPECT_EQ(TConfigFile((home / "kelvandrome.ini").string()).ReadString("Global", "Servername", ""), "Alpha");

  // A bare name resolves in the home with ".KVSetup" added, as the full path in the error message
  // shows.
  const std::string missing = (home / "nothing.KVSetup").string();
  EXPECT_EQ(
      service.TerminalCommand("setup import nothing").rfind("Setup not loaded from " + missing + ": ", 0),
      0u);
  // A file that is not a setup is refused with "Wrong File Version".
  std::ofstream(home / "foreign.KVSetup") << "no setup at all";
  EXPECT_NE(service.TerminalCommand("setup import foreign.KVSetup").find("Wrong File Version"),
            std::string::npos);
  EXPECT_EQ(service.ConfigData().GetStringDef("Servername", ""), "Alpha");  // a failed import changes nothing
  for (const char* bad : {"setup", "setup export", "setup frobnicate x"})
    EXPECT_EQ(service.TerminalCommand(bad), "usage: setup export FILE | setup import FILE") << bad;
}

TEST(Service, TerminalLineFormat) {
  // Adding 0.5 to the date's day number gives noon; the line reads day.month.year, then the time,
  // then the word for level 6, then the text.
  EXPECT_EQ(TerminalLine(regional::EncodeDate(2026, 12, 10) + 0.5, 6, "x"),
            "10.12.2026 12:00:00 \xC3\x84nderung x");
}

TEST(Service, BinaryStopsCleanlyOnSignals) {
  // Each signal gets a home of its own, so the lock and files of one run cannot disturb the next.
  for (int sig : {SIGINT, SIGTERM}) {
    const TTempHome home("sig" + std::to_string(sig), TTempHome::kMissing);
    testing::TServiceProcess service;
    ASSERT_TRUE(service.Start(home.string()));
    EXPECT_TRUE(service.ReadUntil("started in", 10000)) << service.Output();
    service.Signal(sig);
    EXPECT_TRUE(service.ReadUntil("Kelvandrome stopped", 10000)) << service.Output();
    EXPECT_EQ(service.WaitExit(10000), 0);
  }
}

TEST(Service, SecondStartInTheSameHomeExitsZero) {
  const TTempHome home_dir("second", TTempHome::kMissing);
  const TTempHome link_dir("second-link", TTempHome::kMissing);
  const fs::path& home = home_dir;
  const fs::path& link = link_dir;
  testing::TServiceProcess first;
  ASSERT_TRUE(first.Start(home.string()));
  ASSERT_TRUE(first.ReadUntil("started in", 10000)) << first.Output();
  EXPECT_TRUE(fs::exists(home / "kelvandrome.lock"));
  // A symbolic link to the home is the same home.
  fs::create_directory_symlink(home, link);
  for (const fs::path& path : {home, link}) {
    // With stdin from /dev/null the second process cannot wait for terminal input; popen captures
    // what it prints.
    const std::string command =
        testing::TServiceProcess::Binary() + " --home " + path.string() + " </dev/null";
    FILE* second = ::popen(command.c_str(), "r");
    ASSERT_NE(second, nullptr);
    char buf[512] = {};
    // Up to 511 bytes are read, leaving room in the zeroed buffer for the refusal message.
    const size_t n = std::fread(buf, 1, sizeof buf - 1, second);
    // A refused second start still exits 0.
    EXPECT_EQ(::pclose(second), 0);
    EXPECT_NE(std::string(buf, n).find("Kelvandrome is already running for " + path.string()),
              std::string::npos)
        << std::string(buf, n);
  }
  // SIGTERM stops the first instance, and it too must exit 0.
  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitExit(10000), 0);
}

}  // namespace
}  // namespace kv
