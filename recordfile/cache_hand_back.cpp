#include "recordfile/cache_hand_back.h"

#include <algorithm>

// Hands the consumed bytes back to the system's cache a stretch at a time.
// A page not on the disk yet is written there before it is dropped, so a
// reader has one stretch on its way at most, and the readers of a job
// share a few places for them (THandBackPace): where the disk is slower
// than the merge, most bytes simply stay until the file is deleted, which
// writes nothing, rather than the merge waiting for the disk. The last
// stretch read is never handed back: the deletion soon after would wait
// for those bytes to reach the disk, whereas bytes in memory go at once.
void TCacheHandBack::Step(platform::File& File, std::int64_t Consumed, std::int64_t FileSize) {
  constexpr std::int64_t kStretch = std::int64_t{8} << 20;
  // Each hand-back reaches this far back into the previous one, so that a
  // block of the cache lying across their border (the system may keep a
  // file in blocks of up to 2 MiB) is dropped too.
  constexpr std::int64_t kOverlap = std::int64_t{4} << 20;
  if (Pending) {
    // Drops what has reached the disk meanwhile; a byte well inside the
    // stretch tells whether the disk is through with it.
    File.ReleaseCache(From, Mark);
    if (File.Cached(Mark - kOverlap)) return;
    End();
  }
  const std::int64_t end = Until < 0 ? FileSize : Until;
  if (Consumed - Mark < kStretch || Consumed > end - kKeptTail) return;
  if (!Pace->TryStart()) return;
  // After a wait only the last stretch goes: the bytes consumed meanwhile
  // stay in memory until the file is deleted.
  From = std::max(std::max(Mark, Consumed - kStretch) - kOverlap, Base);
  File.ReleaseCache(From, Consumed);
  Mark = Consumed;
  Pending = true;
}

void TCacheHandBack::End() {
  if (Pending) Pace->Finished();
  Pending = false;
}
