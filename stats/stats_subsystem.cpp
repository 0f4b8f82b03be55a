/*
 * Keeps the score formula and the timed statistics run, and produces web statistics pages on a
 * thread of their own, one generation at a time. ApplySettings publishes the formula and interval
 * into the shared score source. Open installs the score function on the server and starts the
 * timer. Close takes both away and cancels a generation under way. The "score" command evaluates
 * the formula directly, and "webstats" starts a generation by hand, sharing StartGeneration's busy
 * check with the timer.
 */
#include "stats/stats_subsystem.h"

#include <mutex>

#include "core/bus.h"
#include "core/commands.h"
#include "core/cp1252.h"
#include "domain/settings.h"
#include "enforcement/templates.h"
#include "stats/score.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using T = TSettingType;

// With more than 20 maps played the score is (kills − deaths) × (kills ÷ deaths) ÷ maps × 10000.
// For example, 30 maps, 200 kills and 100 deaths gives (100 × 2) ÷ 30 × 10000. With 20 maps or
// fewer the result is the text "not enough maps played".
#define KV_SCORE_FORMULA                                                                                   \
  "IIF((%DATAMapsPlayed%>20);((((%DATAhaskilled% - %DATAwaskilled%) * (%DATAhaskilled%/%DATAwaskilled%))/" \
  "%DATAMapsPlayed%) * 10000);\"not enough maps played\")"

constexpr TSettingDef kStatisticsRows[] = {
    {"ScoreFormular", T::String, KV_SCORE_FORMULA, kStartup},
    {"ReportDir", T::String, "", kOnUse, THomeDefault::ReportDir},
    {"StatsReportInterval", T::Int, "0", kStartup},
};

#undef KV_SCORE_FORMULA

constexpr TSettingRows kStatsTables[] = {
    {TSettingPlace::Statistics, kStatisticsRows},
};

// Zero or a negative count gives 0, which switches the timer off; 5 minutes gives 300000. The
// multiplication is done in 64 bits.
int64_t MinutesToMs(int32_t minutes) { return minutes > 0 ? int64_t{minutes} * 60'000 : 0; }

}  // namespace

// What the installed score function reaches: it may be copied by another
// thread and called after Close, so it holds its own switch.
struct TStatsSubsystem::TScoreSource {
  // The installed score function holds a shared_ptr to this source rather than to the subsystem. A
  // copy called after Close therefore still finds the store and the settings, and the open flag
  // makes it answer "none".
  THUserList& store;
  TSnapshot<TStatsSettings> settings;
  std::atomic<bool> open{false};
  explicit TScoreSource(THUserList& s) : store(s) {}
};

class TStatsSubsystem::TGenerationThread : public TGeneralThread {
 public:
  TGenerationThread(TWebStats& web, fs::path dir, TWebStatsOptions options, std::atomic<bool>& running)
      : web_(web), dir_(std::move(dir)), options_(std::move(options)), running_(running) {}

 protected:
  void Execute() override {
    // Generation can be cancelled through Terminated, which is how resetting generation_ stops it.
    SetStarted(true);
    options_.cancelled = [this] { return Terminated(); };
    // The guard clears running_ on every way out of Generate, including an exception, so
    // StartGeneration stops reporting Busy.
    struct TEnd {
      std::atomic<bool>& running;
      ~TEnd() { running.store(false); }
    } end{running_};
    web_.Generate(dir_, options_);
  }

 private:
  TWebStats& web_;
  const fs::path dir_;
  TWebStatsOptions options_;
  std::atomic<bool>& running_;
};

std::span<const TSettingRows> TStatsSubsystem::Rows() { return kStatsTables; }

TStatsSubsystem::TStatsSubsystem(TRuntime& runtime, THUserList& store)
    : runtime_(runtime), store_(store), web_(store), source_(std::make_shared<TScoreSource>(store)) {}

// Closing on destruction removes the score function and joins a generation still under way.
TStatsSubsystem::~TStatsSubsystem() { Close(); }

void TStatsSubsystem::ApplySettings(TSettings& settings) {
  TStatsSettings s;
  s.score_formula = settings.String("ScoreFormular");
  s.auto_stats_interval_ms = MinutesToMs(settings.Int("StatsReportInterval"));
  source_->settings.Publish(s);
  // The timer is touched only while open; otherwise Open starts it from the settings published
  // here.
  if (open_) SetTimer(s.auto_stats_interval_ms);
}

void TStatsSubsystem::Open() {
  open_ = true;
  source_->open.store(true);
  std::shared_ptr<TScoreSource> source = source_;
  // The lambda captures the shared source, not this, because the server may keep and call it after
  // the subsystem is gone.
  SetScoreFunction(runtime_.server, [source](TMohaaServerInfo* info, const std::string& nick) -> std::string {
    if (!source->open.load()) return "none";
    return GetScore(source->store, info, source->settings.Get()->score_formula, nick);
  });
  SetTimer(source_->settings.Get()->auto_stats_interval_ms);
}

void TStatsSubsystem::Close() {
  if (!open_) return;
  open_ = false;
  // The switch goes off before the function is removed, so a copy already taken by another thread
  // answers "none" from now on.
  source_->open.store(false);
  SetScoreFunction(runtime_.server, nullptr);
  timer_.Reset();
  interval_ms_ = 0;
  generation_.reset();  // a generation under way is cancelled and joined
}

void TStatsSubsystem::SetTimer(int64_t interval_ms) {
  // Nothing is redone when the interval is unchanged and the timer's state already matches it, for
  // example 0 with no active timer.
  if (interval_ms == interval_ms_ && timer_.Active() == (interval_ms > 0)) return;
  timer_.Reset();
  interval_ms_ = interval_ms;
  if (interval_ms <= 0) return;
  timer_ = runtime_.loop.StartTimer(interval_ms, [this] {
    // A timed run reports no progress; when a generation is still going, the run is skipped with a
    // warning rather than queued.
    if (StartGeneration(false) == TStart::Busy)
      PostGlobal("THistoryUserList.GenerateStats still running: the timed generation is skipped", mlWarning);
  });
}

std::string TStatsSubsystem::Score(TMohaaServerInfo* info, const std::string& nick) const {
  return GetScore(store_, info, source_->settings.Get()->score_formula, nick);
}

fs::path TStatsSubsystem::ReportDir() const {
  // ReportDir is read afresh on each call. An empty value falls back to the setting's default, and
  // a relative path is taken under the home directory.
  fs::path dir = TSettings(runtime_.config, runtime_.home).String("ReportDir");
  if (dir.empty()) dir = SettingDefaultText(*FindSetting("ReportDir"), runtime_.home);
  return dir.is_absolute() ? dir : runtime_.home / dir;
}

TStatsSubsystem::TStart TStatsSubsystem::StartGeneration(bool progress) {
  if (!open_) return TStart::Closed;
  // Busy covers both this subsystem's own flag and a generation that web_ reports as running for
  // any other reason.
  if (running_.load() || web_.Busy()) return TStart::Busy;
  // The previous thread has finished by now, so resetting it only joins and frees it.
  generation_.reset();  // the last one has ended: reap it
  TWebStatsOptions options;
  options.template_dir = TDataFileRegistry::DataDir(runtime_.home);
  options.progress_every = progress ? progress_every_.load() : 0;
  // The flag is set before the thread exists so that a second call cannot slip in between. If
  // creating the thread throws, the flag is cleared again, otherwise every later start would
  // report Busy.
  running_.store(true);
  try {
    generation_ = MakeThread<TGenerationThread>(web_, ReportDir(), std::move(options), running_);
  } catch (...) {
    running_.store(false);
    throw;
  }
  return TStart::Started;
}

void TStatsSubsystem::RegisterCommands(TCommandTable& commands) {
  commands.Add({.name = "score",
                .args = "NICK",
                .help = "show a player's score (the ScoreFormular over his stored statistics)",
                .thread = TCommandThread::Caller,
                .needs_args = true,
                .handler = [this](const TCommandContext&, const std::string& nick) {
                  TCommandResult r;
                  r.data["nick"] = Cp1252ToUtf8(nick);
                  // An unknown nick is reported as an error without evaluating the formula.
                  if (!store_.IsKnown(nick)) {
                    r.ok = false;
                    r.data["error"] = "unknown player";
                    r.text = "no player named \"" + Cp1252ToUtf8(nick) + "\" in the player history";
                    return r;
                  }
                  const std::string score = Score(&runtime_.server, nick);
                  r.data["score"] = Cp1252ToUtf8(score);
                  r.text = Cp1252ToUtf8(nick) + ": " + Cp1252ToUtf8(score);
                  return r;
                }});
  commands.Add({.name = "webstats",
                .help = "generate the statistics web pages into ReportDir now",
                .thread = TCommandThread::MainLoop,
                .right = "setup",
                .handler = [this](const TCommandContext&, const std::string&) {
                  TCommandResult r;
                  const fs::path dir = ReportDir();
                  r.data["directory"] = dir.string();
                  // Generation here reports its progress, unlike the timed run.
                  switch (StartGeneration(true)) {
                    case TStart::Started:
                      r.text = "generating the statistics web pages into " + dir.string() +
                               " (progress and the end are reported)";
                      break;
                    case TStart::Busy:
                      r.ok = false;
                      r.data["error"] = "busy";
                      r.text = "the statistics web pages are being generated already";
                      break;
                    case TStart::Closed:
                      r.ok = false;
                      r.data["error"] = "closed";
                      r.text = "the statistics are not running";
                      break;
                  }
                  return r;
                }});
}

}  // namespace kv
