// TRunPresort: sorts the parts of a run that have been read on a helper
// thread while the rest of the run is still being read. The run is then
// written by merging its sorted parts.
//
// Merging parts gives the order of one sort of the whole run only where no
// two entries have equal keys (or equal keys mean equal records): equal
// keys are ordered by the partition scheme of QuickSort, which depends on
// where the entries stood. The caller checks for that while it writes the
// merged parts and otherwise puts the entries back in the order they were
// read (TRecordKeyList::RestoreReadOrder) and sorts the whole run.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/worker.h"
#include "sortengine/run_store.h"

class TRunPresort {
 public:
  // Null when no helper thread can be had.
  static std::unique_ptr<TRunPresort> Start();

  TRunPresort() = default;
  // Waits for the part in hand and stops the helper.
  ~TRunPresort();
  TRunPresort(const TRunPresort&) = delete;
  TRunPresort& operator=(const TRunPresort&) = delete;

  // Sorts Entries[Begin, End) on the helper after the parts handed before.
  // The entries must stay where they are (the index does not move to a
  // larger place while parts are out) and untouched until Wait.
  void Hand(TRunEntry* Entries, std::size_t Begin, std::size_t End);
  // Waits until every part handed is sorted; raises the helper's error
  // (running out of memory) if it had one.
  void Wait();

 private:
  // What the helper and its owner share.
  struct TShared {
    std::deque<std::pair<TRunEntry*, TRunEntry*>> Parts;
    bool Busy = false;
  };
  using THelper = platform::THelper<TShared>;

  static void Serve(THelper& Helper);

  THelper Helper;
};

// Calls Take(entry) for the entries of the sorted parts Entries[Starts[i],
// Starts[i + 1]) (the last one up to End) in merged key order, until Take
// returns false.
template <typename Take>
void MergeParts(const TRunEntry* Entries, const std::vector<std::size_t>& Starts, std::size_t End,
                Take&& TakeEntry) {
  struct Head {
    const TRunEntry* At;
    const TRunEntry* Last;
  };
  std::vector<Head> heads;
  for (std::size_t i = 0; i < Starts.size(); ++i) {
    const std::size_t stop = i + 1 < Starts.size() ? Starts[i + 1] : End;
    if (Starts[i] < stop) heads.push_back(Head{Entries + Starts[i], Entries + stop});
  }
  constexpr std::ptrdiff_t kAhead = 8;
  while (!heads.empty()) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < heads.size(); ++i)
      if (CompareEntries(*heads[i].At, *heads[best].At) < 0) best = i;
    // The lowest part wins among equal keys, so the entries of its own that
    // follow with the key it gave are the smallest too: they go out without
    // a look at the other parts (keys that repeat cost a comparison each).
    Head& head = heads[best];
    const TRunEntry* taken;
    do {
      taken = head.At;
      if (!TakeEntry(*taken)) return;
      ++head.At;
      if (head.Last - head.At > kAhead) (head.At + kAhead)->Prefetch();
    } while (head.At != head.Last && CompareEntries(*head.At, *taken) == 0);
    if (head.At == head.Last) heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(best));
  }
}
