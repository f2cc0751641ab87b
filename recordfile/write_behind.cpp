/*
 * Hands one buffer at a time to a helper thread that writes it to the file while the owner fills
 * the next. Write and Wait must alternate: Write publishes the buffer and sets Busy, Wait blocks
 * until Serve clears it. A failed write is remembered for all later calls.
 */
#include "recordfile/write_behind.h"

std::unique_ptr<TWriteBehind> TWriteBehind::Start(platform::File& File, std::mutex* SharedLock) {
  auto writer = std::make_unique<TWriteBehind>(File, SharedLock);
  // Null lets the caller write the buffers itself.
  if (!writer->Helper.Start(&TWriteBehind::Serve)) return nullptr;
  return writer;
}

TWriteBehind::~TWriteBehind() {
  std::unique_lock<std::mutex> lock = Helper.Lock();
  // Returns once no write is in flight or the helper has ended, so the buffer is not read after
  // its owner goes.
  Helper.Wait(lock, [this] { return !Helper.Shared.Busy || Helper.Ended(); });
  // The helper stops as it goes.
}

void TWriteBehind::Write(const char* Data, std::int64_t Size) {
  {
    std::unique_lock<std::mutex> lock = Helper.Lock();
    Helper.Shared.Pending = Data;
    Helper.Shared.PendingSize = Size;
    Helper.Shared.Busy = true;
  }
  Helper.Notify();
}

bool TWriteBehind::Wait() {
  {
    std::unique_lock<std::mutex> lock = Helper.Lock();
    Helper.Wait(lock, [this] { return !Helper.Shared.Busy || Helper.Ended(); });
    if (!Helper.Ended()) return !Helper.Shared.Failed;
  }
  Helper.Join();
  return false;
}

void TWriteBehind::Serve(THelper& Helper) {
  TShared& shared = Helper.Shared;
  std::unique_lock<std::mutex> lock = Helper.Lock();
  for (;;) {
    Helper.Wait(lock, [&] { return shared.Busy || Helper.Stopping(); });
    // A stop with nothing pending ends the loop; a pending write is still finished first.
    if (!shared.Busy) return;
    const char* data = shared.Pending;
    const std::int64_t size = shared.PendingSize;
    // Once a write has failed the file is broken: later bytes are dropped,
    // as a writer on its own would never have issued them.
    const bool skip = shared.Failed;
    lock.unlock();
    bool written = skip;
    if (!skip) {
      std::unique_lock<std::mutex> turn;
      // The shared lock is taken only after the helper's own lock is released, so a writer never
      // holds both.
      if (shared.SharedLock != nullptr) turn = std::unique_lock<std::mutex>(*shared.SharedLock);
      written = shared.File->Write(data, size);
    }
    lock.lock();
    // Failed is never cleared, so each later Wait returns false.
    if (!written) shared.Failed = true;
    shared.Busy = false;
    Helper.Notify();
  }
}
