// The in-memory sort of a run: functions over its index entries, which
// they reorder in place by key (CompareEntries) and touch nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/worker.h"
#include "sortengine/run_store.h"

// Parts of the quicksort this many entries or more are shared out among
// its threads.
constexpr std::int64_t kParallelSortThreshold = 1 << 12;

// Sorts a run whole: Entries[L..R] by key. The partition scheme fixes the
// order of equal keys (the sort is not stable, and that order is the
// program's): it depends only on where the entries stood, and is the same
// for any number of threads. As many threads as Threads allows share the
// work, each taking parts of at least Threshold entries. Nothing happens
// unless L < R.
void QuickSort(TRunEntry* Entries, std::int64_t L, std::int64_t R,
               const platform::TThreadBudget& Threads = platform::TThreadBudget::Single(),
               std::int64_t Threshold = kParallelSortThreshold);

// Sorts a part of a run that is merged with the others afterwards:
// Entries[0, Count) by key, on up to two threads where Threads allows. Does not fix
// the order of equal keys: they may end in another order than QuickSort
// leaves them (see TRunPresort for why that is all the same for a part).
// The entries are first spread into groups by their first key bits, in
// place, and each group is sorted on its own: a quicksort of many small
// groups takes fewer passes over the entries than one of the whole, and
// each group fits the processor's caches.
void SortPart(TRunEntry* Entries, std::size_t Count, const platform::TThreadBudget& Threads);
