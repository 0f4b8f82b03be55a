// The player checks: their wiring into the tracker, their settings, their
// worker, the ping checks and the weapon-name check of nicks.
#include "rules/checks.h"

#include <algorithm>

#include "core/bus.h"
#include "domain/domain.h"
#include "gamelink/rcon.h"
#include "rules/checks_vars.h"

namespace kv {

// The worker: runs the queued jobs one after the other (skin scans' rcon
// requests, bans) and sleeps on the queue when it is empty.
class TPlayerChecks::TWorker : public TWorkerThread {
 public:
  // The worker is named "TPlayerChecks" and made with kUntilWoken; Post wakes it after queuing a
  // job.
  explicit TWorker(TPlayerChecks& owner) : TWorkerThread("TPlayerChecks", kUntilWoken), owner_(owner) {}

 protected:
  void Iteration() override {
    // Drains the whole queue in one Iteration and stops when the queue is empty or the thread is
    // told to end.
    while (!Terminated()) {
      std::function<void()> job;
      {
        std::lock_guard lock(owner_.jobs_mutex_);
        if (owner_.jobs_.empty()) break;
        job = std::move(owner_.jobs_.front());
        owner_.jobs_.pop_front();
        // busy_ is set under the same lock as the pop, so WaitWorkerIdle never sees an empty queue
        // while a job is still running.
        owner_.busy_ = true;
      }
      // One job that fails does not cost the others their turn.
      try {
        job();
      } catch (const std::exception& e) {
        PostGlobal(std::string("TPlayerChecks failed with: ") + e.what(), mlCritical);
      }
      {
        std::lock_guard lock(owner_.jobs_mutex_);
        owner_.busy_ = false;
      }
      // Waiters are notified after busy_ is cleared, so their check of jobs_.empty() && !busy_ can
      // succeed.
      owner_.idle_cv_.notify_all();
    }
  }

 private:
  TPlayerChecks& owner_;
};

namespace {

// Brings a setting into its range and says so.
int32_t Bounded(TSettings& s, const char* key, int32_t low, int32_t high,
                std::vector<std::string>* problems) {
  // Example: PingMessure set to 0 with range 1..kMaxPingSlots gives 1 plus the line "PingMessure 0
  // is out of range (1..N); using 1"; a value within range returns unchanged with no line.
  const int32_t v = s.Int(key);
  const int32_t b = std::clamp(v, low, high);
  if (b != v && problems)
    problems->push_back(std::string(key) + " " + std::to_string(v) + " is out of range (" +
                        std::to_string(low) + ".." + std::to_string(high) + "); using " + std::to_string(b));
  return b;
}

// 86400 seconds, one day: the upper bound for each delay and timeout read below.
constexpr int32_t kMaxDelaySeconds = 24 * 3600;

}  // namespace

// Reads all player-check settings into one value; when problems is given, it collects each clamped
// value and a bad ping-ignore setting instead of the read failing.
TChecksSettings ReadChecksSettings(TSettings& s, std::vector<std::string>* problems) {
  TChecksSettings c;
  TPingRuleSettings& p = c.ping;
  p.check_enabled = s.Bool("PingCheckEnabled");
  p.measure_count = Bounded(s, "PingMessure", 1, THistoryUserList::kMaxPingSlots, problems);
  p.time_max = s.Int("PingTime");
  p.time_min = s.Int("PingTimeMin");
  p.message = s.String("PingMessage");
  p.message_min = s.String("PingMessageMin");
  std::string error;
  if (!CompilePingIgnore(p, s.String("PingIgnore"), s.String("PingIgnoreNick"), error) && problems)
    problems->push_back(error + " - no ping kicks until it is mended");
  c.skin_detect = s.Bool("EnableSkinDetect");
  c.skin_scan_seconds = Bounded(s, "ScanSkinsallXSeconds", 0, kMaxDelaySeconds, problems);
  c.skin_only_detect = s.Bool("SkinOnlyDetect");
  c.skin_kick_delay = Bounded(s, "SkinKickDelay", 0, kMaxDelaySeconds, problems);
  c.skin_kick_msg = s.String("SkinKickMsg");
  c.use_team_messages = s.Bool("UseTeamMessages");
  c.tk_detect = s.Bool("EnableTKDetect");
  c.flood_timeout_seconds = Bounded(s, "TKTeamChangeFloodTimeOut", 0, kMaxDelaySeconds, problems);
  c.flood_kick_delay = Bounded(s, "TKTeamChangeFloodTimeDelay", 0, kMaxDelaySeconds, problems);
  c.flood_msg = s.String("TKTeamChangeFloodMsg");
  c.auto_team_kick_delay = Bounded(s, "TKAutoTeamKickDelay", 0, kMaxDelaySeconds, problems);
  c.auto_team_kick_msg = s.String("TKAutoTeamKickMsg");
  c.kick_repeat = s.Int("MKickRepeat");
  c.kick_delay = s.Int("MKickDelay");
  c.quake = s.Bool("QuakeRCON");
  // Class 0 is skipped, since WeaponClassContainingNick uses 0 to mean that no class matched.
  for (int i = 1; i < kWeaponClassCount; ++i)
    c.weapon_patterns[static_cast<size_t>(i)] = s.String(std::string("WeaponRegExpr") + kWeaponClassNames[i]);
  return c;
}

int WeaponClassContainingNick(const TChecksSettings& s, const std::string& nick) {
  if (nick.empty()) return 0;
  for (int i = 1; i < kWeaponClassCount; ++i)
    if (s.weapon_patterns[static_cast<size_t>(i)].find(nick) != std::string::npos) return i;
  return 0;
}

TPlayerChecks::TPlayerChecks(TRuntime& runtime, THistoryUserList& tracker, TKicker& kicker, TBanList* bans,
                             TRconQueryFn query)
    : runtime_(runtime), tracker_(tracker), kicker_(kicker), bans_(bans), query_(std::move(query)) {
  TTrackerHooks hooks;
  hooks.before_rows = [this](const std::vector<TUserListEntry>& rows, double when) {
    BeforeRows(rows, when);
  };
  hooks.check_nick = [this](THistoryUserEntry& h, const TUserListEntry& row) { CheckNick(h, row); };
  hooks.after_row = [this](THistoryUserEntry& h, const TUserListEntry& row, double when) {
    AfterRow(h, row, when);
  };
  // The hooks and event handlers are registered once, in the constructor; the checks react only to
  // what the tracker passes to them.
  tracker_.AddHooks(std::move(hooks));
  tracker_.AddEventHandler(ekTeamChange, [this](const TMohaaEvent& e) { OnTeamChange(e); });
  tracker_.AddEventHandler(ekAutoJoinTeam, [this](const TMohaaEvent& e) { OnAutoJoinTeam(e); });
  tracker_.AddEventHandler(ekBadWord, [this](const TMohaaEvent& e) { OnBadWord(e); });
}

TPlayerChecks::~TPlayerChecks() { Close(); }

void TPlayerChecks::ApplySettings(TSettings& settings) {
  std::vector<std::string> problems;
  // Problems are posted as warnings and the clamped values are published anyway, so a bad setting
  // never stops the checks.
  TChecksSettings s = ReadChecksSettings(settings, &problems);
  for (const auto& p : problems) PostGlobal("TPlayerChecks: " + p, mlWarning);
  settings_.Publish(std::move(s));
}

void TPlayerChecks::Open() {
  // Opening again keeps the existing worker.
  if (!worker_) worker_ = MakeThread<TWorker>(*this);
}

void TPlayerChecks::Close() {
  if (!worker_) return;
  // The worker is joined before the queue is cleared, so no job is running when the queued jobs
  // and scanning_ are dropped.
  worker_->TerminateAndJoin();
  worker_.reset();
  std::lock_guard lock(jobs_mutex_);
  jobs_.clear();
  scanning_.clear();
}

bool TPlayerChecks::Post(std::function<void()> job) {
  {
    std::lock_guard lock(jobs_mutex_);
    // At kMaxJobs the job is refused with false; otherwise the worker is woken after the lock is
    // released.
    if (jobs_.size() >= kMaxJobs) return false;
    jobs_.push_back(std::move(job));
  }
  WakeWorker();
  return true;
}

void TPlayerChecks::WakeWorker() {
  if (worker_) worker_->Wake();
}

bool TPlayerChecks::WaitWorkerIdle(int64_t timeout_ms) {
  std::unique_lock lock(jobs_mutex_);
  // Returns true once the queue is empty and no job is running, or false if timeout_ms passes
  // first.
  return idle_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return jobs_.empty() && !busy_; });
}

std::string TPlayerChecks::Query(const std::string& command) {
  // An injected query_ takes the place of the rcon call to the server.
  if (query_) return query_(command);
  return SendMohaMessage(runtime_.server, command, false, -1, rpPoll);
}

// --- Ping ---------------------------------------------------------------------

void TPlayerChecks::AfterRow(THistoryUserEntry& h, const TUserListEntry& row, double) {
  const auto s = settings_.Get();
  const TPingVerdict verdict = JudgePing(s->ping, h.ping_samples);
  // No kick when the ping is fine or when PingFilterPasses rejects the row's address and name.
  if (verdict == TPingVerdict::Fine || !PingFilterPasses(s->ping, row.address, row.name)) return;
  // TooHigh uses PingMessage and any other verdict uses PingMessageMin; the repeat count and delay
  // come from MKickRepeat and MKickDelay.
  kicker_.AddKickThread(row.client_number, s->kick_repeat, s->kick_delay, {},
                        verdict == TPingVerdict::TooHigh ? s->ping.message : s->ping.message_min);
}

// --- Nicks --------------------------------------------------------------------

void TPlayerChecks::CheckNick(THistoryUserEntry& h, const TUserListEntry& row) {
  const auto s = settings_.Get();
  // A nick found in no weapon pattern passes.
  if (WeaponClassContainingNick(*s, row.name) == 0) return;
  // The nick goes in through its placeholder, never as template text: a
  // player's name must not be read as placeholders of its own.
  kicker_.AddKickThread(h.player.client_number, 1, 0, {},
                        std::string("%playernick%") + kWeaponNickKickSuffix);
}

}  // namespace kv
