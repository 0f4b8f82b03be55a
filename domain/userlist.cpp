/*
 * Implements the player-list types: row access to one poll's list under that list's recursive
 * lock, a copy constructor that reads its source under the source's lock, lookup and binary output
 * of a list, and the readers and per-client writers of the current list. Each TCurrentPlayerList
 * operation runs inside With, so it takes the holder's lock first and then the list's lock, in
 * that order. WriteUserList copies the list first, so that its statistics and rows come from a
 * single moment.
 */
#include "domain/userlist.h"

#include "core/bus.h"

namespace kv {

// Rows and statistics are read while the source's lock is held. The new list keeps its own
// default-built mutex, because a mutex cannot be copied.
TUserList::TUserList(const TUserList& other) {
  TRecursiveLockGuard lock(other.mutex_);
  rows_ = other.rows_;
  min_ping = other.min_ping;
  max_ping = other.max_ping;
  avg_ping = other.avg_ping;
  connecting = other.connecting;
  game_type = other.game_type;
  server_name = other.server_name;
  map_name = other.map_name;
}

void TUserList::Add(const TUserListEntry& row) {
  TRecursiveLockGuard lock(mutex_);
  rows_.push_back(row);
}

int TUserList::Count() const {
  TRecursiveLockGuard lock(mutex_);
  return static_cast<int>(rows_.size());
}

TUserListEntry TUserList::Row(int i) const {
  TRecursiveLockGuard lock(mutex_);
  // at() throws std::out_of_range for any i outside [0, Count()). A negative i becomes a huge
  // size_t, so it throws too.
  return rows_.at(static_cast<size_t>(i));
}

std::vector<TUserListEntry> TUserList::Rows() const {
  TRecursiveLockGuard lock(mutex_);
  return rows_;
}

void TUserList::Clear() {
  TRecursiveLockGuard lock(mutex_);
  rows_.clear();
}

void TUserList::SetRows(std::vector<TUserListEntry> rows) {
  TRecursiveLockGuard lock(mutex_);
  rows_ = std::move(rows);
}

// The walk goes on through all rows even after a match. Because found is set, the earliest row
// wins when client numbers repeat. Only that one row is copied.
TUserListEntry FindListEntry(const TUserList& list, int32_t client_number) {
  TUserListEntry row;  // empty name, kClientNotSet
  bool found = false;
  list.ForEachRow([&](const TUserListEntry& r) {
    if (found || r.client_number != client_number) return;
    row = r;
    found = true;
  });
  return row;
}

std::unique_ptr<TUserList> CopyUserList(const TUserList& list) { return std::make_unique<TUserList>(list); }

// A null stream writes nothing. The layout is five int32 statistics, then the map and server
// names, then the row count, then six strings and six int32 values for each row, in the order
// shown here. The row's map field is not written, and a reader must follow exactly this order.
void WriteUserList(const TUserList& list, TStream* stream) {
  if (!stream) return;
  const TUserList copy(list);  // one consistent view under the list's lock
  stream->WriteInt32(copy.game_type);
  stream->WriteInt32(copy.min_ping);
  stream->WriteInt32(copy.max_ping);
  stream->WriteInt32(copy.avg_ping);
  stream->WriteInt32(copy.connecting);
  stream->WriteLString(copy.map_name);
  stream->WriteLString(copy.server_name);
  const auto rows = copy.Rows();
  stream->WriteInt32(static_cast<int32_t>(rows.size()));
  for (const auto& r : rows) {
    for (const std::string* s :
         {&r.name, &r.address, &r.allied_model, &r.german_model, &r.weapon, &r.team_name})
      stream->WriteLString(*s);
    for (int32_t v : {r.score, r.ping, r.client_number, r.last_message, r.qport, r.rate})
      stream->WriteInt32(v);
  }
}

std::unique_ptr<TUserList> TCurrentPlayerList::Snapshot() const {
  return With([](std::unique_ptr<TUserList>& current) -> std::unique_ptr<TUserList> {
    // Returns nullptr before the first poll. Otherwise it makes a deep copy while holding the
    // holder's lock and, inside it, the list's lock.
    return current ? CopyUserList(*current) : nullptr;
  });
}

TUserListEntry TCurrentPlayerList::Row(int32_t client_number) const {
  return With([&](std::unique_ptr<TUserList>& current) {
    return current ? FindListEntry(*current, client_number) : TUserListEntry{};
  });
}

// Every row whose client number matches is passed to write, so rows with duplicate numbers are all
// changed. A std::exception thrown during the walk is posted as a warning and swallowed, so the
// caller sees no error. The message text is the same for models, team and weapon.
template <typename Fn>
void TCurrentPlayerList::WriteRowsOf(int32_t client_number, Fn&& write) const {
  With([&](std::unique_ptr<TUserList>& current) {
    if (!current) return;
    try {
      current->ForEachRow([&](TUserListEntry& r) {
        if (r.client_number == client_number) write(r);
      });
    } catch (const std::exception&) {
      PostGlobal("SetModelsOnPlayerOnActualList List Access Exception", mlWarning);
    }
  });
}

void TCurrentPlayerList::SetModelsOnPlayerOnActualList(int32_t client_number, const std::string& allied,
                                                       const std::string& german) const {
  WriteRowsOf(client_number, [&](TUserListEntry& r) {
    r.allied_model = allied;
    r.german_model = german;
  });
}

void TCurrentPlayerList::SetTeamOnPlayerOnActualList(int32_t client_number, const std::string& team) const {
  WriteRowsOf(client_number, [&](TUserListEntry& r) { r.team_name = team; });
}

void TCurrentPlayerList::SetWeaponOnPlayerOnActualList(int32_t client_number,
                                                       const std::string& weapon) const {
  WriteRowsOf(client_number, [&](TUserListEntry& r) { r.weapon = weapon; });
}

}  // namespace kv
