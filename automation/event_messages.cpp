/*
 * Says configured messages on the game server in answer to bus events. Each definition names an
 * event kind, optional filter and exclusion expressions for two players, the time, the description
 * and the weapon, a delay and a text. A message monitor subscribed to the categories of the
 * defined kinds hands each event to HandleEvent. HandleEvent tests it against the compiled
 * definitions and queues a pending message due after the delay. A TSender thread says the due
 * messages and sleeps until the next one. The definition list and the queue share mutex_, and
 * monitor_mutex_ guards the monitor. The definitions are loaded and saved as a data file through
 * the registry.
 */
#include "automation/event_messages.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "core/bus.h"
#include "core/bus_hub.h"
#include "core/bus_monitor.h"
#include "core/cp1252.h"
#include "core/datafiles.h"
#include "core/regional.h"
#include "core/stream.h"
#include "domain/events.h"
#include "domain/runtime.h"
#include "domain/serverinfo.h"
#include "domain/settings.h"
#include "enforcement/pattern.h"
#include "enforcement/templates.h"
#include "gamelink/console.h"

namespace kv {

namespace {

// Read at each use. While it is on, both HandleEvent and SendDueAndNext empty the queue instead of
// adding or saying.
constexpr TSettingDef kRows[] = {
    {"StopEventMessage", TSettingType::Bool, "0", kOnUse},
};
constexpr TSettingRows kTables[] = {{TSettingPlace::EventMessages, kRows}};

}  // namespace

std::span<const TSettingRows> TEventMessageController::Rows() { return kTables; }

// A definition with its expressions compiled once. A pattern left null tests
// nothing; `error` set: the definition never matches.
struct TEventMessageController::TDefinition {
  TMohaaMessage message;
  std::shared_ptr<const TPattern> player1, player2, time, description, weapon;
  std::shared_ptr<const TPattern> not_player1, not_player2, not_time, not_description, not_weapon;
  std::string error;
};

// Says the due messages; sleeps on the clock until the next one is due, a
// new one arrives or the controller closes.
class TEventMessageController::TSender : public TGeneralThread {
 public:
  // The sender calls back into the owner's SendDueAndNext on each pass.
  explicit TSender(TEventMessageController& owner) : owner_(owner) {}
  ~TSender() override { TerminateAndJoin(); }

  // Notify wakes the wait in Execute, so termination does not sleep until the next message is due.
  void Terminate() override {
    TGeneralThread::Terminate();
    Notify();
  }
  // Something changed: look at the pending messages again. Returns the
  // number of the request, which Passed() then reports.
  uint64_t Notify() {
    // Each call gets a new number. If requested_ was 4, this returns 5, and Execute's wait ends
    // because requested_ no longer equals the number its pass saw.
    uint64_t request;
    {
      std::lock_guard lock(mutex_);
      request = ++requested_;
    }
    cond_.NotifyAll();
    return request;
  }
  // Waits until a pass that began after request `request` has ended.
  bool Passed(uint64_t request, int64_t timeout_ms) {
    std::unique_lock lock(mutex_);
    // Returns false on timeout; a sender that has finished releases every waiter.
    return done_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return done_ >= request || Finished(); });
  }

 protected:
  // A pass records the request number it starts from, works without the lock, and then marks only
  // that number done. A Notify during the pass, say 5 to 6, leaves done_ at 5, and the wait
  // predicate is already true, so a second pass runs for request 6.
  void Execute() override {
    SetStarted(true);
    std::unique_lock lock(mutex_);
    while (!Terminated()) {
      const uint64_t seen = requested_;
      lock.unlock();
      const int64_t next = owner_.SendDueAndNext();
      lock.lock();
      done_ = seen;
      done_cv_.notify_all();
      cond_.WaitUntil(lock, next, [&] { return Terminated() || requested_ != seen; });
    }
    // On exit every request counts as done, so no Passed call waits for a pass that will not come.
    done_ = requested_;
    done_cv_.notify_all();
  }

 private:
  TEventMessageController& owner_;
  // Execute releases it before calling the owner, so no other lock is taken while it is held.
  std::mutex mutex_;  // a leaf
  TClockCondition cond_;
  std::condition_variable done_cv_;
  uint64_t requested_ = 0;  // guarded by mutex_
  uint64_t done_ = 0;       // guarded by mutex_
};

TEventMessageController::TEventMessageController(TRuntime& runtime) : runtime_(runtime) {}

TEventMessageController::~TEventMessageController() { Close(); }

void TEventMessageController::RegisterDataFiles(TDataFileRegistry& registry) {
  TDataFileHandler handler;
  handler.load = [this](TStream& in) { Load(in); };
  handler.save = [this](TStream& out) { Save(out); };
  registry.Register(TDataFileId::EventMessages, std::move(handler));
}

// Goes through the server's settings on every call, so a change takes effect at the next event or
// pass.
bool TEventMessageController::Stopped() const { return runtime_.server.Settings().Bool("StopEventMessage"); }

void TEventMessageController::Open() {
  {
    TLockGuard lock(monitor_mutex_);
    // A second Open finds the monitor and does nothing.
    if (monitor_) return;
    monitor_ = MakeThread<TMsgMonitor>(false);
    monitor_->SetAcceptedLevels({mlInformation});
    monitor_->SetLevelHandler(
        mlInformation, [this](const std::string& category, const std::string&, TMsgData& data, uint8_t) {
          // Only categories containing "EVENT" in any case, and only payloads that are a
          // TMohaaEvent, reach HandleEvent.
          if (AnsiUpperCase(category).find("EVENT") == std::string::npos) return;
          const auto* object = std::get_if<std::shared_ptr<TBusObject>>(&data);
          const auto* event = object ? dynamic_cast<const TMohaaEvent*>(object->get()) : nullptr;
          if (event) HandleEvent(*event);
        });
  }
  // Only the kinds a definition names are delivered: a greeting on arrivals
  // must not make the controller a consumer of every kill and chat line.
  for (const auto& m : Definitions()) Subscribe(m);
  {
    TLockGuard lock(monitor_mutex_);
    // Definitions that already exist were subscribed just above; later ones subscribe through Add
    // or Load.
    subscription_ = kv::Subscribe(*monitor_);
  }
  // The sender is made after the bus subscription. Events matched before it exists are queued,
  // WakeSender does nothing meanwhile, and the sender's first pass says whatever is due.
  sender_ = MakeThread<TSender>(*this);
  PostGlobal("TEventMessageController Started", mlInformation);
}

void TEventMessageController::Close() {
  TThreadPtr<TMsgMonitor> monitor;
  {
    TLockGuard lock(monitor_mutex_);
    if (!monitor_) return;
    // The monitor is moved out under the lock, so a second Close returns at once.
    monitor = std::move(monitor_);
  }
  subscription_.Reset();
  monitor.reset();  // matches what it has queued, then ends
  // The monitor has ended before the sender goes, so no handler can call WakeSender on a sender
  // being destroyed.
  sender_.reset();
  PostGlobal("TEventMessageController Stopped", mlInformation);
}

void TEventMessageController::Subscribe(const TMohaaMessage& message) {
  // Kinds beyond the event categories are not subscribed. Without a monitor nothing is added here,
  // and Open subscribes the kinds later from the list.
  if (message.kind >= kEventKindCount) return;
  TLockGuard lock(monitor_mutex_);
  if (monitor_) monitor_->AddCategory(EventCategory(message.kind));
}

// --- definitions -------------------------------------------------------------

std::shared_ptr<const TEventMessageController::TDefinition> TEventMessageController::Compile(
    TMohaaMessage message) {
  auto d = std::make_shared<TDefinition>();
  const auto compile = [&](const std::string& text, std::shared_ptr<const TPattern>& into) {
    // Compiling stops at the first invalid expression, which leaves the rest null, and an empty
    // text leaves its pattern null so it tests nothing.
    if (text.empty() || !d->error.empty()) return;
    std::string error;
    into = TPattern::Compile(text, error);
    if (!into) d->error = "invalid expression [" + text + "]: " + error;
  };
  compile(message.player1_filter, d->player1);
  compile(message.player2_filter, d->player2);
  compile(message.time_filter, d->time);
  compile(message.description_filter, d->description);
  compile(message.weapon_filter, d->weapon);
  compile(message.player1_exclusion, d->not_player1);
  compile(message.player2_exclusion, d->not_player2);
  compile(message.time_exclusion, d->not_time);
  compile(message.description_exclusion, d->not_description);
  compile(message.weapon_exclusion, d->not_weapon);
  // The message is moved only after every compile has read its texts.
  d->message = std::move(message);
  return d;
}

void TEventMessageController::PostListChanged() {
  PostEvent(std::make_shared<TMohaaEvent>(ekMessageEventListChanged));
}

void TEventMessageController::Add(TMohaaMessage message) {
  // A definition that fails to compile is still stored and saved, but HandleEvent skips it.
  auto d = Compile(std::move(message));
  if (!d->error.empty())
    PostGlobal("TEventMessageController Execute failed with: " + d->error + " - the message [" +
                   d->message.text + "] never matches until it is mended",
               mlCritical);
  Subscribe(d->message);
  {
    TLockGuard lock(mutex_);
    definitions_.push_back(std::move(d));
  }
  PostListChanged();
}

bool TEventMessageController::Delete(const TMohaaMessage& message) {
  bool removed = false;
  {
    TLockGuard lock(mutex_);
    // Only the first equal definition is removed. Its category stays subscribed, and the
    // list-changed event is posted even when nothing was removed.
    const auto it = std::find_if(definitions_.begin(), definitions_.end(),
                                 [&](const auto& d) { return d->message == message; });
    if (it != definitions_.end()) {
      definitions_.erase(it);
      removed = true;
    }
  }
  PostListChanged();
  return removed;
}

std::vector<TMohaaMessage> TEventMessageController::Definitions() const {
  TLockGuard lock(mutex_);
  std::vector<TMohaaMessage> out;
  out.reserve(definitions_.size());
  for (const auto& d : definitions_) out.push_back(d->message);
  return out;
}

void TEventMessageController::Clear() {
  // Neither the pending messages nor the subscriptions are touched.
  TLockGuard lock(mutex_);
  definitions_.clear();
}

void TEventMessageController::Load(TStream& in) {
  Clear();
  // Checked before reading, so an empty file posts no list-changed event.
  const bool empty = in.AtEnd();
  std::vector<TMohaaMessage> read;
  std::string failure;
  try {
    ReadEventMessagesFile(in, read);
  } catch (const EStreamError& e) {
    failure = e.what();
  }
  std::vector<std::shared_ptr<const TDefinition>> compiled;
  for (auto& m : read) {
    // Whatever the reader put into read before a stream error is compiled and kept; the error is
    // thrown again once the list is replaced.
    compiled.push_back(Compile(std::move(m)));
    if (!compiled.back()->error.empty())
      PostGlobal("TEventMessageController Execute failed with: " + compiled.back()->error +
                     " - the message [" + compiled.back()->message.text +
                     "] never matches until it is mended",
                 mlCritical);
    Subscribe(compiled.back()->message);
  }
  {
    TLockGuard lock(mutex_);
    definitions_ = std::move(compiled);
  }
  if (!failure.empty()) throw EStreamError(failure);
  if (!empty) PostListChanged();
}

void TEventMessageController::Save(TStream& out) const { WriteEventMessagesFile(out, Definitions()); }

// --- matching ----------------------------------------------------------------

namespace {

bool Passes(const std::shared_ptr<const TPattern>& filter, const std::shared_ptr<const TPattern>& exclusion,
            const std::string& text) {
  // A null pattern passes. With filter "^A" and exclusion "bot", "Alice" passes, while "Abot" and
  // "Bob" do not.
  if (filter && !filter->Search(text)) return false;
  if (exclusion && exclusion->Search(text)) return false;
  return true;
}

}  // namespace

void TEventMessageController::HandleEvent(const TMohaaEvent& event) {
  try {
    // Runs on the monitor's thread. While stopped, the events are dropped and the queue is
    // emptied.
    if (Stopped()) {
      TLockGuard lock(mutex_);
      pending_.clear();
      return;
    }
    // The definitions of the event's kind, taken under the list lock; the
    // tests and the expansion run without it.
    std::vector<std::shared_ptr<const TDefinition>> candidates;
    {
      TLockGuard lock(mutex_);
      for (const auto& d : definitions_)
        if (d->message.kind == event.kind && d->error.empty()) candidates.push_back(d);
    }
    if (candidates.empty()) return;

    const TLogEntry* entry = event.log_entry.get();
    std::string first_nick;
    if (entry) {
      // The first nick comes from the log entry's first player when set, otherwise from the
      // history entry's player. Events with neither test the player1 patterns against an empty
      // name.
      if (entry->first_player.client_number != kClientNotSet) first_nick = entry->first_player.name;
    } else if (event.history_entry) {
      first_nick = event.history_entry->player.name;
    }
    const std::string second_nick = entry && entry->second_player.client_number != kClientNotSet
                                        ? entry->second_player.name
                                        : std::string();
    // The time's text and the weapon's name only when a definition filters
    // on them: every kill comes here.
    const bool by_time = std::any_of(candidates.begin(), candidates.end(),
                                     [](const auto& d) { return d->time || d->not_time; });
    const bool by_weapon =
        event.kind == ekKill && std::any_of(candidates.begin(), candidates.end(),
                                            [](const auto& d) { return d->weapon || d->not_weapon; });
    const std::string time = by_time ? regional::DateTimeToStr(event.time) : std::string();
    const std::string weapon = by_weapon ? EventWeaponName(event) : std::string();

    std::vector<TPendingMessage> made;
    for (const auto& d : candidates) {
      if (!Passes(d->player1, d->not_player1, first_nick)) continue;
      // The second player is tested only when there is a log entry, and the weapon only on kills.
      if (entry && !Passes(d->player2, d->not_player2, second_nick)) continue;
      if (!Passes(d->time, d->not_time, time)) continue;
      if (!Passes(d->description, d->not_description, event.text)) continue;
      if (event.kind == ekKill && !Passes(d->weapon, d->not_weapon, weapon)) continue;
      TPendingMessage p;
      p.expand_when_sent = d->message.expand_when_sent;
      p.only_if_online = d->message.only_if_online;
      // An expand-when-sent text is kept as a template for SendConsoleMessage; otherwise the
      // placeholders are filled now from this event.
      p.text = p.expand_when_sent
                   ? d->message.text
                   : ExpandPlaceholders(&runtime_.server, d->message.text, {}, kClientNotSet, &event);
      // The delay is in seconds and the times are in days: a 30 second delay adds 30/86400, about
      // 0.000347 day.
      p.due = event.time + d->message.delay / 86400.0;
      if (entry) {
        p.first = entry->first_player;
        p.second = entry->second_player;
      } else {
        // Events without a log entry get kNoPlayer, so Say skips its online test for them.
        p.first.client_number = p.second.client_number = kNoPlayer;
      }
      made.push_back(std::move(p));
    }
    if (made.empty()) return;
    bool report_overflow = false;
    {
      TLockGuard lock(mutex_);
      for (auto& p : made) pending_.push_back(std::move(p));
      // The oldest messages are dropped down to kMaxPending. The error is posted once per overflow
      // and re-armed when a batch fits again.
      if (pending_.size() > kMaxPending) {
        pending_.erase(pending_.begin(),
                       pending_.begin() + static_cast<ptrdiff_t>(pending_.size() - kMaxPending));
        report_overflow = !overflow_reported_;
        overflow_reported_ = true;
      } else {
        overflow_reported_ = false;
      }
    }
    if (report_overflow)
      PostGlobal("TEventMessageController: more than " + std::to_string(kMaxPending) +
                     " messages wait - the oldest are dropped",
                 mlError);
    // The sender is woken after the lock is released, since its pass takes mutex_ itself.
    WakeSender();
  } catch (const std::exception& e) {
    PostGlobal(std::string("TEventMessageController Execute failed with: ") + e.what(), mlCritical);
  }
}

void TEventMessageController::WakeSender() {
  if (sender_) sender_->Notify();
}

// --- saying ------------------------------------------------------------------

int64_t TEventMessageController::SendDueAndNext() {
  // The messages due when the pass begins are said one after the other,
  // each taken from the queue only when its turn comes: saying waits for the
  // rcon budget, and the messages behind it stay under the queue's bound
  // (the oldest dropped first) instead of a batch of thousands being moved
  // out of it at once.
  double now = 0;
  // The due messages are counted once against a fixed now; those becoming due during the pass wait
  // for the next one.
  size_t turns = 0;
  {
    const bool stopped = Stopped();
    TLockGuard lock(mutex_);
    if (stopped) {
      pending_.clear();
      return TClockCondition::kNoDeadline;
    }
    now = runtime_.clock.Now();
    turns = static_cast<size_t>(std::count_if(pending_.begin(), pending_.end(),
                                              [&](const TPendingMessage& p) { return p.due <= now; }));
  }
  for (; turns > 0; --turns) {
    TPendingMessage message;
    {
      TLockGuard lock(mutex_);
      const auto it = std::find_if(pending_.begin(), pending_.end(),
                                   [&](const TPendingMessage& p) { return p.due <= now; });
      if (it == pending_.end()) break;  // dropped meanwhile, or cleared
      message = std::move(*it);
      pending_.erase(it);
    }
    try {
      Say(message);
    } catch (const std::exception& e) {
      PostGlobal(std::string("Error on sending message with TEventMessageController.Execute - Clearing all "
                             "messages thats an memory leak - but nothing else can be done:") +
                     e.what(),
                 mlCritical);
      TLockGuard lock(mutex_);
      // After a failed say, the whole queue is emptied and the sender waits without a deadline
      // until the next Notify.
      pending_.clear();
      return TClockCondition::kNoDeadline;
    }
  }
  double next = 0;
  {
    TLockGuard lock(mutex_);
    for (const auto& p : pending_)
      if (next == 0 || p.due < next) next = p.due;
  }
  if (next == 0) return TClockCondition::kNoDeadline;
  // A message due half a minute from now gives 0.5/1440 of a day times kMsPerDay, so 30000 ms. The
  // wait is at least 1 ms, even for a message already due.
  const double wait_ms = std::ceil((next - runtime_.clock.Now()) * kMsPerDay);
  return runtime_.clock.SteadyMs() + std::max<int64_t>(1, static_cast<int64_t>(wait_ms));
}

void TEventMessageController::SendDue() { SendDueAndNext(); }

void TEventMessageController::Say(const TPendingMessage& message) {
  if (message.only_if_online && message.first.client_number != kNoPlayer) {
    // Before the first poll there is no list to ask: the message goes.
    const bool gone = runtime_.server.players.With([&](const std::unique_ptr<TUserList>& list) {
      if (!list) return false;
      const TUserListEntry now = FindListEntry(*list, message.first.client_number);
      // A client slot left empty or holding another name counts as gone. Without a player list
      // yet, the message is said.
      return now.client_number == kClientNotSet || now.name != message.first.name;  // gone or renamed
    });
    if (gone) return;
  }
  if (message.expand_when_sent)
    SendConsoleMessage(runtime_.server, message.text, false, false, false);
  else
    SayFinalText(runtime_.server, message.text, false);  // expanded at the event: a nick is no template
}

size_t TEventMessageController::Pending() const {
  TLockGuard lock(mutex_);
  return pending_.size();
}

bool TEventMessageController::WaitMatched(int64_t timeout_ms) {
  const auto hub = GetMonitorInterface();
  // Lets the hub deliver its queued messages first, then the monitor match them, each within the
  // timeout.
  if (hub && !hub->Flush(timeout_ms)) return false;
  TLockGuard lock(monitor_mutex_);
  return !monitor_ || monitor_->Flush(timeout_ms);
}

bool TEventMessageController::Flush(int64_t timeout_ms) {
  if (!WaitMatched(timeout_ms)) return false;
  if (!sender_) return true;
  // Passed gets the number Notify returned, so a pass already under way does not count and the
  // call waits for a pass that sees the newly queued messages.
  return sender_->Passed(sender_->Notify(), timeout_ms);
}

}  // namespace kv
