// TWriteBehind: writes one buffer at a time to a file on a thread of its
// own, so that the thread filling the next buffer does not wait for the
// system to copy the last one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/platform.h"
#include "platform/worker.h"

class TWriteBehind {
 public:
  // Null when no thread can be started: the caller then writes itself.
  // Writers given the same SharedLock write one at a time (null: a writer
  // on its own). The system lets one write into a file at a time, and a
  // thread waiting for its turn there spins on a core the others need.
  static std::unique_ptr<TWriteBehind> Start(platform::File& File,
                                             std::mutex* SharedLock = nullptr);

  TWriteBehind(platform::File& File, std::mutex* SharedLock) : Helper(&File, SharedLock) {}
  // Waits for the write in flight.
  ~TWriteBehind();
  TWriteBehind(const TWriteBehind&) = delete;
  TWriteBehind& operator=(const TWriteBehind&) = delete;

  // Starts writing Data[0, Size); the bytes must stay as they are until
  // Wait returns. Call only after Wait.
  void Write(const char* Data, std::int64_t Size);
  // Waits for the write in flight; false when it or an earlier one failed
  // (File::Error() then says why). Raises an error the thread stopped on.
  bool Wait();

 private:
  // What the writing thread and its owner share.
  struct TShared {
    TShared(platform::File* File, std::mutex* SharedLock) : File(File), SharedLock(SharedLock) {}
    platform::File* File;
    std::mutex* SharedLock;
    const char* Pending = nullptr;
    std::int64_t PendingSize = 0;
    bool Busy = false;
    bool Failed = false;
  };
  using THelper = platform::THelper<TShared>;

  static void Serve(THelper& Helper);

  THelper Helper;
};
