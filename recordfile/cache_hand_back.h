// Handing the consumed bytes of a file that is read once, front to back,
// and then deleted back to the system's cache (platform::File::ReleaseCache)
// as reading goes on, so that the files written meanwhile reuse that memory
// instead of taking fresh memory.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

// The stretches of consumed bytes handed back to the system's cache by the
// readers of one job that may still be on their way to the disk (a page
// not yet written there is written before it is dropped). Bounding them
// bounds what the deletion of a merged file, which waits for its pages on
// the way, may wait for, however slow the disk. Readers on any thread
// share one.
class THandBackPace {
 public:
  static constexpr int kMostOnTheirWay = 2;

  THandBackPace() = default;
  THandBackPace(const THandBackPace&) = delete;
  THandBackPace& operator=(const THandBackPace&) = delete;

  // Takes a place for one more stretch; false when all are taken.
  bool TryStart() {
    int taken = OnTheirWay.load(std::memory_order_relaxed);
    while (taken < kMostOnTheirWay)
      if (OnTheirWay.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed))
        return true;
    return false;
  }
  // Gives back the place of a stretch that has left the cache, or whose
  // file is no longer read.
  void Finished() { OnTheirWay.fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::atomic<int> OnTheirWay{0};
};

// One reader's hand-back: which stretch went last and whether it may still
// be on its way to the disk.
class TCacheHandBack {
 public:
  // The last bytes read that are never handed back.
  static constexpr std::int64_t kKeptTail = std::int64_t{16} << 20;

  // Hands back up to byte Until (-1: the end of the file), pacing with
  // the job's other readers through Pace, which must outlive the reading.
  void Use(THandBackPace& With, std::int64_t To) {
    Pace = &With;
    Until = To;
  }
  // Hands nothing back from now on.
  void Stop() { Pace = nullptr; }
  bool Used() const { return Pace != nullptr; }

  // A reading that starts at byte From.
  void Start(std::int64_t From) { Base = Mark = this->From = From; }
  // Called as reading goes on, with the bytes Consumed so far of a file
  // FileSize bytes long when opened.
  void Step(platform::File& File, std::int64_t Consumed, std::int64_t FileSize);
  // Gives back the place of a stretch still on its way.
  void End();

 private:
  THandBackPace* Pace = nullptr;  // null: nothing is handed back
  std::int64_t Until = -1;
  // Where this reading started; the stretch handed back last
  // (From..Mark), and whether it may still be on its way to the disk.
  std::int64_t Base = 0;
  std::int64_t Mark = 0;
  std::int64_t From = 0;
  bool Pending = false;
};
