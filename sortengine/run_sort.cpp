#include "sortengine/run_sort.h"

#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/worker.h"

namespace {

// The first steps of the partition loop of TSortParts::Sort, taken a block
// at a time: which entries of a block of the left end stop the scan from
// the left (no smaller than the pivot), and which of a block of the right
// end stop the scan from the right (no greater), is found for the whole
// block without a jump per entry, and the stoppers are swapped in pairs in
// the order the loop would pair them. While the two blocks lie apart every
// entry in them still holds what it held when the partition began, so the
// entries end where the loop puts them. Leaves I and J where the loop would
// stand at the top of a round; the loop takes the rest.
void PartitionInBlocks(TRunEntry* e, std::int64_t& I, std::int64_t& J, const TRunEntry& Pivot) {
  constexpr std::int64_t kBlock = 64;
  std::uint8_t left[kBlock];
  std::uint8_t right[kBlock];
  std::int64_t leftCount = 0;
  std::int64_t rightCount = 0;
  std::int64_t leftNext = 0;
  std::int64_t rightNext = 0;
  while (J - I + 1 > 2 * kBlock) {
    if (leftCount == 0) {
      leftNext = 0;
      for (std::int64_t k = 0; k < kBlock; ++k) {
        left[leftCount] = static_cast<std::uint8_t>(k);
        leftCount += CompareEntries(e[static_cast<std::size_t>(I + k)], Pivot) >= 0;
      }
    }
    if (rightCount == 0) {
      rightNext = 0;
      for (std::int64_t k = 0; k < kBlock; ++k) {
        right[rightCount] = static_cast<std::uint8_t>(k);
        rightCount += CompareEntries(e[static_cast<std::size_t>(J - k)], Pivot) <= 0;
      }
    }
    const std::int64_t pairs = leftCount < rightCount ? leftCount : rightCount;
    for (std::int64_t k = 0; k < pairs; ++k)
      std::swap(e[static_cast<std::size_t>(I + left[leftNext + k])],
                e[static_cast<std::size_t>(J - right[rightNext + k])]);
    leftCount -= pairs;
    rightCount -= pairs;
    leftNext += pairs;
    rightNext += pairs;
    // A block whose stoppers are all swapped is passed as the scan passes it.
    if (leftCount == 0) I += kBlock;
    if (rightCount == 0) J -= kBlock;
  }
  // Stoppers not yet paired: the scans stand on the first of them.
  if (leftCount > 0) I += left[leftNext];
  if (rightCount > 0) J -= right[rightNext];
}

// Parts of one sort waiting for a thread. Any thread may take any part:
// the parts are disjoint and each is partitioned the same way wherever it
// runs, so the order that results is the sequential one.
class TSortParts {
 public:
  TSortParts(TRunEntry* Entries, std::int64_t Threshold) : Entries(Entries), Threshold(Threshold) {}

  void Add(std::int64_t L, std::int64_t R) {
    {
      std::lock_guard<std::mutex> lock(Mutex);
      Waiting.emplace_back(L, R);
    }
    Changed.notify_one();
  }

  // Takes parts and sorts them until every part is sorted, or until a
  // thread has failed (out of memory for the list of parts): then the
  // others stop too and the failure goes on from the failed one.
  void Work() {
    std::unique_lock<std::mutex> lock(Mutex);
    for (;;) {
      Changed.wait(lock, [this] { return !Waiting.empty() || Busy == 0 || Failed; });
      if (Failed || Waiting.empty()) return;
      const auto [l, r] = Waiting.back();
      Waiting.pop_back();
      ++Busy;
      lock.unlock();
      try {
        Sort(l, r);
      } catch (...) {
        lock.lock();
        --Busy;
        Failed = true;
        Changed.notify_all();
        throw;
      }
      lock.lock();
      if (--Busy == 0 && Waiting.empty()) Changed.notify_all();
    }
  }

 private:
  // Sorts e[L..R]. Each partition splits [L, R] into [L, J] and [I, R];
  // the smaller side waits for a thread when it is at least Threshold
  // entries, otherwise it is sorted by recursion, and the larger one by
  // this loop, so the depth stays logarithmic whatever the input. The
  // order of equal keys depends only on the partition scheme.
  void Sort(std::int64_t L, std::int64_t R) {
    TRunEntry* e = Entries;
    while (L < R) {
      std::int64_t I = L;
      std::int64_t J = R;
      const TRunEntry pivot = e[static_cast<std::size_t>(L + (R - L) / 2)];
      PartitionInBlocks(e, I, J, pivot);
      do {
        while (CompareEntries(e[static_cast<std::size_t>(I)], pivot) < 0) ++I;
        while (CompareEntries(e[static_cast<std::size_t>(J)], pivot) > 0) --J;
        if (I <= J) {
          std::swap(e[static_cast<std::size_t>(I)], e[static_cast<std::size_t>(J)]);
          ++I;
          --J;
        }
      } while (I <= J);
      const bool leftSmaller = J - L < R - I;
      const std::int64_t smallL = leftSmaller ? L : I;
      const std::int64_t smallR = leftSmaller ? J : R;
      if (leftSmaller)
        L = I;
      else
        R = J;
      if (smallL >= smallR) continue;
      if (Threshold > 0 && smallR - smallL + 1 >= Threshold)
        Add(smallL, smallR);
      else
        Sort(smallL, smallR);
    }
  }

  TRunEntry* Entries;
  const std::int64_t Threshold;  // 0: one thread, no parts handed out
  std::mutex Mutex;
  std::condition_variable Changed;
  std::vector<std::pair<std::int64_t, std::int64_t>> Waiting;
  int Busy = 0;
  bool Failed = false;
};

}  // namespace

void QuickSort(TRunEntry* Entries, std::int64_t L, std::int64_t R,
               const platform::TThreadBudget& Threads, std::int64_t Threshold) {
  if (L >= R) return;
  TSortParts parts(Entries, Threads.AllowsHelpers() ? (Threshold > 1 ? Threshold : 2) : 0);
  parts.Add(L, R);
  // A deque: a worker stays where it was made while its thread runs.
  std::deque<platform::TWorker> helpers;
  for (int t = 1; t < Threads.Processors(); ++t) {
    // No thread to be had: the others share the work.
    if (!helpers.emplace_back().Start([&parts] { parts.Work(); })) break;
  }
  parts.Work();
  for (platform::TWorker& helper : helpers) helper.Join();
}

namespace {

// Sorts a few entries by insertion; equal keys keep their order.
void InsertionSort(TRunEntry* Entries, std::size_t Count) {
  for (std::size_t i = 1; i < Count; ++i) {
    const TRunEntry moving = Entries[i];
    std::size_t j = i;
    for (; j > 0 && CompareEntries(moving, Entries[j - 1]) < 0; --j) Entries[j] = Entries[j - 1];
    Entries[j] = moving;
  }
}

constexpr std::size_t kGroups = 256;
// Where each group starts; the last element is the entry count.
using TGroupStarts = std::array<std::size_t, kGroups + 1>;

// Spreads Entries[0, Count) in place into groups by the eight prefix bits
// from bit Shift on.
TGroupStarts SpreadIntoGroups(TRunEntry* Entries, std::size_t Count, int Shift) {
  const auto groupOf = [Shift](const TRunEntry& Entry) {
    return static_cast<std::size_t>((Entry.KeyPrefix >> Shift) & 0xFF);
  };
  TGroupStarts start{};
  for (std::size_t i = 0; i < Count; ++i) ++start[groupOf(Entries[i]) + 1];
  for (std::size_t g = 0; g < kGroups; ++g) start[g + 1] += start[g];
  // Each entry is moved straight to its group: the one it displaces moves
  // on to its own, until one belongs where the first was taken from.
  std::array<std::size_t, kGroups> next;
  std::copy(start.begin(), start.end() - 1, next.begin());
  for (std::size_t g = 0; g < kGroups; ++g) {
    while (next[g] < start[g + 1]) {
      TRunEntry moving = Entries[next[g]];
      for (std::size_t to = groupOf(moving); to != g; to = groupOf(moving))
        std::swap(moving, Entries[next[to]++]);
      Entries[next[g]++] = moving;
    }
  }
  return start;
}

}  // namespace

// The entries are spread into up to 256 groups by the eight prefix bits
// from the highest one in which any two differ (all prefixes agree above
// them, so the groups follow in key order), and each group is sorted the
// same way in turn; with two threads, the groups of this first spread are
// shared out. A small group is sorted by insertion, and one whose prefixes
// are all equal by QuickSort, which compares the keys' further bytes;
// unless the prefixes settle ties, when the keys are all equal and the
// group is left as it stands (short keys that repeat: one-byte records).
void SortPart(TRunEntry* Entries, std::size_t Count, const platform::TThreadBudget& Threads) {
  constexpr std::size_t kInsertionUpTo = 24;
  if (Count <= kInsertionUpTo) {
    InsertionSort(Entries, Count);
    return;
  }
  std::uint64_t differ = 0;
  for (std::size_t i = 1; i < Count; ++i) differ |= Entries[i].KeyPrefix ^ Entries[0].KeyPrefix;
  if (differ == 0) {
    if (!PrefixSettlesTies(Entries[0].KeyPrefix))
      QuickSort(Entries, 0, static_cast<std::int64_t>(Count) - 1, Threads);
    return;
  }
  const int top = 63 - std::countl_zero(differ);
  const TGroupStarts start = SpreadIntoGroups(Entries, Count, top >= 7 ? top - 7 : 0);
  const auto sortGroups = [&](std::size_t From, std::size_t To) {
    for (std::size_t g = From; g < To; ++g)
      if (start[g + 1] - start[g] > 1)
        SortPart(Entries + start[g], start[g + 1] - start[g], platform::TThreadBudget::Single());
  };
  // With a second thread the groups are shared in two halves of entries.
  std::size_t half = kGroups;
  if (Threads.AllowsHelpers()) {
    half = 0;
    while (half < kGroups && start[half + 1] <= Count / 2) ++half;
  }
  platform::TWorker helper;
  if (half < kGroups && !helper.Start([&sortGroups, half] { sortGroups(half, kGroups); }))
    half = kGroups;  // no thread to be had: this one sorts them all
  sortGroups(0, half);
  helper.Join();
}
