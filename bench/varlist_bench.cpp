// Variable-list save and load of a 200-variable list, as a player record or
// a remote-administration packet body would hold, and a kill's changes to a
// long match's record.
#include <benchmark/benchmark.h>

#include "formats/varlist.h"

namespace {

kv::TVarList MakeList() {
  kv::TVarList list;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "Var" + std::to_string(i);
    switch (i % 5) {
      case 0: list.SetValue(name, i * 1000); break;
      case 1: list.SetValue(name, i * 0.25); break;
      case 2: list.SetValue(name, "Player" + std::to_string(i)); break;
      case 3: list.SetValue(name, kv::TVariant::Date(45000.5 + i)); break;
      default: list.SetValue(name, i % 2 == 0); break;
    }
  }
  return list;
}

void BM_VarListSave200(benchmark::State& state) {
  const kv::TVarList list = MakeList();
  for (auto _ : state) {
    kv::TMemoryStream s;
    list.SaveToStream(s);
    benchmark::DoNotOptimize(s.Size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VarListSave200);

void BM_VarListLoad200(benchmark::State& state) {
  kv::TMemoryStream s;
  MakeList().SaveToStream(s);
  for (auto _ : state) {
    s.Seek(0);
    kv::TVarList list;
    list.LoadFromStream(s);
    benchmark::DoNotOptimize(list.Count());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VarListLoad200);

// A player's record in a long match: 400 counters whose names begin alike,
// as the kill accounting keeps them.
kv::TVarList MakeRecord() {
  kv::TVarList list;
  for (int i = 0; i < 200; ++i) {
    list.SetValue("hasKilled [Player" + std::to_string(i * 7) + "]", i);
    list.SetValue("hasKilled [Player" + std::to_string(i * 7) + "] [mohdm6]", i);
  }
  return list;
}

// What a kill does to the killer's record: the record is copied into an
// event first (and dropped later), then twelve counters go up, two of
// them new ones that sort among the others (a new victim's name), and six
// values are read.
void BM_VarListKillChanges(benchmark::State& state) {
  kv::TVarList record = MakeRecord();
  int next = 100'000;
  for (auto _ : state) {
    const kv::TVarList in_event(record);
    for (int k = 0; k < 10; ++k) {
      record.Update("hasKilled [Player" + std::to_string((next + k) % 200 * 7) + "]",
                    [](const kv::TVariant* v) { return kv::TVariant(int32_t(v ? v->AsInteger() + 1 : 1)); });
    }
    for (int k = 0; k < 2; ++k) record.SetValue("hasKilled [Newcomer" + std::to_string(next++) + "]", 1);
    kv::TVariant out;
    for (int k = 0; k < 6; ++k)
      benchmark::DoNotOptimize(
          record.TryGetValue("hasKilled [Player" + std::to_string(k * 7) + "] [mohdm6]", out));
    // The record stays the size of a long match's.
    if (record.Count() > 600) record = MakeRecord();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VarListKillChanges);

}  // namespace
